/*
 * Runs an SRTP or SRTCP session over one connection, with a local context for writes and a remote
 * context for reads. SessionState is set as the connection's sink, so each datagram is decrypted
 * and queued on its streams within the call that received it. An RTP packet from an unknown SSRC
 * creates a stream and announces it on the accept channel; RTCP only reaches streams that already
 * exist. Writes encrypt into a reused spare buffer and then send it. end() unbinds from the
 * connection, closes the accept sender and closes every stream, and destroying a Session calls it.
 */
#include "srtp/src/session/session.hpp"

#include <algorithm>

#include "rtcp/src/compound.hpp"
#include "srtp/src/detail/rtp_header.hpp"
#include "srtp/src/detail/session_state.hpp"
#include "util/src/log.hpp"

namespace srtp {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = util::log::get("webrtc_srtp::session");
  return l;
}

}  // namespace

namespace detail {

SessionState::~SessionState() {
  // Unbinding keeps the connection from calling into a destroyed sink.
  if (bound) conn->set_sink(nullptr);
}

std::shared_ptr<Stream> SessionState::make_stream(uint32_t ssrc) {
  // The stream gets only a weak pointer back, so it does not keep the session state alive.
  auto s = std::make_shared<Stream>(ssrc, is_rtp, weak_from_this(), budget);
  streams.emplace(ssrc, s);
  return s;
}

void SessionState::forget(uint32_t ssrc, const Stream* stream) {
  auto it = streams.find(ssrc);
  // The entry is erased only if it still holds this stream, so a stream that was replaced under
  // its SSRC cannot remove the newer one.
  if (it != streams.end() && it->second.get() == stream) streams.erase(it);
}

std::vector<uint8_t> SessionState::take_spare() {
  if (spare.empty()) return {};
  auto v = std::move(spare.back());
  spare.pop_back();
  return v;
}

void SessionState::give_back(std::vector<uint8_t> v) {
  // At most 8 spare buffers are kept; any more are freed.
  if (spare.size() < 8) spare.push_back(std::move(v));
}

void SessionState::on_packet(util::Instant, std::span<uint8_t> datagram, util::PacketAddrs) {
  if (ended) return;
  // A failing datagram is logged at info level and dropped; later datagrams are still handled.
  if (auto st = incoming(datagram); !st) logger()->info("{}", st.error().message());
}

void SessionState::on_close() { end(); }

void SessionState::end() {
  // Unbinding is checked before `ended`, so a later call still unbinds a connection that is still
  // bound.
  if (bound) {
    bound = false;
    conn->set_sink(nullptr);
  }
  if (ended) return;
  ended = true;
  // Resetting the sender lets accept() report the session closed once the streams already
  // announced have been taken.
  new_streams_tx.reset();
  // The map is moved out and cleared so that no lookup during the loop sees a closed stream in it.
  auto open = std::move(streams);
  streams.clear();
  for (auto& [ssrc, stream] : open) {
    // Closes the stream at once when possible; otherwise the close runs as a task on the executor.
    if (!stream->buffer_.try_close()) util::spawn(executor, stream->buffer_.close(), "srtp stream close");
  }
}

Status SessionState::incoming(std::span<const uint8_t> datagram) {
  // An empty datagram is reported as end of session.
  if (datagram.empty()) return fail(Error(Error::Kind::SessionEof));
  uint32_t single = 0;
  std::vector<uint32_t> several;
  std::span<const uint32_t> destinations;
  if (is_rtp) {
    // Decrypts into the shared `plain` buffer, which is reused for every datagram.
    if (auto st = remote.decrypt_rtp_into(datagram, plain); !st) return fail(st.error());
    auto header = read_rtp_header(plain);
    if (!header) return fail(header.error());
    single = header->ssrc;
    destinations = std::span<const uint32_t>(&single, 1);
  } else {
    if (auto st = remote.decrypt_rtcp_into(datagram, plain); !st) return fail(st.error());
    // rtcp::unmarshal works on its own Bytes copy of the decrypted compound packet.
    auto packets = rtcp::unmarshal(util::Bytes::copy_from(plain));
    if (!packets) return fail(Error::rtcp(packets.error()));
    for (const auto& p : *packets) {
      for (uint32_t ssrc : p->destination_ssrc()) {
        // Removes duplicate SSRCs so a compound packet that names one SSRC in two reports queues
        // once on that stream.
        if (std::find(several.begin(), several.end(), ssrc) == several.end()) several.push_back(ssrc);
      }
    }
    destinations = several;
  }

  for (uint32_t ssrc : destinations) {
    std::shared_ptr<Stream> stream;
    if (auto it = streams.find(ssrc); it != streams.end()) {
      stream = it->second;
    } else if (!is_rtp) {
      continue;  // RTCP goes only to streams somebody opened
    } else {
      // Caps the number of streams that unknown SSRCs can create.
      if (streams.size() >= Session::kMaxStreams) return fail(Error::other("srtp: too many streams"));
      stream = make_stream(ssrc);
      if (auto refused = new_streams_tx.try_send(stream)) {
        streams.erase(ssrc);  // unannounced: the next packet of the SSRC tries again
        return fail(Error::mpsc_send(*refused == util::sync::TrySendError::Full ? "channel full" : "channel closed"));
      }
    }
    // The stream gets `plain` as it is now; the next datagram overwrites it.
    auto w = stream->queue(plain);
    if (!w) {
      // A full queue drops the packet for this stream only, and the other destinations still get
      // it.
      if (w.error() == util::Error::Kind::ErrBufferFull) continue;  // dropped for this stream only
      return fail(Error::util(w.error()));
    }
  }
  return Status{};
}

}  // namespace detail

util::awaitable<Result<std::shared_ptr<Session>>> Session::create(std::shared_ptr<util::Conn> conn, Config config,
                                                                  bool is_rtp) {
  auto local = Context::create(config.keys.local_master_key, config.keys.local_master_salt, config.profile,
                               std::move(config.local_srtp_option), std::move(config.local_srtcp_option));
  if (!local) co_return fail(local.error());
  // When the remote options are absent they default to 64-entry replay windows; absent local
  // options are passed on as they are.
  if (!config.remote_srtp_option) config.remote_srtp_option = srtp_replay_protection(64);
  if (!config.remote_srtcp_option) config.remote_srtcp_option = srtcp_replay_protection(64);
  auto remote = Context::create(config.keys.remote_master_key, config.keys.remote_master_salt, config.profile,
                                std::move(config.remote_srtp_option), std::move(config.remote_srtcp_option));
  if (!remote) co_return fail(remote.error());

  auto s = std::make_shared<detail::SessionState>(std::move(*local), std::move(*remote));
  s->conn = std::move(conn);
  s->executor = co_await boost::asio::this_coro::executor;
  s->is_rtp = is_rtp;
  // The shared queue budget is capped by the session's kind.
  s->budget->limit = is_rtp ? kRtpQueueLimit : kRtcpQueueLimit;
  auto [tx, rx] = util::sync::channel<std::shared_ptr<Stream>>(kAcceptQueue);
  s->new_streams_tx = std::move(tx);
  s->new_streams_rx = std::move(rx);
  // The connection below hands each datagram over in the call that received it.
  s->bound = s->conn->set_sink(s.get());
  // If the connection refuses the sink, creation fails; `bound` is false, so the destructor does
  // not unbind.
  if (!s->bound) co_return fail(Error::util(util::Error::not_applicable_io()));
  co_return std::shared_ptr<Session>(new Session(std::move(s)));
}

Session::~Session() { close(); }

void Session::close() { s_->end(); }

bool Session::is_rtp() const { return s_->is_rtp; }

util::awaitable<std::shared_ptr<Stream>> Session::open(uint32_t ssrc) {
  // Opening an SSRC that already has a stream returns that stream.
  if (auto it = s_->streams.find(ssrc); it != s_->streams.end()) co_return it->second;
  auto stream = s_->make_stream(ssrc);
  // A session that has ended hands out a stream that is closed already.
  if (s_->ended) {
    // An ended session does not keep the new stream in its map and closes it before returning it.
    s_->streams.erase(ssrc);
    co_await stream->buffer_.close();
  }
  co_return stream;
}

util::awaitable<Result<std::shared_ptr<Stream>>> Session::accept() {
  // Holding a copy of the shared state keeps it alive while the coroutine is suspended.
  auto state = s_;
  while (true) {
    co_await state->new_streams_rx.readable();
    // try_recv runs before the finished check, so streams announced before end() are still handed
    // out.
    if (auto s = state->new_streams_rx.try_recv()) co_return std::move(*s);
    if (state->new_streams_rx.is_finished()) co_return fail(Error(Error::Kind::SessionSrtpAlreadyClosed));
  }
}

util::awaitable<Result<size_t>> Session::write(std::span<const uint8_t> packet, bool is_rtp) {
  // A kind mismatch fails before any buffer is taken.
  if (is_rtp != s_->is_rtp) co_return fail(Error(Error::Kind::SessionRtpRtcpTypeMismatch));
  auto state = s_;
  auto out = state->take_spare();
  auto st = is_rtp ? state->local.encrypt_rtp_into(packet, out) : state->local.encrypt_rtcp_into(packet, out);
  if (!st) {
    state->give_back(std::move(out));
    co_return fail(st.error());
  }
  // The buffer goes back only after the send has finished, because the send reads it while
  // suspended.
  auto sent = co_await state->conn->send(out);
  state->give_back(std::move(out));
  if (!sent) co_return fail(Error::util(sent.error()));
  co_return *sent;
}

util::awaitable<Result<size_t>> Session::write_rtp(const rtp::Packet& packet) {
  auto state = s_;
  auto raw = state->take_spare();
  // Marshals into a spare buffer of exactly marshal_size(); writing any other byte count is
  // treated as an error.
  raw.resize(packet.marshal_size());
  auto n = packet.marshal_to(raw);
  if (!n) {
    state->give_back(std::move(raw));
    co_return fail(Error::util(n.error().into_util_error()));
  }
  if (*n != raw.size()) {
    auto e = util::Error::other(fmt::format("marshal_to output size {}, but expect {}", *n, raw.size()));
    state->give_back(std::move(raw));
    co_return fail(Error::util(std::move(e)));
  }
  auto r = co_await write(raw, true);
  state->give_back(std::move(raw));
  co_return r;
}

}  // namespace srtp
