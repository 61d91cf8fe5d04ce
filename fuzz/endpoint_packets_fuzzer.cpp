// Datagrams at the server side of an established connection: each input is a script of
// recorded packets of the client's (delivered whole, replayed, reordered, truncated or with a
// byte changed) and of garbage, with a long or a short header. Every datagram also goes through
// what the endpoint reads before a connection has it (routing key, Initial check, Retry token,
// stateless reset). Nothing may crash, and whatever the script, the bytes the server received on
// the client's stream must be a prefix of what the client sent.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "platform/net/detail/address_validation.h"
#include "platform/net/detail/connection_core.h"
#include "platform/net/detail/connection_events.h"
#include "platform/net/detail/datagram_sink.h"
#include "platform/net/detail/packet_header.h"
#include "platform/net/tls_credentials.h"

namespace {

using namespace vorel::net;
using namespace vorel::net::detail;

const std::vector<uint8_t> kAlpn = {'f', 'u', 'z', 'z'};

struct Side final : ConnectionEvents, DatagramSink {
  std::array<uint8_t, 65536> out{};
  std::vector<std::vector<uint8_t>> sent;
  std::unique_ptr<ConnectionCore> core;
  std::span<uint8_t> buffer() override { return out; }
  void commit(size_t length) override { sent.emplace_back(out.begin(), out.begin() + length); }
  std::vector<std::vector<uint8_t>> take_sent() { return std::exchange(sent, {}); }
};

struct Keys {
  Identity client_id = Identity::generate(), server_id = Identity::generate();
  std::shared_ptr<TlsCredentials> client = *TlsCredentials::create(client_id);
  std::shared_ptr<TlsCredentials> server = *TlsCredentials::create(server_id);
  SocketAddr client_addr = *SocketAddr::parse("127.0.0.1:4001");
  SocketAddr server_addr = *SocketAddr::parse("127.0.0.1:4002");
};

const Keys& keys() {
  static const Keys* made = new Keys();
  return *made;
}

// A client and a server core with the handshake done, and the client's packets carrying the
// first bytes of a stream, recorded but not yet delivered.
struct Established {
  Side client, server;
  Timestamp now = 1000 * kSecond;
  std::vector<uint8_t> stream_bytes;
  std::vector<std::vector<uint8_t>> recorded;

  bool set_up() {
    const Keys& k = keys();
    auto dialled = ConnectionCore::dial({k.client, {}, {}, k.client_addr, k.server_addr},
                                        k.server_id.public_key, kAlpn, client, now);
    if (!dialled) return false;
    client.core = std::move(*dialled);
    for (int turn = 0; turn < 20; ++turn) {
      client.core->write(client, now);
      for (auto& datagram : client.take_sent()) {
        if (!server.core) {
          auto accepted = ConnectionCore::accept({k.server, {}, {}, k.server_addr, k.client_addr},
                                                 {kAlpn}, datagram, std::nullopt, server, now);
          if (!accepted) return false;
          server.core = std::move(*accepted);
        }
        server.core->receive(datagram, now);
      }
      if (server.core) {
        server.core->after_receive(now);
        server.core->write(server, now);
      }
      for (auto& datagram : server.take_sent()) client.core->receive(datagram, now);
      client.core->after_receive(now);
      now += kMillisecond;
      if (client.core->handshake_completed() && server.core && server.core->handshake_completed())
        break;
    }
    if (!server.core || !server.core->handshake_completed()) return false;
    auto stream = client.core->open_stream(true);
    if (!stream) return false;
    for (size_t i = 0; i < 6000; ++i) stream_bytes.push_back(uint8_t(i * 7));
    append_to_send(**stream, stream_bytes);
    client.core->write(client, now);
    recorded = client.take_sent();
    return !recorded.empty();
  }
};

// Reads the script: each call takes the next byte (0 once the input is used up).
struct Script {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
  std::vector<uint8_t> take(size_t n) {
    n = std::min(n, size - at);
    std::vector<uint8_t> bytes(data + at, data + at + n);
    at += n;
    return bytes;
  }
};

void through_endpoint_checks(std::span<const uint8_t> datagram, const Keys& k, Timestamp now) {
  (void)destination_cid(datagram);
  (void)stateless_reset_reply(datagram, ResetSecret{});
  if (!has_long_header(datagram) || !is_acceptable_initial(datagram)) return;
  (void)check_initial_token(datagram, k.client_addr, TokenSecret{}, now);
  (void)retry_reply(datagram, k.client_addr, TokenSecret{}, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Established pair;
  if (!pair.set_up()) std::abort();  // a clean handshake must always work
  const Keys& k = keys();
  Script script{data, size};
  ConnectionCore& server = *pair.server.core;
  for (int steps = 0; steps < 64 && !script.done(); ++steps) {
    std::vector<uint8_t> datagram;
    const uint8_t op = script.next();
    const auto& recorded = pair.recorded[script.next() % pair.recorded.size()];
    switch (op % 5) {
      case 0:  // whole: in any order, any number of times
        datagram = recorded;
        break;
      case 1: {  // truncated
        const size_t keep = (size_t(script.next()) << 8 | script.next()) % recorded.size();
        datagram.assign(recorded.begin(), recorded.begin() + keep);
        break;
      }
      case 2: {  // one byte changed
        datagram = recorded;
        const size_t at = (size_t(script.next()) << 8 | script.next()) % datagram.size();
        datagram[at] ^= uint8_t(script.next() | 1);
        break;
      }
      case 3:  // garbage
        datagram = script.take(script.next() * 6u);
        break;
      default:  // garbage behind a long header, towards the connection-opening path
        datagram = script.take(script.next() * 6u);
        datagram.insert(datagram.begin(), {uint8_t(0xc0 | (op >> 4)), 0, 0, 0, 1});
        break;
    }
    through_endpoint_checks(datagram, k, pair.now);
    server.receive(datagram, pair.now);
    server.after_receive(pair.now);
    server.write(pair.server, pair.now);
    pair.server.take_sent();
    pair.now += kMillisecond * (script.next() % 50);
    if (server.deadline(pair.now) <= pair.now) server.handle_expiry(pair.now);
  }
  if (server.is_closed()) return 0;
  if (auto stream = server.take_incoming(true)) {
    auto got = stream->received.take_up_to(SIZE_MAX);
    if (got.size() > pair.stream_bytes.size() ||
        !std::equal(got.begin(), got.end(), pair.stream_bytes.begin())) {
      std::abort();
    }
  }
  return 0;
}
