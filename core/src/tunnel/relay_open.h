// The open data of an HTTP relay request: the tunnel-open payload after subtype byte 1.
//
//   u16 LE service id length N | N bytes UTF-8 service id | [u16 LE metadata length M | M bytes]
//
// The metadata part is present only when at least 2 bytes follow the service id; a single
// trailing byte, and anything after the metadata, is ignored.
// Pure functions over bytes; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace vorel::tunnel {

struct RelayOpen {
  std::string service_id;
  std::vector<uint8_t> metadata;
};

// Errors (kProtocol), checked in this order: "http-relay first frame too short for service_id
// length", "http-relay service_id length exceeds frame", "http-relay service_id not utf-8",
// "http-relay metadata length exceeds frame".
[[nodiscard]] Result<RelayOpen> parse_open_frame(std::span<const uint8_t> open_data);

}  // namespace vorel::tunnel
