/*
 * Runs GnuTLS sessions over a ByteStream, with memory buffers between the library and the
 * transport. Certificates are loaded once into a shared config, and each stream holds a reference
 * to its config for as long as its session lives. handshake() has to succeed before data moves;
 * after that write_all() encrypts into `out` and flushes it, while read_some() decrypts from `in`
 * and refills it when GnuTLS runs dry. The reader and the writer share `out`, because reading can
 * also produce records to send, and the `flushing` flag keeps their transport writes from
 * overlapping.
 */
#include "platform/relay/tls_stream.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace vorel::relay {
namespace {

// Makes an awaited timer return its error code as a value; a cancelled wait is the normal wake-up
// in flush() and must not throw.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Plaintext handed to one record, and the ciphertext gathered before a write goes out.
constexpr size_t kRecordChunk = 16 * 1024;
constexpr size_t kFlushAt = 64 * 1024;
// 1 KiB more than kRecordChunk, so one read has room for a full record of that size with its
// header and authentication tag.
constexpr size_t kReadChunk = 17 * 1024;

Error tls_error(std::string_view what, int code) {
  return Error::protocol("TLS " + std::string(what) + ": " + gnutls_strerror(code));
}

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

// Owns the GnuTLS credentials, so an early return from load() frees them along with the Impl. The
// null check covers an Impl that never got any.
struct TlsServerConfig::Impl {
  gnutls_certificate_credentials_t credentials = nullptr;
  ~Impl() {
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }
};

struct TlsClientConfig::Impl {
  gnutls_certificate_credentials_t credentials = nullptr;
  ~Impl() {
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }
};

TlsServerConfig::TlsServerConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because the header only declares it and unique_ptr needs
// the full type to delete it.
TlsServerConfig::~TlsServerConfig() = default;
TlsClientConfig::TlsClientConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClientConfig::~TlsClientConfig() = default;

Result<std::shared_ptr<TlsServerConfig>> TlsServerConfig::load(const std::string& cert_file,
                                                               const std::string& key_file) {
  auto impl = std::make_unique<Impl>();
  if (int rc = gnutls_certificate_allocate_credentials(&impl->credentials); rc < 0) {
    return fail(tls_error("credentials", rc));
  }
  const int rc = gnutls_certificate_set_x509_key_file(impl->credentials, cert_file.c_str(),
                                                      key_file.c_str(), GNUTLS_X509_FMT_PEM);
  if (rc < 0) {
    return fail(Error::invalid_argument("cannot load the TLS certificate " + cert_file +
                                        " with the key " + key_file + ": " +
                                        gnutls_strerror(rc)));
  }
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<TlsServerConfig>(new TlsServerConfig(std::move(impl)));
}

Result<std::shared_ptr<TlsClientConfig>> TlsClientConfig::load_file(const std::string& pem) {
  auto impl = std::make_unique<Impl>();
  if (int rc = gnutls_certificate_allocate_credentials(&impl->credentials); rc < 0) {
    return fail(tls_error("credentials", rc));
  }
  const int count =
      gnutls_certificate_set_x509_trust_file(impl->credentials, pem.c_str(), GNUTLS_X509_FMT_PEM);
  // GnuTLS returns the number of certificates it read, or a negative error. Zero is refused too: a
  // client that trusts nothing could verify no server. Only a negative count has an error text to
  // append.
  if (count <= 0) {
    return fail(Error::invalid_argument(
        "no trusted certificate in " + pem +
        (count < 0 ? std::string(": ") + gnutls_strerror(count) : std::string())));
  }
  return std::shared_ptr<TlsClientConfig>(new TlsClientConfig(std::move(impl)));
}

Result<std::shared_ptr<TlsClientConfig>> TlsClientConfig::load() {
  const char* file = std::getenv("SSL_CERT_FILE");
  // A variable that is set but empty counts as unset and falls through to the system store.
  if (file != nullptr && *file != '\0') return load_file(file);
  auto impl = std::make_unique<Impl>();
  if (int rc = gnutls_certificate_allocate_credentials(&impl->credentials); rc < 0) {
    return fail(tls_error("credentials", rc));
  }
  const int count = gnutls_certificate_set_x509_system_trust(impl->credentials);
  if (count <= 0) {
    return fail(Error::invalid_argument(
        "no trusted certificate in the system store" +
        (count < 0 ? std::string(": ") + gnutls_strerror(count) : std::string())));
  }
  return std::shared_ptr<TlsClientConfig>(new TlsClientConfig(std::move(impl)));
}

// GnuTLS reads ciphertext from `in` and writes it to `out`; the coroutines move bytes between
// these buffers and the transport. GnuTLS never blocks: with `in` empty it reports EAGAIN and
// the caller reads more. `in` holds at most one transport read (GnuTLS asks for more only once
// it took everything), `out` at most kFlushAt plus one record between flushes.
struct TlsStream::Impl {
  gnutls_session_t session = nullptr;
  std::unique_ptr<ByteStream> transport;
  std::shared_ptr<const void> config;  // keeps the credentials alive
  std::vector<uint8_t> in;
  // Start of the bytes in `in` that GnuTLS has not taken yet; it returns to 0 whenever `in` is
  // emptied.
  size_t in_pos = 0;
  // Set once the transport reports kClosed and never cleared; from then on pull() returns 0 when
  // `in` is empty.
  bool eof = false;
  std::vector<uint8_t> out;
  // True while one coroutine is writing to the transport. It needs no lock because the stream's
  // coroutines share one executor.
  bool flushing = false;
  std::optional<asio::steady_timer> flush_done;  // wakes a flush waiting for another one
  // Sized by the first fill() and reused by later ones.
  std::vector<uint8_t> read_buffer;

  // The session is released in the destructor's body, before the members go, so the credentials
  // held through `config` outlive it.
  ~Impl() {
    if (session != nullptr) gnutls_deinit(session);
  }

  // Copies out what is there, up to `size`. With 105 bytes waiting, a pull of 5 moves in_pos to 5,
  // and a pull of 200 then returns the remaining 100 and empties the buffer.
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size) {
    auto& impl = *static_cast<Impl*>(self);
    const size_t available = impl.in.size() - impl.in_pos;
    if (available == 0) {
      if (impl.eof) return 0;
      // The error goes through the session because GnuTLS looks there for the reason behind a -1;
      // EAGAIN is what turns into GNUTLS_E_AGAIN in the loops below.
      gnutls_transport_set_errno(impl.session, EAGAIN);
      return -1;
    }
    const size_t n = std::min(size, available);
    std::memcpy(data, impl.in.data() + impl.in_pos, n);
    impl.in_pos += n;
    if (impl.in_pos == impl.in.size()) {
      impl.in.clear();
      impl.in_pos = 0;
    }
    return static_cast<ssize_t>(n);
  }

  // Never called with the handshake and record time-outs off; says "ready" so that a pull
  // follows, which reports EAGAIN when nothing is there.
  static int pull_timeout(gnutls_transport_ptr_t, unsigned int) { return 1; }

  // Takes every byte into memory and leaves the sending to flush(), so records keep the order in
  // which GnuTLS made them.
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t size) {
    auto& impl = *static_cast<Impl*>(self);
    const auto* bytes = static_cast<const uint8_t*>(data);
    impl.out.insert(impl.out.end(), bytes, bytes + size);
    return static_cast<ssize_t>(size);
  }

  // One transport read into `in`; the end of the transport becomes `eof` for GnuTLS to see.
  runtime::Task<Status> fill() {
    if (read_buffer.empty()) read_buffer.resize(kReadChunk);
    auto n = co_await transport->read_some(read_buffer);
    if (!n) {
      // Not an error yet: GnuTLS has to see the end itself, as only it knows whether a
      // close_notify came first. Other transport errors go straight to the caller.
      if (n.error().kind() == ErrorKind::kClosed) {
        eof = true;
        co_return Status{};
      }
      co_return fail(n.error());
    }
    in.insert(in.end(), read_buffer.begin(), read_buffer.begin() + static_cast<ptrdiff_t>(*n));
    co_return Status{};
  }

  // Writes everything in `out`. A flush already running elsewhere is waited for first.
  runtime::Task<Status> flush() {
    // With one read and one write outstanding, only the writer can wait here, behind a flush the
    // reader started. The condition is tested again after each wake-up.
    while (flushing) {
      if (!flush_done) flush_done.emplace(co_await asio::this_coro::executor);
      // This expiry is never reached, so the wait ends only through cancel().
      flush_done->expires_at(asio::steady_timer::time_point::max());
      co_await flush_done->async_wait(kTuple);
    }
    flushing = true;
    Status result;
    while (!out.empty() && result) {
      std::vector<uint8_t> chunk;
      // Taking the whole buffer keeps `chunk` stable during the write while GnuTLS may append new
      // records to `out`. The loop then picks those up, so records queued during a flush are sent
      // by that same flush. A failed write ends the loop.
      chunk.swap(out);
      result = co_await transport->write_all(chunk);
    }
    flushing = false;
    // Wakes the waiter after `flushing` is cleared, and also after a failure; otherwise it would
    // wait forever.
    if (flush_done) flush_done->cancel();
    co_return result;
  }

  // Flushes unless someone else is (the reader's way: it must not wait behind the writer).
  runtime::Task<Status> flush_if_idle() {
    if (out.empty() || flushing) co_return Status{};
    co_return co_await flush();
  }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;

namespace {

// Builds the part that both sides share; `flags` selects server or client. On any failure the
// unique_ptr releases the session and the transport.
Result<std::unique_ptr<TlsStream::Impl>> new_session(unsigned flags,
                                                     std::unique_ptr<ByteStream> transport,
                                                     gnutls_certificate_credentials_t credentials) {
  auto impl = std::make_unique<TlsStream::Impl>();
  impl->transport = std::move(transport);
  if (int rc = gnutls_init(&impl->session, flags); rc < 0) {
    // Keeps ~Impl from releasing a session that was never set up.
    impl->session = nullptr;
    return fail(Error::internal(std::string("TLS session: ") + gnutls_strerror(rc)));
  }
  if (int rc = gnutls_set_default_priority(impl->session); rc < 0) {
    return fail(Error::internal(std::string("TLS priorities: ") + gnutls_strerror(rc)));
  }
  if (int rc = gnutls_credentials_set(impl->session, GNUTLS_CRD_CERTIFICATE, credentials);
      rc < 0) {
    return fail(Error::internal(std::string("TLS credentials: ") + gnutls_strerror(rc)));
  }
  // GnuTLS keeps this raw pointer for its callbacks. It stays valid when the unique_ptr is moved,
  // because the Impl itself does not move.
  gnutls_transport_set_ptr(impl->session, impl.get());
  gnutls_transport_set_pull_function(impl->session, &TlsStream::Impl::pull);
  gnutls_transport_set_pull_timeout_function(impl->session, &TlsStream::Impl::pull_timeout);
  gnutls_transport_set_push_function(impl->session, &TlsStream::Impl::push);
  // Zero turns GnuTLS's own limit off; the caller bounds the handshake instead.
  gnutls_handshake_set_timeout(impl->session, 0);
  return impl;
}

}  // namespace

Result<std::unique_ptr<TlsStream>> TlsStream::server(
    std::unique_ptr<ByteStream> transport, std::shared_ptr<const TlsServerConfig> config) {
  auto impl = new_session(GNUTLS_SERVER, std::move(transport), config->impl().credentials);
  if (!impl) return fail(impl.error());
  // Clients are not asked for a certificate.
  gnutls_certificate_server_set_request((*impl)->session, GNUTLS_CERT_IGNORE);
  (*impl)->config = std::move(config);
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(*impl)));
}

Result<std::unique_ptr<TlsStream>> TlsStream::client(
    std::unique_ptr<ByteStream> transport, std::shared_ptr<const TlsClientConfig> config,
    const std::string& host) {
  auto impl = new_session(GNUTLS_CLIENT, std::move(transport), config->impl().credentials);
  if (!impl) return fail(impl.error());
  gnutls_session_t session = (*impl)->session;
  if (!is_ip_literal(host)) {
    if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size());
        rc < 0) {
      return fail(Error::invalid_argument("TLS server name " + host + ": " + gnutls_strerror(rc)));
    }
  }
  // GnuTLS keeps its own copy of the name.
  gnutls_session_set_verify_cert(session, host.c_str(), 0);
  (*impl)->config = std::move(config);
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(*impl)));
}

// Repeats gnutls_handshake() until it succeeds or fails for good, moving bytes between calls. A
// non-fatal code other than the two retry codes, such as a warning alert, simply goes round again.
runtime::Task<Status> TlsStream::handshake() {
  Impl& s = *impl_;
  while (true) {
    const int rc = gnutls_handshake(s.session);
    if (rc == GNUTLS_E_SUCCESS) break;
    // Comes before fill() because the peer may be waiting for these bytes before it answers;
    // reading first could leave both sides waiting. It also comes before the error checks, so an
    // alert GnuTLS queued for a failure still goes out.
    if (auto flushed = co_await s.flush(); !flushed) co_return fail(flushed.error());
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      if (auto filled = co_await s.fill(); !filled) co_return fail(filled.error());
      continue;
    }
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      const unsigned status = gnutls_session_get_verify_cert_status(s.session);
      gnutls_datum_t text{};
      std::string why = "unknown reason";
      if (gnutls_certificate_verification_status_print(
              status, gnutls_certificate_type_get(s.session), &text, 0) == 0) {
        why.assign(reinterpret_cast<const char*>(text.data), text.size);
        // GnuTLS allocated the text, so it is copied into `why` and then released with GnuTLS's
        // own function.
        gnutls_free(text.data);
      }
      co_return fail(Error::protocol("TLS handshake: the server's certificate does not verify: " +
                                     why));
    }
    // The transport's end is reported as kClosed, apart from the kProtocol of real TLS failures.
    if (rc == GNUTLS_E_PREMATURE_TERMINATION || (s.eof && rc == GNUTLS_E_PULL_ERROR)) {
      co_return fail(Error::closed("TLS handshake: the peer closed the connection"));
    }
    if (gnutls_error_is_fatal(rc)) co_return fail(tls_error("handshake", rc));
  }
  // The last call can succeed with this side's final messages still in `out`; without this flush
  // the peer would not get them.
  co_return co_await s.flush();
}

runtime::Task<Result<size_t>> TlsStream::read_some(std::span<uint8_t> buffer) {
  Impl& s = *impl_;
  while (true) {
    const ssize_t n = gnutls_record_recv(s.session, buffer.data(), buffer.size());
    if (n > 0) {
      // Receiving can make GnuTLS queue a reply, such as an answer to a key update. If the writer
      // is flushing, its loop sends the reply instead.
      if (auto flushed = co_await s.flush_if_idle(); !flushed) co_return fail(flushed.error());
      co_return static_cast<size_t>(n);
    }
    // Zero is GnuTLS's sign for an orderly end, a close_notify from the peer.
    if (n == 0) co_return fail(Error::closed("TLS stream closed by the peer"));
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      if (auto flushed = co_await s.flush_if_idle(); !flushed) co_return fail(flushed.error());
      if (auto filled = co_await s.fill(); !filled) co_return fail(filled.error());
      continue;
    }
    // The transport ended with no close_notify, so the data may be cut short. It is kClosed as
    // well, but the message tells the two apart.
    if (n == GNUTLS_E_PREMATURE_TERMINATION) {
      co_return fail(Error::closed("TLS stream ended without close_notify"));
    }
    if (gnutls_error_is_fatal(static_cast<int>(n))) {
      co_return fail(tls_error("read", static_cast<int>(n)));
    }
  }
}

// Encrypts in pieces of up to 16 KiB and flushes in between, so a large write does not gather in
// memory whole. If GnuTLS takes each piece whole, 40 KiB becomes records of 16, 16 and 8 KiB sent
// by the final flush, while 200 KiB flushes after every fourth record and once more for the last 8
// KiB. An empty `bytes` only flushes.
runtime::Task<Status> TlsStream::write_all(std::span<const uint8_t> bytes) {
  Impl& s = *impl_;
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t chunk = std::min(kRecordChunk, bytes.size() - done);
    const ssize_t n = gnutls_record_send(s.session, bytes.data() + done, chunk);
    if (n < 0) {
      // The push function never refuses, so GnuTLS never has to be asked again.
      co_return fail(tls_error("write", static_cast<int>(n)));
    }
    // Advances by what GnuTLS accepted, which may be less than `chunk`.
    done += static_cast<size_t>(n);
    if (s.out.size() >= kFlushAt) {
      if (auto flushed = co_await s.flush(); !flushed) co_return fail(flushed.error());
    }
  }
  co_return co_await s.flush();
}

// Sends no TLS message first. A pending read or write ends when the transport fails it, and that
// result comes back through fill() or flush().
void TlsStream::close() { impl_->transport->close(); }

}  // namespace vorel::relay
