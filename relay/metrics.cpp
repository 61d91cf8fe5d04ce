/*
 * Turns two structs of counters into one page of text. render_metrics goes through a fixed list
 * and hands each metric to a Writer, which appends a HELP line, a TYPE line and then the samples
 * to a single string. Nothing is kept between calls, so the page shows the values passed in, in
 * the order of the add calls.
 */
#include "relay/metrics.h"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace vorel::relay {
namespace {

// Collects the page in out_ and puts the shared prefix before each name, so callers pass bare
// names. Text goes in without escaping: help must hold no line break or backslash, and label
// values no quote, backslash or line break, or a scraper could not parse the page.
class Writer {
 public:
  // One metric without labels.
  void add(std::string_view name, std::string_view type, std::string_view help, uint64_t value) {
    head(name, type, help);
    line(name, "", value);
  }
  // One metric with a label taking several values.
  void add(std::string_view name, std::string_view type, std::string_view help,
           std::string_view label,
           std::initializer_list<std::pair<std::string_view, uint64_t>> values) {
    // The header is written once, ahead of all the samples, because the format allows one HELP and
    // one TYPE line per metric name.
    head(name, type, help);
    for (const auto& [label_value, value] : values) {
      // Label cause with value replaced and count 2 gives the line
      // vorel_relay_clients_closed_total{cause="replaced"} 2.
      line(name, std::string(label) + "=\"" + std::string(label_value) + "\"", value);
    }
  }
  // Moves the text out, so this has to be the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  void head(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP vorel_relay_" + std::string(name) + " " + std::string(help) + "\n";
    out_ += "# TYPE vorel_relay_" + std::string(name) + " " + std::string(type) + "\n";
  }
  void line(std::string_view name, const std::string& labels, uint64_t value) {
    out_ += "vorel_relay_" + std::string(name);
    // The add without labels passes an empty string, which leaves the braces out: 12 records read
    // as vorel_relay_records 12.
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " " + std::to_string(value) + "\n";
  }
  std::string out_;
};

}  // namespace

std::string render_metrics(const ServerCounters& c, const DriverCounters& d) {
  Writer w;
  w.add("connections", "gauge", "Upgraded connections open, authenticated or not.",
        c.connections);
  w.add("clients_connected", "gauge", "Authenticated clients connected.", c.clients_connected);
  w.add("clients_total", "counter", "Clients that authenticated.", c.clients_total);
  w.add("connections_refused_total", "counter", "Connections refused at the client maximum.",
        c.connections_refused);
  w.add("handshake_failures_total", "counter",
        "Clients closed for a missing or wrong proof of their id.", c.handshake_failures);
  w.add("handshake_timeouts_total", "counter", "Clients that did not authenticate in time.",
        c.handshake_timeouts);
  w.add("clients_closed_total", "counter", "Clients closed by the relay, by cause.", "cause",
        {{"replaced", c.clients_replaced},
         {"malformed_frame", c.malformed_frames},
         {"ping_timeout", c.ping_timeouts},
         {"control_queue_full", c.control_queue_overflows}});
  w.add("pings_sent_total", "counter", "Pings sent to idle clients.", c.pings_sent);
  w.add("datagrams_forwarded_total", "counter", "Datagrams queued for their destination.",
        c.datagrams_forwarded);
  w.add("bytes_forwarded_total", "counter", "Datagram bytes queued for their destination.",
        c.bytes_forwarded);
  w.add("datagrams_dropped_total", "counter", "Datagrams dropped, by cause.", "cause",
        {{"queue_full", c.dropped_queue_full},
         {"relay_queue_full", c.dropped_relay_queue_full},
         {"rate_limited", c.dropped_rate_limited},
         {"no_destination", c.dropped_no_destination}});
  w.add("peer_gone_dropped_total", "counter",
        "PeerGone notices dropped for a full control queue.", c.peer_gone_dropped);
  w.add("records", "gauge", "Address records stored.", c.records);
  w.add("records_stored_total", "counter", "Publishes accepted.", c.records_stored);
  w.add("records_expired_total", "counter", "Records dropped at their expiry.",
        c.records_expired);
  // The total includes the store_full refusals, so they are subtracted to keep one refusal from
  // showing under both causes: 7 refused, 3 of them for a full store, gives store_full 3 and other
  // 4. The subtraction is unsigned, so the total must not fall below the store_full count.
  w.add("publishes_refused_total", "counter", "Publishes refused, by cause.", "cause",
        {{"store_full", c.publishes_refused_store_full},
         {"other", c.publishes_refused - c.publishes_refused_store_full}});
  w.add("lookups_total", "counter", "Lookups answered, by result.", "result",
        {{"hit", c.lookups_hits}, {"miss", c.lookups_misses}});
  w.add("lookups_rate_limited_total", "counter", "Lookups dropped over the rate limit.",
        c.lookups_rate_limited);
  w.add("http_requests_total", "counter", "HTTP requests on the relay port, by outcome.",
        "outcome",
        {{"upgrade", d.http_upgrades},
         {"probe", d.http_probes},
         {"refused", d.http_refused},
         {"timeout", d.http_timeouts}});
  w.add("pending_refused_total", "counter",
        "Connections closed at once for too many not yet upgraded.", d.pending_refused);
  w.add("tls_handshake_failures_total", "counter", "TLS handshakes that failed.",
        d.tls_handshake_failures);
  w.add("stun_requests_total", "counter", "STUN Binding requests answered.", d.stun_requests);
  w.add("stun_dropped_total", "counter", "UDP datagrams on the probe port not answered.",
        d.stun_dropped);
  w.add("metrics_requests_total", "counter", "Requests on the metrics listener.",
        d.metrics_requests);
  return w.take();
}

}  // namespace vorel::relay
