/*
 * Reads and writes RTCP source description and goodbye packets, and renders both as text. A source
 * description is a list of chunks. Each chunk is an SSRC followed by type-length-text items, a
 * zero end byte, and padding that brings it to the size detail::padded gives. unmarshal walks that
 * layout and checks the chunk count against the header; marshal_to writes the same layout, sized
 * by raw_size. A goodbye is a list of SSRCs announced by the header count, then an optional
 * length-prefixed reason.
 */
#include "rtcp/src/source_description.hpp"

#include <fmt/format.h>

#include "util/src/debug_text.hpp"
#include "rtcp/src/detail/wire.hpp"

namespace rtcp {

using detail::fail;

namespace {

// Returns nullptr for values outside the named ones, such as a MID item's 12, so item_debug prints
// the number instead.
const char* sdes_name(SdesType t) {
  switch (t) {
    case SdesType::SdesEnd: return "SdesEnd";
    case SdesType::SdesCname: return "SdesCname";
    case SdesType::SdesName: return "SdesName";
    case SdesType::SdesEmail: return "SdesEmail";
    case SdesType::SdesPhone: return "SdesPhone";
    case SdesType::SdesLocation: return "SdesLocation";
    case SdesType::SdesTool: return "SdesTool";
    case SdesType::SdesNote: return "SdesNote";
    case SdesType::SdesPrivate: return "SdesPrivate";
  }
  return nullptr;
}

std::string item_debug(const SourceDescriptionItem& i) {
  const char* name = sdes_name(i.sdes_type);
  return fmt::format("SourceDescriptionItem {{ sdes_type: {}, text: {} }}",
                     name ? std::string(name) : fmt::format("{}", static_cast<uint8_t>(i.sdes_type)),
                     util::bytes_literal(i.text));
}

}  // namespace

// Counts 4 SSRC bytes and 1 end byte, plus a type byte and a length byte per item. For example,
// one 10-byte CNAME gives 4 + 1 + 12 = 17 before padded.
size_t SourceDescriptionChunk::marshal_size() const {
  size_t n = 4 + 1;
  for (const auto& i : items) n += 2 + i.text.size();
  return detail::padded(n);
}

// Each chunk already carries its own padding, so the total adds none.
size_t SourceDescription::raw_size() const {
  size_t n = kHeaderLength;
  for (const auto& c : chunks) n += c.marshal_size();
  return n;
}

Result<SourceDescription> SourceDescription::unmarshal(const util::Bytes& data) {
  const Header h = FL_TRY(detail::expect_header(data, PacketType::SourceDescription));
  SourceDescription sd;
  const uint8_t* p = data.data();
  const size_t end = data.size();
  size_t off = kHeaderLength;
  while (end >= 5 && off < end) {
    // Fewer than 5 remaining bytes cannot hold an SSRC and an end byte, so such trailing bytes
    // fail instead of being skipped.
    if (end - off < 5) return fail(ErrorKind::PacketTooShort);
    SourceDescriptionChunk chunk;
    const size_t start = off;
    chunk.source = util::load_be32(p + off);
    off += 4;
    // content counts the chunk's bytes from its SSRC, so the chunk can be rounded to its padded
    // size apart from where off has reached.
    size_t content = 4;
    for (;;) {
      if (off >= end) return fail(ErrorKind::PacketTooShort);
      const uint8_t type = p[off];
      // A zero type byte ends the item list, and no length byte is read after it.
      if (type == 0) break;
      if (off + 2 > end) return fail(ErrorKind::PacketTooShort);
      const size_t len = p[off + 1];
      // The length byte counts text bytes only, so a 3-byte text takes 5 bytes in all.
      if (off + 2 + len > end) return fail(ErrorKind::PacketTooShort);
      // Item types above PRIV (MID, RID and later ones) are walked over by their length like
      // any other item and kept, so that they are written back unchanged.
      chunk.items.push_back({static_cast<SdesType>(type), data.slice(off + 2, len)});
      off += 2 + len;
      content += 2 + len;
    }
    ++content;  // the end byte
    const size_t size = detail::padded(content);
    if (start + size > end) return fail(ErrorKind::PacketTooShort);
    // off jumps to the padded end, and the padding bytes are never read. For example, an SSRC with
    // a 3-byte CNAME gives content 4 + 5 + 1 = 10, and the next chunk starts at start +
    // padded(10).
    off = start + size;
    sd.chunks.push_back(std::move(chunk));
  }
  // The chunk count is known only after the walk. A header count that disagrees fails, while count
  // 0 with nothing after the header yields no chunks.
  if (h.count != sd.chunks.size()) return fail(ErrorKind::InvalidHeader);
  return sd;
}

Result<size_t> SourceDescription::marshal_to(std::span<uint8_t> out) const {
  // The five-bit count field allows at most 31 chunks.
  if (chunks.size() >= 32) return fail(ErrorKind::TooManyChunks);
  const size_t size = marshal_size();
  if (out.size() < size) return fail(ErrorKind::BufferTooShort);
  uint8_t* p = out.data();
  // The padding flag stays clear because each chunk carries its own padding.
  detail::write_header(p, false, static_cast<uint8_t>(chunks.size()), PacketType::SourceDescription, size);
  size_t off = kHeaderLength;
  for (const auto& c : chunks) {
    const size_t start = off;
    util::store_be32(p + off, c.source);
    off += 4;
    for (const auto& i : c.items) {
      // A type of 0 would read back as the end byte and cut the chunk short, so it is refused.
      if (i.sdes_type == SdesType::SdesEnd) return fail(ErrorKind::SdesMissingType);
      // The item length is a single byte on the wire.
      if (i.text.size() > 255) return fail(ErrorKind::SdesTextTooLong);
      p[off] = static_cast<uint8_t>(i.sdes_type);
      p[off + 1] = static_cast<uint8_t>(i.text.size());
      if (!i.text.empty()) std::memcpy(p + off + 2, i.text.data(), i.text.size());
      off += 2 + i.text.size();
    }
    p[off++] = 0;
    // The chunk's bytes from start go to write_padding, and its result added to start gives the
    // next chunk's offset.
    off = start + detail::write_padding(p + start, off - start);
  }
  return size;
}

Header SourceDescription::header() const {
  return detail::make_header(false, chunks.size(), PacketType::SourceDescription, marshal_size());
}

std::vector<uint32_t> SourceDescription::destination_ssrc() const {
  std::vector<uint32_t> out;
  out.reserve(chunks.size());
  for (const auto& c : chunks) out.push_back(c.source);
  return out;
}

std::string SourceDescription::display() const {
  std::string out = "Source Description:\n";
  for (const auto& c : chunks) {
    out += fmt::format("\t{:x}\n", c.source);
    for (const auto& i : c.items) out += "\t\t" + item_debug(i) + "\n";
  }
  return out;
}

std::string SourceDescription::debug() const {
  std::string out = "SourceDescription { chunks: [";
  for (size_t k = 0; k < chunks.size(); ++k) {
    out += fmt::format("{}SourceDescriptionChunk {{ source: {}, items: [", k ? ", " : "", chunks[k].source);
    for (size_t i = 0; i < chunks[k].items.size(); ++i) out += (i ? ", " : "") + item_debug(chunks[k].items[i]);
    out += "] }";
  }
  return out + "] }";
}

Result<Goodbye> Goodbye::unmarshal(const util::Bytes& data) {
  const Header h = FL_TRY(detail::expect_header(data, PacketType::Goodbye));
  // A goodbye is taken as whole 32-bit words, so any other length is refused.
  if (data.size() % 4 != 0) return fail(ErrorKind::PacketTooShort);
  // Each source takes 4 bytes after the header; for example, count 2 puts the reason length byte
  // at offset 12.
  const size_t after_sources = kHeaderLength + 4 * size_t{h.count};
  if (data.size() < after_sources) return fail(ErrorKind::PacketTooShort);
  Goodbye bye;
  bye.sources.reserve(h.count);
  for (size_t i = 0; i < h.count; ++i) bye.sources.push_back(util::load_be32(data.data() + kHeaderLength + 4 * i));
  // Bytes after the sources are read as a length byte and text; when there are none, the reason
  // stays empty. Bytes after the text are not examined.
  if (data.size() > after_sources) {
    const size_t len = data[after_sources];
    if (data.size() < after_sources + 1 + len) return fail(ErrorKind::PacketTooShort);
    bye.reason = data.slice(after_sources + 1, len);
  }
  return bye;
}

Result<size_t> Goodbye::marshal_to(std::span<uint8_t> out) const {
  if (sources.size() >= 32) return fail(ErrorKind::TooManySources);
  // The reason length is written in one byte.
  if (reason.size() > 255) return fail(ErrorKind::ReasonTooLong);
  const size_t size = marshal_size();
  if (out.size() < size) return fail(ErrorKind::BufferTooShort);
  uint8_t* p = out.data();
  // raw_size counts the reason length byte even for an empty reason. One source with no reason
  // gives 4 + 4 + 1 = 9 and sets the padding flag; a reason of 3 bytes gives 12 and leaves it
  // clear.
  detail::write_header(p, raw_size() % 4 != 0, static_cast<uint8_t>(sources.size()), PacketType::Goodbye, size);
  size_t off = kHeaderLength;
  for (uint32_t s : sources) {
    util::store_be32(p + off, s);
    off += 4;
  }
  p[off++] = static_cast<uint8_t>(reason.size());
  if (!reason.empty()) std::memcpy(p + off, reason.data(), reason.size());
  off += reason.size();
  // The byte count returned is whatever write_padding reports for the content written so far.
  return detail::write_padding(p, off);
}

Header Goodbye::header() const {
  return detail::make_header(raw_size() % 4 != 0, sources.size(), PacketType::Goodbye, marshal_size());
}

std::string Goodbye::display() const {
  std::string out = "Goodbye:\n\tSources:\n";
  for (uint32_t s : sources) out += fmt::format("\t{}\n", s);
  return out + "\tReason: " + util::bytes_literal(reason) + "\n";
}

std::string Goodbye::debug() const {
  std::string out = "Goodbye { sources: [";
  for (size_t i = 0; i < sources.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", sources[i]);
  return out + "], reason: " + util::bytes_literal(reason) + " }";
}

}  // namespace rtcp
