/*
 * Passes connection events to a receiver over two bounded channels and turns its replies into
 * accept or reject outcomes. Each hook copies its sender under the mutex, waits for room in the
 * queue, sends an event that carries a one-shot reply channel, then waits for the answer. When
 * there is no sender, no room or no reply in time, the failure mode decides instead. close()
 * removes both senders, after which new hook calls go straight to that fallback.
 */
#include "core/src/lib/admission/hooks_adapter.h"

#include <chrono>

#include "platform/base/log.h"
#include "platform/net/identity.h"

namespace vorel::admission {
namespace {

using runtime::Task;

// A limit so large that now + limit cannot be represented is no limit at all.
std::optional<runtime::Duration> reply_timeout(uint64_t timeout_ms) {
  // Half the maximum leaves room for the clock's current value in deadline_from_now. The
  // comparison is unsigned and comes before the cast, so a huge timeout_ms cannot turn into a
  // negative duration.
  constexpr auto kLargest =
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Duration::max() / 2);
  if (timeout_ms > uint64_t(kLargest.count())) return std::nullopt;
  return std::chrono::milliseconds(int64_t(timeout_ms));
}

// Runs `task` until `deadline` (none: without limit). nullopt: the task gave none, or the
// deadline came first. A result already there is taken even when the deadline has passed.
template <typename T>
Task<std::optional<T>> within(std::optional<runtime::Clock::time_point> deadline,
                              Task<std::optional<T>> task) {
  if (!deadline) co_return co_await std::move(task);
  auto left = std::max(*deadline - runtime::Clock::now(), runtime::Duration::zero());
  auto outcome = co_await runtime::with_timeout(left, std::move(task));
  // The outer optional is empty on time-out; the inner one is empty when the task itself gave
  // nothing. Callers see both as nullopt.
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

// Room on `tx`, waited for until `deadline`. nullopt: the channel closed, or no room came.
template <typename T>
Task<std::optional<runtime::Permit<T>>> reserve_until(
    runtime::Sender<T> tx, std::optional<runtime::Clock::time_point> deadline) {
  if (auto permit = tx.try_reserve()) co_return std::move(*permit);
  co_return co_await within(deadline, tx.reserve());
}

void warn_queue_full(std::string_view hook, const net::EndpointId& remote, bool accepting) {
  log::warn(std::string(hook) + " hook: no room in the hook queue within the hook time-out; " +
            (accepting ? "accepting " : "refusing ") + net::to_hex(remote));
}

std::optional<runtime::Clock::time_point> deadline_from_now(
    std::optional<runtime::Duration> timeout) {
  if (!timeout) return std::nullopt;
  return runtime::Clock::now() + *timeout;
}

net::HookOutcome to_outcome(const CoreAfterHandshakeDecision& decision) {
  if (decision.accept) return net::HookOutcome::accept();
  return net::HookOutcome::reject(decision.error_code,
                                  std::string(decision.reason.begin(), decision.reason.end()));
}

net::HookOutcome connect_outcome(bool accept) {
  return accept ? net::HookOutcome::accept()
                : net::HookOutcome::reject(0, "refused by before-connect hook");
}

}  // namespace

CoreHooksAdapter::CoreHooksAdapter(runtime::Sender<BeforeConnectEvent> before_connect_tx,
                                   runtime::Sender<AfterHandshakeEvent> after_handshake_tx,
                                   std::optional<runtime::Duration> timeout,
                                   endpoint::HookFailureMode failure_mode)
    : before_connect_tx_(std::move(before_connect_tx)),
      after_handshake_tx_(std::move(after_handshake_tx)),
      timeout_(timeout),
      after_handshake_failure_mode_(failure_mode) {}

// Each hook has its own queue, so before-connect events piling up do not use the room of
// after-handshake events.
std::pair<std::shared_ptr<CoreHooksAdapter>, CoreHookReceiver>
CoreHooksAdapter::new_with_failure_mode(uint64_t timeout_ms,
                                        endpoint::HookFailureMode after_handshake_failure_mode) {
  auto [connect_tx, connect_rx] = runtime::channel<BeforeConnectEvent>(kHookChannelCapacity);
  auto [handshake_tx, handshake_rx] = runtime::channel<AfterHandshakeEvent>(kHookChannelCapacity);
  std::shared_ptr<CoreHooksAdapter> adapter(
      new CoreHooksAdapter(std::move(connect_tx), std::move(handshake_tx),
                           reply_timeout(timeout_ms), after_handshake_failure_mode));
  return {std::move(adapter), CoreHookReceiver{std::move(connect_rx), std::move(handshake_rx)}};
}

CoreAfterHandshakeDecision CoreHooksAdapter::after_handshake_fallback() const {
  if (after_handshake_failure_mode_ == endpoint::HookFailureMode::FailClosed) {
    std::string reason = kHookFallbackReason;
    return CoreAfterHandshakeDecision::reject(kHookFallbackCode, {reason.begin(), reason.end()});
  }
  return CoreAfterHandshakeDecision::allow();
}

// A copy is returned so that the caller can suspend on it without holding mu_, and close() can run
// meanwhile.
std::optional<runtime::Sender<BeforeConnectEvent>> CoreHooksAdapter::before_connect_sender() const {
  std::lock_guard lock(mu_);
  return before_connect_tx_;
}

std::optional<runtime::Sender<AfterHandshakeEvent>> CoreHooksAdapter::after_handshake_sender()
    const {
  std::lock_guard lock(mu_);
  return after_handshake_tx_;
}

// Hook calls already under way keep their own sender copies. A second call finds both members
// empty and changes nothing.
void CoreHooksAdapter::close() {
  std::optional<runtime::Sender<BeforeConnectEvent>> connect_tx;
  std::optional<runtime::Sender<AfterHandshakeEvent>> handshake_tx;
  {
    std::lock_guard lock(mu_);
    connect_tx = std::exchange(before_connect_tx_, std::nullopt);
    handshake_tx = std::exchange(after_handshake_tx_, std::nullopt);
  }
  // The senders go here, outside mu_: dropping one may wake the receiver.
}

Task<net::HookOutcome> CoreHooksAdapter::before_connect(net::ConnectInfo info) {
  const bool fallback = before_connect_failure_mode_ == endpoint::HookFailureMode::FailOpen;
  auto tx = before_connect_sender();
  if (!tx) co_return connect_outcome(fallback);
  auto permit = co_await reserve_until(*tx, deadline_from_now(timeout_));
  // Read before tx is dropped. It tells a closed channel, which is not logged, from a full queue,
  // which is.
  const bool closed = tx->is_closed();
  // This call's copy is given up before the wait for a reply, so that it does not hold the channel
  // open for that time.
  tx.reset();
  if (!permit) {
    if (!closed) warn_queue_full("before-connect", info.remote, fallback);
    co_return connect_outcome(fallback);
  }
  auto [reply_tx, reply_rx] = runtime::oneshot<bool>();
  BeforeConnectEvent event{CoreHookConnectInfo{net::to_hex(info.remote), std::move(info.alpn)},
                           std::move(reply_tx)};
  permit->send(std::move(event));
  // The limit starts afresh once the event is queued, so a call can take about twice timeout_:
  // with 5000 ms, up to 5000 for room and another 5000 for the reply.
  auto deadline = deadline_from_now(timeout_);
  auto reply = co_await within(deadline, reply_rx.recv());
  co_return connect_outcome(reply.value_or(fallback));
}

Task<net::HookOutcome> CoreHooksAdapter::after_handshake(net::HandshakeInfo info) {
  auto tx = after_handshake_sender();
  if (!tx) co_return to_outcome(after_handshake_fallback());
  auto permit = co_await reserve_until(*tx, deadline_from_now(timeout_));
  const bool closed = tx->is_closed();
  tx.reset();
  if (!permit) {
    const CoreAfterHandshakeDecision fallback = after_handshake_fallback();
    if (!closed) warn_queue_full("after-handshake", info.remote, fallback.accept);
    co_return to_outcome(fallback);
  }
  auto [reply_tx, reply_rx] = runtime::oneshot<CoreAfterHandshakeDecision>();
  // is_alive() is sampled here, after the wait for room, so the receiver gets a snapshot that may
  // be out of date by the time it reads the event.
  CoreHookHandshakeInfo handshake{net::to_hex(info.remote), std::move(info.alpn),
                                  info.connection.is_alive()};
  AfterHandshakeEvent event{std::move(handshake), std::move(reply_tx)};
  permit->send(std::move(event));
  auto deadline = deadline_from_now(timeout_);
  auto reply = co_await within(deadline, reply_rx.recv());
  // A rejection sent by the receiver is a reply like any other and keeps its own code and reason;
  // the fallback covers a missing reply.
  if (!reply) co_return to_outcome(after_handshake_fallback());
  co_return to_outcome(*reply);
}

}  // namespace vorel::admission
