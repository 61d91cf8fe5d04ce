// The `crypto` binding area: Ed25519 and BLAKE3 functions, the namespace and HPKE functions, and
// the registration of `NamespaceCapability` and `HpkeEnvelope`. Every failure raises ValueError
// with the core's message.
//
// GIL: held throughout; nothing here waits.
#include <algorithm>

#include "bindings/python/crypto/internal.h"
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/glue/py.h"
#include "bindings/python/registration.h"
#include "core/src/namespace/namespace_capability.h"
#include "platform/crypto/blake3_hash.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/random.h"
#include "platform/crypto/wipe.h"

namespace vorel::py {
namespace {

// A secret key argument as the 32-byte seed; any other length raises the one message. Wiped
// when the call is over.
struct SecretKey {
  // Zero until from_py fills it, so destroying an argument whose conversion failed is well
  // defined.
  crypto::Ed25519Secret secret{};
  SecretKey() = default;
  // Copies the bytes and then clears the source, so a move leaves one live copy. Declaring a move
  // also removes the implicit copy operations, so a SecretKey cannot be duplicated by accident.
  SecretKey(SecretKey&& other) noexcept : secret(other.secret) { crypto::wipe(other.secret); }
  SecretKey& operator=(SecretKey&& other) noexcept {
    secret = other.secret;
    crypto::wipe(other.secret);
    return *this;
  }
  // Runs on every way out of a call, early error returns included. It clears this copy only; the
  // caller's Python bytes object is untouched.
  ~SecretKey() { crypto::wipe(secret); }
};
// Turns the Python argument into a SecretKey before the function body runs, so
// ed25519_public_from_secret and ed25519_sign need no length check of their own. On false a Python
// error is set and out keeps its old value.
bool from_py(PyObject* value, const char* name, SecretKey& out) {
  auto bytes = to_bytes_object(value, name);
  if (!bytes) return false;
  if (bytes->size() != 32) {
    raise(PyExc_ValueError, "secret key must be 32 bytes");
    return false;
  }
  // The copy writes as many bytes as the source has, so the length check above is what keeps it
  // inside the 32-byte array.
  std::ranges::copy(*bytes, out.secret.begin());
  return true;
}

// PyTuple_Pack takes its own references, so both Refs can drop theirs afterwards. If either
// conversion fails, the other object is released and nullptr is returned.
PyObject* bytes_pair(std::span<const uint8_t> first, std::span<const uint8_t> second) {
  Ref a = Ref::steal(to_py_bytes(first));
  Ref b = Ref::steal(to_py_bytes(second));
  if (!a || !b) return nullptr;
  return PyTuple_Pack(2, a.get(), b.get());
}

std::string blake3_hex(BytesObject data) { return crypto::blake3_hex(data); }

PyObject* blake3_digest(BytesObject data) { return to_py_bytes(crypto::blake3(data)); }

// Only the secret is random; the public key is derived from it. The pair is built before the wipe
// because bytes_pair copies from the local secret.
PyObject* ed25519_generate_keypair() {
  crypto::Ed25519Secret secret;
  crypto::fill_random(secret);
  const crypto::Ed25519Public public_key = crypto::ed25519_public_from_secret(secret);
  PyObject* pair = bytes_pair(secret, public_key);
  // Happens before pair is looked at, so the local secret is cleared even when building the tuple
  // failed.
  crypto::wipe(secret);
  return pair;
}

// The by-value parameter is wiped when it is destroyed, after the public key has been computed.
PyObject* ed25519_public_from_secret(SecretKey secret) {
  return to_py_bytes(crypto::ed25519_public_from_secret(secret.secret));
}

PyObject* ed25519_sign(SecretKey secret, BytesObject message) {
  return to_py_bytes(crypto::ed25519_sign(secret.secret, message));
}

// Lengths are not checked here and there is no error branch: a malformed key or signature gives
// False. An argument of the wrong Python type still fails during conversion, before this runs.
bool ed25519_verify(BytesObject pubkey, BytesObject message, BytesObject signature) {
  return crypto::ed25519_verify(pubkey, message, signature);
}

// Takes the secret as a ByteArg, not as a SecretKey, so the length is left to the core and its
// message is the one raised.
PyObject* namespace_secret_id(ByteArg secret) {
  auto id = namespace_capability::namespace_secret_id(secret.span());
  if (!id) return err_to_value(id.error());
  return to_py_bytes(*id);
}

PyObject* hpke_envelope_alg() { return new_str(envelope::kSuiteName); }

// The private key is copied into the Python tuple first and the local copy wiped after, whether or
// not the tuple was built. The public key needs no wipe.
PyObject* hpke_generate_keypair() {
  envelope::KeyPair pair = envelope::hpke_generate_keypair();
  PyObject* result = bytes_pair(pair.private_key, pair.public_key);
  crypto::wipe(pair.private_key);
  return result;
}

// A private key the core refuses comes back as an error, so the result is tested before it is
// read.
PyObject* hpke_public_key_from_private(BytesObject private_key) {
  auto public_key = envelope::hpke_public_key_from_private(private_key);
  if (!public_key) return err_to_value(public_key.error());
  return to_py_bytes(*public_key);
}

// The associated data is authenticated but not stored in the envelope, which holds just the
// encapsulated key and the ciphertext. The recipient must therefore get the same bytes some other
// way to open it.
PyObject* hpke_seal(BytesObject recipient_public_key, BytesObject associated_data,
                    BytesObject plaintext) {
  auto sealed = envelope::hpke_seal(recipient_public_key, associated_data, plaintext);
  if (!sealed) return err_to_value(sealed.error());
  // Moves the sealed buffers into the Python object instead of copying them.
  return new_hpke_envelope(std::move(*sealed));
}

// The envelope's type was checked by its from_py overload, so it can be dereferenced directly. A
// wrong key, different associated data or an altered ciphertext fails authentication and yields an
// error, not partial plaintext.
PyObject* hpke_open(BytesObject recipient_private_key, BytesObject associated_data,
                    Instance<envelope::HpkeEnvelope> envelope) {
  auto plaintext = envelope::hpke_open(recipient_private_key, associated_data, *envelope);
  if (!plaintext) return err_to_value(plaintext.error());
  return to_py_bytes(*plaintext);
}

// The module functions, in registration order.
PyMethodDef crypto_functions[] = {
    function<"blake3_hex(data)", blake3_hex>(
        "BLAKE3 hash of data as 64 lower-case hex characters."),
    function<"blake3_digest(data)", blake3_digest>("BLAKE3 hash of data -> 32-byte digest."),
    function<"ed25519_generate_keypair()", ed25519_generate_keypair>(
        "New Ed25519 key pair: (secret_key, public_key), 32 bytes each."),
    function<"ed25519_public_from_secret(secret)", ed25519_public_from_secret>(
        "The 32-byte Ed25519 public key of a 32-byte secret key."),
    function<"ed25519_sign(secret, message)", ed25519_sign>(
        "The 64-byte Ed25519 signature of message."),
    function<"ed25519_verify(pubkey, message, signature)", ed25519_verify>(
        "True when signature is a valid Ed25519 signature of message under pubkey; never raises "
        "for bad values."),
    function<"namespace_secret_id(secret)", namespace_secret_id>(
        "The 32-byte namespace id of a 32-byte namespace secret."),
    function<"hpke_envelope_alg()", hpke_envelope_alg>(
        "The HPKE suite name stored in every envelope."),
    function<"hpke_generate_keypair()", hpke_generate_keypair>(
        "New HPKE recipient key pair: (private_key, public_key), 32 bytes each."),
    function<"hpke_public_key_from_private(private_key)", hpke_public_key_from_private>(
        "The 32-byte HPKE public key of a private key."),
    function<"hpke_seal(recipient_public_key, associated_data, plaintext)", hpke_seal>(
        "Seal plaintext to the recipient's public key; returns an HpkeEnvelope."),
    function<"hpke_open(recipient_private_key, associated_data, envelope)", hpke_open>(
        "Open an HpkeEnvelope with the recipient's private key; returns the plaintext."),
    kEndOfMethods,
};

}  // namespace

// Registers the two classes, then the functions. Returns 0, or -1 with an error set at the first
// failure.
int register_crypto(PyObject* module) {
  for (PyTypeObject* type : {namespace_capability_type(), hpke_envelope_type()}) {
    // The null test must come first: a type that could not be created has set its error already
    // and must not reach PyModule_AddType.
    if (type == nullptr || PyModule_AddType(module, type) < 0) return -1;
  }
  // PyModule_AddFunctions reads the table until its end marker, so kEndOfMethods has to stay last.
  return PyModule_AddFunctions(module, crypto_functions);
}

}  // namespace vorel::py
