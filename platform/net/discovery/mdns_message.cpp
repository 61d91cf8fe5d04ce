/*
 * Writes and reads the few DNS messages local discovery needs, byte by byte in big-endian order.
 * The encoders append to a vector and write names in full, without compression. The parsers share
 * one bounds-checked cursor that moves through header, questions and records in wire order, so
 * each field must be read or skipped before the next can be found. Names are lower-cased while
 * reading, which lets them be compared directly with service_name().
 */
#include "platform/net/discovery/mdns_message.h"

#include <algorithm>
#include <bit>

#include "platform/base/byte_codec.h"

namespace vorel::net::discovery {
namespace {

constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAny = 255;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kTopBit = 0x8000;  // QU in a question's class, cache-flush in a record's
constexpr uint16_t kFlagResponse = 0x8000;
constexpr uint16_t kFlagsAnswer = 0x8400;  // a response, authoritative
constexpr uint32_t kTtlSeconds = 120;
// What a message may hold before the rest of it is ignored: far more than an answer to us
// needs, and little enough that a crafted message costs nothing.
constexpr size_t kMostQuestions = 16;
// Counted over the answer, authority and additional sections together.
constexpr size_t kMostRecords = 32;
constexpr int kMostPointers = 16;
constexpr size_t kMostNameLength = 255;

void put16(std::vector<uint8_t>& out, uint16_t value) {
  byte_codec::put_uint<std::endian::big>(out, value);
}

// Writes each dot-separated label behind its length byte, then a zero byte: "ab.cd" becomes 2 a b
// 2 c d 0. Labels must stay within 63 bytes, because the top two bits of a length byte mark a
// pointer or a reserved kind. The name must be non-empty and have no final dot, as either would
// add an empty label and end the name early.
void put_name(std::vector<uint8_t>& out, const std::string& name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(uint8_t(dot - start));
    out.insert(out.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

void put_header(std::vector<uint8_t>& out, uint16_t transaction, uint16_t flags, uint16_t questions,
                uint16_t answers) {
  put16(out, transaction);
  put16(out, flags);
  put16(out, questions);
  put16(out, answers);
  put16(out, 0);
  put16(out, 0);
}

// A cursor over a datagram it does not own. After a failed read the cursor may stand in the middle
// of an item, so callers give up on the message. Copying a Reader marks a position to come back
// to.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  bool u16(uint16_t& value) {
    if (at_ + 2 > data_.size()) return false;
    value = uint16_t(data_[at_] << 8 | data_[at_ + 1]);
    at_ += 2;
    return true;
  }
  bool skip(size_t bytes) {
    if (at_ + bytes > data_.size()) return false;
    at_ += bytes;
    return true;
  }
  // Does not check the length itself: the caller must already know that this many bytes remain.
  std::span<const uint8_t> take(size_t bytes) {
    auto part = data_.subspan(at_, bytes);
    at_ += bytes;
    return part;
  }
  // A name, following compression pointers (RFC 1035 §4.1.4) at most kMostPointers times.
  bool name(std::string& out) {
    out.clear();
    // Walks with a local position, because the bytes of a name may lie elsewhere in the datagram;
    // the cursor itself moves only past what stands at the current place.
    size_t at = at_;
    bool jumped = false;
    for (int pointers = 0;;) {
      if (at >= data_.size()) return false;
      const uint8_t length = data_[at];
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= data_.size() || ++pointers > kMostPointers) return false;
        // Reading resumes behind the first pointer, wherever the chain leads from there, so later
        // jumps leave the cursor alone.
        if (!jumped) at_ = at + 2;
        jumped = true;
        // A pointer is a 14-bit offset from the start of the datagram: C0 0C gives 12, the first
        // byte after the header. It may lead back to itself, and the pointer count is what ends
        // such a loop.
        at = size_t(length & 0x3F) << 8 | data_[at + 1];
        continue;
      }
      if (length & 0xC0) return false;  // reserved label kinds
      if (length == 0) {
        if (!jumped) at_ = at + 1;
        return true;
      }
      // The extra one stands for the dot or length byte that goes with the label, so the text
      // built here stays under 255 characters.
      if (at + 1 + length > data_.size() || out.size() + length + 1 > kMostNameLength) return false;
      if (!out.empty()) out.push_back('.');
      for (size_t i = 0; i < length; ++i) {
        const char c = char(data_[at + 1 + i]);
        // DNS names compare without regard to ASCII case; other bytes pass through unchanged.
        out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
      }
      at += 1 + length;
    }
  }

 private:
  std::span<const uint8_t> data_;
  size_t at_ = 0;
};

struct Header {
  uint16_t transaction = 0, flags = 0, questions = 0, answers = 0, authorities = 0, additional = 0;
};

bool read_header(Reader& reader, Header& header) {
  return reader.u16(header.transaction) && reader.u16(header.flags) &&
         reader.u16(header.questions) && reader.u16(header.answers) &&
         reader.u16(header.authorities) && reader.u16(header.additional);
}

bool read_question(Reader& reader, Question& question) {
  uint16_t klass = 0;
  if (!reader.name(question.name) || !reader.u16(question.type) || !reader.u16(klass)) {
    return false;
  }
  question.unicast_response = klass & kTopBit;
  return true;
}

// The "ip:port" strings of a TXT record's data.
std::vector<SocketAddr> txt_addresses(std::span<const uint8_t> data) {
  std::vector<SocketAddr> out;
  // Each string is a length byte and its text: a 13-character address fills bytes 0 to 13 and the
  // next string starts at 14. Text that does not parse is skipped, while a string running past the
  // end stops the loop and keeps the addresses found so far.
  for (size_t at = 0; at < data.size() && out.size() < kMostAnswerAddresses;) {
    const size_t length = data[at];
    if (at + 1 + length > data.size()) break;
    std::string text(data.begin() + long(at) + 1, data.begin() + long(at + 1 + length));
    if (auto addr = SocketAddr::parse(text)) out.push_back(*addr);
    at += 1 + length;
  }
  return out;
}

}  // namespace

std::string service_name(const EndpointId& id) { return to_base32(id) + "._vorel._udp.local"; }

std::vector<uint8_t> encode_query(uint16_t transaction, const EndpointId& id) {
  std::vector<uint8_t> out;
  put_header(out, transaction, 0, 1, 0);
  put_name(out, service_name(id));
  put16(out, kTypeTxt);
  put16(out, kClassIn | kTopBit);
  return out;
}

std::optional<Query> parse_query(std::span<const uint8_t> datagram) {
  Reader reader(datagram);
  Header header;
  // Responses arrive on the same group and port as queries, so they are told apart by this flag.
  if (!read_header(reader, header) || (header.flags & kFlagResponse)) return std::nullopt;
  Query query;
  query.transaction = header.transaction;
  // Questions past the limit are ignored, but a malformed one within it rejects the whole query.
  for (size_t i = 0; i < std::min<size_t>(header.questions, kMostQuestions); ++i) {
    Question question;
    if (!read_question(reader, question)) return std::nullopt;
    query.questions.push_back(std::move(question));
  }
  return query;
}

std::vector<uint8_t> encode_answer(uint16_t transaction, const EndpointId& id,
                                   std::span<const SocketAddr> addresses) {
  const std::string name = service_name(id);
  std::vector<uint8_t> out;
  put_header(out, transaction, kFlagsAnswer, 1, 1);
  put_name(out, name);
  put16(out, kTypeTxt);
  put16(out, kClassIn);
  put_name(out, name);
  put16(out, kTypeTxt);
  put16(out, kClassIn | kTopBit);
  // The 32-bit TTL goes out as two halves, high one first: 120 becomes 0 and 120.
  put16(out, uint16_t(kTtlSeconds >> 16));
  put16(out, uint16_t(kTtlSeconds));
  std::vector<uint8_t> data;
  for (const SocketAddr& addr : addresses.first(std::min(addresses.size(), kMostAnswerAddresses))) {
    const std::string text = addr.to_string();
    data.push_back(uint8_t(text.size()));
    data.insert(data.end(), text.begin(), text.end());
  }
  if (data.empty()) data.push_back(0);  // a TXT record holds at least one string
  // The data is built apart from the message because its length has to be written ahead of it.
  put16(out, uint16_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::optional<std::vector<SocketAddr>> parse_answer(std::span<const uint8_t> datagram,
                                                    const EndpointId& id) {
  Reader reader(datagram);
  Header header;
  if (!read_header(reader, header) || !(header.flags & kFlagResponse)) return std::nullopt;
  // Unlike in a query, the excess cannot be ignored: the records start only after the last
  // question, so all questions have to be read to reach them.
  if (header.questions > kMostQuestions) return std::nullopt;
  for (size_t i = 0; i < header.questions; ++i) {
    Question ignored;
    if (!read_question(reader, ignored)) return std::nullopt;
  }
  const std::string wanted = service_name(id);
  // Summed as size_t, since three 16-bit counts can exceed 65535. Every section is searched, so
  // the record counts wherever the responder put it.
  const size_t records = size_t(header.answers) + header.authorities + header.additional;
  for (size_t i = 0; i < std::min(records, kMostRecords); ++i) {
    std::string name;
    uint16_t type = 0, klass = 0, length = 0;
    if (!reader.name(name) || !reader.u16(type) || !reader.u16(klass) || !reader.skip(4) ||
        !reader.u16(length)) {
      return std::nullopt;
    }
    // The copy stays at the start of the data while the original moves on to the next record. The
    // skip succeeding is also what shows that the data lies within the datagram, as take() needs.
    Reader at_data = reader;
    if (!reader.skip(length)) return std::nullopt;
    // The top bit is masked off because a unique record carries the cache-flush flag there, as
    // 0x8001 for class IN. The first match decides, even if its address list turns out empty.
    if (type == kTypeTxt && (klass & ~kTopBit) == kClassIn && name == wanted) {
      return txt_addresses(at_data.take(length));
    }
  }
  return std::nullopt;
}

// Expects a name as parse_query leaves it, already in lower case; the comparison here is exact.
bool asks_for(const Question& question, const EndpointId& id) {
  return (question.type == kTypeTxt || question.type == kTypeAny) &&
         question.name == service_name(id);
}

}  // namespace vorel::net::discovery
