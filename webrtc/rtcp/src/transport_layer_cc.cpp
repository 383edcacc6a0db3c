/*
 * Parses and builds transport-wide congestion-control feedback. A 20-byte fixed part is followed
 * by 16-bit status chunks, run-length or vector, whose symbols cover packet_status_count packets.
 * Then comes one receive delta per small- or large-delta symbol, in order. unmarshal makes two
 * passes: the chunk walk records the size each delta should have, then the delta walk reads them.
 * marshal_to writes chunks and deltas as stored, so raw_size must count exactly those. Deltas are
 * held in microseconds and carried as 250 us ticks.
 */
#include "rtcp/src/transport_layer_cc.hpp"

#include <fmt/format.h>

#include "rtcp/src/detail/wire.hpp"

namespace rtcp {

using detail::fail;

namespace {

// Microseconds per wire tick; a small delta byte of 4 means 1000 us.
constexpr int64_t kTick = 250;

const char* symbol_name(SymbolTypeTcc s) {
  switch (s) {
    case SymbolTypeTcc::PacketNotReceived: return "PacketNotReceived";
    case SymbolTypeTcc::PacketReceivedSmallDelta: return "PacketReceivedSmallDelta";
    case SymbolTypeTcc::PacketReceivedLargeDelta: return "PacketReceivedLargeDelta";
    case SymbolTypeTcc::PacketReceivedWithoutDelta: return "PacketReceivedWithoutDelta";
  }
  return "?";
}

std::string chunk_debug(const PacketStatusChunk& c) {
  if (const auto* r = std::get_if<RunLengthChunk>(&c))
    return fmt::format("RunLengthChunk {{ type_tcc: RunLengthChunk, packet_status_symbol: {}, run_length: {} }}",
                       symbol_name(r->packet_status_symbol), r->run_length);
  const auto& v = std::get<StatusVectorChunk>(c);
  std::string out = fmt::format("StatusVectorChunk {{ type_tcc: StatusVectorChunk, symbol_size: {}, symbol_list: [",
                                v.symbol_size == SymbolSizeTypeTcc::OneBit ? "OneBit" : "TwoBit");
  for (size_t i = 0; i < v.symbol_list.size(); ++i) out += (i ? ", " : "") + std::string(symbol_name(v.symbol_list[i]));
  return out + "] }";
}

std::string delta_debug(const RecvDelta& d) {
  return fmt::format("RecvDelta {{ type_tcc_packet: {}, delta: {} }}", symbol_name(d.type_tcc_packet), d.delta);
}

}  // namespace

// The 20 bytes are the header, two SSRCs, base sequence and status count (2 bytes each), the
// 24-bit reference time and the feedback count. Each chunk adds 2 bytes, each small delta 1, and
// any other delta 2; one chunk with 3 small deltas gives 20 + 2 + 3 = 25 before padding.
size_t TransportLayerCc::raw_size() const {
  size_t n = 20 + 2 * packet_chunks.size();
  for (const auto& d : recv_deltas) n += d.type_tcc_packet == SymbolTypeTcc::PacketReceivedSmallDelta ? 1 : 2;
  return n;
}

Result<TransportLayerCc> TransportLayerCc::unmarshal(const util::Bytes& data) {
  if (data.size() < 8) return fail(ErrorKind::PacketTooShort);
  const Header h = FL_TRY(Header::unmarshal(data));
  // length + 1 is the packet size in 32-bit words, and fewer than 5 words cannot hold the fixed
  // part. The uint16_t cast makes a length of 0xFFFF wrap to 0 and fail here.
  if (static_cast<uint16_t>(h.length + 1) < 5) return fail(ErrorKind::PacketTooShort);
  // total includes any padding, and bytes in data past total are ignored.
  const size_t total = (size_t{h.length} + 1) * 4;
  if (data.size() < total) return fail(ErrorKind::PacketTooShort);
  // For feedback packets, the header's count slot holds the format number.
  if (h.packet_type != PacketType::TransportSpecificFeedback || h.count != kFormatTcc)
    return fail(ErrorKind::WrongType);

  const uint8_t* p = data.data();
  TransportLayerCc t;
  t.sender_ssrc = util::load_be32(p + 4);
  t.media_ssrc = util::load_be32(p + 8);
  t.base_sequence_number = util::load_be16(p + 12);
  t.packet_status_count = util::load_be16(p + 14);
  t.reference_time = util::load_be24(p + 16);
  t.fb_pkt_count = p[19];
  size_t pos = 20;
  // With a status count of 0, no chunks or deltas are read, even if bytes follow.
  if (t.packet_status_count == 0) return t;

  // One placeholder per status that carries a delta: small or large. Each delta takes at least
  // one byte after the chunks, so the packet can want no more deltas than it has bytes left; a
  // count or run that asks for more is refused before its placeholders are made.
  std::vector<SymbolTypeTcc> wanted;
  // The reservation is capped by the bytes left, so a large status count alone cannot force a
  // large allocation.
  wanted.reserve(std::min<size_t>(t.packet_status_count, total - pos));
  uint32_t processed = 0;
  while (processed < t.packet_status_count) {
    if (pos + 2 > total) return fail(ErrorKind::PacketTooShort);
    const uint16_t w = util::load_be16(p + pos);
    pos += 2;
    // With bit 15 clear, the word is a run-length chunk: a 2-bit symbol in bits 14 and 13 and a
    // 13-bit run. For example, 0x2005 means 5 packets with small deltas.
    if ((w & 0x8000) == 0) {
      const auto symbol = static_cast<SymbolTypeTcc>((w >> 13) & 0x03);
      const uint16_t run = w & 0x1FFF;
      // The run is clipped to the statuses still unaccounted for, but the chunk keeps the
      // unclipped run, so marshal_to writes the same word back.
      const uint32_t n = std::min<uint32_t>(run, t.packet_status_count - processed);
      if (symbol == SymbolTypeTcc::PacketReceivedSmallDelta || symbol == SymbolTypeTcc::PacketReceivedLargeDelta) {
        // Each delta takes at least one byte, so a run needing more deltas than bytes left fails
        // before its placeholders are made.
        if (wanted.size() + n > total - pos) return fail(ErrorKind::PacketTooShort);
        wanted.insert(wanted.end(), n, symbol);
      }
      processed += n;
      t.packet_chunks.emplace_back(RunLengthChunk{StatusChunkTypeTcc::RunLengthChunk, symbol, run});
    } else {
      StatusVectorChunk v;
      // With bit 14 clear, the word holds 14 one-bit symbols from bit 13 down, where 1 means a
      // small delta. With bit 14 set, it holds 7 two-bit symbols from bits 13 and 12 down.
      if ((w & 0x4000) == 0) {
        v.symbol_size = SymbolSizeTypeTcc::OneBit;
        for (int bit = 13; bit >= 0; --bit) {
          const auto s = static_cast<SymbolTypeTcc>((w >> bit) & 0x01);
          v.symbol_list.push_back(s);
          if (s == SymbolTypeTcc::PacketReceivedSmallDelta) wanted.push_back(s);
        }
        // A vector always counts its full width, so processed can pass the status count and end
        // the loop; every symbol is kept in symbol_list.
        processed += 14;
      } else {
        v.symbol_size = SymbolSizeTypeTcc::TwoBit;
        for (int shift = 12; shift >= 0; shift -= 2) {
          const auto s = static_cast<SymbolTypeTcc>((w >> shift) & 0x03);
          v.symbol_list.push_back(s);
          if (s == SymbolTypeTcc::PacketReceivedSmallDelta || s == SymbolTypeTcc::PacketReceivedLargeDelta)
            wanted.push_back(s);
        }
        processed += 7;
      }
      t.packet_chunks.emplace_back(std::move(v));
    }
  }

  t.recv_deltas.reserve(wanted.size());
  for (SymbolTypeTcc want : wanted) {
    if (pos >= total) return fail(ErrorKind::PacketTooShort);
    // A large placeholder that meets only one remaining byte reads a small delta from it.
    if (want == SymbolTypeTcc::PacketReceivedLargeDelta && pos + 2 <= total) {
      // A large delta is signed, so bytes 0xFF 0xFE give -2 ticks, or -500 us.
      const auto ticks = static_cast<int16_t>(util::load_be16(p + pos));
      t.recv_deltas.push_back({SymbolTypeTcc::PacketReceivedLargeDelta, int64_t{ticks} * kTick});
    } else {
      // A small delta is unsigned, so byte 0x02 gives 500 us.
      t.recv_deltas.push_back({SymbolTypeTcc::PacketReceivedSmallDelta, int64_t{p[pos]} * kTick});
    }
    // pos advances by the placeholder's size, not the bytes read. After a large placeholder met a
    // single byte, any further delta therefore fails the pos check.
    pos += want == SymbolTypeTcc::PacketReceivedLargeDelta ? 2 : 1;
  }
  return t;
}

Result<size_t> TransportLayerCc::marshal_to(std::span<uint8_t> out) const {
  const size_t size = marshal_size();
  if (out.size() < size) return fail(ErrorKind::BufferTooShort);
  const size_t raw = raw_size();
  uint8_t* p = out.data();
  // The count slot carries kFormatTcc. The padding flag is set when raw is not a whole number of
  // words, for example 25.
  detail::write_header(p, raw % 4 != 0, kFormatTcc, PacketType::TransportSpecificFeedback, size);
  util::store_be32(p + 4, sender_ssrc);
  util::store_be32(p + 8, media_ssrc);
  util::store_be16(p + 12, base_sequence_number);
  util::store_be16(p + 14, packet_status_count);
  // The reference time is shifted up 8 bits to share one word with the feedback count, so its bits
  // above 24 drop out.
  util::store_be32(p + 16, (reference_time << 8) | fb_pkt_count);
  size_t pos = 20;
  for (const auto& c : packet_chunks) {
    uint16_t w = 0;
    if (const auto* r = std::get_if<RunLengthChunk>(&c)) {
      // Bit 15 stays clear, and the symbol and run are masked to their 2 and 13 bits.
      w = static_cast<uint16_t>(((static_cast<unsigned>(r->packet_status_symbol) & 0x03) << 13) |
                                (r->run_length & 0x1FFF));
    } else {
      const auto& v = std::get<StatusVectorChunk>(c);
      const unsigned width = v.symbol_size == SymbolSizeTypeTcc::OneBit ? 1 : 2;
      // After the two flag bits, 14 bits remain: room for 14 one-bit or 7 two-bit symbols.
      if (v.symbol_list.size() * width > 14) return fail(ErrorKind::InvalidSizeOrStartIndex);
      w = static_cast<uint16_t>(0x8000 | (width == 2 ? 0x4000 : 0));
      int shift = 14;
      const unsigned mask = (1u << width) - 1;
      for (auto s : v.symbol_list) {
        // Symbols fill from bit 13 down, first symbol highest. A shorter list leaves its low bits
        // zero, and those read back as not received.
        shift -= static_cast<int>(width);
        w = static_cast<uint16_t>(w | ((static_cast<unsigned>(s) & mask) << shift));
      }
    }
    util::store_be16(p + pos, w);
    pos += 2;
  }
  for (const auto& d : recv_deltas) {
    // Integer division truncates toward zero, so 1100 us is written as 4 ticks and reads back as
    // 1000.
    const int64_t ticks = d.delta / kTick;
    // A small delta needs 0 to 255 ticks and a large one must fit int16_t. Any other symbol type
    // or an out-of-range value fails the call.
    if (d.type_tcc_packet == SymbolTypeTcc::PacketReceivedSmallDelta && ticks >= 0 && ticks <= 255) {
      p[pos++] = static_cast<uint8_t>(ticks);
    } else if (d.type_tcc_packet == SymbolTypeTcc::PacketReceivedLargeDelta && ticks >= -32768 && ticks <= 32767) {
      util::store_be16(p + pos, static_cast<uint16_t>(static_cast<int16_t>(ticks)));
      pos += 2;
    } else {
      return fail(ErrorKind::DeltaExceedLimit);
    }
  }
  detail::write_padding(p, pos);
  return size;
}

// Uses the same padding rule and count-slot value that marshal_to writes.
Header TransportLayerCc::header() const {
  return detail::make_header(raw_size() % 4 != 0, kFormatTcc, PacketType::TransportSpecificFeedback, marshal_size());
}

std::string TransportLayerCc::display() const {
  std::string out = fmt::format(
      "TransportLayerCC:\n\tSender Ssrc {}\n\tMedia Ssrc {}\n\tBase Sequence Number {}\n\tStatus Count {}\n\t"
      "Reference Time {}\n\tFeedback Packet Count {}\n\tpacket_chunks ",
      sender_ssrc, media_ssrc, base_sequence_number, packet_status_count, reference_time, fb_pkt_count);
  for (const auto& c : packet_chunks) out += chunk_debug(c) + " ";
  out += "\n\trecv_deltas ";
  for (const auto& d : recv_deltas) out += delta_debug(d) + " ";
  return out + "\n";
}

std::string TransportLayerCc::debug() const {
  std::string out = fmt::format(
      "TransportLayerCc {{ sender_ssrc: {}, media_ssrc: {}, base_sequence_number: {}, packet_status_count: {}, "
      "reference_time: {}, fb_pkt_count: {}, packet_chunks: [",
      sender_ssrc, media_ssrc, base_sequence_number, packet_status_count, reference_time, fb_pkt_count);
  for (size_t i = 0; i < packet_chunks.size(); ++i) out += (i ? ", " : "") + chunk_debug(packet_chunks[i]);
  out += "], recv_deltas: [";
  for (size_t i = 0; i < recv_deltas.size(); ++i) out += (i ? ", " : "") + delta_debug(recv_deltas[i]);
  return out + "] }";
}

}  // namespace rtcp
