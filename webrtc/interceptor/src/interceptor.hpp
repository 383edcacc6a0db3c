// The interceptor interface and the RTP/RTCP readers and writers that interceptors wrap.
//
// An interceptor sees packets only by wrapping what it is handed: the owner of each path (an
// incoming RTCP source, the one RTCP writer, an outgoing or an incoming RTP stream) asks it for
// the reader or writer to use from then on. An interceptor with nothing to do on a path hands
// back what it was given. Arguments passed by reference must stay alive until the operation
// completes (they do when the caller co_awaits it at once).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "interceptor/src/error.hpp"
#include "rtcp/src/packet.hpp"
#include "rtp/src/packet.hpp"
#include "util/src/runtime.hpp"

namespace interceptor {

using util::awaitable;

// Per-packet values passed along every read and write; the interceptors that use it say
// which keys they store or read.
using Attributes = std::unordered_map<size_t, size_t>;

struct RTCPFeedback {
  std::string type;       // "nack", "transport-cc", ...
  std::string parameter;  // "" or e.g. "pli"
  bool operator==(const RTCPFeedback&) const = default;
};

struct StreamHeaderExtension {
  std::string uri;
  int64_t id = 0;
  bool operator==(const StreamHeaderExtension&) const = default;
};

// The description of one RTP stream, made by the receiver or sender that binds it.
struct StreamInfo {
  std::string id;
  Attributes attributes;
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  std::vector<StreamHeaderExtension> header_extensions;
  std::string mime_type;
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string fmtp_line;
  std::vector<RTCPFeedback> rtcp_feedback;
};

class RTPReader {
 public:
  virtual ~RTPReader() = default;
  // `buf` is scratch space for the raw packet; the parsed packet is returned.
  virtual awaitable<Result<std::pair<rtp::Packet, Attributes>>> read(std::span<uint8_t> buf,
                                                                      const Attributes& attributes) = 0;
};

class RTPWriter {
 public:
  virtual ~RTPWriter() = default;
  virtual awaitable<Result<size_t>> write(const rtp::Packet& packet, const Attributes& attributes) = 0;
};

class RTCPReader {
 public:
  virtual ~RTCPReader() = default;
  // One compound RTCP datagram as a list of packets.
  virtual awaitable<Result<std::pair<rtcp::Packets, Attributes>>> read(std::span<uint8_t> buf,
                                                                        const Attributes& attributes) = 0;
};

class RTCPWriter {
 public:
  virtual ~RTCPWriter() = default;
  virtual awaitable<Result<size_t>> write(const rtcp::Packets& packets, const Attributes& attributes) = 0;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // Once per incoming RTCP source; the owner reads only from the returned reader.
  virtual awaitable<std::shared_ptr<RTCPReader>> bind_rtcp_reader(std::shared_ptr<RTCPReader> reader) = 0;
  // Once per peer connection, with its RTCP writer; interceptors that send RTCP keep it and
  // start their run loop here.
  virtual awaitable<std::shared_ptr<RTCPWriter>> bind_rtcp_writer(std::shared_ptr<RTCPWriter> writer) = 0;
  // For each outgoing stream before its first packet.
  virtual awaitable<std::shared_ptr<RTPWriter>> bind_local_stream(const StreamInfo& info,
                                                                  std::shared_ptr<RTPWriter> writer) = 0;
  // Forgets the outgoing stream of `info.ssrc` (nothing when it was never bound).
  virtual awaitable<void> unbind_local_stream(const StreamInfo& info) = 0;
  // For each incoming stream before its first packet is read.
  virtual awaitable<std::shared_ptr<RTPReader>> bind_remote_stream(const StreamInfo& info,
                                                                   std::shared_ptr<RTPReader> reader) = 0;
  virtual awaitable<void> unbind_remote_stream(const StreamInfo& info) = 0;
  // Stops the interceptor's run loops and waits until they have ended.
  virtual awaitable<Result<void>> close() = 0;
};

// Makes a new interceptor with state of its own on every call; holds only options.
class InterceptorBuilder {
 public:
  virtual ~InterceptorBuilder() = default;
  virtual Result<std::shared_ptr<Interceptor>> build(std::string_view id) = 0;
};

}  // namespace interceptor
