// What a connection core reports to its owner while it runs. The calls come from inside core
// calls (often from inside the QUIC library's callbacks): an implementation records, wakes
// waiters and reads the core, and never changes the core or destroys it.
// Every notification has an empty default, so an owner overrides only what it needs.
#pragma once

#include <memory>
#include <string_view>

#include "platform/net/detail/stream_state.h"

namespace vorel::net::detail {

class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;

  // Storage for a new stream; an owner may return a type derived from StreamState that carries
  // its own per-stream state (waiting readers and writers, say).
  virtual std::shared_ptr<StreamState> make_stream() { return std::make_shared<StreamState>(); }
  // Datagrams whose destination connection ID is `cid` belong to this connection from now on,
  // or no longer.
  virtual void cid_added(std::string_view /*cid*/) {}
  virtual void cid_retired(std::string_view /*cid*/) {}
  // The handshake completed: the peer's key and the ALPN are known.
  virtual void handshake_completed() {}
  // A send half can take more, or no longer can (acknowledged, stopped by the peer, closed).
  virtual void send_side_changed(StreamState& /*stream*/) {}
  // A receive half has new bytes, its end, a reset, or closed.
  virtual void receive_side_changed(StreamState& /*stream*/) {}
  // The peer opened a stream, or allowed us more of our own.
  virtual void streams_changed() {}
  virtual void datagram_arrived() {}
  // The connection entered a terminal phase; its cause is set.
  virtual void closed() {}
  // The connection finished lingering (or never had to): nothing will arrive for it any more,
  // and its owner may forget it.
  virtual void gone() {}
};

}  // namespace vorel::net::detail
