/*
 * Converts address records to and from their signed wire form. Signing validates the fields,
 * encodes the body, signs it behind a context string and appends the signature; decoding reads the
 * same fields in the same order, applies the same text rules and verifies the signature over the
 * received bytes. `encode_body` fixes the field order for both encoders, so a change there must be
 * matched in `decode_verified_record`, and it makes records signed earlier unreadable.
 */
#include "platform/relay/address_record.h"

#include <bit>
#include <string_view>

#include "platform/base/byte_codec.h"
#include "platform/crypto/ed25519.h"

namespace vorel::relay {
namespace {

// Prefixed to the signed bytes so that a signature made for another purpose with the same key,
// such as the relay challenge, cannot pass as a record signature.
constexpr std::string_view kRecordContext = "vorel-relay/1 record";
// An address is "ip:port" text behind a one-byte length.
constexpr size_t kMaxAddressText = 255;

// Signing and verifying both build their input here, which keeps the two byte-for-byte equal. The
// context is never part of the encoded record.
std::vector<uint8_t> signed_message(std::span<const uint8_t> body) {
  std::vector<uint8_t> out(kRecordContext.begin(), kRecordContext.end());
  byte_codec::put_bytes(out, body);
  return out;
}

// Everything before the signature.
std::vector<uint8_t> encode_body(const AddressRecord& record) {
  // The casts narrow without checking: a URL must fit 16 bits, and the address count and each
  // address length 8 bits. `sign_record` checks this first; `encode_record` relies on the record
  // already meeting it.
  std::vector<uint8_t> out;
  byte_codec::put_bytes(out, record.id);
  byte_codec::put_uint<std::endian::big>(out, record.timestamp_us);
  byte_codec::put_uint<std::endian::big>(out, record.expires_us);
  byte_codec::put_uint<std::endian::big>(out, static_cast<uint16_t>(record.relay_url.size()));
  out.insert(out.end(), record.relay_url.begin(), record.relay_url.end());
  out.push_back(static_cast<uint8_t>(record.direct_addresses.size()));
  for (const auto& address : record.direct_addresses) {
    out.push_back(static_cast<uint8_t>(address.size()));
    out.insert(out.end(), address.begin(), address.end());
  }
  return out;
}

// Well-formed UTF-8 without control characters.
bool is_clean_utf8(std::span<const uint8_t> text) {
  // Each pass consumes one whole character. For 0xC3 0xA9 the lead gives `extra` 1 and `cp` 3, and
  // the second byte makes it (3 << 6) | 0x29 = 0xE9.
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t lead = text[i];
    size_t extra = 0;
    uint32_t cp = 0;
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7f) return false;
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      extra = 1, cp = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      extra = 2, cp = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      extra = 3, cp = lead & 0x07;
    } else {
      return false;
    }
    // `size - i` counts the lead byte too, so equality already means one byte is missing: a lead
    // with `extra` 2 and two bytes left is refused. This also keeps the loop below in bounds.
    if (extra >= text.size() - i) return false;  // the sequence runs past the end
    for (size_t k = 1; k <= extra; ++k) {
      if ((text[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (text[i + k] & 0x3f);
    }
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values beyond Unicode and surrogates. For example 0xC0 0x80 decodes
    // to 0, below the two-byte minimum of 0x80, so a character has just one accepted encoding.
    if (cp < kMinimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// Printable ASCII without spaces, as "ip:port" text is.
bool is_address_text(std::span<const uint8_t> text) {
  if (text.empty()) return false;
  for (uint8_t c : text) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::span<const uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The record is changed only on success: all checks come before the signature is assigned.
Result<std::vector<uint8_t>> sign_record(AddressRecord& record,
                                         const std::array<uint8_t, 32>& secret) {
  if (record.direct_addresses.size() > kMaxRecordAddresses) {
    return fail(Error::invalid_argument("address record: more than " +
                                        std::to_string(kMaxRecordAddresses) + " addresses"));
  }
  if (record.relay_url.size() > kMaxRecordUrl) {
    return fail(Error::invalid_argument("address record: relay URL longer than " +
                                        std::to_string(kMaxRecordUrl) + " bytes"));
  }
  if (!is_clean_utf8(as_bytes(record.relay_url))) {
    return fail(Error::invalid_argument("address record: relay URL is not clean UTF-8 text"));
  }
  for (const auto& address : record.direct_addresses) {
    if (address.size() > kMaxAddressText) {
      return fail(Error::invalid_argument("address record: an address is longer than " +
                                          std::to_string(kMaxAddressText) + " bytes"));
    }
    if (!is_address_text(as_bytes(address))) {
      return fail(Error::invalid_argument("address record: an address is not ip:port text"));
    }
  }
  std::vector<uint8_t> out = encode_body(record);
  // The separate limits do not imply this one. Fixed fields take 51 bytes and the signature 64,
  // leaving 909 for the URL and the addresses with their length bytes, while 16 addresses of 255
  // bytes would need 4096.
  if (out.size() + record.signature.size() > kMaxRecordSize) {
    return fail(Error::invalid_argument("address record: encoding exceeds " +
                                        std::to_string(kMaxRecordSize) + " bytes"));
  }
  record.signature = crypto::ed25519_sign(secret, signed_message(out));
  byte_codec::put_bytes(out, record.signature);
  return out;
}

std::vector<uint8_t> encode_record(const AddressRecord& record) {
  std::vector<uint8_t> out = encode_body(record);
  byte_codec::put_bytes(out, record.signature);
  return out;
}

// The fields are parsed before the signature is checked, but no record is returned until it
// verifies. Expiry is not compared with a clock here; `expires_us` is handed back for the caller
// to judge.
Result<AddressRecord> decode_verified_record(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxRecordSize) {
    return fail(Error::protocol("address record: more than " + std::to_string(kMaxRecordSize) +
                                " bytes"));
  }
  byte_codec::Reader<std::endian::big> reader(bytes, "address record");
  AddressRecord record;
  VOREL_TRY(record.id, reader.array<32>());
  VOREL_TRY(record.timestamp_us, reader.u64());
  VOREL_TRY(record.expires_us, reader.u64());
  VOREL_TRY(uint16_t url_length, reader.u16());
  if (url_length > kMaxRecordUrl) {
    return fail(Error::protocol("address record: relay URL too long"));
  }
  VOREL_TRY(auto url, reader.bytes(url_length));
  if (!is_clean_utf8(url)) {
    return fail(Error::protocol("address record: relay URL is not clean UTF-8 text"));
  }
  record.relay_url.assign(url.begin(), url.end());
  VOREL_TRY(uint8_t count, reader.u8());
  if (count > kMaxRecordAddresses) {
    return fail(Error::protocol("address record: too many addresses"));
  }
  for (uint8_t i = 0; i < count; ++i) {
    VOREL_TRY(uint8_t length, reader.u8());
    VOREL_TRY(auto address, reader.bytes(length));
    if (!is_address_text(address)) {
      return fail(Error::protocol("address record: an address is not ip:port text"));
    }
    record.direct_addresses.emplace_back(address.begin(), address.end());
  }
  // Must be taken before the signature is read, while `left` still includes it. A record with no
  // URL and no addresses has 115 bytes, 64 of them left here, so the body is the first 51.
  const size_t body_size = bytes.size() - reader.left();
  VOREL_TRY(record.signature, reader.array<64>());
  if (!reader.done()) return fail(Error::protocol("address record: trailing bytes"));
  // Verifies the bytes as received, not a re-encoding. The key is the record's own id, so success
  // shows that the holder of that id signed it, not that it is the id the caller wanted.
  if (!crypto::ed25519_verify(record.id, signed_message(bytes.first(body_size)),
                              record.signature)) {
    return fail(Error::protocol("address record: signature does not verify"));
  }
  return record;
}

}  // namespace vorel::relay
