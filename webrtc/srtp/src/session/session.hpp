// An SRTP or SRTCP session over one Conn: protects what it writes with the local context. It is
// the sink of the Conn: each datagram is unprotected with the remote context in the call that
// received it and queued on the stream of each SSRC it is addressed to, whose reader takes it
// with `Stream::read`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "rtp/src/packet.hpp"
#include "srtp/src/config.hpp"
#include "srtp/src/error.hpp"
#include "srtp/src/session/stream.hpp"
#include "util/src/conn.hpp"
#include "util/src/runtime.hpp"

namespace srtp {

namespace detail {
struct SessionAccess;
}

class Session {
 public:
  // Streams the session creates for SSRCs nobody opened; beyond this their packets are dropped.
  static constexpr size_t kMaxStreams = 256;
  // Streams announced and not yet accepted: as many as there can be streams, since a datagram
  // handed up in the call cannot wait for `accept` (nor can the datagrams behind it).
  static constexpr size_t kAcceptQueue = kMaxStreams;
  // What the queues of the session's streams may hold together beyond each one's own bytes
  // (length headers included): four full streams. A peer sending on many SSRCs that nobody
  // reads makes the session hold some 20 MB at most (256 streams of 64 KB and this), not a
  // stream buffer of 1,000,000 bytes per SSRC.
  static constexpr size_t kRtpQueueLimit = 4 * Stream::kRtpBufferSize;
  static constexpr size_t kRtcpQueueLimit = 4 * Stream::kRtcpBufferSize;

  // Builds both contexts (a replay window of 64 where the config gives no remote option) and
  // binds the session as the sink of `conn`; a Conn that cannot take a sink is refused.
  static util::awaitable<Result<std::shared_ptr<Session>>> create(std::shared_ptr<util::Conn> conn, Config config,
                                                                  bool is_rtp);
  // Unbinds from the Conn; the streams are closed.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool is_rtp() const;

  // The stream of an SSRC, created if needed and never announced through accept.
  util::awaitable<std::shared_ptr<Stream>> open(uint32_t ssrc);
  // The next stream the session created for an SSRC that nobody opened (RTP sessions only:
  // RTCP is delivered to opened streams alone). SessionSrtpAlreadyClosed once the session has
  // ended (closed, or its Conn ended) and every announced stream has been taken.
  util::awaitable<Result<std::shared_ptr<Stream>>> accept();

  // Protects one packet of the session's kind and sends it; the protected length.
  util::awaitable<Result<size_t>> write(std::span<const uint8_t> packet, bool is_rtp);
  util::awaitable<Result<size_t>> write_rtp(const rtp::Packet& packet);

  // Unbinds from the Conn and closes every stream; waits for nothing else. A second call does
  // nothing.
  void close();

 private:
  friend struct detail::SessionAccess;
  explicit Session(std::shared_ptr<detail::SessionState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::SessionState> s_;
};

}  // namespace srtp
