// Driver side: the spare sockets a relayed connection's path search opens for one probing
// window (path_upgrade.h), and the one that may then carry its direct path. They are bound as
// the endpoint's socket is, at ports of their own, read by receive loops of their own, and
// closed with the window, the path, the connection or the endpoint.
// Every function here runs with the endpoint mutex held.
#include <sys/resource.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstdint>

#include "platform/base/log.h"
#include "platform/net/detail/driver_state.h"
#include "platform/net/detail/receive_loop.h"
#include "platform/net/detail/udp_socket.h"
#include "platform/runtime/spawn.h"

namespace vorel::net::detail {
namespace {

// Spare sockets of all connections of one endpoint together: one window's worth, and at most
// a quarter of the descriptors the process may open, so that a window never starves the rest
// of the process. A second window at the same time gets what is left, and its later attempts
// the rest.
size_t most_spare_sockets() {
  static const size_t most = [] {
    rlimit limit{};
    const size_t descriptors =
        getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
            ? size_t(limit.rlim_cur)
            : SIZE_MAX;
    return std::min<size_t>(PathUpgrade::kMostSpares, descriptors / 4);
  }();
  return most;
}

}  // namespace

std::shared_ptr<SpareSocket> EndpointDriver::open_spare(ConnectionDriver* owner, uint16_t index) {
  if (closed || spares_open >= most_spare_sockets()) return nullptr;
  auto spare = std::make_shared<SpareSocket>(strand);
  if (!open_udp_socket(spare->socket, local.with_port(0), !dual_stack,
                       transport.enable_segmentation_offload)) {
    return nullptr;  // out of descriptors, say: the window makes do with fewer
  }
  spare->fd = spare->socket.native_handle();
  spare->index = index;
  spare->owner = owner;
  ++spares_open;
  // Posted: a spawn can run the loop's first steps inline, and they take `mu`, which we hold.
  asio::post(strand, [self = shared_from_this(), spare] {
    runtime::spawn_on(self->strand, receive_loop(self, spare));
  });
  return spare;
}

void EndpointDriver::close_spare(const std::shared_ptr<SpareSocket>& spare) {
  if (spare->closed) return;
  send_batch();  // no batched packet may name the descriptor once it can be reused
  spare->closed = true;
  spare->owner = nullptr;
  --spares_open;
  asio::post(strand, [spare] {
    std::error_code ignored;
    spare->socket.close(ignored);
  });
}

void ConnectionDriver::sync_spares() {
  EndpointDriver& ep = *endpoint;
  for (auto& spare : spares) {
    if (spare && !upgrade->wants_spare(spare->index)) {
      ep.close_spare(spare);
      spare.reset();
    }
  }
  const uint16_t wanted = upgrade->spares_wanted();
  if (wanted == 0) {
    if (std::none_of(spares.begin(), spares.end(), [](auto& s) { return s != nullptr; })) {
      spares.clear();
    }
    return;
  }
  if (spares_window == upgrade->attempts()) return;  // this window's are open already
  spares_window = upgrade->attempts();
  spares.resize(std::max<size_t>(spares.size(), wanted));
  size_t opened = 0;
  for (uint16_t index = 1; index <= wanted; ++index) {
    auto& spare = spares[index - 1];
    if (!spare) spare = ep.open_spare(this, index);
    opened += spare != nullptr;
  }
  if (log::enabled()) {
    log::debug("probing " + short_id(core->remote_id()) + " from " + std::to_string(opened) +
                   " spare sockets",
               {.peer = to_hex(core->remote_id())});
  }
}

void ConnectionDriver::close_spares() {
  for (auto& spare : spares) {
    if (spare) endpoint->close_spare(spare);
  }
  spares.clear();
}

int ConnectionDriver::upgrade_fd(uint16_t socket) const {
  if (socket == 0) return endpoint->fd;
  if (socket > spares.size() || !spares[socket - 1]) return -1;
  return spares[socket - 1]->fd;
}

int ConnectionDriver::send_fd() const {
  if (!upgrade || !upgrade->direct() || upgrade->direct_socket() == 0) return endpoint->fd;
  const int fd = upgrade_fd(upgrade->direct_socket());
  return fd >= 0 ? fd : endpoint->fd;
}

}  // namespace vorel::net::detail
