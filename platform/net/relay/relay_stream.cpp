/*
 * Opens the TCP connection a relay link runs on, directly or through a CONNECT tunnel, and puts
 * TLS on top when the relay's URL asks for it. Control runs in layers: pick the proxy, connect the
 * socket, exchange the CONNECT head, shake hands, then wrap the result so that its close is posted
 * to the opening strand. A failed step returns its error at once, and dropping the coroutine's
 * locals releases what was opened so far. The HTTP exchange is also callable by itself, on a
 * stream that is already open.
 */
#include "platform/net/relay/relay_stream.h"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>

#include "platform/relay/tcp_byte_stream.h"

namespace vorel::net {
namespace {

// Makes asio return the error code as the first element of a tuple rather than throw it, so the
// callers below can turn it into a Result.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kMaxResponseHead = 8192;

// A stream whose close may come from any thread: it is posted to the strand the stream's reads
// and writes run on, with the stream held until then.
class ClosedOnStrand final : public RelayStream {
 public:
  ClosedOnStrand(std::shared_ptr<relay::ByteStream> inner, runtime::Executor strand)
      : inner_(std::move(inner)), strand_(std::move(strand)) {}
  // Not posted: the caller must already be on the strand.
  runtime::Task<Result<size_t>> read_some(std::span<uint8_t> buffer) override {
    return inner_->read_some(buffer);
  }
  runtime::Task<Status> write_all(std::span<const uint8_t> bytes) override {
    return inner_->write_all(bytes);
  }
  void close() override {
    // The lambda copies the shared pointer, so the inner stream outlives this wrapper if the
    // wrapper is destroyed before the posted close runs.
    asio::post(strand_, [inner = inner_] { inner->close(); });
  }

 private:
  std::shared_ptr<relay::ByteStream> inner_;
  runtime::Executor strand_;
};

// The host is taken by value because the coroutine frame must own it across both waits. The
// resolved endpoints are tried in turn until one accepts.
runtime::Task<Result<asio::ip::tcp::socket>> tcp_connect(std::string host, uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return fail(Error::io("cannot resolve " + host + ": " + rec.message()));
  asio::ip::tcp::socket socket(executor);
  auto [cec, where] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cec) {
    co_return fail(Error::io("cannot connect to " + host + ":" + std::to_string(port) + ": " +
                             cec.message()));
  }
  co_return std::move(socket);
}

std::optional<std::string> env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    // A variable set to the empty string counts as unset, so the lower-case name still gets its
    // turn.
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

// The proxy that applies to `url`, if any.
Result<std::optional<RelayUrl>> proxy_for(const RelayUrl& url, const RelayProxy& proxy) {
  std::optional<std::string> text = proxy.url;
  if (!text && proxy.from_env) {
    text = url.tls ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  }
  if (!text) return std::optional<RelayUrl>();
  auto parsed = RelayUrl::parse(*text);
  if (!parsed || parsed->tls) {
    return fail(Error::invalid_argument("unsupported proxy URL (an http:// proxy is needed): " +
                                        *text));
  }
  return std::optional<RelayUrl>(std::move(*parsed));
}

}  // namespace

// The stream and `leftover` are references held across waits, so the caller must keep both alive
// until the task completes.
runtime::Task<Result<int>> http_exchange(RelayStream& stream, std::string request,
                                         std::string& leftover) {
  auto sent = co_await stream.write_all(
      std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  if (!sent) co_return fail(sent.error());
  std::string head;
  uint8_t chunk[1024];
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read of at most 1024 bytes, so a peer that never ends its head can make
    // this buffer grow to 9216 bytes at most.
    if (head.size() > kMaxResponseHead) {
      co_return fail(Error::protocol("HTTP response head too large"));
    }
    auto n = co_await stream.read_some(chunk);
    if (!n) co_return fail(n.error());
    head.append(reinterpret_cast<const char*>(chunk), *n);
  }
  // Bytes read past the blank line already belong to the next protocol and are gone from the
  // stream, so the caller has to take them from here.
  leftover = head.substr(end + 4);
  head.resize(end);
  // "HTTP/1.1 101 Switching Protocols"
  if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') {
    co_return fail(Error::protocol("not an HTTP response"));
  }
  int status = 0;
  // The three digits at offsets 9 to 11 are folded from the left: "101" gives 1, then 10, then
  // 101.
  for (size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') co_return fail(Error::protocol("not an HTTP response"));
    status = status * 10 + (head[i] - '0');
  }
  co_return status;
}

runtime::Task<Result<std::unique_ptr<RelayStream>>> open_relay_stream(RelayUrl url,
                                                                      RelayProxy proxy) {
  auto via = proxy_for(url, proxy);
  if (!via) co_return fail(via.error());
  // Both names refer to objects in this coroutine's frame (`via` or `url`), so they stay valid
  // across the connect.
  const std::string& host = *via ? (*via)->host : url.host;
  const uint16_t port = *via ? (*via)->port : url.port;
  auto socket = co_await tcp_connect(host, port);
  if (!socket) co_return fail(socket.error());
  auto strand = co_await asio::this_coro::executor;
  std::unique_ptr<RelayStream> stream = relay::make_tcp_byte_stream(std::move(*socket));
  if (*via) {
    std::string leftover;
    auto status = co_await http_exchange(*stream,
                                         "CONNECT " + url.authority() + " HTTP/1.1\r\nHost: " +
                                             url.authority() + "\r\n\r\n",
                                         leftover);
    if (!status) co_return fail(status.error());
    // Bytes after the proxy's head could not be handed on to TLS or to the caller, so a tunnel
    // that starts with some is given up even on a 200.
    if (*status != 200 || !leftover.empty()) {
      co_return fail(Error::protocol("proxy refused the tunnel to " + url.authority() +
                                     " (HTTP " + std::to_string(*status) + ")"));
    }
  }
  if (!url.tls) {
    co_return std::unique_ptr<RelayStream>(new ClosedOnStrand(std::move(stream), strand));
  }
  auto trust = relay::TlsClientConfig::load();
  if (!trust) co_return fail(trust.error());
  // The name given to TLS is the relay's, also when the socket leads to a proxy: the session runs
  // through the tunnel to the relay itself.
  auto tls = relay::TlsStream::client(std::move(stream), std::move(*trust), url.host);
  if (!tls) co_return fail(tls.error());
  std::shared_ptr<relay::TlsStream> session = std::move(*tls);
  if (auto shaken = co_await session->handshake(); !shaken) {
    // Closed directly, without a post, because this coroutine is already running on the strand.
    session->close();
    co_return fail(Error::io("TLS with relay " + url.text + ": " + shaken.error().display()));
  }
  co_return std::unique_ptr<RelayStream>(new ClosedOnStrand(std::move(session), strand));
}

}  // namespace vorel::net
