// The connection monitor: learns of every handshaken connection through its hook (installed
// first in the endpoint's chain, so it also sees connections an admission hook then rejects)
// and keeps one record per remote endpoint for `remote_info` queries.
//
// Records are never removed while the monitor lives: once a remote's connections have all
// closed, its record answers "not_connected" and keeps its byte totals.
// Lifetime: dropping the last `CoreMonitor` handle aborts the run task and every watcher.
// Thread safety: any thread; queries take the state's read lock briefly.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/net/hooks.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/spawn.h"

namespace vorel::monitor {

inline constexpr size_t kMonitorChannelCapacity = 64;

// One handshaken connection as handed to the monitor.
struct TrackedConnection {
  std::string remote_id;  // 64 lower-case hex characters
  net::WeakConnection connection;
  // Told once the connection shows in the monitor, so that it does by the time the
  // handshake completes.
  std::shared_ptr<runtime::OneShotSender<bool>> registered;
};

struct CoreRemoteInfo {
  std::string node_id;
  std::optional<std::string> relay_url;  // the relay of a relayed path; None on a direct one
  std::string connection_type;           // "udp_direct", "udp_relay", "unknown", "not_connected"
  std::optional<uint64_t> last_handshake_ns;  // since the Unix epoch
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  bool is_connected = false;
};

// What the monitor keeps per remote.
struct RemoteInfoEntry {
  std::map<uint64_t, net::WeakConnection> connections;  // by connection number, from 1
  std::optional<std::chrono::system_clock::time_point> last_event;
  uint64_t closed_bytes_sent = 0;  // UDP bytes of this remote's closed connections
  uint64_t closed_bytes_received = 0;

  // The record as queries report it.
  CoreRemoteInfo to_core_remote_info(const std::string& id) const;
};

// Feeds the monitor: sends each handshaken connection on the tracking channel (waiting for
// room when 64 are queued) and always accepts.
class MonitorHook final : public net::EndpointHook {
 public:
  explicit MonitorHook(runtime::Sender<TrackedConnection> tx) : tx(std::move(tx)) {}
  runtime::Task<net::HookOutcome> after_handshake(net::HandshakeInfo info) override;

  const runtime::Sender<TrackedConnection> tx;
};

class CoreMonitor {
 public:
  struct State {
    std::shared_mutex mu;
    std::map<std::string, RemoteInfoEntry> remotes;  // guarded by mu
  };

  // Creates the channel and the empty state and starts the run task; the caller installs the
  // returned hook in the endpoint's chain.
  static std::pair<CoreMonitor, std::shared_ptr<MonitorHook>> create();

  // The record of `id`, compared byte for byte (only the lower-case hex form matches).
  std::optional<CoreRemoteInfo> remote_info(const std::string& id) const;
  // Every record, in the map's order.
  std::vector<CoreRemoteInfo> remote_info_iter() const;

 private:
  CoreMonitor(std::shared_ptr<State> state, std::shared_ptr<runtime::AbortOnDrop> run)
      : state_(std::move(state)), run_(std::move(run)) {}

  std::shared_ptr<State> state_;
  std::shared_ptr<runtime::AbortOnDrop> run_;
};

}  // namespace vorel::monitor
