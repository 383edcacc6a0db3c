/*
 * Implements the UDP chunk. The constructor stamps the current wall-clock time, copies addresses
 * and ports, and takes a fresh tag from a process-wide atomic counter written in base 36.
 * `to_string` and `debug` give a short and a structured text form. The address setters parse a
 * socket-address string and change the chunk only when parsing succeeds.
 */
#include "util/src/vnet/chunk.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>

#include "util/src/net.hpp"

namespace util::vnet {

namespace {
// Relaxed ordering is enough here, since `fetch_add` still hands each caller a distinct value
// across threads.
std::atomic<uint64_t> tag_counter{0};

std::string addr_text(const SocketAddr& a) {
  // An IPv6 address is bracketed so the port's colon cannot be read as part of the address.
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
  return fmt::format("{}:{}", a.address().to_string(), a.port());
}
}  // namespace

std::string base36(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // Each new digit goes to the front. For 37: 37 % 36 = 1 gives "1", then 37 / 36 = 1 gives "11".
  // A value of 0 never enters the loop and yields "".
  while (value != 0) {
    out.insert(out.begin(), kDigits[value % 36]);
    value /= 36;
  }
  return out;
}

std::string next_chunk_tag() { return base36(tag_counter.fetch_add(1, std::memory_order_relaxed)); }

ChunkUdp::ChunkUdp(SocketAddr src, SocketAddr dst) {
  set_timestamp();
  chunk_ip.source_ip = src.address();
  chunk_ip.destination_ip = dst.address();
  chunk_ip.tag = next_chunk_tag();
  source_port = src.port();
  destination_port = dst.port();
}

Timestamp ChunkUdp::set_timestamp() {
  chunk_ip.timestamp = std::chrono::system_clock::now();
  return chunk_ip.timestamp;
}

std::string ChunkUdp::to_string() const {
  return fmt::format("{} chunk {} {} => {}", network(), chunk_ip.tag, addr_text(source_addr()),
                     addr_text(destination_addr()));
}

std::string ChunkUdp::debug() const {
  const auto since = chunk_ip.timestamp.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Only the part below the whole second is kept here; 1.5 s gives secs 1 and nanos 500000000.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return fmt::format(
      "ChunkUdp {{ chunk_ip: ChunkIp {{ timestamp: SystemTime {{ tv_sec: {}, tv_nsec: {} }}, source_ip: {}, "
      "destination_ip: {}, tag: {} }}, source_port: {}, destination_port: {}, user_data: [{}] }}",
      secs.count(), nanos.count(), chunk_ip.source_ip.to_string(), chunk_ip.destination_ip.to_string(),
      debug_quote(chunk_ip.tag), source_port, destination_port, fmt::join(user_data_, ", "));
}

Result<void> ChunkUdp::set_source_addr(std::string_view address) {
  auto a = parse_socket_addr(address);
  // The function returns before any field is written, so a failed parse leaves the chunk
  // unchanged.
  if (!a) return std::unexpected(Error::parse_ip(Error::ParseIpKind::SocketAddr));
  chunk_ip.source_ip = a->address();
  source_port = a->port();
  return {};
}

Result<void> ChunkUdp::set_destination_addr(std::string_view address) {
  auto a = parse_socket_addr(address);
  if (!a) return std::unexpected(Error::parse_ip(Error::ParseIpKind::SocketAddr));
  chunk_ip.destination_ip = a->address();
  destination_port = a->port();
  return {};
}

}  // namespace util::vnet
