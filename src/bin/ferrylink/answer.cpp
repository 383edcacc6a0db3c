#include "bin/ferrylink/answer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "bin/ferrylink/console.hpp"
#include "bin/ferrylink/fatal.hpp"
#include "bin/ferrylink/signalling.hpp"
#include "bin/ferrylink/threads.hpp"
#include "bin/ferrylink/workers.hpp"
#include "ice/src/udp_mux/udp_mux.hpp"
#include "interceptor/src/chain.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/src/log.hpp"
#include "webrtc/src/api/interceptor_registry.hpp"
#include "webrtc/src/api/media_engine/media_engine.hpp"
#include "webrtc/src/api/setting_engine.hpp"
#include "webrtc/src/rtp_transceiver/track_remote.hpp"

namespace ferrylink {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = util::log::get("ferrylink");
  return l;
}

util::Error channel_error(const webrtc::Error& e) { return util::Error::other(e.message()); }

// Ends the process with `message` unless `finished` is set within `limit`.
void fatal_after(const util::Executor& ex, std::chrono::milliseconds limit, std::shared_ptr<std::atomic<bool>> finished,
                 std::string message) {
  util::spawn(ex, [](util::Executor ex, std::chrono::milliseconds limit, std::shared_ptr<std::atomic<bool>> finished,
                     std::string message) -> util::awaitable<void> {
    asio::steady_timer t(ex, limit);
    co_await t.async_wait(asio::use_awaitable);
    if (!finished->load()) fatal(message);
  }(ex, limit, std::move(finished), std::move(message)), "start-up time limit");
}

bool has_candidate_line(std::string_view sdp) {
  return sdp.starts_with("a=candidate:") || sdp.find("\na=candidate:") != std::string_view::npos;
}

// The peer's media is not relayed: each track is read to its end and its packets dropped, so its
// stream never holds more than the packet in hand.
util::awaitable<void> discard_track(std::shared_ptr<webrtc::TrackRemote> track) {
  std::vector<uint8_t> buf(std::max<size_t>(track->receive_mtu(), 1500));
  uint64_t packets = 0;
  while (true) {
    auto got = co_await track->read(buf);
    if (!got) {
      logger()->debug("Media track {} ({}) ended after {} packets: {}", track->ssrc(), webrtc::to_string(track->kind()), packets,
                      got.error().message());
      co_return;
    }
    ++packets;
  }
}

// Four stop signals (one per consumer, one spare) and the done signal.
void signal_end(const QueueSender<StopSignal>& stop_tx, const DoneSender& done_tx) {
  for (int i = 0; i < 4; ++i) stop_tx.offer(StopSignal{});
  done_tx.offer();
}

}  // namespace

RtcDataChannelPort::RtcDataChannelPort(util::Executor ex, std::shared_ptr<webrtc::RTCDataChannel> ch)
    : ex_(std::move(ex)), ch_(std::move(ch)), label_(ch_->label()), id_(ch_->id().value_or(0)) {
  if (ch_->ready_state() == webrtc::RTCDataChannelState::Closed) {
    closing_->closed = true;
    closing_->lost = ch_->lost_messages();
    return;
  }
  // Weak: the channel keeps its handler, and the port keeps the channel.
  ch_->on_close([closing = closing_, weak = std::weak_ptr<webrtc::RTCDataChannel>(ch_)]() -> util::awaitable<void> {
    if (closing->closed) co_return;
    closing->closed = true;
    if (auto ch = weak.lock()) closing->lost = ch->lost_messages();
    // By index: a handler may add another.
    for (size_t i = 0; i < closing->handlers.size(); ++i) {
      auto h = closing->handlers[i];
      h(closing->lost);
    }
    closing->handlers.clear();
    co_return;
  });
}

void RtcDataChannelPort::on_closed(ClosedHandler handler) {
  if (closing_->closed) {
    handler(closing_->lost);
    return;
  }
  closing_->handlers.push_back(std::move(handler));
}

util::awaitable<util::Result<size_t>> RtcDataChannelPort::send(util::Bytes data) {
  auto r = co_await ch_->send(std::move(data));
  if (!r) co_return std::unexpected(channel_error(r.error()));
  co_return *r;
}

util::awaitable<util::Result<void>> RtcDataChannelPort::close() {
  auto r = co_await ch_->close();
  if (!r) co_return std::unexpected(channel_error(r.error()));
  co_return util::Result<void>{};
}

void RtcDataChannelPort::on_message(MessageHandler handler) {
  ch_->on_message([h = std::move(handler)](webrtc::DataChannelMessage m) -> util::awaitable<void> {
    auto handled = h(std::move(m));
    co_await std::move(handled);
  });
}

// The peer's channels, on the runtime thread. The handler is installed before the offer is
// applied, so no channel of the peer finds the peer connection without one: the first channel
// gets its "UDP SQ" and message handler at once, and its worker threads start when it is open
// and forwarding has handed over the local socket, whichever comes last.
class ChannelServer : public std::enable_shared_from_this<ChannelServer> {
 public:
  ChannelServer(util::Executor ex, ConnectionParameters params, std::shared_ptr<RtcDataChannelPort> own_port,
                QueueSender<StopSignal> stop_tx, QueueReceiver<StopSignal> stop_rx, DoneSender done_tx)
      : ex_(std::move(ex)),
        params_(std::move(params)),
        own_port_(std::move(own_port)),
        stop_tx_(std::move(stop_tx)),
        stop_rx_(std::move(stop_rx)),
        done_tx_(std::move(done_tx)) {}

  void install(webrtc::RTCPeerConnection& pc) {
    std::weak_ptr<ChannelServer> weak = weak_from_this();
    pc.on_data_channel([weak](std::shared_ptr<webrtc::RTCDataChannel> dc) -> util::awaitable<void> {
      if (auto self = weak.lock()) co_await self->announced(std::move(dc));
    });
  }

  // Forwarding begins: a channel already open starts its threads now.
  void start_forwarding(std::shared_ptr<LocalSocket> socket) {
    socket_ = std::move(socket);
    if (pending_) {
      auto p = std::move(*pending_);
      pending_.reset();
      start_threads(std::move(p));
    }
  }

  // Whether the served channel has opened.
  const std::shared_ptr<std::atomic<bool>>& opened() const { return opened_; }
  // Whether the served channel, if any, has closed and counted what it lost. On the runtime.
  bool served_channel_closed() const { return !served_port_ || served_port_->closed(); }

  // The session's end, on another thread than the runtime: the served channel's queues are
  // closed and their final figures logged (finish_forwarding).
  void finish() {
    QueueMonitorContext queues;
    std::vector<JoinHandle> workers;
    {
      std::lock_guard lock(end_mu_);
      if (!queues_) return;
      queues = *queues_;
      workers = workers_;
    }
    finish_forwarding(queues, workers);
  }

 private:
  struct Opened {
    std::shared_ptr<RtcDataChannelPort> port;
    QueueSender<Datagram> udp_tx;
    QueueReceiver<Datagram> udp_rx;
  };

  util::awaitable<void> announced(std::shared_ptr<webrtc::RTCDataChannel> dc) {
    const uint16_t id = dc->id().value_or(0);
    if (served_) {
      // One local socket serves one channel: a second reader would split the datagrams.
      logger()->warn("Closing data channel {} {}: only the first channel of the peer is served", dc->label(), id);
      (void)co_await dc->close();
      co_return;
    }
    served_ = true;
    logger()->info("New DataChannel {} {}", dc->label(), id);
    QueueSender<Datagram> udp_tx;
    std::tie(udp_tx, udp_rx_) = bounded_queue<Datagram>(kSendQueueCapacity);
    {
      std::lock_guard lock(end_mu_);
      queues_ = QueueMonitorContext{{}, udp_tx};
    }
    // The served channel is seen through its port from its announcement on: the port runs what
    // is to be done at the close (this line, and the count of what the channel lost).
    served_port_ = std::make_shared<RtcDataChannelPort>(ex_, dc);
    served_port_->on_closed([](uint64_t) { logger()->info("[ferrylink-initial] + [WRTC -> UDP SQ] DC closed."); });
    dc->on_message([q = udp_tx](webrtc::DataChannelMessage m) -> util::awaitable<void> {
      handle_data_channel_message(q, m);
      co_return;
    });
    std::weak_ptr<webrtc::RTCDataChannel> weak_dc = dc;
    std::weak_ptr<ChannelServer> weak = weak_from_this();
    // The receiving end of "UDP SQ" goes to the UDP sender alone: once the sender has ended,
    // what waits is released and counted, and later messages are refused and counted.
    dc->on_open([weak, weak_dc, udp_tx]() -> util::awaitable<void> {
      auto self = weak.lock();
      auto dc = weak_dc.lock();
      if (!self || !dc) co_return;
      self->opened_->store(true);
      Opened o{self->served_port_, udp_tx, std::move(self->udp_rx_)};
      if (self->socket_)
        self->start_threads(std::move(o));
      else
        self->pending_ = std::move(o);
      co_return;
    });
  }

  void start_threads(Opened o) {
    const auto& params = params_;
    auto peer_port = o.port;
    QueueSender<Datagram> wrtc_tx;
    QueueReceiver<Datagram> wrtc_rx;
    std::tie(wrtc_tx, wrtc_rx) = bounded_queue<Datagram>(kSendQueueCapacity);
    {
      std::lock_guard lock(end_mu_);
      queues_->wrtc_sq = wrtc_tx;
    }
    (void)spawn_thread("QueueMon", std::nullopt, [c = QueueMonitorContext{wrtc_tx, o.udp_tx}]() mutable { queue_monitor(std::move(c)); });
    logger()->info("Data channel '{}'-'{}' open.", peer_port->label(), peer_port->id());
    logger()->info("Spawning: UDP SQ -> UDP");
    auto sender = spawn_thread("UDP SQ -> UDP", kWorkerStackSize,
                               [c = UdpSenderContext{params.pinned_cores, params.timeout_count_max, stop_tx_, o.udp_rx, stop_rx_,
                                                     socket_, done_tx_, own_port_}]() mutable { udp_sq_to_udp(std::move(c)); });
    if (!sender) fatal("Unable to spawn: UDP SQ -> UDP", sender.error());
    ThreadRegistry::instance().append(*sender);
    keep_worker(*sender);
    auto reader = spawn_thread("OS->DC", kWorkerStackSize,
                               [c = UdpReaderContext{params.pinned_cores, params.timeout_count_max, stop_tx_, wrtc_tx, stop_rx_,
                                                     socket_, done_tx_}]() mutable { udp_to_wrtc_sq(std::move(c)); });
    if (!reader) fatal("Unable to spawn thread: UDP recv => WRTC SQ.", reader.error());
    ThreadRegistry::instance().append(*reader);
    auto writer = spawn_thread("OS->DC", kWorkerStackSize,
                               [c = WriterContext{params.pinned_cores, wrtc_rx, stop_rx_, own_port_, peer_port}]() mutable {
                                 wrtc_sq_to_data_channel(std::move(c));
                               });
    if (!writer)
      logger()->error("Unable to spawn: {}", writer.error().debug());
    else {
      ThreadRegistry::instance().append(*writer);
      keep_worker(*writer);
    }
  }

  void keep_worker(const JoinHandle& h) {
    std::lock_guard lock(end_mu_);
    workers_.push_back(h);
  }

  util::Executor ex_;
  ConnectionParameters params_;
  std::shared_ptr<RtcDataChannelPort> own_port_;
  QueueSender<StopSignal> stop_tx_;
  QueueReceiver<StopSignal> stop_rx_;
  DoneSender done_tx_;
  std::shared_ptr<LocalSocket> socket_;
  bool served_ = false;
  // The served channel's "UDP SQ" receiving end until the channel opens.
  QueueReceiver<Datagram> udp_rx_;
  std::shared_ptr<RtcDataChannelPort> served_port_;
  std::optional<Opened> pending_;
  std::shared_ptr<std::atomic<bool>> opened_ = std::make_shared<std::atomic<bool>>(false);
  // What the session's end needs, from another thread: the served channel's send queues (from
  // its announcement; "WRTC SQ" once its threads start) and the threads that take from them.
  std::mutex end_mu_;
  std::optional<QueueMonitorContext> queues_;
  std::vector<JoinHandle> workers_;
};

util::awaitable<std::expected<AcceptOutcome, std::string>> accept_offer(webrtc::RTCSessionDescription offer,
                                                                        ConnectionParameters params, StartupLimits limits) {
  using Fail = std::unexpected<std::string>;
  auto ex = co_await asio::this_coro::executor;
  // Only an offer with a data section can be served: check before anything is built.
  if (offer.sdp_type != webrtc::RTCSdpType::Offer) co_return Fail("the description is not an offer");
  if (offer.sdp.find("\nm=application ") == std::string::npos && !offer.sdp.starts_with("m=application "))
    co_return Fail("the offer has no data channel section");

  auto media = std::make_shared<webrtc::MediaEngine>();
  if (auto r = media->register_default_codecs(); !r) fatal("Could not register the default codecs.", r.error());
  auto registry = std::make_shared<interceptor::Registry>();
  if (auto r = webrtc::add_default_interceptors(*registry, *media); !r) fatal("Could not register the interceptor!", r.error());

  auto settings = webrtc::SettingEngine::create_default();
  if (params.ice_listen_address_port) {
    const std::string& text = *params.ice_listen_address_port;
    auto colon = text.rfind(':');
    if (colon == std::string::npos) fatal(fmt::format("ICEListenAddressPort: no port in {}", text));
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    asio::ip::udp::resolver resolver(ex);
    auto results = resolver.resolve(host, text.substr(colon + 1), ec);
    if (ec) fatal(fmt::format("ICEListenAddressPort: {}", ec.message()));
    std::shared_ptr<util::HostUdpConn> conn;
    std::string last = "could not resolve to any address";
    for (const auto& e : results) {
      auto c = util::HostUdpConn::bind(ex, e.endpoint());
      if (c) {
        conn = *c;
        break;
      }
      last = c.error().message();
    }
    if (!conn) fatal(fmt::format("ICEListenAddressPort: {}", last));
    settings->set_udp_mux(ice::UdpMuxSocket::create(conn));
  }
  webrtc::API api{settings, media, registry};

  webrtc::RTCConfiguration config;
  for (const auto& s : params.ice_servers) {
    webrtc::RTCIceServer server;
    server.urls = s.urls;
    if (s.username) {
      if (!s.credential) fatal("Empty credentials are not allowed.");
      server.username = *s.username;
      server.credential = *s.credential;
      server.credential_type = webrtc::RTCIceCredentialType::Password;
    }
    config.ice_servers.push_back(std::move(server));
  }
  auto pc = co_await webrtc::RTCPeerConnection::create(ex, api, std::move(config));
  if (!pc) co_return Fail(pc.error().message());

  AcceptOutcome out;
  out.peer_connection = *pc;
  std::tie(out.stop_tx, out.stop_rx) = bounded_queue<StopSignal>(kStopQueueCapacity);
  webrtc::RTCDataChannelInit init{.ordered = params.ordered.value_or(false), .max_packet_life_time = 0, .max_retransmits = 0,
                                  .protocol = "raw", .negotiated = std::nullopt};
  auto own = co_await out.peer_connection->create_data_channel("data", init);
  if (!own) co_return Fail(own.error().message());
  out.own_channel = *own;
  std::tie(out.done_tx, out.done_rx) = DoneChannel::create(ex);

  // A failed or closed connection ends the session in order; "disconnected" may still recover.
  out.peer_connection->on_peer_connection_state_change(
      [stop_tx = out.stop_tx, done_tx = out.done_tx](webrtc::RTCPeerConnectionState s) -> util::awaitable<void> {
        logger()->info("Peer Connection State has changed: {}", webrtc::to_string(s));
        if (s == webrtc::RTCPeerConnectionState::Failed) logger()->info("Peer Connection has gone to failed exiting");
        if (s == webrtc::RTCPeerConnectionState::Closed) logger()->info("Peer Connection has closed");
        if (s == webrtc::RTCPeerConnectionState::Failed || s == webrtc::RTCPeerConnectionState::Closed) signal_end(stop_tx, done_tx);
        co_return;
      });

  // Media in the offer is accepted (the answer mirrors its sections) and dropped as it arrives.
  out.peer_connection->on_track([](std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RTCRtpReceiver>,
                                   std::shared_ptr<webrtc::RTCRtpTransceiver>) -> util::awaitable<void> {
    logger()->info("Discarding the peer's {} track (ssrc {}): only the data channel is relayed",
                   webrtc::to_string(track->kind()), track->ssrc());
    auto ex = co_await asio::this_coro::executor;
    util::spawn(ex, discard_track(std::move(track)), "discard media track");
  });

  // The peer's channels are taken from now on: one may open as soon as the answer is out.
  auto own_port = std::make_shared<RtcDataChannelPort>(ex, out.own_channel);
  out.channels = std::make_shared<ChannelServer>(ex, params, own_port, out.stop_tx, out.stop_rx, out.done_tx);
  out.channels->install(*out.peer_connection);
  // Our own channel closing ends the session while no channel of the peer is open. Once one is,
  // the session relays over that one: a peer may close the channel it does not use (Firefox
  // does, at some garbage collection, when its page keeps no reference to it), and that ends
  // nothing.
  own_port->on_closed([stop_tx = out.stop_tx, done_tx = out.done_tx, served = out.channels->opened()](uint64_t) {
    logger()->info("Own data channel closed");
    if (!served->load()) signal_end(stop_tx, done_tx);
  });

  if (auto r = co_await out.peer_connection->set_remote_description(std::move(offer)); !r) co_return Fail(r.error().message());
  auto answer = co_await out.peer_connection->create_answer();
  if (!answer) co_return Fail(answer.error().message());
  out.answer = *answer;
  auto gathered = out.peer_connection->gathering_complete_promise();
  if (auto r = co_await out.peer_connection->set_local_description(*answer); !r) co_return Fail(r.error().message());

  auto finished = std::make_shared<std::atomic<bool>>(false);
  fatal_after(ex, limits.gathering, finished,
              fmt::format("ICE gathering did not complete within {} ms", limits.gathering.count()));
  co_await gathered.recv();
  finished->store(true);

  auto local = out.peer_connection->local_description_with_candidates();
  if (!local) co_return Fail(local.error().message());
  out.local_description = std::move(*local);
  if (!out.local_description) fatal("generate local_description failed!");
  // Without a candidate the peer has no address to check: publishing would only make it wait.
  if (!has_candidate_line(out.local_description->sdp))
    co_return Fail("the answer has no local candidate (gathering found no usable address)");
  const bool publish = params.publish.value_or(false);
  if (publish && params.publish_type && *params.publish_type == "ws") {
    if (params.peer_auth_type && *params.peer_auth_type != "PSK")
      fatal(fmt::format("Unsupported peer authentication type: {}", *params.peer_auth_type));
    // Off the runtime thread: ICE, DTLS and SCTP go on while the endpoint takes its time.
    auto to_publish = *out.local_description;
    const WsLimits ws_limits;
    auto published = co_await publish_answer_ws(params, std::move(to_publish), ws_limits);
    if (!published) fatal(published.error().message());
  } else if (publish && params.publish_type) {
    fatal(fmt::format("Unsupported PublishType: {}", *params.publish_type));
  } else {
    print_answer(out.local_description, params);
  }
  co_return out;
}

util::awaitable<void> run_forwarding(ConnectionParameters params, std::shared_ptr<LocalSocket> socket, AcceptOutcome& outcome,
                                     StartupLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  pin_to_entry(params.pinned_cores, 0);
  auto opened = outcome.channels->opened();
  fatal_after(ex, limits.channel_open, opened,
              fmt::format("No data channel from the peer opened within {} ms", limits.channel_open.count()));
  outcome.channels->start_forwarding(std::move(socket));

  (void)co_await outcome.done_rx.recv();
  opened->store(true);
  logger()->info("[ferrylink-initial] + [WRTC -> UDP SQ] Closing!");
  if (outcome.own_channel->ready_state() != webrtc::RTCDataChannelState::Closed) {
    if (auto r = co_await outcome.own_channel->close(); !r) fatal("Error closing the connection", r.error());
  }
  (void)co_await outcome.peer_connection->close();
  // The served channel sees the association's end a few turns later, and only then counts what
  // the association held for it: the final figures wait for that.
  for (int i = 0; i < 100 && !outcome.channels->served_channel_closed(); ++i) co_await asio::post(ex, asio::use_awaitable);
}

void end_forwarding(AcceptOutcome& outcome) {
  if (outcome.channels) outcome.channels->finish();
}

util::awaitable<void> close_session(AcceptOutcome& outcome) {
  if (outcome.own_channel && outcome.own_channel->ready_state() != webrtc::RTCDataChannelState::Closed)
    (void)co_await outcome.own_channel->close();
  if (outcome.peer_connection) (void)co_await outcome.peer_connection->close();
}

}  // namespace ferrylink
