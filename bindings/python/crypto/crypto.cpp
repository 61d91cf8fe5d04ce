// The `crypto` binding area: Ed25519 and BLAKE3 functions, the namespace and HPKE functions, and
// the registration of `NamespaceCapability` and `HpkeEnvelope`. Every failure raises ValueError
// with the core's message.
//
// GIL: held throughout; nothing here waits.
#include <algorithm>

#include "bindings/python/crypto/internal.h"
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/py.h"
#include "bindings/python/registration.h"
#include "core/src/namespace/namespace_capability.h"
#include "platform/crypto/blake3_hash.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/random.h"
#include "platform/crypto/wipe.h"

namespace vorel::py {
namespace {

// A secret key argument as the 32-byte seed; any other length raises the one message.
std::optional<crypto::Ed25519Secret> secret_key(PyObject* value) {
  auto bytes = to_bytes_object(value, "secret");
  if (!bytes) return std::nullopt;
  if (bytes->size() != 32) {
    raise(PyExc_ValueError, "secret key must be 32 bytes");
    return std::nullopt;
  }
  crypto::Ed25519Secret secret;
  std::ranges::copy(*bytes, secret.begin());
  return secret;
}

PyObject* bytes_pair(std::span<const uint8_t> first, std::span<const uint8_t> second) {
  Ref a = Ref::steal(to_py_bytes(first));
  Ref b = Ref::steal(to_py_bytes(second));
  if (!a || !b) return nullptr;
  return PyTuple_Pack(2, a.get(), b.get());
}

// Parses the one `data` argument of the hash functions.
std::optional<std::span<const uint8_t>> data_argument(const char* function, PyObject* const* args,
                                                      Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  if (!parse_args(function, {"data"}, 1, args, nargs, kwnames, argv)) return std::nullopt;
  return to_bytes_object(argv[0], "data");
}

PyObject* blake3_hex(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    auto data = data_argument("blake3_hex", args, nargs, kwnames);
    if (!data) return nullptr;
    return new_str(crypto::blake3_hex(*data));
  });
}

PyObject* blake3_digest(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    auto data = data_argument("blake3_digest", args, nargs, kwnames);
    if (!data) return nullptr;
    return to_py_bytes(crypto::blake3(*data));
  });
}

PyObject* ed25519_generate_keypair(PyObject*, PyObject*) {
  return barrier([&]() -> PyObject* {
    crypto::Ed25519Secret secret;
    crypto::fill_random(secret);
    const crypto::Ed25519Public public_key = crypto::ed25519_public_from_secret(secret);
    PyObject* pair = bytes_pair(secret, public_key);
    crypto::wipe(secret);
    return pair;
  });
}

PyObject* ed25519_public_from_secret(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("ed25519_public_from_secret", {"secret"}, 1, args, nargs, kwnames, argv)) {
      return nullptr;
    }
    auto secret = secret_key(argv[0]);
    if (!secret) return nullptr;
    const auto public_key = crypto::ed25519_public_from_secret(*secret);
    crypto::wipe(*secret);
    return to_py_bytes(public_key);
  });
}

PyObject* ed25519_sign(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_args("ed25519_sign", {"secret", "message"}, 2, args, nargs, kwnames, argv)) {
      return nullptr;
    }
    auto secret = secret_key(argv[0]);
    if (!secret) return nullptr;
    auto message = to_bytes_object(argv[1], "message");
    if (!message) return nullptr;
    const auto signature = crypto::ed25519_sign(*secret, *message);
    crypto::wipe(*secret);
    return to_py_bytes(signature);
  });
}

PyObject* ed25519_verify(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[3];
    if (!parse_args("ed25519_verify", {"pubkey", "message", "signature"}, 3, args, nargs, kwnames,
                    argv)) {
      return nullptr;
    }
    auto pubkey = to_bytes_object(argv[0], "pubkey");
    if (!pubkey) return nullptr;
    auto message = to_bytes_object(argv[1], "message");
    if (!message) return nullptr;
    auto signature = to_bytes_object(argv[2], "signature");
    if (!signature) return nullptr;
    return PyBool_FromLong(crypto::ed25519_verify(*pubkey, *message, *signature));
  });
}

PyObject* namespace_secret_id(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("namespace_secret_id", {"secret"}, 1, args, nargs, kwnames, argv)) {
      return nullptr;
    }
    auto secret = to_bytes(argv[0], "secret");
    if (!secret) return nullptr;
    auto id = namespace_capability::namespace_secret_id(secret->span());
    if (!id) return err_to_value(id.error());
    return to_py_bytes(*id);
  });
}

PyObject* hpke_envelope_alg(PyObject*, PyObject*) {
  return barrier([&] { return new_str(envelope::kSuiteName); });
}

PyObject* hpke_generate_keypair(PyObject*, PyObject*) {
  return barrier([&]() -> PyObject* {
    envelope::KeyPair pair = envelope::hpke_generate_keypair();
    PyObject* result = bytes_pair(pair.private_key, pair.public_key);
    crypto::wipe(pair.private_key);
    return result;
  });
}

PyObject* hpke_public_key_from_private(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("hpke_public_key_from_private", {"private_key"}, 1, args, nargs, kwnames,
                    argv)) {
      return nullptr;
    }
    auto private_key = to_bytes_object(argv[0], "private_key");
    if (!private_key) return nullptr;
    auto public_key = envelope::hpke_public_key_from_private(*private_key);
    if (!public_key) return err_to_value(public_key.error());
    return to_py_bytes(*public_key);
  });
}

PyObject* hpke_seal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[3];
    if (!parse_args("hpke_seal", {"recipient_public_key", "associated_data", "plaintext"}, 3, args,
                    nargs, kwnames, argv)) {
      return nullptr;
    }
    auto public_key = to_bytes_object(argv[0], "recipient_public_key");
    if (!public_key) return nullptr;
    auto associated_data = to_bytes_object(argv[1], "associated_data");
    if (!associated_data) return nullptr;
    auto plaintext = to_bytes_object(argv[2], "plaintext");
    if (!plaintext) return nullptr;
    auto sealed = envelope::hpke_seal(*public_key, *associated_data, *plaintext);
    if (!sealed) return err_to_value(sealed.error());
    return new_hpke_envelope(std::move(*sealed));
  });
}

PyObject* hpke_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[3];
    if (!parse_args("hpke_open", {"recipient_private_key", "associated_data", "envelope"}, 3, args,
                    nargs, kwnames, argv)) {
      return nullptr;
    }
    auto private_key = to_bytes_object(argv[0], "recipient_private_key");
    if (!private_key) return nullptr;
    auto associated_data = to_bytes_object(argv[1], "associated_data");
    if (!associated_data) return nullptr;
    PyTypeObject* envelope_type = hpke_envelope_type();
    if (envelope_type == nullptr) return nullptr;
    if (!PyObject_TypeCheck(argv[2], envelope_type)) {
      raise_wrong_type(argv[2], "envelope", "HpkeEnvelope");
      return nullptr;
    }
    auto plaintext =
        envelope::hpke_open(*private_key, *associated_data, unbox<envelope::HpkeEnvelope>(argv[2]));
    if (!plaintext) return err_to_value(plaintext.error());
    return to_py_bytes(*plaintext);
  });
}

constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;

// The module functions, in registration order.
PyMethodDef crypto_functions[] = {
    {"blake3_hex", reinterpret_cast<PyCFunction>(blake3_hex), kArgs,
     "blake3_hex(data)\n--\n\nBLAKE3 hash of data as 64 lower-case hex characters."},
    {"blake3_digest", reinterpret_cast<PyCFunction>(blake3_digest), kArgs,
     "blake3_digest(data)\n--\n\nBLAKE3 hash of data -> 32-byte digest."},
    {"ed25519_generate_keypair", ed25519_generate_keypair, METH_NOARGS,
     "ed25519_generate_keypair()\n--\n\nNew Ed25519 key pair: (secret_key, public_key), 32 bytes "
     "each."},
    {"ed25519_public_from_secret", reinterpret_cast<PyCFunction>(ed25519_public_from_secret), kArgs,
     "ed25519_public_from_secret(secret)\n--\n\nThe 32-byte Ed25519 public key of a 32-byte "
     "secret key."},
    {"ed25519_sign", reinterpret_cast<PyCFunction>(ed25519_sign), kArgs,
     "ed25519_sign(secret, message)\n--\n\nThe 64-byte Ed25519 signature of message."},
    {"ed25519_verify", reinterpret_cast<PyCFunction>(ed25519_verify), kArgs,
     "ed25519_verify(pubkey, message, signature)\n--\n\nTrue when signature is a valid Ed25519 "
     "signature of message under pubkey; never raises for bad values."},
    {"namespace_secret_id", reinterpret_cast<PyCFunction>(namespace_secret_id), kArgs,
     "namespace_secret_id(secret)\n--\n\nThe 32-byte namespace id of a 32-byte namespace secret."},
    {"hpke_envelope_alg", hpke_envelope_alg, METH_NOARGS,
     "hpke_envelope_alg()\n--\n\nThe HPKE suite name stored in every envelope."},
    {"hpke_generate_keypair", hpke_generate_keypair, METH_NOARGS,
     "hpke_generate_keypair()\n--\n\nNew HPKE recipient key pair: (private_key, public_key), 32 "
     "bytes each."},
    {"hpke_public_key_from_private", reinterpret_cast<PyCFunction>(hpke_public_key_from_private),
     kArgs,
     "hpke_public_key_from_private(private_key)\n--\n\nThe 32-byte HPKE public key of a private "
     "key."},
    {"hpke_seal", reinterpret_cast<PyCFunction>(hpke_seal), kArgs,
     "hpke_seal(recipient_public_key, associated_data, plaintext)\n--\n\nSeal plaintext to the "
     "recipient's public key; returns an HpkeEnvelope."},
    {"hpke_open", reinterpret_cast<PyCFunction>(hpke_open), kArgs,
     "hpke_open(recipient_private_key, associated_data, envelope)\n--\n\nOpen an HpkeEnvelope "
     "with the recipient's private key; returns the plaintext."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_crypto(PyObject* module) {
  for (PyTypeObject* type : {namespace_capability_type(), hpke_envelope_type()}) {
    if (type == nullptr || PyModule_AddType(module, type) < 0) return -1;
  }
  return PyModule_AddFunctions(module, crypto_functions);
}

}  // namespace vorel::py
