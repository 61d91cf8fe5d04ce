// ngtcp2's application callbacks. They run inside the library's calls: they record data and
// report to the core's owner, and never write packets or destroy anything.
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "platform/net/detail/connection_core_state.h"

namespace vorel::net::detail {
namespace {

// ngtcp2 hands back the pointer it was given as the connection's user data. The cast is unchecked,
// so that pointer must be a CoreState that outlives the ngtcp2 connection.
CoreState& state_of(void* user_data) { return *static_cast<CoreState*>(user_data); }

// Null for a stream that on_stream_close has already erased; callers treat that as nothing to do
// rather than as an error.
StreamState* stream_of(CoreState& conn, int64_t id) {
  auto it = conn.streams.find(id);
  return it == conn.streams.end() ? nullptr : it->second.get();
}

void on_rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, length);
}

int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                             void* user_data) {
  CoreState& conn = state_of(user_data);
  randombytes_buf(cid->data, cidlen);
  // Set before the token is derived, because the derivation reads the ID up to this length.
  cid->datalen = cidlen;
  const ResetSecret& secret = conn.setup.reset_secret;
  // The token depends only on the secret and the ID, so it can be computed again from an ID whose
  // connection state is gone. The ID is registered after this succeeds, so a failure leaves none
  // behind.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) !=
      0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  conn.add_cid(*cid);
  return 0;
}

int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  // A view of raw bytes inside ngtcp2's own ID, good only during this call; a receiver that keeps
  // the key must copy it.
  const std::string_view key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  state_of(user_data).events.cid_retired(key);
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  CoreState& conn = state_of(user_data);
  if (!conn.verification.peer) return NGTCP2_ERR_CALLBACK_FAILURE;  // no key: refuse
  conn.remote_id = *conn.verification.peer;
  conn.alpn = negotiated_alpn(conn.session);
  conn.phase = ConnectionPhase::kEstablished;
  conn.handshake_completed = true;
  if (conn.server) conn.handshake_confirmed = true;  // a server's handshake is confirmed here
  // Reported last, so that whoever reacts already finds the peer's identity, the protocol and the
  // established phase in place.
  conn.events.handshake_completed();
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  // Reached separately on a client, for which completing the handshake is not enough: QUIC has the
  // server confirm it.
  state_of(user_data).handshake_confirmed = true;
  return 0;
}

int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                        size_t length, void* user_data, void*) {
  CoreState& conn = state_of(user_data);
  StreamState* stream = stream_of(conn, id);
  if (stream == nullptr) return 0;
  if (stream->recv_stopped) {
    // Nobody will read: give the credit back at once so the connection window stays open.
    ngtcp2_conn_extend_max_offset(conn.conn, length);
    return 0;
  }
  // No flow-control credit is returned for these bytes yet. They count against the peer's window
  // until they are read, which is what slows a sender down to the reader's pace.
  stream->received.append(data, length);
  // The end may come with no bytes at all, so the change is reported even when `length` is 0.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->fin_received = true;
  conn.events.receive_side_changed(*stream);
  return 0;
}

int on_acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length,
                                void* user_data, void*) {
  CoreState& conn = state_of(user_data);
  StreamState* stream = stream_of(conn, id);
  if (stream == nullptr) return 0;
  // The end of the acknowledged range: offset 1000 with length 200 gives 1200. The maximum keeps
  // the mark from moving backwards.
  stream->acked = std::max(stream->acked, offset + length);
  // ngtcp2 does not copy stream data and may need it again for retransmission, so bytes can be
  // released only once they are acknowledged. The event comes afterwards, when writers can find
  // the room.
  release_acked(*stream);
  conn.events.send_side_changed(*stream);
  return 0;
}

int on_stream_open(ngtcp2_conn*, int64_t id, void* user_data) {
  CoreState& conn = state_of(user_data);
  // The queue and the stream map share ownership of the state, so a stream that closes before it
  // is accepted survives its removal from the map.
  auto stream = conn.add_stream(id, false);
  (stream->bidi ? conn.incoming_bidi : conn.incoming_uni).push_back(stream);
  conn.events.streams_changed();
  return 0;
}

int on_stream_close(ngtcp2_conn* raw, uint32_t flags, int64_t id, uint64_t app_error_code,
                    void* user_data, void*) {
  CoreState& conn = state_of(user_data);
  auto it = conn.streams.find(id);
  if (it == conn.streams.end()) return 0;
  StreamState& stream = *it->second;
  // A send side that we neither finished nor reset can only have been shut by the peer's
  // STOP_SENDING; the closing code is the first one exchanged on the stream, i.e. the peer's.
  const bool shut_by_us = stream.send_reset || stream.fin_sent;
  // Example: our send side is still open and the peer stops it with code 7, so the stream closes
  // with 7 and that becomes the stop code. Had we sent the end ourselves, the same code would not
  // be taken for a stop.
  if (stream.has_send && !shut_by_us && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
    stream.peer_stopped = true;
    stream.stop_code = app_error_code;
  }
  // Asked for while ngtcp2 still knows the stream; the running sum keeps the losses of streams
  // that no longer exist.
  stream.lost_packets = ngtcp2_conn_get_stream_loss_count(raw, id);
  conn.lost_packets_closed += stream.lost_packets;
  stream.closed = true;
  stream.send_done = true;
  // Without this a reader would be left with a half that has neither ended nor been reset. A half
  // whose end arrived is left alone, so its buffered bytes keep their normal ending.
  if (!stream.fin_received && !stream.reset_code && stream.has_recv && !stream.recv_stopped) {
    stream.reset_code = 0;  // closed without its end: the connection is going away
  }
  conn.events.send_side_changed(stream);
  conn.events.receive_side_changed(stream);
  // The peer gets its stream slot back only for a stream that was taken from the queue; otherwise
  // the slot stays owed. A peer that opens and closes streams faster than they are accepted
  // therefore runs into its limit instead of growing the queue.
  if (!stream.local) {
    if (stream.taken) {
      return_stream_credit(raw, stream);
    } else {
      stream.credit_owed = true;
    }
  }
  // Must stay last, because `stream` refers to the state this entry owns and erasing may free it.
  conn.streams.erase(it);
  return 0;
}

int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user_data, void*) {
  CoreState& conn = state_of(user_data);
  StreamState* stream = stream_of(conn, id);
  if (stream == nullptr) return 0;
  // The stream stays in the map, since its send half may still be in use; on_stream_close removes
  // it.
  stream->reset_code = code;
  conn.events.receive_side_changed(*stream);
  return 0;
}

// Called for our own read shutdown (not for the peer's STOP_SENDING): nothing to record, the
// receive half marks itself stopped when it asks.
int on_stream_stop_sending(ngtcp2_conn*, int64_t, uint64_t, void*, void*) { return 0; }

int on_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* user_data, void*) {
  StreamState* stream = stream_of(state_of(user_data), id);
  if (stream != nullptr) stream->blocked = false;
  return 0;
}

int on_extend_max_streams(ngtcp2_conn*, uint64_t, void* user_data) {
  // Serves both directions. Tasks waiting to open a stream check the count for their own
  // direction, so waking the wrong ones costs only another look.
  state_of(user_data).events.streams_changed();
  return 0;
}

int on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t length, void* user_data) {
  CoreState& conn = state_of(user_data);
  const size_t limit = conn.setup.transport.datagram_receive_buffer_size;
  // A datagram larger than the whole buffer is dropped before it can push out others. Otherwise
  // the oldest make room: with a limit of 1000 and 400 + 500 bytes held, a new one of 300 drops
  // the 400 and leaves 800.
  if (length > limit) return 0;
  // Oldest first out: a slow reader loses old datagrams rather than memory growing.
  while (conn.datagrams_in_bytes + length > limit && !conn.datagrams_in.empty()) {
    conn.datagrams_in_bytes -= conn.datagrams_in.front().size();
    conn.datagrams_in.pop_front();
  }
  conn.datagrams_in.emplace_back(data, data + length);
  conn.datagrams_in_bytes += length;
  conn.events.datagram_arrived();
  return 0;
}

int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  // Only noted here, since the connection cannot be torn down inside ngtcp2's call; the owner must
  // look at the flag once that call returns.
  state_of(user_data).got_stateless_reset = true;
  return 0;
}

}  // namespace

// Sets just the fields used here, so `cb` must arrive zeroed: ngtcp2 takes a null optional
// callback as absent. Only a client handles Retry, because only servers send it.
void install_callbacks(ngtcp2_callbacks& cb, bool server) {
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_get_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data_offset;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.stream_stop_sending = on_stream_stop_sending;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = on_extend_max_streams;
  cb.extend_max_local_streams_uni = on_extend_max_streams;
  cb.recv_datagram = on_recv_datagram;
  cb.recv_stateless_reset = on_recv_stateless_reset;
}

}  // namespace vorel::net::detail
