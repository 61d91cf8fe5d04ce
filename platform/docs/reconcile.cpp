/*
 * Runs one side of a reconciliation as a state machine driven by messages. The initiator calls
 * start(); after that each side passes what it receives to on_message() and sends what that
 * returns. Each received range goes to the handler for its payload, which reads or updates the
 * store and appends to the answer one or more ranges covering the same stretch. A stretch thus
 * moves from fingerprints to ids, to an answer, to a delivery, and then to a skip or back to ids.
 */
#include "platform/docs/reconcile.h"

#include <algorithm>
#include <set>

#include "platform/base/try.h"

namespace vorel::docs {
namespace {

// Ranges must be pushed in ascending order, since each begins where the one before it ends. That
// is also why neighbouring skips can be joined: a skip up to b and one up to c become a single
// skip up to c.
void push(ReconcileMessage& out, Range range) {
  if (std::holds_alternative<SkipRange>(range.payload) && !out.empty() &&
      std::holds_alternative<SkipRange>(out.back().payload)) {
    out.back().upper = std::move(range.upper);
    return;
  }
  out.push_back(std::move(range));
}

void skip(ReconcileMessage& out, const Bound& hi) { push(out, Range{hi, SkipRange{}}); }

}  // namespace

ReconcileSession::ReconcileSession(DocStore& store, const NamespaceId& ns, bool initiator,
                                   ReconcileLimits limits)
    : store_(&store), ns_(ns), initiator_(initiator), limits_(limits) {}

ReconcileSession ReconcileSession::initiator(DocStore& store, const NamespaceId& ns,
                                             ReconcileLimits limits) {
  return ReconcileSession(store, ns, true, limits);
}

ReconcileSession ReconcileSession::responder(DocStore& store, const NamespaceId& ns,
                                             ReconcileLimits limits) {
  return ReconcileSession(store, ns, false, limits);
}

// For errors that end the session: afterwards start() and on_message() both refuse. Calls made in
// the wrong state use plain fail() and leave the session as it was.
std::unexpected<Error> ReconcileSession::abort(Error error) {
  failed_ = true;
  return fail(std::move(error));
}

Status ReconcileSession::count_round() {
  // Received and sent messages share the counter: with a cap of 64 the 65th message, in whichever
  // direction, fails.
  if (++stats_.rounds > limits_.max_rounds) {
    return abort(Error::protocol("docs: reconciliation over the round cap"));
  }
  return {};
}

Result<Bytes> ReconcileSession::start() {
  if (!initiator_ || started_ || failed_) {
    return fail(Error::invalid_argument("docs: only a new initiator starts"));
  }
  started_ = true;
  auto mine = store_->summarize(ns_, Position{}, Bound::infinity());
  if (!mine) return abort(mine.error());
  ReconcileMessage out;
  out.push_back(
      Range{Bound::infinity(),
            FingerprintRange{truncated(mine->fingerprint, kFingerprintSize), mine->count}});
  return send(std::move(out));
}

Result<std::optional<Bytes>> ReconcileSession::on_message(std::span<const uint8_t> bytes) {
  if (finished_ || failed_) return fail(Error::invalid_argument("docs: the session is over"));
  // Set here too, so that an initiator that has already received a message can no longer start.
  started_ = true;
  if (bytes.size() > limits_.max_message_size) {
    return abort(Error::protocol("docs: message over the size cap"));
  }
  VOREL_TRY_STATUS(count_round());
  stats_.bytes_received += bytes.size();
  auto message = decode_message(bytes);
  if (!message) return abort(message.error());
  if (message->empty()) {
    finished_ = true;
    return std::nullopt;
  }
  ReconcileMessage out;
  // Only upper bounds travel. The first range starts at the smallest position, each later one at
  // the upper bound before it.
  Position lo;
  for (const Range& range : *message) {
    Status s;
    if (const auto* fp = std::get_if<FingerprintRange>(&range.payload)) {
      s = answer_fingerprint(lo, range.upper, fp, out);
    } else if (const auto* ids = std::get_if<IdsRange>(&range.payload)) {
      s = answer_ids(lo, range.upper, *ids, out);
    } else if (const auto* answer = std::get_if<AnswerRange>(&range.payload)) {
      s = answer_answer(lo, range.upper, *answer, out);
    } else if (const auto* delivered = std::get_if<DeliverRange>(&range.payload)) {
      s = answer_deliver(lo, range.upper, *delivered, out);
    } else {
      skip(out, range.upper);
    }
    if (!s) return abort(s.error());
    // A message need not reach +∞: send() drops trailing skips, so whatever follows the last range
    // counts as agreed.
    if (range.upper.is_infinite()) break;
    lo = *range.upper.position;
  }
  VOREL_TRY(Bytes answer, send(std::move(out)));
  return answer;
}

Result<bool> ReconcileSession::store_entries(const Position& lo, const Bound& hi,
                                             const std::vector<SignedEntry>& entries) {
  bool all_taken = true;
  std::vector<SignedEntry> in_range;
  in_range.reserve(entries.size());
  for (const SignedEntry& e : entries) {
    ++stats_.entries_received;
    const Position p = position_of(e.entry);
    // Filtered out ahead of the store, so a peer can add entries only to the namespace and the
    // range being answered.
    if (e.entry.namespace_id != ns_ || p < lo || !below(p, hi)) {
      ++stats_.entries_refused;
      all_taken = false;
      continue;
    }
    in_range.push_back(e);
  }
  VOREL_TRY(std::vector<InsertOutcome> outcomes, store_->insert_all(in_range, Origin::kRemote));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    // Outcomes are paired with entries by index, so insert_all must keep their order. A status
    // that is neither refused nor inserted still counts as taken, but the observer is not told.
    if (outcomes[i].status == InsertStatus::kRefused) {
      ++stats_.entries_refused;
      all_taken = false;
    } else if (outcomes[i].status == InsertStatus::kInserted && on_inserted_) {
      on_inserted_(in_range[i]);
    }
  }
  return all_taken;
}

Status ReconcileSession::send_ids(const Position& lo, const Bound& hi, uint8_t id_size,
                                  ReconcileMessage& out) {
  VOREL_TRY(std::vector<SignedEntry> entries, store_->range_entries(ns_, lo, hi));
  IdsRange ids{id_size, {}};
  ids.ids.reserve(entries.size());
  for (const SignedEntry& e : entries) ids.ids.push_back(truncated(item_hash(e.entry), id_size));
  // With no local items the id list is empty, and the peer answers with everything it has in the
  // range.
  push(out, Range{hi, std::move(ids)});
  return {};
}

Status ReconcileSession::deliver(const Position& lo, const Bound& hi,
                                 std::vector<SignedEntry> entries, ReconcileMessage& out) {
  // Read after answer_answer() has stored the peer's entries, so the fingerprint covers those as
  // well and the peer can compare it with its own range once it has stored the delivery.
  VOREL_TRY(RangeSummary mine, store_->summarize(ns_, lo, hi));
  stats_.entries_sent += entries.size();
  push(out, Range{hi, DeliverRange{std::move(entries),
                                   truncated(mine.fingerprint, kFingerprintSize), mine.count}});
  return {};
}

Status ReconcileSession::answer_fingerprint(const Position& lo, const Bound& hi,
                                            const FingerprintRange* theirs, ReconcileMessage& out) {
  VOREL_TRY(RangeSummary mine, store_->summarize(ns_, lo, hi));
  const Hash fingerprint = truncated(mine.fingerprint, kFingerprintSize);
  if (theirs != nullptr && fingerprint == theirs->fingerprint && mine.count == theirs->count) {
    skip(out, hi);
    return {};
  }
  // A peer with nothing in the range needs no ids to know it lacks all of it.
  if (theirs != nullptr && theirs->count == 0) {
    VOREL_TRY(std::vector<SignedEntry> entries, store_->range_entries(ns_, lo, hi));
    return deliver(lo, hi, std::move(entries), out);
  }
  // One item cannot be cut further, so it goes as ids even under a threshold of 0. With no items
  // there would be zero parts, and the range would go unanswered.
  if (mine.count <= limits_.ids_threshold || mine.count <= 1) {
    return send_ids(lo, hi, limits_.id_size, out);
  }
  // No more parts than items, so each part holds at least one.
  const uint64_t parts = std::min(limits_.parts, mine.count);
  Position part_lo = lo;
  for (uint64_t i = 0; i < parts; ++i) {
    // Multiplying before dividing spreads the remainder: 100 items in 16 parts are cut after 6,
    // 12, 18, 25 and so on up to 100, so part sizes differ by one at most.
    const uint64_t next = (i + 1) * mine.count / parts;
    Bound part_hi = hi;
    if (i + 1 < parts) {
      // The cut falls between the last item of this part and the first of the next. separator()
      // returns a bound above the former and not above the latter, so neither changes sides.
      VOREL_TRY(Position last, store_->position_at(ns_, lo, next - 1));
      VOREL_TRY(Position first_after, store_->position_at(ns_, lo, next));
      part_hi = Bound::at(separator(last, first_after));
    }
    VOREL_TRY(RangeSummary part, store_->summarize(ns_, part_lo, part_hi));
    push(out, Range{part_hi,
                    FingerprintRange{truncated(part.fingerprint, kFingerprintSize), part.count}});
    if (part_hi.is_infinite()) break;
    part_lo = *part_hi.position;
  }
  return {};
}

Status ReconcileSession::answer_ids(const Position& lo, const Bound& hi, const IdsRange& theirs,
                                    ReconcileMessage& out) {
  const std::set<Hash> their_ids(theirs.ids.begin(), theirs.ids.end());
  VOREL_TRY(std::vector<SignedEntry> mine, store_->range_entries(ns_, lo, hi));
  std::set<Hash> my_ids;
  AnswerRange answer{theirs.id_size, {}, {}};
  for (SignedEntry& e : mine) {
    // Cut to the peer's id size, not the local limit, or the same item would give different ids on
    // the two sides.
    const Hash id = truncated(item_hash(e.entry), theirs.id_size);
    my_ids.insert(id);
    if (!their_ids.contains(id)) answer.entries.push_back(std::move(e));
  }
  for (const Hash& id : their_ids) {
    if (!my_ids.contains(id)) answer.wanted.push_back(id);
  }
  if (answer.entries.empty() && answer.wanted.empty()) {
    // Ids are only sent for a range whose fingerprints differed: short ones agreed by chance.
    if (theirs.id_size < kMaxIdSize) return send_ids(lo, hi, kMaxIdSize, out);
    skip(out, hi);
    return {};
  }
  stats_.entries_sent += answer.entries.size();
  push(out, Range{hi, std::move(answer)});
  return {};
}

Status ReconcileSession::answer_answer(const Position& lo, const Bound& hi,
                                       const AnswerRange& theirs, ReconcileMessage& out) {
  // Stored before the wanted entries are read, so that one just pruned by the peer's is no longer
  // sent. Refused entries are no error here and do not hold up the delivery.
  VOREL_TRY_STATUS(store_entries(lo, hi, theirs.entries));
  const std::set<Hash> wanted(theirs.wanted.begin(), theirs.wanted.end());
  std::vector<SignedEntry> entries;
  if (!wanted.empty()) {
    VOREL_TRY(std::vector<SignedEntry> mine, store_->range_entries(ns_, lo, hi));
    for (SignedEntry& e : mine) {
      if (wanted.contains(truncated(item_hash(e.entry), theirs.id_size))) {
        entries.push_back(std::move(e));
      }
    }
  }
  // Goes out even with no entries, because the peer still needs the fingerprint to check its
  // range.
  return deliver(lo, hi, std::move(entries), out);
}

Status ReconcileSession::answer_deliver(const Position& lo, const Bound& hi,
                                        const DeliverRange& theirs, ReconcileMessage& out) {
  VOREL_TRY(bool all_taken, store_entries(lo, hi, theirs.entries));
  VOREL_TRY(RangeSummary mine, store_->summarize(ns_, lo, hi));
  // Refused entries are not asked for again: the peer would only send them anew.
  if (!all_taken || (truncated(mine.fingerprint, kFingerprintSize) == theirs.fingerprint &&
                     mine.count == theirs.count)) {
    skip(out, hi);
    return {};
  }
  return send_ids(lo, hi, kMaxIdSize, out);
}

Result<Bytes> ReconcileSession::send(ReconcileMessage message) {
  // Skips at the end say nothing that their absence does not. An answer of skips alone shrinks to
  // the empty message, which ends the exchange.
  while (!message.empty() && std::holds_alternative<SkipRange>(message.back().payload)) {
    message.pop_back();
  }
  VOREL_TRY_STATUS(count_round());
  Bytes bytes = encode_message(message);
  if (bytes.size() > limits_.max_message_size) {
    return abort(Error::protocol("docs: answer over the size cap"));
  }
  // Set only after the round and size checks, so a session that fails here is not also reported as
  // finished.
  if (message.empty()) finished_ = true;
  stats_.bytes_sent += bytes.size();
  return bytes;
}

}  // namespace vorel::docs
