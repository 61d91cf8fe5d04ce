/*
 * Parses the command line by looking each flag up in a table of setters that write straight into a
 * RelayOptions. The loop splits off the flag's value, the setter checks it, and the first error
 * ends the parse. Rules that span several flags, or need the final values, are checked after the
 * loop, so the order of flags does not matter to them.
 */
#include "relay/options.h"

#include <charconv>
#include <functional>
#include <map>

namespace vorel::relay {
namespace {

// The whole text must be digits. from_chars skips no spaces and takes no sign for an unsigned
// type, so "-1" and " 5" fail, "12k" fails because parsing stops before its end, and a number over
// 64 bits fails through ec.
Result<uint64_t> parse_count(std::string_view flag, std::string_view text, uint64_t minimum) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return fail(Error::invalid_argument(std::string(flag) + ": expected a whole number, got '" +
                                        std::string(text) + "'"));
  }
  if (value < minimum) {
    return fail(Error::invalid_argument(std::string(flag) + ": must be at least " +
                                        std::to_string(minimum)));
  }
  return value;
}

Result<net::SocketAddr> parse_address(std::string_view flag, std::string_view text) {
  auto addr = net::SocketAddr::parse(text);
  if (!addr) {
    return fail(Error::invalid_argument(std::string(flag) + ": expected IP:PORT (\"[::]:PORT\" " +
                                        "for IPv6), got '" + std::string(text) + "'"));
  }
  return addr;
}

}  // namespace

std::string usage() {
  return "usage: vorel-relay --listen IP:PORT [options]\n"
         "\n"
         "  --listen IP:PORT                 TCP address for clients; the same port on UDP\n"
         "                                   answers STUN Binding requests (port 0: any)\n"
         "  --tls-cert FILE --tls-key FILE   serve TLS with this PEM certificate chain and key\n"
         "  --metrics IP:PORT                serve GET /metrics (Prometheus text) here\n"
         "  --max-clients N                  connections open at once (default 4096)\n"
         "  --client-queue-bytes N           datagrams queued for one client (default 524288)\n"
         "  --rate-limit-bytes-per-sec N     what one client may send up (default 67108864;\n"
         "                                   0: no limit)\n"
         "  --handshake-timeout-ms N         time to upgrade and authenticate (default 10000)\n"
         "  --max-records N                  address records kept (default 10000)\n";
}

Result<RelayOptions> parse_options(std::span<const std::string_view> args) {
  RelayOptions options;
  // The listen field is not optional, so a flag of its own records whether --listen was given.
  bool have_listen = false;
  using Setter = std::function<Status(std::string_view)>;
  // Builds a setter that holds a reference to its field, so the table may be used only while
  // options and handshake_ms are alive. The field is written after the value passes, so a refused
  // value leaves it unchanged.
  auto count_into = [](auto& field, std::string_view flag, uint64_t minimum) -> Setter {
    return [&field, flag, minimum](std::string_view text) -> Status {
      auto value = parse_count(flag, text, minimum);
      if (!value) return fail(value.error());
      field = static_cast<std::remove_reference_t<decltype(field)>>(*value);
      return {};
    };
  };
  // Starts from the core's default, so leaving the flag out keeps that default. It stays a plain
  // integer until its range has been checked.
  uint64_t handshake_ms = static_cast<uint64_t>(options.core.handshake_timeout.count());
  const std::map<std::string_view, Setter> setters = {
      {"--listen",
       [&](std::string_view text) -> Status {
         auto addr = parse_address("--listen", text);
         if (!addr) return fail(addr.error());
         options.listen = *addr;
         have_listen = true;
         return {};
       }},
      {"--metrics",
       [&](std::string_view text) -> Status {
         auto addr = parse_address("--metrics", text);
         if (!addr) return fail(addr.error());
         options.metrics = *addr;
         return {};
       }},
      {"--tls-cert", [&](std::string_view text) -> Status {
         options.tls_cert = std::string(text);
         return {};
       }},
      {"--tls-key", [&](std::string_view text) -> Status {
         options.tls_key = std::string(text);
         return {};
       }},
      {"--max-clients", count_into(options.core.max_clients, "--max-clients", 1)},
      {"--client-queue-bytes",
       count_into(options.core.client_queue_bytes, "--client-queue-bytes", 0)},
      {"--rate-limit-bytes-per-sec",
       count_into(options.core.rate_limit_bytes_per_sec, "--rate-limit-bytes-per-sec", 0)},
      {"--handshake-timeout-ms", count_into(handshake_ms, "--handshake-timeout-ms", 1)},
      {"--max-records", count_into(options.core.max_records, "--max-records", 1)},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    std::optional<std::string_view> inline_value;
    // Splits at the first '=', so "--tls-cert=a=b" gives the value "a=b", and "--max-clients="
    // gives an empty value rather than a missing one.
    if (auto eq = flag.find('='); eq != std::string_view::npos && flag.starts_with("--")) {
      inline_value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // Help wins over whatever follows it and over the checks after the loop, so --help works
    // without --listen. An error in an earlier argument is still reported first.
    if (flag == "--help" || flag == "-h") {
      options.help = true;
      return options;
    }
    auto setter = setters.find(flag);
    if (setter == setters.end()) {
      return fail(Error::invalid_argument("unknown option '" + std::string(flag) + "'"));
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like, and steps i past it so that it is not read
      // as a flag.
      value = args[++i];
    } else {
      return fail(Error::invalid_argument(std::string(flag) + ": missing value"));
    }
    // A flag given twice runs its setter twice, so the last value stands.
    if (auto set = setter->second(value); !set) return fail(set.error());
  }
  if (!have_listen) return fail(Error::invalid_argument("--listen IP:PORT is required"));
  if (options.tls_cert.has_value() != options.tls_key.has_value()) {
    return fail(Error::invalid_argument("--tls-cert and --tls-key go together"));
  }
  // The limit is 86,400,000 ms. It is checked before the conversion below, so a huge unsigned
  // count never reaches the signed duration.
  if (handshake_ms > 24ull * 3600 * 1000) {
    return fail(Error::invalid_argument("--handshake-timeout-ms: at most one day"));
  }
  options.core.handshake_timeout = std::chrono::milliseconds(handshake_ms);
  // The relay-wide datagram budget holds at least one client's.
  options.core.total_queue_bytes =
      std::max(options.core.total_queue_bytes, options.core.client_queue_bytes);
  // Runs last, on the settings as the core will get them, with the timeout and the raised total
  // already in place.
  if (auto valid = validate(options.core); !valid) {
    return fail(valid.error());
  }
  return options;
}

}  // namespace vorel::relay
