// What the reactor announces: one event per call, and one per ended connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/reactor/call_stream.h"
#include "core/src/reactor/response_channel.h"
#include "platform/runtime/channel.h"

namespace vorel::connection {
class RpcConnection;
}

namespace vorel::reactor {

// Set once by the dispatcher when the client cancels; read by Python.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct CallEvent {
  std::string peer_id;
  uint64_t connection_id = 0;
  uint64_t call_id = 0;
  uint64_t stream_id = 0;
  std::vector<uint8_t> header_payload;
  uint8_t header_flags = 0;
  std::vector<uint8_t> request_payload;
  uint8_t request_flags = 0;
  std::shared_ptr<connection::RpcConnection>
      connection;  // absent for streams not tied to a connection
  std::optional<ResponseSender> responses;
  std::optional<runtime::Receiver<RequestFrame>> requests;
  CancelFlag cancelled;
};

struct ConnectionClosedEvent {
  std::string peer_id;
  uint64_t connection_id = 0;
  std::optional<uint64_t> close_code;  // an application close by the peer
  std::string close_kind;              // starts with the cause's name, e.g. "ApplicationClosed"
  std::vector<uint8_t> close_reason;
};

using ReactorEvent = std::variant<CallEvent, ConnectionClosedEvent>;
using EventSender = runtime::Sender<ReactorEvent>;
using EventReceiver = runtime::Receiver<ReactorEvent>;

// The process-wide identifiers: each counter starts at 1.
uint64_t next_connection_id();
uint64_t next_stream_id();
uint64_t next_call_id();

}  // namespace vorel::reactor
