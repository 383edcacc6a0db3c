/*
 * Routes each datagram of one connection to the first endpoint whose match function accepts it,
 * and only the first. `create` binds the demultiplexer as the connection's sink, so `on_packet`
 * runs in the call that received the datagram. It passes the datagram straight to the endpoint's
 * bound sink, or writes it into the endpoint's queue for `recv`. Endpoints send, report addresses
 * and close through the connection below, which they all share. `end` runs once and ends every
 * endpoint, including ones made later. A failed bind, `close`, `on_close` and an unexpected queue
 * write error all lead there.
 */
#include "webrtc/src/demux/demux.hpp"

#include "util/src/error_base.hpp"
#include "util/src/log.hpp"

namespace webrtc {

namespace {

const std::shared_ptr<spdlog::logger>& demux_log() {
  static const auto log = util::log::get("webrtc::mux");
  return log;
}

bool in(uint8_t v, uint8_t lo, uint8_t hi) { return v >= lo && v <= hi; }

}  // namespace

bool match_dtls(std::span<const uint8_t> b) { return !b.empty() && in(b[0], 20, 63); }
bool match_srtp(std::span<const uint8_t> b) {
  // The second-byte test applies only from 4 bytes up, which is where `match_srtcp` starts, so the
  // two never both accept. For example, {128, 200, 0, 0} is SRTCP, while {128, 200} and {128, 96,
  // 0, 0} are SRTP.
  return !b.empty() && in(b[0], 128, 191) && (b.size() < 4 || !in(b[1], 192, 223));
}
bool match_srtcp(std::span<const uint8_t> b) { return b.size() >= 4 && in(b[0], 128, 191) && in(b[1], 192, 223); }

Endpoint::Endpoint(util::Executor ex, size_t id, MatchFunc match, std::shared_ptr<util::Conn> next_conn)
    : id_(id), match_(std::move(match)), next_conn_(std::move(next_conn)), queue_(std::move(ex), kEndpointBufferBytes) {}

// Always reports success. The queue decides whether datagrams that queued earlier reach `upper`
// first.
bool Endpoint::set_sink(util::PacketSink* upper) {
  queue_.bind(upper);
  return true;
}

// An endpoint only has its one peer: `connect`, `recv_from` and `send_to` fail as not applicable.
util::awaitable<util::Result<void>> Endpoint::connect(util::SocketAddr) {
  co_return util::fail(util::Error::not_applicable_io());
}

util::awaitable<util::Result<size_t>> Endpoint::recv(std::span<uint8_t> buf) {
  auto r = co_await queue_.buffer().read(buf);
  // Any read failure is reported as an Other I/O error that keeps only the message.
  if (!r) co_return util::fail(util::Error::io(util::IoKind::Other, r.error().message()));
  co_return *r;
}

util::awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> Endpoint::recv_from(std::span<uint8_t>) {
  co_return util::fail(util::Error::not_applicable_io());
}

util::awaitable<util::Result<void>> Endpoint::writable() {
  // A local copy keeps the connection alive across the suspension.
  auto next = next_conn_;
  co_return co_await next->writable();
}

util::awaitable<util::Result<size_t>> Endpoint::send_to(std::span<const uint8_t>, util::SocketAddr) {
  co_return util::fail(util::Error::not_applicable_io());
}

util::Result<util::SocketAddr> Endpoint::local_addr() const { return next_conn_->local_addr(); }
std::optional<util::SocketAddr> Endpoint::remote_addr() const { return next_conn_->remote_addr(); }
// This closes the connection that every endpoint of the demultiplexer sends on, not just this
// endpoint.
util::awaitable<util::Result<void>> Endpoint::close() { co_return co_await next_conn_->close(); }

std::shared_ptr<Demux> Demux::create(const util::Executor& ex, std::shared_ptr<util::Conn> conn) {
  // The constructor is private, so `make_shared` cannot reach it.
  std::shared_ptr<Demux> m(new Demux(ex, std::move(conn)));
  m->bound_ = m->next_conn_->set_sink(m.get());
  // A connection that hands nothing over has nothing to demultiplex: the endpoints end at once.
  if (!m->bound_) m->end();
  return m;
}

Demux::~Demux() {
  // Only unbinds when still bound, so the connection never keeps a pointer to a destroyed sink.
  if (bound_) next_conn_->set_sink(nullptr);
}

void Demux::close() {
  // Only the first call while bound does anything, so calling `close` after `on_close`, or twice,
  // is harmless.
  if (bound_) {
    bound_ = false;
    next_conn_->set_sink(nullptr);
    end();
  }
}

std::shared_ptr<Endpoint> Demux::new_endpoint(MatchFunc match) {
  // Identifiers only grow. Because the map is ordered by identifier, `find` tries endpoints in
  // creation order, so an earlier endpoint wins any overlap.
  auto e = std::make_shared<Endpoint>(ex_, next_id_++, std::move(match), next_conn_);
  endpoints_.emplace(e->id(), e);
  // Made after the end: no datagram will come, so it starts ended, as the others did.
  if (ended_) end_endpoint(*e);
  return e;
}

Endpoint* Demux::find(std::span<const uint8_t> datagram) {
  for (const auto& [id, e] : endpoints_) {
    if (e->matches(datagram)) return e.get();
  }
  return nullptr;
}

void Demux::no_endpoint(util::Instant now, std::span<const uint8_t> datagram) {
  ++stats_.no_endpoint;
  uint64_t suppressed = 0;
  // Every such datagram is counted, but a line is logged only when the limiter allows, preceded by
  // how many were held back.
  if (!no_endpoint_log_.allow(now, suppressed)) return;
  if (suppressed > 0) demux_log()->warn("mux: {} lines about datagrams without an endpoint suppressed", suppressed);
  if (datagram.empty()) {
    demux_log()->warn("Warning: mux: no endpoint for zero length packet");
  } else {
    demux_log()->warn("Warning: mux: no endpoint for packet starting with {}", datagram[0]);
  }
}

bool Demux::refused(const util::Error& e, size_t size) {
  switch (e.kind()) {
    case util::Error::Kind::ErrBufferFull:
      ++stats_.buffer_full;
      demux_log()->info("mux: endpoint buffer is full, dropping packet");
      return true;
    case util::Error::Kind::ErrPacketTooBig:
      ++stats_.oversize;
      demux_log()->info("mux: dropping a {}-byte packet, larger than an endpoint can hold", size);
      return true;
    // Any other error is fatal for `on_packet`, which then closes the demultiplexer.
    default: return false;
  }
}

void Demux::on_packet(util::Instant now, std::span<uint8_t> datagram, util::PacketAddrs addrs) {
  // After the end, datagrams are neither routed nor counted.
  if (ended_) return;
  Endpoint* target = find(datagram);
  if (!target) return no_endpoint(now, datagram);
  if (target->direct()) {
    ++stats_.delivered;
    target->queue_.sink()->on_packet(now, datagram, addrs);
    return;
  }
  // There are three outcomes: none (the queue is busy), success, or an error that `refused` sorts.
  auto w = target->buffer().try_write(datagram);
  if (!w) {
    // Another task holds the queue: a datagram handed up without a task cannot wait for it.
    ++stats_.buffer_full;
    return;
  }
  if (*w) {
    ++stats_.delivered;
    return;
  }
  if (!refused(w->error(), datagram.size())) {
    demux_log()->error("mux: ending readLoop dispatch error {}", w->error().debug());
    close();
  }
}

void Demux::flush(util::Instant now) {
  // Lets each endpoint's sink emit what this batch made due.
  for (auto& [id, e] : endpoints_) e->queue_.flush(now);
}

void Demux::on_close() {
  // Guarded by `bound_`, so after `close` the connection's end is not handled a second time.
  if (!bound_) return;
  bound_ = false;
  demux_log()->debug("mux: the connection below ended");
  next_conn_->set_sink(nullptr);
  end();
}

void Demux::end() {
  if (ended_) return;
  ended_ = true;
  for (auto& [id, e] : endpoints_) end_endpoint(*e);
}

void Demux::end_endpoint(Endpoint& e) {
  // Marking the queue ended first lets a bound sink hear of the end now, or an unbound one when it
  // binds. The buffer is closed in place when possible, otherwise by a spawned task.
  e.queue_.end();
  if (!e.buffer().try_close()) util::spawn(ex_, e.buffer().close(), "mux endpoint close");
}

}  // namespace webrtc
