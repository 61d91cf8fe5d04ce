#include "platform/docs/reconcile.h"

#include <algorithm>
#include <set>

#include "platform/base/try.h"

namespace vorel::docs {
namespace {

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

std::unexpected<Error> ReconcileSession::abort(Error error) {
  failed_ = true;
  return fail(std::move(error));
}

Status ReconcileSession::count_round() {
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
  ReconcileMessage out;
  if (auto s = answer_fingerprint(Position{}, Bound::infinity(), nullptr, out); !s) {
    return abort(s.error());
  }
  return send(std::move(out));
}

Result<std::optional<Bytes>> ReconcileSession::on_message(std::span<const uint8_t> bytes) {
  if (finished_ || failed_) return fail(Error::invalid_argument("docs: the session is over"));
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
  Position lo;
  for (const Range& range : *message) {
    Status s;
    if (const auto* fp = std::get_if<FingerprintRange>(&range.payload)) {
      s = answer_fingerprint(lo, range.upper, fp, out);
    } else if (const auto* items = std::get_if<ItemsRange>(&range.payload)) {
      s = answer_items(lo, range.upper, *items, out);
    } else {
      skip(out, range.upper);
    }
    if (!s) return abort(s.error());
    if (range.upper.is_infinite()) break;
    lo = *range.upper.position;
  }
  VOREL_TRY(Bytes answer, send(std::move(out)));
  return answer;
}

Status ReconcileSession::add_items(const Position& lo, const Bound& hi, ReconcileMessage& out) {
  VOREL_TRY(std::vector<SignedEntry> entries, store_->range_entries(ns_, lo, hi));
  stats_.entries_sent += entries.size();
  push(out, Range{hi, ItemsRange{true, std::move(entries)}});
  return {};
}

Status ReconcileSession::answer_fingerprint(const Position& lo, const Bound& hi,
                                            const FingerprintRange* theirs, ReconcileMessage& out) {
  VOREL_TRY(RangeSummary mine, store_->summarize(ns_, lo, hi));
  if (theirs != nullptr && mine.fingerprint == theirs->fingerprint && mine.count == theirs->count) {
    skip(out, hi);
    return {};
  }
  if ((theirs != nullptr && theirs->count == 0) || mine.count <= limits_.items_threshold ||
      mine.count <= 1) {
    return add_items(lo, hi, out);
  }
  const uint64_t parts = std::min(limits_.parts, mine.count);
  Position part_lo = lo;
  for (uint64_t i = 0; i < parts; ++i) {
    const uint64_t first = i * mine.count / parts;
    const uint64_t next = (i + 1) * mine.count / parts;
    Bound part_hi = hi;
    if (i + 1 < parts) {
      VOREL_TRY(Position at, store_->position_at(ns_, lo, next));
      part_hi = Bound::at(std::move(at));
    }
    if (next - first <= limits_.items_threshold) {
      VOREL_TRY_STATUS(add_items(part_lo, part_hi, out));
    } else {
      VOREL_TRY(RangeSummary part, store_->summarize(ns_, part_lo, part_hi));
      push(out, Range{part_hi, FingerprintRange{part.fingerprint, part.count}});
    }
    if (part_hi.is_infinite()) break;
    part_lo = *part_hi.position;
  }
  return {};
}

Status ReconcileSession::answer_items(const Position& lo, const Bound& hi, const ItemsRange& theirs,
                                      ReconcileMessage& out) {
  std::set<Hash> sent;
  for (const SignedEntry& e : theirs.entries) {
    ++stats_.entries_received;
    const Position p = position_of(e.entry);
    if (e.entry.namespace_id != ns_ || p < lo || !below(p, hi)) {
      ++stats_.entries_refused;
      continue;
    }
    VOREL_TRY(InsertOutcome outcome, store_->insert(e, Origin::kRemote));
    if (outcome.status == InsertStatus::kRefused) ++stats_.entries_refused;
    sent.insert(item_hash(e.entry));
  }
  if (!theirs.want_response) {
    skip(out, hi);
    return {};
  }
  VOREL_TRY(std::vector<SignedEntry> mine, store_->range_entries(ns_, lo, hi));
  std::erase_if(mine, [&](const SignedEntry& e) { return sent.contains(item_hash(e.entry)); });
  if (mine.empty()) {
    skip(out, hi);
    return {};
  }
  stats_.entries_sent += mine.size();
  push(out, Range{hi, ItemsRange{false, std::move(mine)}});
  return {};
}

Result<Bytes> ReconcileSession::send(ReconcileMessage message) {
  while (!message.empty() && std::holds_alternative<SkipRange>(message.back().payload)) {
    message.pop_back();
  }
  VOREL_TRY_STATUS(count_round());
  Bytes bytes = encode_message(message);
  if (bytes.size() > limits_.max_message_size) {
    return abort(Error::protocol("docs: answer over the size cap"));
  }
  if (message.empty()) finished_ = true;
  stats_.bytes_sent += bytes.size();
  return bytes;
}

}  // namespace vorel::docs
