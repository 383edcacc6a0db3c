/*
 * Reads and writes RTP packets: the fixed header, the CSRC list, an optional extension block in
 * one-byte, two-byte or raw form, the payload and trailing padding. One template reader does all
 * header parsing for both the Bytes and the span entry points, which differ only in how extension
 * payloads are made. Writing first computes marshal_size, then marshal_to fills a buffer of at
 * least that size, and marshal_whole checks that both agree. The reader counts padding so that a
 * header read from the wire reports, through marshal_size, exactly the bytes it consumed.
 */
#include "rtp/src/packet.hpp"

#include <fmt/format.h>

#include "util/src/byteorder.hpp"

namespace rtp {

namespace {

// The shared reader over a byte view; `slice` makes the Bytes of an extension payload.
template <class Slice>
Result<Header> read_header(std::span<const uint8_t> d, size_t& consumed, Slice slice) {
  // Only d[0] is needed to learn the CSRC count; the check against off then covers the fixed 12
  // bytes read below and every CSRC, e.g. cc 2 needs 20 bytes.
  if (d.size() < 4) return util::fail(Error(ErrorKind::ErrHeaderSizeInsufficient));
  const uint8_t b0 = d[0];
  const size_t cc = b0 & 0x0F;
  size_t off = kFixedHeaderSize + 4 * cc;
  if (d.size() < off) return util::fail(Error(ErrorKind::ErrHeaderSizeInsufficient));

  Header h;
  h.version = b0 >> 6;
  h.padding = (b0 & 0x20) != 0;
  h.extension = (b0 & 0x10) != 0;
  h.marker = (d[1] & 0x80) != 0;
  h.payload_type = d[1] & 0x7F;
  h.sequence_number = util::load_be16(&d[2]);
  h.timestamp = util::load_be32(&d[4]);
  h.ssrc = util::load_be32(&d[8]);
  if (cc) {
    h.csrc.resize(cc);
    for (size_t i = 0; i < cc; ++i) h.csrc[i] = util::load_be32(&d[12 + 4 * i]);
  }
  if (!h.extension) {
    consumed = off;
    return h;
  }

  // The block starts with a 16-bit profile and a 16-bit length in 32-bit words that excludes these
  // four bytes, so length 2 puts end 12 bytes past off.
  if (d.size() < off + 4) return util::fail(Error(ErrorKind::ErrHeaderSizeInsufficientForExtension));
  h.extension_profile = util::load_be16(&d[off]);
  const size_t end = off + 4 + 4 * size_t{util::load_be16(&d[off + 2])};
  off += 4;
  if (d.size() < end) return util::fail(Error(ErrorKind::ErrHeaderSizeInsufficientForExtension));

  // An element that reaches past the block's declared end is refused: the payload offset
  // must be the block end, which is what the header's written size reports.
  const Error overrun(ErrorKind::ErrHeaderSizeInsufficientForExtension);
  // One allocation for the usual handful of elements.
  h.extensions.reserve(std::min<size_t>(end - off, 8));
  // One-byte form: each element starts with an ID nibble and a nibble holding length minus one, so
  // 0x21 is ID 2 with two payload bytes.
  if (h.extension_profile == kOneByteProfile) {
    while (off < end) {
      const uint8_t b = d[off];
      // Zero bytes between or after elements are counted so that extension_length, and so
      // marshal_size, still spans the whole block.
      if (b == 0) {
        ++h.extensions_padding;
        ++off;
        continue;
      }
      // ID 15 stops parsing; every remaining byte of the block counts as padding and none of it is
      // read as elements.
      if ((b >> 4) == 15) {
        h.extensions_padding += end - off;
        off = end;
        break;
      }
      const size_t len = (b & 0x0F) + 1u;
      // Keeping off + 1 + len within end keeps each slice inside the declared block, and so inside
      // d.
      if (off + 1 + len > end) return util::fail(overrun);
      h.extensions.push_back({static_cast<uint8_t>(b >> 4), slice(off + 1, len)});
      off += 1 + len;
    }
  } else if (h.extension_profile == kTwoByteProfile) {
    // Two-byte form: an ID byte, then a length byte that may be zero, then that many payload
    // bytes.
    while (off < end) {
      const uint8_t id = d[off];
      if (id == 0) {
        ++h.extensions_padding;
        ++off;
        continue;
      }
      // The length byte itself must lie inside the block before it is read.
      if (off + 2 > end) return util::fail(overrun);
      const size_t len = d[off + 1];
      if (off + 2 + len > end) return util::fail(overrun);
      h.extensions.push_back({id, slice(off + 2, len)});
      off += 2 + len;
    }
  } else {
    // Any other profile is kept as one element with ID 0 holding the whole block, possibly empty.
    h.extensions.push_back({0, slice(off, end - off)});
    off = end;
  }
  // Every successful branch leaves off equal to end, so consumed is the block end.
  consumed = off;
  return h;
}

// Allocates exactly n zeroed bytes, lets write fill them, and refuses a result whose written count
// differs from n, so each marshal() checks marshal_size against marshal_to.
Result<util::Bytes> marshal_whole(size_t n, auto&& write) {
  std::vector<uint8_t> buf(n);
  size_t written = FL_TRY(write(std::span<uint8_t>(buf)));
  if (written != n) return util::fail(Error::other(fmt::format("marshal_to output size {}, but expect {}", written, n)));
  return util::Bytes(std::move(buf));
}

}  // namespace

Result<Header> Header::unmarshal(const util::Bytes& data, size_t& consumed) {
  // Extension payloads become slices sharing data's buffer.
  return read_header(data.span(), consumed, [&](size_t at, size_t len) { return data.slice(at, len); });
}

Result<Header> Header::unmarshal(std::span<const uint8_t> data, size_t& consumed) {
  // Copy only what the header can span, then read that copy so that extension payloads
  // share one buffer.
  if (data.size() >= 4 && (data[0] & 0x10) != 0) {
    // Mirrors the reader's offsets to find where the extension block ends, clamped to the input so
    // a truncated block still fails inside the reader.
    const size_t cc = data[0] & 0x0F;
    const size_t off = kFixedHeaderSize + 4 * cc;
    if (data.size() >= off + 4) {
      const size_t end = std::min(data.size(), off + 4 + 4 * size_t{util::load_be16(&data[off + 2])});
      // Keep one byte beyond a truncated block so that the reader still sees it as short.
      auto copy = util::Bytes::copy_from(data.first(std::min(data.size(), end + 1)));
      return unmarshal(copy, consumed);
    }
  }
  // With the X bit clear no payload is sliced, and with the block header missing the reader fails
  // before slicing, so an empty Bytes factory is enough.
  return read_header(data, consumed, [](size_t, size_t) { return util::Bytes(); });
}

// Content length before word rounding: padding bytes plus each payload plus its 1- or 2-byte
// element header, none for a raw block; e.g. one-byte ID 1 with one byte and two padding bytes
// gives 4.
size_t Header::extension_length() const {
  size_t len = extensions_padding;
  const size_t per = extension_profile == kOneByteProfile ? 1 : extension_profile == kTwoByteProfile ? 2 : 0;
  for (const auto& e : extensions) len += e.payload.size() + per;
  return len;
}

// Elements that their form cannot express would write a block that reads back differently.
Result<void> Header::check_elements() const {
  // One-byte IDs above 14 and payloads outside 1 to 16 bytes are refused, since the length nibble
  // stores size minus one; two-byte elements need a non-zero ID and at most 255 bytes. Raw
  // elements are checked in marshal_to instead.
  for (const auto& e : extensions) {
    if (extension_profile == kOneByteProfile) {
      if (e.id > 14 || (e.id == 0 && e.payload.size() == 1))
        return util::fail(Error(ErrorKind::ErrRfc8285oneByteHeaderIdrange));
      if (e.payload.empty() || e.payload.size() > 16) return util::fail(Error(ErrorKind::ErrRfc8285oneByteHeaderSize));
    } else if (extension_profile == kTwoByteProfile) {
      if (e.id == 0) return util::fail(Error(ErrorKind::ErrRfc8285twoByteHeaderIdrange));
      if (e.payload.size() > 255) return util::fail(Error(ErrorKind::ErrRfc8285twoByteHeaderSize));
    }
  }
  return {};
}

size_t Header::marshal_size() const {
  size_t n = kFixedHeaderSize + 4 * csrc.size();
  // The block adds its four-byte profile and length plus the content rounded up to whole words,
  // e.g. content 5 gives 4 + 8.
  if (extension) n += 4 + (extension_length() + 3) / 4 * 4;
  return n;
}

Result<size_t> Header::marshal_to(std::span<uint8_t> out) const {
  const size_t size = marshal_size();
  // Size, CSRC count and element checks run before the first byte is written; the word and
  // raw-block checks further down fail after the fixed header is already in out.
  if (out.size() < size) return util::fail(Error(ErrorKind::ErrBufferTooSmall));
  if (csrc.size() > 15) return util::fail(Error::other("more than 15 CSRC identifiers"));
  if (extension) FL_TRY(check_elements());
  uint8_t* p = out.data();
  // The CSRC count fills the low four bits, which the check above keeps within 15.
  p[0] = static_cast<uint8_t>((csrc.size() & 0x0F) | (version << 6) | (padding ? 0x20 : 0) | (extension ? 0x10 : 0));
  p[1] = static_cast<uint8_t>((payload_type & 0x7F) | (marker ? 0x80 : 0));
  util::store_be16(p + 2, sequence_number);
  util::store_be32(p + 4, timestamp);
  util::store_be32(p + 8, ssrc);
  size_t off = kFixedHeaderSize;
  for (uint32_t c : csrc) {
    util::store_be32(p + off, c);
    off += 4;
  }
  if (!extension) return off;

  const size_t len = extension_length();
  const bool rfc8285 = extension_profile == kOneByteProfile || extension_profile == kTwoByteProfile;
  // One- and two-byte blocks are zero-filled up to a word below, but a raw block gets no filler,
  // so its content must already be whole words.
  if (!rfc8285 && len % 4 != 0) return util::fail(Error(ErrorKind::HeaderExtensionPayloadNot32BitWords));
  const size_t words = (len + 3) / 4;
  if (words > 0xFFFF) return util::fail(Error::other("header extension longer than 65535 words"));
  util::store_be16(p + off, extension_profile);
  util::store_be16(p + off + 2, static_cast<uint16_t>(words));
  off += 4;
  // Whatever the elements leave of the last word is zeroed below, so a block read with leading or
  // inner padding is written with all its padding at the end.
  const size_t block_end = off + 4 * words;
  if (extension_profile == kOneByteProfile) {
    for (const auto& e : extensions) {
      // check_elements has already refused empty and oversized payloads, so size minus one fits
      // the nibble.
      p[off++] = static_cast<uint8_t>((e.id << 4) | ((e.payload.size() - 1) & 0x0F));
      std::memcpy(p + off, e.payload.data(), e.payload.size());
      off += e.payload.size();
    }
  } else if (extension_profile == kTwoByteProfile) {
    for (const auto& e : extensions) {
      p[off++] = e.id;
      p[off++] = static_cast<uint8_t>(e.payload.size());
      std::memcpy(p + off, e.payload.data(), e.payload.size());
      off += e.payload.size();
    }
  } else {
    // A raw block must be exactly one element, the shape the reader produces.
    if (extensions.size() != 1) return util::fail(Error(ErrorKind::ErrRfc3550headerIdrange));
    const auto& e = extensions.front();
    if (e.payload.size() % 4 != 0) return util::fail(Error(ErrorKind::HeaderExtensionPayloadNot32BitWords));
    std::memcpy(p + off, e.payload.data(), e.payload.size());
    off += e.payload.size();
  }
  std::memset(p + off, 0, block_end - off);
  // For a header read from the wire this equals the consumed offset, because extensions_padding
  // accounts for every non-element byte.
  return block_end;
}

Result<util::Bytes> Header::marshal() const {
  return marshal_whole(marshal_size(), [this](std::span<uint8_t> b) { return marshal_to(b); });
}

std::optional<util::Bytes> Header::get_extension(uint8_t id) const {
  if (!extension) return std::nullopt;
  for (const auto& e : extensions)
    if (e.id == id) return e.payload;
  return std::nullopt;
}

Result<Packet> Packet::unmarshal(const util::Bytes& data) {
  size_t off = 0;
  Packet pkt;
  // The header's extension payloads and the payload below are slices of data.
  pkt.header = FL_TRY(Header::unmarshal(data, off));
  size_t end = data.size();
  // With the P bit set the last byte counts padding bytes including itself; a count of 0 strips
  // nothing and a count reaching into the header is refused. E.g. tail 01 02 00 02 leaves payload
  // 01 02.
  if (pkt.header.padding) {
    if (end == off) return util::fail(Error(ErrorKind::ErrShortPacket));
    const size_t pad = data[end - 1];
    if (pad > end - off) return util::fail(Error(ErrorKind::ErrShortPacket));
    end -= pad;
  }
  pkt.payload = data.slice(off, end - off);
  return pkt;
}

size_t Packet::marshal_size() const {
  size_t n = header.marshal_size() + payload.size();
  // At least one padding byte is always added, rounding the payload up to the next multiple of
  // four: 5 bytes get 3, 8 bytes get a full 4.
  if (header.padding) n += 4 - payload.size() % 4;
  return n;
}

Result<size_t> Packet::marshal_to(std::span<uint8_t> out) const {
  const size_t size = marshal_size();
  if (out.size() < size) return util::fail(Error(ErrorKind::ErrBufferTooSmall));
  // The header writer receives the whole buffer and returns where the payload starts.
  size_t off = FL_TRY(header.marshal_to(out));
  if (!payload.empty()) std::memcpy(out.data() + off, payload.data(), payload.size());
  off += payload.size();
  if (header.padding) {
    const size_t pad = 4 - payload.size() % 4;
    std::memset(out.data() + off, 0, pad - 1);
    // The final padding byte holds the count with zeros before it, which is what unmarshal strips.
    out[off + pad - 1] = static_cast<uint8_t>(pad);
    off += pad;
  }
  return off;
}

Result<util::Bytes> Packet::marshal() const {
  return marshal_whole(marshal_size(), [this](std::span<uint8_t> b) { return marshal_to(b); });
}

}  // namespace rtp
