// The run table: one sync run at a time per (document, peer), the smaller id's run going on when
// both nodes start one at once, and the fall-back start of the node that waited.
#include "core/src/lib/docs_service/run_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vorel::docs_service {
namespace {

// Id 5 sits between 3 and 8, so the same steps can be tried against a peer that wins the tie-break
// and one that loses it.
const net::EndpointId kSelf{5};
const net::EndpointId kSmaller{3};
const net::EndpointId kLarger{8};
const docs::NamespaceId kDocA{1};
const docs::NamespaceId kDocB{2};

// Sides are seen from the table's own node: kInit is a run it starts, kServe one the peer starts.
// One run is thus kInit in one node's table and kServe in the other's.
constexpr RunSide kInit = RunSide::kInitiator;
constexpr RunSide kServe = RunSide::kResponder;

// One call on the table, kept as data; op decides which of the later fields the loop reads.
struct Step {
  enum Op { kClaim, kRelease, kMark, kFallbackDue } op;
  docs::NamespaceId doc;
  net::EndpointId peer;
  RunSide side = kInit;   // kClaim, kRelease
  bool expected = false;  // kClaim, kFallbackDue
};

Step claim(const docs::NamespaceId& doc, const net::EndpointId& peer, RunSide side, bool goes_on) {
  return {Step::kClaim, doc, peer, side, goes_on};
}
Step release(const docs::NamespaceId& doc, const net::EndpointId& peer, RunSide side) {
  return {Step::kRelease, doc, peer, side};
}
Step mark(const docs::NamespaceId& doc, const net::EndpointId& peer) {
  return {Step::kMark, doc, peer};
}
// kInit only fills the place before due in the positional initializer; the loop reads no side for
// this op.
Step fallback_due(const docs::NamespaceId& doc, const net::EndpointId& peer, bool due) {
  return {Step::kFallbackDue, doc, peer, kInit, due};
}

// The steps share one table and run in order, so a claim that went on holds its side until a
// release names the same document, peer and side.
struct Case {
  std::string name;
  std::vector<Step> steps;
};

TEST(DocRunTable, ClaimsReleasesAndFallBack) {
  const std::vector<Case> cases = {
      {"a claim on a free pair goes on",
       {claim(kDocA, kLarger, kInit, true), claim(kDocA, kSmaller, kServe, true)}},
      {"a second run we start with the same peer is refused",
       {claim(kDocA, kSmaller, kInit, true), claim(kDocA, kSmaller, kInit, false)}},
      {"a second run a peer starts is refused, whatever its id",
       {claim(kDocA, kSmaller, kServe, true), claim(kDocA, kSmaller, kServe, false),
        claim(kDocA, kLarger, kServe, true), claim(kDocA, kLarger, kServe, false)}},
      {"a run we would start while serving the peer is refused",
       {claim(kDocA, kSmaller, kServe, true), claim(kDocA, kSmaller, kInit, false),
        claim(kDocA, kLarger, kServe, true), claim(kDocA, kLarger, kInit, false)}},
      {"both started at once: the smaller id's run is served, the larger id's refused",
       {claim(kDocA, kSmaller, kInit, true), claim(kDocA, kSmaller, kServe, true),
        claim(kDocA, kLarger, kInit, true), claim(kDocA, kLarger, kServe, false)}},
      {"a release frees its side for the next run",
       {claim(kDocA, kLarger, kInit, true), release(kDocA, kLarger, kInit),
        claim(kDocA, kLarger, kInit, true), claim(kDocA, kSmaller, kServe, true),
        release(kDocA, kSmaller, kServe), claim(kDocA, kSmaller, kServe, true)}},
      {"a release of the other side frees nothing",
       {claim(kDocA, kLarger, kInit, true), release(kDocA, kLarger, kServe),
        claim(kDocA, kLarger, kInit, false), claim(kDocA, kLarger, kServe, false)}},
      {"a release of what was never claimed is harmless",
       {release(kDocB, kLarger, kInit), claim(kDocB, kLarger, kInit, true)}},
      {"documents and peers are apart",
       {claim(kDocA, kLarger, kInit, true), claim(kDocB, kLarger, kInit, true),
        claim(kDocA, kSmaller, kInit, true)}},
      {"the fall-back is due when no run came since the mark",
       {mark(kDocA, kLarger), fallback_due(kDocA, kLarger, true)}},
      {"a run claimed since the mark cancels the fall-back, even once it ended",
       {mark(kDocA, kSmaller), claim(kDocA, kSmaller, kServe, true),
        fallback_due(kDocA, kSmaller, false), release(kDocA, kSmaller, kServe),
        fallback_due(kDocA, kSmaller, false)}},
      {"a refused claim does not cancel the fall-back",
       {claim(kDocA, kLarger, kInit, true), mark(kDocA, kLarger),
        claim(kDocA, kLarger, kServe, false), claim(kDocA, kLarger, kInit, false),
        fallback_due(kDocA, kLarger, true)}},
      {"runs of another document or peer do not cancel the fall-back",
       {mark(kDocA, kLarger), claim(kDocB, kLarger, kInit, true),
        claim(kDocA, kSmaller, kInit, true), fallback_due(kDocA, kLarger, true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table and fresh marks per case keep one case's claims from deciding the next one's.
    RunTable table(kSelf);
    std::map<std::pair<docs::NamespaceId, net::EndpointId>, uint64_t> marks;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      switch (step.op) {
        case Step::kClaim:
          EXPECT_EQ(table.claim(step.doc, step.peer, step.side), step.expected);
          break;
        case Step::kRelease:
          table.release(step.doc, step.peer, step.side);
          break;
        case Step::kMark:
          // The value is handed back to fallback_due later. Refused claims must not count against
          // it: one case marks while a run is held, has two more claims refused, and still expects
          // the fall-back to be due.
          marks[{step.doc, step.peer}] = table.claims_so_far(step.doc, step.peer);
          break;
        case Step::kFallbackDue:
          // at() throws when a case asks about a pair it never marked, where operator[] would
          // quietly use 0. Asking does not use up the mark, so a case can ask again after the run
          // was released.
          EXPECT_EQ(table.fallback_due(step.doc, step.peer, marks.at({step.doc, step.peer})),
                    step.expected);
          break;
      }
    }
  }
}

// Two nodes each with its own table: whichever way their runs cross, exactly one goes on.
TEST(DocRunTable, TwoNodesAgreeOnOneRun) {
  RunTable low(kSmaller);
  RunTable high(kLarger);
  // A new neighbour: one of the two starts the run, the other waits.
  EXPECT_TRUE(low.starts_first(kLarger));
  // Two true answers would make the runs cross, two false ones would leave each node waiting for
  // the other.
  EXPECT_FALSE(high.starts_first(kSmaller));

  // Both start at once; each then receives the other's run.
  ASSERT_TRUE(low.claim(kDocA, kLarger, kInit));
  // Both claims succeed because the tables share nothing: neither node knows yet that the other
  // has started.
  ASSERT_TRUE(high.claim(kDocA, kSmaller, kInit));
  const bool low_serves_high = low.claim(kDocA, kLarger, kServe);
  const bool high_serves_low = high.claim(kDocA, kSmaller, kServe);
  // For 3 the incoming run is from a larger id, so it is refused; 8 serves the run of 3 although
  // its own kInit claim was not released. What goes on is the run 3 started. Equal answers would
  // mean two runs or none.
  EXPECT_FALSE(low_serves_high);
  EXPECT_TRUE(high_serves_low);
}

}  // namespace
}  // namespace vorel::docs_service
