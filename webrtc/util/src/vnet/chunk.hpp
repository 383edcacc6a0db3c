// Packets of the virtual network.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/src/error.hpp"
#include "util/src/runtime.hpp"

namespace util::vnet {

using Timestamp = std::chrono::system_clock::time_point;

// A packet in the virtual network. Owned by one holder at a time; it moves from the sending
// connection to the network, to a queue and to the receiving connection.
class Chunk {
 public:
  virtual ~Chunk() = default;
  // "udp chunk 1z 10.0.0.1:5000 => 10.0.0.2:5001"
  virtual std::string to_string() const = 0;
  virtual std::string debug() const = 0;

  virtual Timestamp set_timestamp() = 0;
  virtual Timestamp get_timestamp() const = 0;
  virtual IpAddr get_source_ip() const = 0;
  virtual IpAddr get_destination_ip() const = 0;
  // Parse a socket-address text; `ParseIp` leaves the chunk unchanged.
  virtual Result<void> set_source_addr(std::string_view address) = 0;
  virtual Result<void> set_destination_addr(std::string_view address) = 0;
  virtual SocketAddr source_addr() const = 0;
  virtual SocketAddr destination_addr() const = 0;
  virtual std::vector<uint8_t> user_data() const = 0;
  virtual std::string tag() const = 0;
  virtual std::string_view network() const = 0;
  virtual std::unique_ptr<Chunk> clone_to() const = 0;
};

// The IP part of a chunk.
struct ChunkIp {
  Timestamp timestamp{};
  IpAddr source_ip;
  IpAddr destination_ip;
  std::string tag;
};

class ChunkUdp final : public Chunk {
 public:
  // A chunk from `src` to `dst`, stamped now, with empty user data and a fresh tag.
  ChunkUdp(SocketAddr src, SocketAddr dst);

  std::string to_string() const override;
  std::string debug() const override;
  Timestamp set_timestamp() override;
  Timestamp get_timestamp() const override { return chunk_ip.timestamp; }
  IpAddr get_source_ip() const override { return chunk_ip.source_ip; }
  IpAddr get_destination_ip() const override { return chunk_ip.destination_ip; }
  Result<void> set_source_addr(std::string_view address) override;
  Result<void> set_destination_addr(std::string_view address) override;
  SocketAddr source_addr() const override { return {chunk_ip.source_ip, source_port}; }
  SocketAddr destination_addr() const override { return {chunk_ip.destination_ip, destination_port}; }
  std::vector<uint8_t> user_data() const override { return user_data_; }
  std::string tag() const override { return chunk_ip.tag; }
  std::string_view network() const override { return "udp"; }
  std::unique_ptr<Chunk> clone_to() const override { return std::make_unique<ChunkUdp>(*this); }

  // The payload, without a copy.
  const std::vector<uint8_t>& payload() const { return user_data_; }
  void set_user_data(std::vector<uint8_t> data) { user_data_ = std::move(data); }

  ChunkIp chunk_ip;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;

 private:
  std::vector<uint8_t> user_data_;
};

// The next tag of the process: a counter written in base 36 without leading zeros, so the first
// tag is empty, then "1", "2", ... "z", "10".
std::string next_chunk_tag();
// The base-36 form of a number ("" for 0).
std::string base36(uint64_t value);

}  // namespace util::vnet
