/*
 * Encodes and decodes DNS messages for multicast DNS. Message::pack writes the 12-byte header,
 * then the questions, then the answer, authority and additional records, and shortens repeated
 * name suffixes through one CompressionTable whose offsets count from where the message begins in
 * the buffer. Parser reads in the other direction: start records the header counts and puts a
 * cursor after them. question, skip_all_questions, answer_header, skip_answer and answer_address
 * then move that cursor forward, and check_section makes callers drain the questions before they
 * read answers. Name::unpack follows compression pointers, while skip_name only steps over the
 * name's own bytes.
 */
#include "mdns/src/message/message.hpp"

#include <fmt/format.h>

#include "util/src/byteorder.hpp"
#include "util/src/utf8.hpp"

namespace mdns {

namespace {

// Id, flags and four 16-bit section counts, 2 bytes each.
constexpr size_t kHeaderLen = 12;
// Caps the compression pointers one name may follow, so a pointer loop ends with ErrTooManyPtr
// instead of spinning.
constexpr size_t kMaxPointers = 10;
// 16384 is 2^14: only offsets below it fit in the 14 bits a compression pointer carries, so names
// written later are not entered in the table.
constexpr size_t kCompressionLimit = 16384;
constexpr size_t kMaxCount = 65535;

struct TypeCode {
  DnsType type;
  uint16_t code;
  const char* name;
};
// The three type functions below all search this table. A DnsType not listed, such as Unsupported,
// maps to code 0, and a code not listed maps to Unsupported.
constexpr TypeCode kTypes[] = {
    {DnsType::A, 1, "A"},       {DnsType::NS, 2, "NS"},       {DnsType::CNAME, 5, "CNAME"},
    {DnsType::SOA, 6, "SOA"},   {DnsType::WKS, 11, "WKS"},    {DnsType::PTR, 12, "PTR"},
    {DnsType::HINFO, 13, "HINFO"}, {DnsType::MINFO, 14, "MINFO"}, {DnsType::MX, 15, "MX"},
    {DnsType::TXT, 16, "TXT"},  {DnsType::AAAA, 28, "AAAA"},  {DnsType::SRV, 33, "SRV"},
    {DnsType::OPT, 41, "OPT"},  {DnsType::AXFR, 252, "AXFR"}, {DnsType::ALL, 255, "ALL"},
};

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

std::string octets(const std::array<uint8_t, 4>& a) { return fmt::format("[{}, {}, {}, {}]", a[0], a[1], a[2], a[3]); }

// Moves past a name without reading it (for skipping questions).
Result<size_t> skip_name(std::span<const uint8_t> msg, size_t off) {
  while (true) {
    if (off >= msg.size()) return fail(Error(ErrorKind::ErrBaseLen));
    const uint8_t c = msg[off];
    if (c == 0) return off + 1;
    // A pointer ends the name's own bytes after two bytes; its target is not read or checked here.
    if (c >= 0xC0) {
      if (off + 2 > msg.size()) return fail(Error(ErrorKind::ErrInvalidPtr));
      return off + 2;
    }
    // Lengths 0x40 to 0xBF are the reserved label kinds.
    if (c > 63) return fail(Error(ErrorKind::ErrReserved));
    off += 1 + c;
    if (off > msg.size()) return fail(Error(ErrorKind::ErrCalcLen));
  }
}

}  // namespace

uint16_t dns_type_code(DnsType t) {
  for (const auto& e : kTypes)
    if (e.type == t) return e.code;
  return 0;
}

DnsType dns_type_from_code(uint16_t code) {
  for (const auto& e : kTypes)
    if (e.code == code) return e.type;
  return DnsType::Unsupported;
}

const char* dns_type_name(DnsType t) {
  for (const auto& e : kTypes)
    if (e.type == t) return e.name;
  return "Unsupported";
}

Result<std::pair<DnsType, size_t>> unpack_dns_type(std::span<const uint8_t> msg, size_t off) {
  // The first test keeps size - off from wrapping when off is past the end.
  if (off > msg.size() || msg.size() - off < 2) return fail(Error(ErrorKind::ErrBaseLen));
  return std::pair{dns_type_from_code(util::load_be16(msg.data() + off)), off + 2};
}

Result<Name> Name::create(std::string text) {
  if (text.size() > kMaxNameLength) return fail(Error(ErrorKind::ErrCalcLen));
  return Name{std::move(text)};
}

Result<void> Name::pack(std::vector<uint8_t>& buf, CompressionTable* table, size_t compression_off) const {
  // Only canonical names, ending in ".", are packed; the root "." alone becomes the single zero
  // byte.
  if (data.empty() || data.back() != '.') return fail(Error(ErrorKind::ErrNonCanonicalName));
  if (data == ".") {
    buf.push_back(0);
    return {};
  }
  size_t start = 0;
  while (start < data.size()) {
    // Each suffix that starts at a label is looked up: for "peer.local." first "peer.local.", then
    // "local.". A hit writes a two-byte pointer (top bits 11) to the stored offset and ends the
    // name with no zero byte.
    if (table) {
      std::string key = data.substr(start);
      if (auto it = table->find(key); it != table->end()) {
        buf.push_back(static_cast<uint8_t>(0xC0 | (it->second >> 8)));
        buf.push_back(static_cast<uint8_t>(it->second));
        return {};
      }
      // A miss records where this suffix is about to be written, relative to the message start, so
      // later names can point here; offsets at or past the limit are left out since they would not
      // fit in a pointer.
      if (buf.size() < kCompressionLimit) table->emplace(std::move(key), buf.size() - compression_off);
    }
    // The trailing dot means find always succeeds inside the loop, so dot is never npos here.
    const size_t dot = data.find('.', start);
    const size_t len = dot - start;
    if (len > 63) return fail(Error(ErrorKind::ErrSegTooLong));
    // An empty label, as in "a..b." or ".a.", would write a zero byte that ends the name early.
    if (len == 0) return fail(Error(ErrorKind::ErrZeroSegLen));
    buf.push_back(static_cast<uint8_t>(len));
    buf.insert(buf.end(), data.begin() + static_cast<ptrdiff_t>(start), data.begin() + static_cast<ptrdiff_t>(dot));
    start = dot + 1;
  }
  buf.push_back(0);
  return {};
}

Result<size_t> Name::unpack(std::span<const uint8_t> msg, size_t off) {
  // The text is built apart and stored in data only when the whole name reads cleanly, so a failed
  // read leaves data unchanged.
  std::string out;
  size_t cur = off;
  size_t pointers = 0;
  // Set at the first pointer: the caller's cursor continues after that pointer, not after the
  // bytes it led to.
  std::optional<size_t> ret;
  while (true) {
    if (cur >= msg.size()) return fail(Error(ErrorKind::ErrBaseLen));
    const uint8_t c = msg[cur];
    if (c == 0) {
      if (out.empty()) out = ".";
      if (out.size() > kMaxNameLength) return fail(Error(ErrorKind::ErrCalcLen));
      data = std::move(out);
      return ret.value_or(cur + 1);
    }
    if (c <= 63) {
      // cur is below msg.size() here, so the subtraction cannot wrap; it checks that all c label
      // bytes are present.
      if (msg.size() - cur - 1 < c) return fail(Error(ErrorKind::ErrCalcLen));
      auto label = msg.subspan(cur + 1, c);
      if (auto bad = util::check_utf8(label)) return fail(Error::utf8(std::move(*bad)));
      out.append(reinterpret_cast<const char*>(label.data()), label.size());
      out.push_back('.');
      // Past the limit no longer name can become valid again: stop reading early.
      if (out.size() > kMaxNameLength) return fail(Error(ErrorKind::ErrCalcLen));
      cur += 1 + c;
      continue;
    }
    if (c < 0xC0) return fail(Error(ErrorKind::ErrReserved));
    if (cur + 1 >= msg.size()) return fail(Error(ErrorKind::ErrInvalidPtr));
    if (++pointers > kMaxPointers) return fail(Error(ErrorKind::ErrTooManyPtr));
    if (!ret) ret = cur + 2;
    // The low 6 bits of the first byte and the whole second byte give the target offset; for
    // example, C0 0C jumps to offset 12, the first name after the header. A target past the end
    // fails on the next pass with ErrBaseLen.
    cur = (static_cast<size_t>(c ^ 0xC0) << 8) | msg[cur + 1];
  }
}

uint16_t Header::flag_bits() const {
  // From bit 15 down the layout is QR, a 4-bit opcode, AA, TC, RD, RA, then rcode in the low 4
  // bits; an authoritative response gives 0x8400.
  uint16_t bits = static_cast<uint16_t>(op_code << 11) | rcode;
  if (response) bits |= 1u << 15;
  if (authoritative) bits |= 1u << 10;
  if (truncated) bits |= 1u << 9;
  if (recursion_desired) bits |= 1u << 8;
  if (recursion_available) bits |= 1u << 7;
  return bits;
}

Header Header::from_flag_bits(uint16_t id, uint16_t bits) {
  Header h;
  h.id = id;
  h.response = bits & (1u << 15);
  h.op_code = (bits >> 11) & 0xF;
  h.authoritative = bits & (1u << 10);
  h.truncated = bits & (1u << 9);
  h.recursion_desired = bits & (1u << 8);
  h.recursion_available = bits & (1u << 7);
  h.rcode = bits & 0xF;
  return h;
}

std::string AResource::to_string() const { return "dnsmessage.AResource{A: " + octets(a) + "}"; }
std::string AResource::debug() const { return "AResource { a: " + octets(a) + " }"; }
void AResource::pack(std::vector<uint8_t>& buf) const { buf.insert(buf.end(), a.begin(), a.end()); }
Result<size_t> AResource::unpack(std::span<const uint8_t> msg, size_t off) {
  if (off > msg.size() || msg.size() - off < 4) return fail(Error(ErrorKind::ErrBaseLen));
  std::copy_n(msg.begin() + static_cast<ptrdiff_t>(off), 4, a.begin());
  return off + 4;
}

Result<void> Resource::pack(std::vector<uint8_t>& buf, CompressionTable& table, size_t compression_off) {
  if (!body) return fail(Error(ErrorKind::ErrNilResourceBody));
  // The header's type is taken from the body, overriding whatever the caller set, so an A body
  // always gives A.
  header.rr_type = body->real_type();
  FL_TRY(header.name.pack(buf, &table, compression_off));
  put16(buf, dns_type_code(header.rr_type));
  put16(buf, header.rr_class);
  put32(buf, header.ttl);
  // The data length is not known until the body is written, so a zero placeholder is patched
  // afterwards.
  const size_t len_at = buf.size();
  put16(buf, 0);
  const size_t start = buf.size();
  body->pack(buf);
  const size_t n = buf.size() - start;
  if (n > 65535) return fail(Error(ErrorKind::ErrResTooLong));
  util::store_be16(buf.data() + len_at, static_cast<uint16_t>(n));
  header.length = static_cast<uint16_t>(n);
  return {};
}

Result<void> Message::pack(std::vector<uint8_t>& buf) {
  // Counts are checked before anything is written, so a refused message leaves the buffer as it
  // was.
  if (questions.size() > kMaxCount) return fail(Error(ErrorKind::ErrTooManyQuestions));
  if (answers.size() > kMaxCount) return fail(Error(ErrorKind::ErrTooManyAnswers));
  if (authorities.size() > kMaxCount) return fail(Error(ErrorKind::ErrTooManyAuthorities));
  if (additionals.size() > kMaxCount) return fail(Error(ErrorKind::ErrTooManyAdditionals));

  // Compression offsets count from here, so a message appended after earlier bytes still gets
  // pointers relative to its own start.
  const size_t compression_off = buf.size();
  // The lambda lets every FL_TRY inside return early while the code below can still undo partial
  // output.
  auto packed = [&]() -> Result<void> {
    put16(buf, header.id);
    put16(buf, header.flag_bits());
    put16(buf, static_cast<uint16_t>(questions.size()));
    put16(buf, static_cast<uint16_t>(answers.size()));
    put16(buf, static_cast<uint16_t>(authorities.size()));
    put16(buf, static_cast<uint16_t>(additionals.size()));
    // One table spans the questions and all three record lists, so a record name can point into a
    // question name.
    CompressionTable table;
    for (const auto& q : questions) {
      FL_TRY(q.name.pack(buf, &table, compression_off));
      put16(buf, dns_type_code(q.rr_type));
      put16(buf, q.rr_class);
    }
    for (auto* list : {&answers, &authorities, &additionals})
      for (auto& r : *list) FL_TRY(r.pack(buf, table, compression_off));
    return {};
  }();
  // On failure the buffer is cut back to its length before the call.
  if (!packed) buf.resize(compression_off);
  return packed;
}

uint16_t Parser::count(Section s) const {
  switch (s) {
    case Section::Questions: return questions_;
    case Section::Answers: return answers_;
    case Section::Authorities: return authorities_;
    case Section::Additionals: return additionals_;
    default: return 0;
  }
}

Result<void> Parser::start(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderLen) return fail(Error(ErrorKind::ErrBaseLen));
  msg_ = msg;
  const uint8_t* p = msg.data();
  id_ = util::load_be16(p);
  flags_ = util::load_be16(p + 2);
  questions_ = util::load_be16(p + 4);
  answers_ = util::load_be16(p + 6);
  authorities_ = util::load_be16(p + 8);
  additionals_ = util::load_be16(p + 10);
  // The header section is never visited: reading starts at the first question.
  off_ = kHeaderLen;
  section_ = Section::Questions;
  index_ = 0;
  record_header_valid_ = false;
  return {};
}

Result<void> Parser::check_section(Section s) {
  // Sections are compared by their enum order. Asking for answers while still in questions gives
  // ErrNotStarted; asking for questions after them gives ErrSectionDone.
  if (section_ < s) return fail(Error(ErrorKind::ErrNotStarted));
  if (section_ > s) return fail(Error(ErrorKind::ErrSectionDone));
  // Every section check drops the cached record header, so answer_header rereads at the cursor.
  record_header_valid_ = false;
  // The call after the last item both moves the parser to the next section and reports
  // ErrSectionDone; with a zero count this happens on the first call.
  if (index_ == count(s)) {
    index_ = 0;
    section_ = static_cast<Section>(static_cast<uint8_t>(section_) + 1);
    return fail(Error(ErrorKind::ErrSectionDone));
  }
  return {};
}

Result<Question> Parser::question() {
  FL_TRY(check_section(Section::Questions));
  Question q;
  // On any failure off_ and index_ stay put, so a retry fails the same way.
  size_t off = FL_TRY(q.name.unpack(msg_, off_));
  auto [type, after_type] = FL_TRY(unpack_dns_type(msg_, off));
  q.rr_type = type;
  if (msg_.size() - after_type < 2) return fail(Error(ErrorKind::ErrBaseLen));
  q.rr_class = util::load_be16(msg_.data() + after_type);
  off_ = after_type + 2;
  ++index_;
  return q;
}

Result<void> Parser::skip_all_questions() {
  while (true) {
    auto checked = check_section(Section::Questions);
    if (!checked) {
      // ErrSectionDone here is the normal end and leaves the parser in the answers section.
      if (checked.error() == ErrorKind::ErrSectionDone) return {};
      return checked;
    }
    // Question names are stepped over unread: their pointers are not followed and their labels are
    // not checked for UTF-8.
    size_t off = FL_TRY(skip_name(msg_, off_));
    if (msg_.size() - off < 4) return fail(Error(ErrorKind::ErrBaseLen));
    off_ = off + 4;
    ++index_;
  }
}

Result<ResourceHeader> Parser::answer_header() {
  // Returns the cached header without touching the section, so repeated calls before skip_answer
  // give the same record.
  if (record_header_valid_) return res_header_;
  FL_TRY(check_section(Section::Answers));
  ResourceHeader h;
  size_t off = FL_TRY(h.name.unpack(msg_, off_));
  auto [type, after_type] = FL_TRY(unpack_dns_type(msg_, off));
  h.rr_type = type;
  // Class (2 bytes), TTL (4) and data length (2) follow the type.
  if (msg_.size() - after_type < 8) return fail(Error(ErrorKind::ErrBaseLen));
  const uint8_t* p = msg_.data() + after_type;
  h.rr_class = util::load_be16(p);
  h.ttl = util::load_be32(p + 2);
  h.length = util::load_be16(p + 6);
  // The cursor now sits at the record data; index_ moves only in skip_answer.
  off_ = after_type + 8;
  res_header_ = h;
  record_header_valid_ = true;
  return h;
}

Result<void> Parser::skip_answer() {
  if (!record_header_valid_) FL_TRY(answer_header());
  // The declared length must fit in what is left; otherwise the cursor stays at the data.
  if (msg_.size() - off_ < res_header_.length) return fail(Error(ErrorKind::ErrResourceLen));
  off_ += res_header_.length;
  record_header_valid_ = false;
  ++index_;
  return {};
}

Result<util::IpAddr> Parser::answer_address() {
  if (!record_header_valid_) FL_TRY(answer_header());
  // Only A (4 bytes) and AAAA (16 bytes) carry an address, and the declared length must match
  // exactly.
  const size_t want = res_header_.rr_type == DnsType::A ? 4 : res_header_.rr_type == DnsType::AAAA ? 16 : 0;
  if (want == 0) return fail(Error::other("not an address record"));
  if (res_header_.length != want || msg_.size() - off_ < want) return fail(Error(ErrorKind::ErrResourceLen));
  // The cursor is not moved, so skip_answer is still needed to reach the next record.
  const uint8_t* p = msg_.data() + off_;
  if (want == 4) return util::IpAddr(boost::asio::ip::address_v4({p[0], p[1], p[2], p[3]}));
  boost::asio::ip::address_v6::bytes_type b;
  std::copy_n(p, 16, b.begin());
  return util::IpAddr(boost::asio::ip::address_v6(b));
}

}  // namespace mdns
