// DNS messages as multicast DNS uses them: header, questions, resource-record headers and A
// record data; a packer with name compression and an incremental parser.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mdns/src/error.hpp"
#include "util/src/runtime.hpp"

namespace mdns {

enum class DnsType : uint8_t { Unsupported, A, NS, CNAME, SOA, WKS, PTR, HINFO, MINFO, MX, TXT, AAAA, SRV, OPT, AXFR, ALL };

uint16_t dns_type_code(DnsType t);
DnsType dns_type_from_code(uint16_t code);
const char* dns_type_name(DnsType t);
// Reads a 16-bit type code at the offset: the type and the offset after it.
Result<std::pair<DnsType, size_t>> unpack_dns_type(std::span<const uint8_t> msg, size_t off);

using DnsClass = uint16_t;
constexpr DnsClass kDnsClassInet = 1;

// Name suffix text → offset of the label that starts it, for one message being packed.
using CompressionTable = std::unordered_map<std::string, size_t>;

constexpr size_t kMaxNameLength = 255;

// A domain name as dotted text; the canonical form ends with "." and the root is ".".
struct Name {
  std::string data;

  // Fails with ErrCalcLen for a text over 255 characters; nothing else is checked.
  static Result<Name> create(std::string text);

  // Appends the wire form, compressed against the table when one is given.
  Result<void> pack(std::vector<uint8_t>& buf, CompressionTable* table, size_t compression_off) const;
  // Reads a name starting at the offset; returns the offset after the name's own bytes.
  Result<size_t> unpack(std::span<const uint8_t> msg, size_t off);

  bool operator==(const Name&) const = default;
};

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint16_t op_code = 0;
  uint8_t rcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;

  uint16_t flag_bits() const;
  static Header from_flag_bits(uint16_t id, uint16_t bits);
  bool operator==(const Header&) const = default;
};

struct Question {
  Name name;
  DnsType rr_type = DnsType::Unsupported;
  DnsClass rr_class = 0;
  bool operator==(const Question&) const = default;
};

struct ResourceHeader {
  Name name;
  DnsType rr_type = DnsType::Unsupported;
  DnsClass rr_class = 0;
  uint32_t ttl = 0;
  uint16_t length = 0;
  bool operator==(const ResourceHeader&) const = default;
};

// A record data: an IPv4 address in network order.
struct AResource {
  std::array<uint8_t, 4> a{};

  DnsType real_type() const { return DnsType::A; }
  // dnsmessage.AResource{A: [10, 0, 0, 7]}
  std::string to_string() const;
  // AResource { a: [10, 0, 0, 7] }
  std::string debug() const;
  void pack(std::vector<uint8_t>& buf) const;
  // The offset after the 4 bytes; the length argument is not needed.
  Result<size_t> unpack(std::span<const uint8_t> msg, size_t off);
  bool operator==(const AResource&) const = default;
};

struct Resource {
  ResourceHeader header;
  std::optional<AResource> body;

  // Appends the whole record; sets the header's type from the body and its length to what
  // was written.
  Result<void> pack(std::vector<uint8_t>& buf, CompressionTable& table, size_t compression_off);
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Resource> answers;
  std::vector<Resource> authorities;
  std::vector<Resource> additionals;

  // Appends the wire form to the buffer; on failure nothing is appended.
  Result<void> pack(std::vector<uint8_t>& buf);
};

enum class Section : uint8_t { NotStarted, Header, Questions, Answers, Authorities, Additionals, Done };

// Reads a message item by item, in section order. Borrows the bytes for its life.
class Parser {
 public:
  Result<void> start(std::span<const uint8_t> msg);
  // The header as it was read (flag bits decoded).
  Header header() const { return Header::from_flag_bits(id_, flags_); }
  Result<Question> question();
  Result<void> skip_all_questions();
  Result<ResourceHeader> answer_header();
  Result<void> skip_answer();
  // The address carried by the data of the A or AAAA answer record at the cursor; ErrResourceLen
  // when the data is not 4 (A) or 16 (AAAA) bytes or runs past the message, Other for another type.
  Result<util::IpAddr> answer_address();

  Section section() const { return section_; }

 private:
  Result<void> check_section(Section s);
  uint16_t count(Section s) const;

  std::span<const uint8_t> msg_;
  uint16_t id_ = 0;
  uint16_t flags_ = 0;
  uint16_t questions_ = 0, answers_ = 0, authorities_ = 0, additionals_ = 0;
  Section section_ = Section::NotStarted;
  size_t off_ = 0;
  uint16_t index_ = 0;
  ResourceHeader res_header_;
  bool record_header_valid_ = false;
};

}  // namespace mdns
