// Admission hooks answered from outside the transport (by Python on a node): the adapter turns
// each hook call into an event on a bounded channel and waits a bounded time for its one-shot
// reply; without a reply, the failure mode decides.
//
// Full channels apply back-pressure: once 16 events wait on a channel, a further event waits for
// room, for at most the hook time-out, and only then does its fallback apply (before-connect:
// accept; after-handshake: the failure mode), with a warning in the log. A flood of connections
// therefore cannot reach the fallback faster than the hook answers, memory stays at 16 queued
// events per channel plus the waiting hook calls (one per pending handshake, which the
// transport bounds), and no wait is without limit unless the time-out is.
//
// Thread safety: any thread; hook calls run concurrently on runtime workers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/lib/endpoint/endpoint_config.h"
#include "platform/net/hooks.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/time.h"

namespace vorel::admission {

inline constexpr size_t kHookChannelCapacity = 16;
inline constexpr uint32_t kHookFallbackCode = 403;
inline constexpr const char* kHookFallbackReason = "hook unavailable";

// One outgoing connection attempt.
struct CoreHookConnectInfo {
  std::string remote_endpoint_id;  // 64 lower-case hex characters
  std::vector<uint8_t> alpn;
};

// One completed handshake, either direction.
struct CoreHookHandshakeInfo {
  std::string remote_endpoint_id;  // 64 lower-case hex characters
  std::vector<uint8_t> alpn;       // the negotiated ALPN
  bool is_alive = false;           // not closed when the event was built
};

// The reply to a handshake event: accept, or reject with a QUIC application code and reason.
struct CoreAfterHandshakeDecision {
  bool accept = true;
  uint64_t error_code = 0;
  std::vector<uint8_t> reason;

  static CoreAfterHandshakeDecision allow() { return {}; }
  static CoreAfterHandshakeDecision reject(uint64_t code, std::vector<uint8_t> reason) {
    return {false, code, std::move(reason)};
  }
};

struct BeforeConnectEvent {
  CoreHookConnectInfo info;
  runtime::OneShotSender<bool> reply;  // true accepts
};

struct AfterHandshakeEvent {
  CoreHookHandshakeInfo info;
  runtime::OneShotSender<CoreAfterHandshakeDecision> reply;
};

// The two receiving sides, before-connect first.
struct CoreHookReceiver {
  runtime::Receiver<BeforeConnectEvent> before_connect;
  runtime::Receiver<AfterHandshakeEvent> after_handshake;
};

// Where an endpoint or node keeps its receiver until someone takes it.
class HookReceiverSlot {
 public:
  explicit HookReceiverSlot(CoreHookReceiver receiver) : receiver_(std::move(receiver)) {}
  // The receiver, once; nullopt afterwards.
  std::optional<CoreHookReceiver> take() {
    std::lock_guard lock(mu_);
    return std::exchange(receiver_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<CoreHookReceiver> receiver_;  // guarded by mu_
};

class CoreHooksAdapter final : public net::EndpointHook {
 public:
  // Creates both channels (16 each); `timeout_ms` bounds each wait for a reply, counted from
  // the moment the event is queued (a value too large to represent means no limit).
  static std::pair<std::shared_ptr<CoreHooksAdapter>, CoreHookReceiver> new_with_failure_mode(
      uint64_t timeout_ms, endpoint::HookFailureMode after_handshake_failure_mode);

  // The decision when no reply comes: reject 403 "hook unavailable" for FailClosed, else accept.
  CoreAfterHandshakeDecision after_handshake_fallback() const;

  runtime::Task<net::HookOutcome> before_connect(net::ConnectInfo info) override;
  runtime::Task<net::HookOutcome> after_handshake(net::HandshakeInfo info) override;

  // Drops the sending sides: queued events still reach the receiver, which then sees the end;
  // later hook calls get their fallback at once. Called when the owning endpoint closes.
  void close();

 private:
  CoreHooksAdapter(runtime::Sender<BeforeConnectEvent> before_connect_tx,
                   runtime::Sender<AfterHandshakeEvent> after_handshake_tx,
                   std::optional<runtime::Duration> timeout,
                   endpoint::HookFailureMode failure_mode);
  std::optional<runtime::Sender<BeforeConnectEvent>> before_connect_sender() const;
  std::optional<runtime::Sender<AfterHandshakeEvent>> after_handshake_sender() const;

  mutable std::mutex mu_;
  std::optional<runtime::Sender<BeforeConnectEvent>> before_connect_tx_;    // guarded by mu_
  std::optional<runtime::Sender<AfterHandshakeEvent>> after_handshake_tx_;  // guarded by mu_
  const std::optional<runtime::Duration> timeout_;                          // nullopt: no limit
  const endpoint::HookFailureMode before_connect_failure_mode_ =
      endpoint::HookFailureMode::FailOpen;
  const endpoint::HookFailureMode after_handshake_failure_mode_;
};

}  // namespace vorel::admission
