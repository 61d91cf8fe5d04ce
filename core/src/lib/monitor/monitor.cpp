#include "core/src/lib/monitor/monitor.h"

#include <mutex>

#include "platform/base/log.h"
#include "platform/net/endpoint.h"
#include "platform/net/identity.h"

namespace vorel::monitor {
namespace {

using runtime::Task;
using SystemClock = std::chrono::system_clock;

uint64_t unix_ns(SystemClock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  return ns < 0 ? 0 : uint64_t(ns);  // a signed 64-bit count always fits the unsigned field
}

// Waits for the connection to close, then moves its final bytes into the remote's totals.
Task<void> watch_close(std::shared_ptr<CoreMonitor::State> state, std::string id, uint64_t number,
                       Task<std::optional<net::PathStats>> closed) {
  std::optional<net::PathStats> final_stats = co_await std::move(closed);
  std::unique_lock lock(state->mu);
  RemoteInfoEntry& entry = state->remotes[id];
  entry.connections.erase(number);
  entry.last_event = SystemClock::now();
  if (final_stats) {
    entry.closed_bytes_sent += final_stats->udp_tx_bytes;
    entry.closed_bytes_received += final_stats->udp_rx_bytes;
  }
}

// Registers one connection and starts its close watcher. This transport keeps one fixed
// path per connection and reports no path events, so there is no path watcher to start.
void on_connection(std::vector<runtime::AbortOnDrop>& tasks,
                   const std::shared_ptr<CoreMonitor::State>& state, uint64_t number,
                   TrackedConnection tracked) {
  {
    std::unique_lock lock(state->mu);
    RemoteInfoEntry& entry = state->remotes[tracked.remote_id];
    entry.connections[number] = tracked.connection;
    entry.last_event = SystemClock::now();
  }
  // Asked now, while the hook still holds the connection: its final statistics stay reachable
  // however soon it closes.
  auto closed = tracked.connection.closed();
  if (tracked.registered) tracked.registered->send(true);
  tasks.emplace_back(
      runtime::spawn(watch_close(state, std::move(tracked.remote_id), number, std::move(closed))));
}

// Takes connections from the tracking channel until every sender is gone. The watchers are
// aborted with this task's frame, so they never outlive the monitor.
Task<void> run(std::shared_ptr<CoreMonitor::State> state,
               runtime::Receiver<TrackedConnection> tracking) {
  std::vector<runtime::AbortOnDrop> tasks;
  uint64_t counter = 0;
  while (auto tracked = co_await tracking.recv()) {
    std::erase_if(tasks, [](const runtime::AbortOnDrop& t) { return t.handle().is_finished(); });
    on_connection(tasks, state, ++counter, std::move(*tracked));
  }
  // The channel ends only once the endpoint that holds the hook is gone. Watchers hold their
  // connection's state, which holds the endpoint's, so by then every watcher has seen its
  // close; what is left of them is aborted with this frame.
}

}  // namespace

Task<net::HookOutcome> MonitorHook::after_handshake(net::HandshakeInfo info) {
  auto [registered, shown] = runtime::oneshot<bool>();
  TrackedConnection tracked{net::to_hex(info.remote), std::move(info.connection),
                            std::make_shared<runtime::OneShotSender<bool>>(std::move(registered))};
  runtime::Sender<TrackedConnection> sender = tx;
  // A closed channel: the monitor is gone; accept. Otherwise wait until it shows the connection.
  if (co_await sender.send(std::move(tracked))) co_await shown.recv();
  co_return net::HookOutcome::accept();
}

CoreRemoteInfo RemoteInfoEntry::to_core_remote_info(const std::string& id) const {
  CoreRemoteInfo info;
  info.node_id = id;
  uint64_t live_sent = 0, live_received = 0;
  // A connection that closed before its watcher moved its bytes into the closed totals counts
  // as closed already; skipping it would show bytes that vanish until the watcher runs.
  uint64_t closed_sent = closed_bytes_sent, closed_received = closed_bytes_received;
  bool has_path = false;
  bool relayed = false;
  for (const auto& [number, connection] : connections) {
    auto stats = connection.stats();
    if (!connection.is_alive()) {
      if (stats) {
        closed_sent += stats->udp_tx_bytes;
        closed_received += stats->udp_rx_bytes;
      }
      continue;
    }
    info.is_connected = true;
    if (!has_path) {
      if (auto path = connection.remote_address()) {
        has_path = true;
        relayed = net::Endpoint::is_relay_path(*path);
        if (relayed) info.relay_url = connection.relay_url();
      }
    }
    if (stats) {
      live_sent += stats->udp_tx_bytes;
      live_received += stats->udp_rx_bytes;
    }
  }
  info.connection_type = !info.is_connected ? "not_connected" : !has_path ? "unknown"
                         : relayed ? "udp_relay"
                                   : "udp_direct";
  // The larger, not the sum: closed bytes show only while they exceed the live connections'.
  info.bytes_sent = std::max(closed_sent, live_sent);
  info.bytes_received = std::max(closed_received, live_received);
  if (last_event) info.last_handshake_ns = unix_ns(*last_event);
  return info;
}

std::pair<CoreMonitor, std::shared_ptr<MonitorHook>> CoreMonitor::create() {
  auto state = std::make_shared<State>();
  auto [tx, rx] = runtime::channel<TrackedConnection>(kMonitorChannelCapacity);
  auto task = std::make_shared<runtime::AbortOnDrop>(runtime::spawn(run(state, std::move(rx))));
  return {CoreMonitor(std::move(state), std::move(task)),
          std::make_shared<MonitorHook>(std::move(tx))};
}

std::optional<CoreRemoteInfo> CoreMonitor::remote_info(const std::string& id) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->remotes.find(id);
  if (it == state_->remotes.end()) return std::nullopt;
  return it->second.to_core_remote_info(id);
}

std::vector<CoreRemoteInfo> CoreMonitor::remote_info_iter() const {
  std::shared_lock lock(state_->mu);
  std::vector<CoreRemoteInfo> records;
  for (const auto& [id, entry] : state_->remotes) records.push_back(entry.to_core_remote_info(id));
  return records;
}

}  // namespace vorel::monitor
