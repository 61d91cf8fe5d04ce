#include "platform/net/detail/net_report_loop.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/detail/background_loop.h"
#include "platform/runtime/time.h"

namespace vorel::net::detail {
namespace {

// A first net report soon after the relays are reached, then one every kReportInterval, or
// sooner when the interfaces' addresses change (looked at every kAddressCheck): a new network
// means a new mapping.
constexpr auto kReportWait = std::chrono::milliseconds(500);  // for the answers of one round
constexpr auto kReportInterval = std::chrono::seconds(60);
constexpr auto kAddressCheck = std::chrono::seconds(5);

// The probe targets of `relays` as addresses of our socket's family; names are resolved.
runtime::Task<std::vector<SocketAddr>> probe_addresses(
    std::vector<std::pair<std::string, uint16_t>> targets, bool v6) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(executor);
  std::vector<SocketAddr> out;
  for (const auto& [host, port] : targets) {
    auto [error, found] = co_await resolver.async_resolve(
        host, std::to_string(port), asio::experimental::as_tuple(asio::use_awaitable));
    if (error) continue;
    for (const auto& entry : found) {
      if (entry.endpoint().address().is_v6() != v6) continue;
      SocketAddr addr;
      std::memcpy(&addr.storage, entry.endpoint().data(), entry.endpoint().size());
      addr.length = socklen_t(entry.endpoint().size());
      if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
      break;
    }
  }
  co_return out;
}

// Waits until every probe target answered, or kReportWait passed; false once the endpoint is
// gone or closed. Answers come within a round trip: a new endpoint's relayed connections wait
// for this round before they probe (see EndpointDriver::first_report_pending).
runtime::Task<bool> answers_or_time_out(std::weak_ptr<EndpointDriver> weak) {
  constexpr auto kStep = std::chrono::milliseconds(10);
  for (runtime::Duration waited{}; waited < kReportWait; waited += kStep) {
    if (!co_await sleep_while_open(weak, kStep)) co_return false;
    auto ep = weak.lock();
    if (!ep) co_return false;
    std::lock_guard lock(ep->mu);
    const NetReport report = ep->report_round->report();
    if (report.answered == report.asked) break;
  }
  co_return true;
}

// Waits for the next round: kReportInterval, or less once the advertised addresses differ
// from `seen`, which they are updated to. False once the endpoint is gone or closed.
runtime::Task<bool> until_next_round(std::weak_ptr<EndpointDriver> weak,
                                     std::vector<SocketAddr>& seen) {
  for (runtime::Duration waited{}; waited < kReportInterval; waited += kAddressCheck) {
    if (!co_await sleep_while_open(weak, kAddressCheck)) co_return false;
    auto now = advertised_now(weak);
    if (!now) co_return false;
    if (*now != seen) {
      seen = std::move(*now);
      co_return true;
    }
  }
  co_return true;
}

}  // namespace

// A mapping that depends on the destination is of no use to peers, and is not advertised; its
// public IP address alone is offered to relayed connections' peers (see PathUpgrade).
runtime::Task<void> report_loop(std::weak_ptr<EndpointDriver> weak,
                                std::shared_ptr<RelayTransport> relays, bool v6) {
  std::vector<SocketAddr> seen = advertised_now(weak).value_or(std::vector<SocketAddr>{});
  for (;;) {
    if (auto online = co_await relays->wait_online(); !online) co_return;
    auto targets = co_await probe_addresses(relays->probe_targets(), v6);
    if (!targets.empty()) {
      {
        auto ep = weak.lock();
        if (!ep) co_return;
        std::lock_guard lock(ep->mu);
        if (ep->closed) co_return;
        ep->report_round = NetReportRound::start(targets);
        for (const auto& probe : ep->report_round->probes())
          ep->send_raw(probe.request, probe.target);
      }
      if (!co_await answers_or_time_out(weak)) co_return;
      bool changed = false;
      {
        auto ep = weak.lock();
        if (!ep) co_return;
        std::lock_guard lock(ep->mu);
        const NetReport report = ep->report_round->report();
        ep->report_round.reset();
        ++ep->counters.net_reports;
        if (report.varies_by_destination) ++ep->counters.net_reports_full;
        if (report.answered > 0) {
          std::vector<SocketAddr> mapped;
          std::optional<SocketAddr> varying;
          if (report.varies_by_destination.value_or(false)) {
            varying = report.mapped.front().unmapped().with_port(0);
          } else {
            mapped = report.mapped;
          }
          changed = mapped != ep->mapped_addresses || varying != ep->varying_mapping;
          ep->mapped_addresses = std::move(mapped);
          ep->varying_mapping = varying;
        }
        // The first round ends the hold on relayed connections' searches, whatever it found.
        const bool first = std::exchange(ep->first_report_pending, false);
        if (changed || first) addresses_changed(*ep);
      }
    } else if (auto ep = weak.lock()) {
      std::lock_guard lock(ep->mu);
      if (std::exchange(ep->first_report_pending, false)) addresses_changed(*ep);
    }
    const auto before = seen;
    if (!co_await until_next_round(weak, seen)) co_return;
    if (seen != before) {
      // Our own addresses moved: the record and every relayed connection's peer hear of it now,
      // and the round that follows learns the new mapping.
      relays->republish();
      if (auto ep = weak.lock()) {
        std::lock_guard lock(ep->mu);
        addresses_changed(*ep);
      }
    }
  }
}

}  // namespace vorel::net::detail
