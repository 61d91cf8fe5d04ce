// TLS over any asynchronous byte stream (a TCP socket, a proxy tunnel), for relay connections:
// the server side with a certificate and key from PEM files, the client side verifying the
// server's certificate chain and host name against the system's trust store, or against the
// PEM file that the SSL_CERT_FILE environment variable names when it is set.
//
// The TLS engine is GnuTLS, kept out of this header; the stream underneath is any ByteStream.
// Like the stream it wraps, a TlsStream runs on one executor (a strand, or a single-threaded
// context): one read and one write may be outstanding at once, from coroutines on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/base/error.h"
#include "platform/runtime/task.h"

namespace vorel::relay {

// An asynchronous byte stream. One read and one write may be outstanding at once.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes into `buffer` (never 0: the end of the stream is kClosed). Errors: kClosed, kIo,
  // kProtocol (a TLS record that does not authenticate, say).
  // Cancellation: closing the stream ends it with kClosed or kIo; nothing is consumed then.
  virtual runtime::Task<Result<size_t>> read_some(std::span<uint8_t> buffer) = 0;
  // All of `bytes`. Errors: kClosed, kIo. Cancellation: closing the stream ends it; a prefix of
  // `bytes` may have been sent, and the stream can only be dropped afterwards.
  virtual runtime::Task<Status> write_all(std::span<const uint8_t> bytes) = 0;
  // Ends both directions; outstanding operations fail. Idempotent.
  virtual void close() = 0;
};

// A server's certificate chain and private key, shared by every server session.
// Thread safety: any thread once loaded.
class TlsServerConfig {
 public:
  // Errors (kInvalidArgument): a file that cannot be read, or a certificate and key that do not
  // load or do not match, with GnuTLS's reason.
  [[nodiscard]] static Result<std::shared_ptr<TlsServerConfig>> load(const std::string& cert_file,
                                                                     const std::string& key_file);
  ~TlsServerConfig();

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit TlsServerConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The certificates a client trusts. Thread safety: any thread once loaded.
class TlsClientConfig {
 public:
  // SSL_CERT_FILE's PEM file when that variable is set and not empty, else the system's store.
  // Errors (kInvalidArgument): the file or store yields no certificate.
  [[nodiscard]] static Result<std::shared_ptr<TlsClientConfig>> load();
  // The certificates of one PEM file.
  [[nodiscard]] static Result<std::shared_ptr<TlsClientConfig>> load_file(const std::string& pem);
  ~TlsClientConfig();

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit TlsClientConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class TlsStream final : public ByteStream {
 public:
  // Wraps `transport`; nothing is sent before handshake(). Errors (kInternal): GnuTLS could not
  // make a session.
  [[nodiscard]] static Result<std::unique_ptr<TlsStream>> server(
      std::unique_ptr<ByteStream> transport, std::shared_ptr<const TlsServerConfig> config);
  // `host` is the name the certificate must carry (DNS name or IP address); it is sent as the
  // server name unless it is an IP address.
  [[nodiscard]] static Result<std::unique_ptr<TlsStream>> client(
      std::unique_ptr<ByteStream> transport, std::shared_ptr<const TlsClientConfig> config,
      const std::string& host);
  ~TlsStream() override;

  // Runs the TLS handshake. Not time-bounded: the caller bounds it (closing the stream ends
  // it). Errors: kIo or kClosed from the transport; kProtocol for a TLS failure, including a
  // certificate that does not verify (the message says why).
  runtime::Task<Status> handshake();

  // REQUIRES: handshake() succeeded. A close_notify from the peer ends the stream (kClosed).
  runtime::Task<Result<size_t>> read_some(std::span<uint8_t> buffer) override;
  runtime::Task<Status> write_all(std::span<const uint8_t> bytes) override;
  void close() override;

  struct Impl;

 private:
  explicit TlsStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorel::relay
