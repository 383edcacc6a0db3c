#include "srtp/src/session/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "rtcp/src/compound.hpp"
#include "srtp/src/detail/rtp_header.hpp"
#include "srtp/src/detail/session_state.hpp"
#include "util/src/log.hpp"
#include "util/src/udp_driver.hpp"

namespace srtp {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = util::log::get("webrtc_srtp::session");
  return l;
}


}  // namespace

namespace detail {

std::shared_ptr<Stream> SessionState::make_stream(uint32_t ssrc, const std::shared_ptr<SessionState>& self) {
  auto s = std::make_shared<Stream>(ssrc, is_rtp, self, budget);
  streams.emplace(ssrc, s);
  return s;
}

void SessionState::forget(uint32_t ssrc, const Stream* stream) {
  auto it = streams.find(ssrc);
  if (it != streams.end() && it->second.get() == stream) streams.erase(it);
}

std::vector<uint8_t> SessionState::take_spare() {
  if (spare.empty()) return {};
  auto v = std::move(spare.back());
  spare.pop_back();
  return v;
}

void SessionState::give_back(std::vector<uint8_t> v) {
  if (spare.size() < 8) spare.push_back(std::move(v));
}

util::awaitable<void> SessionState::read_loop(std::shared_ptr<SessionState> self) {
  std::vector<uint8_t> buf(Session::kReceiveBufferSize);
  std::vector<uint8_t> plain;
  plain.reserve(Session::kReceiveBufferSize);
  int failures = 0;
  try {
    while (!self->stop.is_cancelled()) {
      // Started with spawn_until on `stop`: its cancellation ends this receive. A datagram once
      // received is handled to the end: `incoming` waits only to announce a new stream, and
      // that wait ends on `stop` as it always did.
      auto got = co_await self->conn->recv(buf);
      if (self->stop.is_cancelled()) break;
      if (!got) {
        logger()->info("{}", got.error().message());
        if (!util::continue_after_receive_error(util::classify_receive_error(got.error()), failures)) break;
        continue;
      }
      failures = 0;
      auto st = co_await self->incoming(std::span<const uint8_t>(buf.data(), std::min(*got, buf.size())), plain, self);
      if (!st) logger()->info("{}", st.error().message());
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
  }
  // The stop signal has been delivered once; a fresh state lets the streams' closes wait.
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await self->end_streams();
}

util::awaitable<void> SessionState::end_streams() {
  ended = true;
  new_streams_tx.reset();
  auto open = std::move(streams);
  streams.clear();
  for (auto& [ssrc, stream] : open) co_await stream->buffer_.close();
}

util::awaitable<Status> SessionState::incoming(std::span<const uint8_t> datagram, std::vector<uint8_t>& plain,
                                               const std::shared_ptr<SessionState>& self) {
  if (datagram.empty()) co_return fail(Error(Error::Kind::SessionEof));
  uint32_t single = 0;
  std::vector<uint32_t> several;
  std::span<const uint32_t> destinations;
  if (is_rtp) {
    if (auto st = remote.decrypt_rtp_into(datagram, plain); !st) co_return fail(st.error());
    auto header = read_rtp_header(plain);
    if (!header) co_return fail(header.error());
    single = header->ssrc;
    destinations = std::span<const uint32_t>(&single, 1);
  } else {
    if (auto st = remote.decrypt_rtcp_into(datagram, plain); !st) co_return fail(st.error());
    auto packets = rtcp::unmarshal(util::Bytes::copy_from(plain));
    if (!packets) co_return fail(Error::rtcp(packets.error()));
    for (const auto& p : *packets) {
      for (uint32_t ssrc : p->destination_ssrc()) {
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
      if (streams.size() >= Session::kMaxStreams) co_return fail(Error::other("srtp: too many streams"));
      stream = make_stream(ssrc, self);
      // Waits while the announced streams are not taken; only the session's end cuts it short.
      auto sent = co_await (stop.cancelled() || new_streams_tx.send(stream));
      if (sent.index() == 0) co_return Status{};
      if (!std::get<1>(sent)) co_return fail(Error::mpsc_send("channel closed"));
    }
    auto w = co_await stream->queue(plain);
    if (!w) {
      if (w.error() == util::Error::Kind::ErrBufferFull) continue;  // dropped for this stream only
      co_return fail(Error::util(w.error()));
    }
  }
  co_return Status{};
}

}  // namespace detail

util::awaitable<Result<std::shared_ptr<Session>>> Session::create(std::shared_ptr<util::Conn> conn, Config config,
                                                                  bool is_rtp) {
  auto local = Context::create(config.keys.local_master_key, config.keys.local_master_salt, config.profile,
                               std::move(config.local_srtp_option), std::move(config.local_srtcp_option));
  if (!local) co_return fail(local.error());
  if (!config.remote_srtp_option) config.remote_srtp_option = srtp_replay_protection(64);
  if (!config.remote_srtcp_option) config.remote_srtcp_option = srtcp_replay_protection(64);
  auto remote = Context::create(config.keys.remote_master_key, config.keys.remote_master_salt, config.profile,
                                std::move(config.remote_srtp_option), std::move(config.remote_srtcp_option));
  if (!remote) co_return fail(remote.error());

  auto s = std::make_shared<detail::SessionState>(std::move(*local), std::move(*remote));
  s->conn = std::move(conn);
  s->is_rtp = is_rtp;
  s->budget->limit = is_rtp ? kRtpQueueLimit : kRtcpQueueLimit;
  auto [tx, rx] = util::sync::channel<std::shared_ptr<Stream>>(kAcceptQueue);
  s->new_streams_tx = std::move(tx);
  s->new_streams_rx = std::move(rx);
  util::sync::spawn_until(co_await boost::asio::this_coro::executor, detail::SessionState::read_loop(s), s->stop,
                          is_rtp ? "srtp session read" : "srtcp session read");
  co_return std::shared_ptr<Session>(new Session(std::move(s)));
}

Session::~Session() { close(); }

void Session::close() { s_->stop.cancel(); }

bool Session::is_rtp() const { return s_->is_rtp; }

util::awaitable<std::shared_ptr<Stream>> Session::open(uint32_t ssrc) {
  if (auto it = s_->streams.find(ssrc); it != s_->streams.end()) co_return it->second;
  auto stream = s_->make_stream(ssrc, s_);
  // A session that has ended hands out a stream that is closed already.
  if (s_->ended) {
    s_->streams.erase(ssrc);
    co_await stream->buffer_.close();
  }
  co_return stream;
}

util::awaitable<Result<std::shared_ptr<Stream>>> Session::accept() {
  auto state = s_;
  while (true) {
    co_await state->new_streams_rx.readable();
    if (auto s = state->new_streams_rx.try_recv()) co_return std::move(*s);
    if (state->new_streams_rx.is_finished()) co_return fail(Error(Error::Kind::SessionSrtpAlreadyClosed));
  }
}

util::awaitable<Result<size_t>> Session::write(std::span<const uint8_t> packet, bool is_rtp) {
  if (is_rtp != s_->is_rtp) co_return fail(Error(Error::Kind::SessionRtpRtcpTypeMismatch));
  auto state = s_;
  auto out = state->take_spare();
  auto st = is_rtp ? state->local.encrypt_rtp_into(packet, out) : state->local.encrypt_rtcp_into(packet, out);
  if (!st) {
    state->give_back(std::move(out));
    co_return fail(st.error());
  }
  auto sent = co_await state->conn->send(out);
  state->give_back(std::move(out));
  if (!sent) co_return fail(Error::util(sent.error()));
  co_return *sent;
}

util::awaitable<Result<size_t>> Session::write_rtp(const rtp::Packet& packet) {
  auto state = s_;
  auto raw = state->take_spare();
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
