#include "sctp/src/association/association.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "sctp/src/association/detail/association_internal.hpp"
#include "util/src/log.hpp"

namespace sctp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
const std::shared_ptr<spdlog::logger>& log_assoc() {
  static auto l = util::log::get("webrtc_sctp::association");
  return l;
}
}  // namespace

namespace detail {
class AssociationCore;
}

struct Association::Tasks {
  util::Executor ex;
  // The association as the sink of the connection below, which drives it.
  std::shared_ptr<detail::AssociationCore> core;
  bool bound = false;  // the core takes packets from the connection below
  uint64_t sleeper_gen = 0;  // the sleeper task that is current (its wake: AssociationInternal::timer_wake)
};

namespace {

using Tasks = Association::Tasks;
using detail::AckState;
using detail::AssociationInternal;

util::awaitable<void> timer_sleeper(std::weak_ptr<AssociationInternal> weak, std::shared_ptr<Tasks> tasks,
                                    std::shared_ptr<util::Clock> clock, uint64_t gen, util::Instant target) {
  try {
    co_await clock->sleep_until(target);
  } catch (const boost::system::system_error&) {
    co_return;
  }
  if (tasks->sleeper_gen != gen) co_return;  // superseded by an earlier deadline
  auto self = weak.lock();
  if (!self) co_return;
  self->timer_wake.reset();
  if (self->closed) co_return;
  self->fire_due_timers();
  if (!self->closed && self->reschedule_timers) self->reschedule_timers();
}

void reschedule(const std::shared_ptr<AssociationInternal>& self, const std::shared_ptr<Tasks>& tasks) {
  auto next = self->next_timer_deadline();
  if (!next) return;
  if (self->timer_wake && *self->timer_wake <= *next) return;
  self->timer_wake = *next;
  ++tasks->sleeper_gen;
  asio::co_spawn(tasks->ex, timer_sleeper(self, tasks, self->clock, tasks->sleeper_gen, *next), asio::detached);
}

util::awaitable<void> run_low_water(std::shared_ptr<AssociationInternal> ai) { co_await ai->run_low_water_handlers(); }

}  // namespace

namespace detail {

// The association driven by the connection below, which hands it each packet in the call that
// received it (the association bound as the connection's sink). A packet is handled to the end,
// callbacks run after it, and what it made due goes out when the connection below flushes; output
// raised outside a packet (a write, a timer) goes out from one posted handler.
class AssociationCore final : public util::PacketSink, public std::enable_shared_from_this<AssociationCore> {
 public:
  AssociationCore(std::shared_ptr<AssociationInternal> ai, std::shared_ptr<util::Conn> conn,
                  std::shared_ptr<size_t> bytes_received, std::shared_ptr<size_t> bytes_sent, std::shared_ptr<Tasks> tasks)
      : ai_(std::move(ai)),
        conn_(std::move(conn)),
        bytes_received_(std::move(bytes_received)),
        bytes_sent_(std::move(bytes_sent)),
        ex_(tasks->ex),
        tasks_(tasks) {
    out_.reserve(16384);
  }

  void on_packet(util::Instant, std::span<uint8_t> bytes, util::PacketAddrs) override {
    if (ended_ || ai_->closed) return;
    in_packet_ = true;
    *bytes_received_ += bytes.size();
    util::Bytes datagram = util::Bytes::copy_from(bytes);
    auto handled = ai_->handle_inbound(datagram);
    in_packet_ = false;
    if (!handled) {
      if (ai_->aborted_by_peer_user) {
        end(std::nullopt);  // an orderly end, already logged
        return;
      }
      log_assoc()->warn("[{}] failed to handle_inbound: {}", ai_->name, handled.error().debug());
      if (ai_->abort_packet) {
        std::vector<uint8_t> out;
        if (ai_->abort_packet->marshal_into(out)) (void)send_one(out);
        ai_->abort_packet.reset();
      }
      end(handled.error());
      return;
    }
    if (ai_->closed) {
      end(std::nullopt);
      return;
    }
    // Callbacks after the packet, never inside it: a handler may write to its stream.
    if (!ai_->low_water_streams.empty()) {
      util::spawn(ex_, run_low_water(ai_), "sctp buffered-amount-low");
    }
  }

  void flush(util::Instant) override {
    flush_posted_ = false;
    if (!flush_due_ || ended_) return;
    // Packets the connection below has not taken yet go first: nothing more is collected (the
    // chunks wait in their queues) until they have gone.
    if (!backlog_.empty()) return;
    flush_due_ = false;
    // The packet list is kept between flushes (taken out while in use, so that a flush the
    // sends below would set off starts from a list of its own).
    std::vector<Packet> packets = std::move(packets_);
    packets.clear();
    const bool cont = ai_->collect_outbound_packets(packets);
    std::optional<util::Error> failed;  // the first send failure
    for (auto& p : packets) {
      out_.clear();
      if (auto m = p.marshal_into(out_); !m) {
        log_assoc()->warn("[{}] failed to serialize a packet: {}", ai_->name, m.error().debug());
        continue;
      }
      if (auto e = send_one(out_); e && !failed) failed = std::move(e);
    }
    packets.clear();
    packets_ = std::move(packets);
    if (!cont) {
      end(std::nullopt);
    } else if (failed) {
      // Sends that fail because our own close closed the connection end nothing but the close.
      end(ai_->closing ? std::nullopt : std::optional<Error>(Error::net_conn_write(std::move(*failed))));
    }
  }

  // The connection below ends: nothing more will be read. Its receive then fails at once, with
  // the error a reading loop would have seen, which ends the association; or it reads nothing
  // (the peer closed it in order), which ends it in order.
  void on_close() override {
    if (ended_) return;
    bound_ = false;
    if (ai_->closing || ai_->closed) {
      end(std::nullopt);
      return;
    }
    util::spawn(ex_, read_failure(shared_from_this()), "sctp end of connection");
  }

  // Output is due: within a packet it goes out at the flush that follows the packet; otherwise
  // from one posted handler, however many requests come before it runs.
  void request_flush() {
    flush_due_ = true;
    if (in_packet_ || flush_posted_ || ended_) return;
    flush_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] {
      if (self->flush_posted_) self->flush(self->ai_->clock->now());
    });
  }

  bool bind() {
    bound_ = conn_->set_sink(this);
    return bound_;
  }
  // Stops taking packets and closes the association once.
  void unbind() {
    if (bound_) {
      bound_ = false;
      (void)conn_->set_sink(nullptr);
    }
    if (!ended_) {
      ended_ = true;
      ai_->shared->on_flush_request = nullptr;
      if (auto t = tasks_.lock()) t->bound = false;
    }
  }

 private:
  // Hands one packet to the connection below. When it cannot take it now, the packet and those
  // after it wait in the backlog (at most what one flush collected) until the connection is
  // writable again. The failure when the send failed.
  std::optional<util::Error> send_one(std::span<const uint8_t> packet) {
    if (backlog_.empty()) {
      if (auto now = conn_->try_send(packet)) {
        if (!*now) {
          if (refused_over_mtu(packet.size(), now->error())) return std::nullopt;
          log_assoc()->warn("[{}] failed to write packets on net_conn: {}", ai_->name, now->error().message());
          return std::move(now->error());
        }
        *bytes_sent_ += packet.size();
        return std::nullopt;
      }
      wait_writable();
    }
    backlog_.emplace_back(packet.begin(), packet.end());
    return std::nullopt;
  }

  // A datagram larger than our MTU that the connection below refuses (a reply as large as the
  // peer's packet it answers, a HEARTBEAT-ACK or a COOKIE-ECHO, beyond a DTLS record) is lost as a
  // path that cannot carry it would lose it: counted, and the association goes on. A refusal of
  // one within the MTU is the connection's failure.
  bool refused_over_mtu(size_t size, const util::Error& e) {
    if (size <= ai_->mtu) return false;
    ++ai_->stats.n_refused_over_mtu;
    log_assoc()->debug("[{}] a packet of {} bytes was refused by net_conn and dropped: {}", ai_->name, size, e.message());
    return true;
  }

  void wait_writable() {
    if (waiting_writable_) return;
    waiting_writable_ = true;
    util::spawn(ex_, send_backlog(shared_from_this()), "sctp writable");
  }

  // Once the connection below is writable: the backlog goes in order, as far as it takes it,
  // then what became due meanwhile is collected.
  static util::awaitable<void> send_backlog(std::shared_ptr<AssociationCore> self) {
    auto w = co_await self->conn_->writable();
    self->waiting_writable_ = false;
    if (self->ended_) co_return;
    if (!w) {
      log_assoc()->warn("[{}] failed to write packets on net_conn: {}", self->ai_->name, w.error().message());
      self->backlog_.clear();
      self->end(self->ai_->closing ? std::nullopt : std::optional<Error>(Error::net_conn_write(std::move(w.error()))));
      co_return;
    }
    while (!self->backlog_.empty()) {
      auto now = self->conn_->try_send(self->backlog_.front());
      if (!now) {
        self->wait_writable();
        co_return;
      }
      if (!*now) {
        if (self->refused_over_mtu(self->backlog_.front().size(), now->error())) {
          self->backlog_.pop_front();
          continue;
        }
        log_assoc()->warn("[{}] failed to write packets on net_conn: {}", self->ai_->name, now->error().message());
        self->backlog_.clear();
        self->end(self->ai_->closing ? std::nullopt
                                     : std::optional<Error>(Error::net_conn_write(std::move(now->error()))));
        co_return;
      }
      *self->bytes_sent_ += self->backlog_.front().size();
      self->backlog_.pop_front();
    }
    if (self->flush_due_) self->flush(self->ai_->clock->now());
  }

  static util::awaitable<void> read_failure(std::shared_ptr<AssociationCore> self) {
    std::array<uint8_t, 64> buf{};
    auto r = co_await self->conn_->recv(buf);
    if (self->ended_) co_return;
    if (self->ai_->closing || self->ai_->closed) {
      self->end(std::nullopt);
      co_return;
    }
    if (r && *r == 0) {
      // The connection's end of stream: the peer closed it in order (DTLS close_notify, which
      // comes alone when its ABORT was lost), an orderly end as the peer's ABORT is.
      log_assoc()->info("[{}] the peer closed the connection below: the association ends", self->ai_->name);
      self->end(std::nullopt);
      co_return;
    }
    util::Error e = r ? util::Error(util::Error::Kind::ErrUseClosedNetworkConn) : r.error();
    log_assoc()->warn("[{}] failed to read packets on net_conn: {}", self->ai_->name, e.message());
    self->end(Error::net_conn_read(e));
  }

  void end(std::optional<Error> reason) {
    auto keep = shared_from_this();
    ai_->close(std::move(reason));  // stops the tasks: unbinds
    unbind();
  }

  std::shared_ptr<AssociationInternal> ai_;
  std::shared_ptr<util::Conn> conn_;
  std::shared_ptr<size_t> bytes_received_;
  std::shared_ptr<size_t> bytes_sent_;
  util::Executor ex_;
  std::weak_ptr<Tasks> tasks_;  // the tasks record holds this core
  std::vector<uint8_t> out_;
  std::vector<Packet> packets_;  // reused by flush
  std::deque<std::vector<uint8_t>> backlog_;
  bool in_packet_ = false;
  bool flush_due_ = false;
  bool flush_posted_ = false;
  bool waiting_writable_ = false;
  bool bound_ = false;
  bool ended_ = false;
};

}  // namespace detail

namespace {

void stop_core(Tasks& t) {
  if (auto core = t.core) core->unbind();
}

}  // namespace

util::awaitable<Result<std::shared_ptr<Association>>> Association::client(Config config) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Association> a(new Association());
  a->net_conn_ = config.net_conn;
  a->internal_ = std::make_shared<detail::AssociationInternal>(config);
  a->bytes_sent_ = std::make_shared<size_t>(0);
  a->bytes_received_ = std::make_shared<size_t>(0);
  a->tasks_ = std::make_shared<Tasks>();
  a->tasks_->ex = ex;
  auto& self = a->internal_;
  // Every stream the peer opens waits for accept_stream, in the order its DATA came: one entry
  // per stream identifier in use, and streams reset while waiting only while they hold whole
  // messages (which the receive window bounds).
  self->accepts_streams = true;

  std::weak_ptr<detail::AssociationInternal> weak = self;
  std::weak_ptr<Tasks> weak_tasks = a->tasks_;
  self->reschedule_timers = [weak, weak_tasks] {
    auto s = weak.lock();
    auto t = weak_tasks.lock();
    if (s && t) reschedule(s, t);
  };
  self->stop_tasks = [weak_tasks] {
    if (auto t = weak_tasks.lock()) stop_core(*t);
  };
  self->shared->on_stream_closed = [weak](const Stream& s) {
    if (auto a = weak.lock()) a->on_stream_closed(s);
  };
  self->shared->on_receive_space_freed = [weak] {
    auto s = weak.lock();
    if (!s || s->closed || s->get_state() != AssociationState::Established) return;
    // Receiver silly-window avoidance (RFC 9260 6.2, as RFC 1122 4.2.3.3): the window is worth
    // announcing once it can grow by the smaller of half the buffer and one MTU; smaller steps
    // would only make the sender trickle. And it is announced on its own, in a SACK that nothing
    // else asked for, only when what the peer last saw was small against that growth (the window
    // at least doubles): a peer that saw a window as large as what the reader freed still has
    // that much to send, and the SACKs its data draws carry the rest, so bulk transfer with an
    // open window gets no extra SACKs; a peer that saw 0 (or little) may be sending nothing at
    // all and would wait for its probe or its timer. Each update raises the view it is judged
    // against, so a reader draining a full buffer sends a handful of them, not one per message.
    const uint32_t seen = s->last_advertised_rwnd;
    const uint32_t credit = s->receive_window_credit();
    const uint32_t step = std::max(std::min(s->max_receive_buffer_size / 2, s->mtu), seen);
    if (credit > seen && credit - seen >= step && s->ack_state != AckState::Immediate) {
      s->ack_state = AckState::Immediate;
      s->request_flush();
    }
  };

  // Driven by the connection below, which hands each packet over in the call that received it.
  auto core = std::make_shared<detail::AssociationCore>(self, a->net_conn_, a->bytes_received_, a->bytes_sent_, a->tasks_);
  a->tasks_->core = core;
  std::weak_ptr<detail::AssociationCore> weak_core = core;
  self->shared->on_flush_request = [weak_core] {
    if (auto c = weak_core.lock()) c->request_flush();
  };
  a->tasks_->bound = true;
  if (!core->bind()) {
    // A connection that cannot hand packets over cannot carry an association.
    auto err = Error::net_conn_read(util::Error::not_applicable_io());
    self->close(err);
    co_return std::unexpected(err);
  }

  ChunkInit init;
  init.is_ack = false;
  init.initiate_tag = self->my_verification_tag;
  init.advertised_receiver_window_credit = self->max_receive_buffer_size;
  init.num_outbound_streams = self->my_max_num_outbound_streams;
  init.num_inbound_streams = self->my_max_num_inbound_streams;
  init.initial_tsn = self->my_next_tsn;
  init.add_supported_extensions();
  self->set_state(AssociationState::CookieWait);
  self->stored_init = std::move(init);
  if (auto r = self->send_init(); !r) {
    self->close(r.error());
    co_return std::unexpected(r.error());
  }
  self->t1init.start(self->clock->now(), self->rto_mgr.rto);
  self->reschedule_timers();

  while (!self->handshake_result) co_await self->handshake_notify.notified();
  if (!*self->handshake_result) {
    auto err = self->handshake_result->error();
    // A failed handshake leaves nothing running.
    self->close(err);
    co_return std::unexpected(err);
  }
  co_return a;
}

bool Association::unbound() const { return !tasks_->bound; }

AssociationState Association::state() const { return internal_->get_state(); }
uint32_t Association::max_message_size() const { return internal_->shared->max_message_size; }
size_t Association::inflight_queue_length() const { return internal_->inflight_queue.len(); }
const AssociationStats& Association::stats() const { return internal_->stats; }
std::optional<Error> Association::close_error() const { return internal_->shared->close_error; }
const std::string& Association::name() const { return internal_->name; }

Association::~Association() {
  if (internal_) internal_->close();
}

Result<std::shared_ptr<Stream>> Association::open_stream(uint16_t id, PayloadProtocolIdentifier default_payload_type) {
  auto& in = *internal_;
  // An association that has ended ends no stream any more: one opened now would never see its
  // end (a reader would wait for ever).
  if (in.closed) return std::unexpected(Error::Kind::ErrStreamCreateFailed);
  switch (in.lifecycle.open_refusal(id)) {
    case detail::StreamLifecycle::Refusal::None: break;
    case detail::StreamLifecycle::Refusal::InUse: return std::unexpected(Error::Kind::ErrStreamAlreadyExist);
    // The previous use of the identifier is not closed in both directions yet: a new use's
    // messages would reach the peer inside the reset of the old one. The identifier is free
    // again once has_stream says so.
    case detail::StreamLifecycle::Refusal::Resetting:
      return std::unexpected(Error::other(fmt::format("stream {} is still being reset: its identifier is not free yet", id)));
    case detail::StreamLifecycle::Refusal::Refused:
      return std::unexpected(
          Error::other(fmt::format("the peer refused to reset stream {}: its identifier is not used again", id)));
  }
  auto s = std::make_shared<Stream>(id, in.shared);
  s->set_default_payload_type(static_cast<uint32_t>(default_payload_type));
  in.lifecycle.open(s);
  return s;
}

bool Association::has_stream(uint16_t id) const {
  // Until both directions of its last use are reset, a new use of the identifier could take
  // what the old one sends before the reset, or have its messages taken by the old one.
  return !internal_->lifecycle.is_free(id);
}

util::awaitable<std::shared_ptr<Stream>> Association::accept_stream() {
  auto self = internal_;
  while (true) {
    if (auto s = self->take_accepted()) co_return s;
    if (!self->accepts_streams) co_return nullptr;
    co_await self->accept_notify.notified();
  }
}

util::awaitable<Result<void>> Association::close() {
  auto conn = net_conn_;
  auto self = internal_;
  auto bytes_sent = bytes_sent_;
  // The orderly end first (RFC 9260 9.2): the peer sees SHUTDOWN, not the connection below
  // going away. When the sequence does not complete within a bounded wait, an ABORT ends it.
  if (self->begin_shutdown()) {
    const auto wait = std::chrono::milliseconds(std::clamp<uint64_t>(2 * self->rto_mgr.rto, detail::kCloseWaitMinMs,
                                                                     detail::kCloseWaitMaxMs));
    const auto deadline = self->clock->now() + wait;
    while (!self->closed && self->clock->now() < deadline) {
      auto ended = self->closed_notify.notified();
      auto timer = self->clock->sleep_until(deadline);
      co_await (std::move(ended) || std::move(timer));
    }
    if (auto abort = self->user_abort_packet()) {
      std::vector<uint8_t> bytes;
      if (abort->marshal_into(bytes)) {
        log_assoc()->debug("[{}] the SHUTDOWN sequence did not complete within {} ms: ABORT", self->name, wait.count());
        auto sent = co_await conn->send(bytes);
        if (sent) *bytes_sent += bytes.size();
      }
    }
  }
  self->closing = true;
  (void)co_await conn->close();
  self->close();
  co_return Result<void>{};
}

}  // namespace sctp
