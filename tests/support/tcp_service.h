// A TCP service on loopback for tests: accepts on 127.0.0.1 at a port the system picks and runs
// one handler task per accepted connection on the shared runtime. Stopping (or dropping) the
// service closes the acceptor; handlers run until they return.
// Thread safety: any thread.
#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <functional>
#include <memory>

#include "platform/net/socket_addr.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/task.h"

namespace vorel::testing {

using TcpHandler = std::function<runtime::Task<void>(asio::ip::tcp::socket)>;

class TcpService {
 public:
  explicit TcpService(TcpHandler handler);
  ~TcpService();

  net::SocketAddr address() const { return address_; }
  // Connections accepted so far.
  int accepted() const { return accepted_->load(); }

 private:
  net::SocketAddr address_;
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
  runtime::AbortOnDrop loop_;
};

// Echoes every byte back until the client ends its output, then ends its own.
runtime::Task<void> echo(asio::ip::tcp::socket socket);

// An address on loopback where nothing listens: connecting to it is refused at once.
net::SocketAddr refused_address();

}  // namespace vorel::testing
