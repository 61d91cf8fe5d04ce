// Canonical contract decoders on arbitrary bytes. Whatever they accept must re-encode to bytes
// that are a fixed point of decode-then-encode, through the binary form and through JSON.
#include <cstdlib>

#include "core/src/contract/bridges.h"
#include "core/src/contract/canonical_bytes.h"
#include "core/src/contract/decoders.h"
#include "core/src/contract/json_writer.h"

namespace {

using namespace vorel::contract;

void require(bool condition) {
  if (!condition) std::abort();
}

template <typename Record, typename Decode, typename Write>
void check(std::span<const uint8_t> data, const char* type_name, Decode decode, Write write) {
  auto record = decode(data);
  if (!record) return;
  const std::vector<uint8_t> once = write(*record);
  auto again = decode(once);
  require(again.has_value());
  require(write(*again) == once);
  // JSON carries every value except non-finite timeouts, which it writes as null.
  auto from_json = canonical_bytes_from_json(type_name, to_json(*again));
  if (from_json) require(*from_json == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::span<const uint8_t> data(bytes, size);
  check<TypeDef>(data, "TypeDef", decode_type_def_bytes, canonical_xlang_bytes_type_def);
  check<MethodDef>(data, "MethodDef", decode_method_def_bytes, [](const MethodDef& m) {
    vorel::canonical::Buffer out;
    write_method_def(out, m);
    return out;
  });
  // The unchecked writer: decoded contracts need not satisfy the producer-language rules.
  auto contract = decode_service_contract_bytes(data);
  if (contract) {
    const auto once = canonical_xlang_bytes_service_contract(*contract);
    auto again = decode_service_contract_bytes(once);
    require(again.has_value());
    require(canonical_xlang_bytes_service_contract(*again) == once);
  }
  return 0;
}
