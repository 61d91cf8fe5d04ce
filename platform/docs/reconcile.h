// One reconciliation of a namespace with a peer, without I/O: the caller carries the bytes.
//
// Each side answers every range of a message. Ranges whose fingerprints agree are skipped. A
// differing range that is small is answered with the ids of the local items (short prefixes of
// their item hashes); larger ones are cut by rank into parts, each with its fingerprint, at
// bounds with the shortest keys that separate them. Ids are answered with the entries the peer
// lacks and the ids of those it holds alone; those are delivered with the fingerprint of the
// deliverer's range, which the receiver checks once it has stored them: a mismatch that no
// refused entry explains means ids agreed by chance, and the range is gone over again with
// whole hashes. Entries are inserted verified, under the pruning rules. A side with nothing
// left to say sends the empty message and is finished; the side that receives it is finished
// too.
//
// The initiator begins with the fingerprint of the whole order. A message larger than the size
// cap, or a session longer than the round cap (messages in both directions), ends the session
// with an error.
//
// Single-threaded; the store must outlive the session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "platform/base/error.h"
#include "platform/docs/doc_store.h"
#include "platform/docs/reconcile_message.h"

namespace vorel::docs {

struct ReconcileLimits {
  size_t max_message_size = kMaxMessageSize;
  uint32_t max_rounds = 64;
  uint64_t parts = 16;            // a differing range is cut into this many
  uint64_t ids_threshold = 32;    // differing ranges this small are sent as ids
  uint8_t id_size = 4;            // bytes of item hash per id; whole hashes when they collide
};

struct ReconcileStats {
  uint32_t rounds = 0;  // messages sent and received
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t entries_sent = 0;
  uint64_t entries_received = 0;
  uint64_t entries_refused = 0;  // invalid, of another namespace, or outside their range
};

class ReconcileSession {
 public:
  static ReconcileSession initiator(DocStore& store, const NamespaceId& ns,
                                    ReconcileLimits limits = {});
  static ReconcileSession responder(DocStore& store, const NamespaceId& ns,
                                    ReconcileLimits limits = {});

  // The initiator's first message.
  Result<Bytes> start();

  // The answer to send, possibly the empty message that ends the exchange; nullopt when the peer
  // ended it and nothing is to be sent.
  Result<std::optional<Bytes>> on_message(std::span<const uint8_t> bytes);

  // Called with each entry of the peer's that was stored, right after it was.
  void on_inserted(std::function<void(const SignedEntry&)> observer) {
    on_inserted_ = std::move(observer);
  }

  bool finished() const { return finished_; }
  const ReconcileStats& stats() const { return stats_; }

 private:
  ReconcileSession(DocStore& store, const NamespaceId& ns, bool initiator, ReconcileLimits limits);

  Status answer_fingerprint(const Position& lo, const Bound& hi, const FingerprintRange* theirs,
                            ReconcileMessage& out);
  Status answer_ids(const Position& lo, const Bound& hi, const IdsRange& theirs,
                    ReconcileMessage& out);
  Status answer_answer(const Position& lo, const Bound& hi, const AnswerRange& theirs,
                       ReconcileMessage& out);
  Status answer_deliver(const Position& lo, const Bound& hi, const DeliverRange& theirs,
                        ReconcileMessage& out);
  Status send_ids(const Position& lo, const Bound& hi, uint8_t id_size, ReconcileMessage& out);
  Status deliver(const Position& lo, const Bound& hi, std::vector<SignedEntry> entries,
                 ReconcileMessage& out);
  // Inserts the peer's entries of [lo, hi); false when any was refused.
  Result<bool> store_entries(const Position& lo, const Bound& hi,
                             const std::vector<SignedEntry>& entries);
  Result<Bytes> send(ReconcileMessage message);
  Status count_round();
  std::unexpected<Error> abort(Error error);

  DocStore* store_;
  NamespaceId ns_;
  bool initiator_;
  ReconcileLimits limits_;
  ReconcileStats stats_;
  bool started_ = false;
  bool finished_ = false;
  bool failed_ = false;
  std::function<void(const SignedEntry&)> on_inserted_;
};

}  // namespace vorel::docs
