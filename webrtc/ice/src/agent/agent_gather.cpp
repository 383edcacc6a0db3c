// Gathering of the agent's local candidates: the driver, host candidates (on sockets of their
// own or through the UDP multiplexer) and port-range binding.
#include <fmt/format.h>

#include <set>

#include "ice/src/agent/agent.hpp"
#include "ice/src/agent/detail/agent_internal.hpp"
#include "ice/src/udp_mux/udp_mux.hpp"
#include "stun/src/attributes.hpp"
#include "turn/src/client/client.hpp"
#include "turn/src/client/relay_conn.hpp"
#include "util/src/log.hpp"
#include "util/src/net.hpp"
#include "util/src/packet_sink.hpp"
#include "util/src/rand.hpp"
#include "util/src/sync/notify.hpp"

namespace ice {

using util::awaitable;

namespace {

const std::shared_ptr<spdlog::logger>& log_gather() {
  static auto l = util::log::get("webrtc_ice::agent::agent_gather");
  return l;
}

// A copy of the agent's gathering settings and shared handles, made by gather_candidates. Each
// task takes it by value, so its shared pointers keep the internals, the gathering state and the
// candidate channel alive while any task runs.
struct GatherParams {
  std::vector<CandidateType> candidate_types;
  std::vector<Url> urls;
  std::vector<NetworkType> network_types;
  std::string mdns_name;
  MulticastDnsMode mdns_mode;
  std::shared_ptr<util::Net> net;
  std::shared_ptr<InterfaceFilter> interface_filter;
  std::shared_ptr<IpFilter> ip_filter;
  std::shared_ptr<detail::AgentInternal> ai;
  std::shared_ptr<GatheringState> gathering_state;
  std::shared_ptr<detail::CandidateChannel> candidate_channel;
  UdpNetwork udp_network;
  std::shared_ptr<ExternalIpMapper> ext_ip_mapper;
};

const char* role_name(const detail::AgentInternal& ai) { return ai.is_controlling ? "controlling" : "controlled"; }

// Host addresses are replaced by external ones only when a mapper exists and its candidate type is
// Host. A mapper for ServerReflexive leaves host candidates alone and feeds the mapped srflx
// gathering instead.
bool maps_hosts(const GatherParams& p) {
  return p.ext_ip_mapper && p.ext_ip_mapper->candidate_type() == CandidateType::Host;
}

// A server-reflexive candidate for component 1 at `address`:`port`, on the socket `conn` whose
// local address it is related to.
Result<std::shared_ptr<Candidate>> srflx_candidate_on(std::shared_ptr<util::Conn> conn, const util::SocketAddr& local,
                                                      const std::string& network, std::string address, uint16_t port) {
  // Only component 1 is built. The related address and port are the socket's own local ones.
  SrflxCandidateConfig cfg;
  cfg.base.network = network;
  cfg.base.address = std::move(address);
  cfg.base.port = port;
  cfg.base.component = 1;
  cfg.base.conn = std::move(conn);
  cfg.related_address = local.address().to_string();
  cfg.related_port = local.port();
  return new_srflx_candidate(std::move(cfg));
}

// Holds one share of a wait group until it goes out of scope.
struct WaitShare {
  // A null group is allowed, and then nothing is released. Each gathering task holds one share, so
  // the share is released on every return path, early ones included.
  std::shared_ptr<util::sync::WaitGroup> wg;
  ~WaitShare() {
    if (wg) wg->done();
  }
};

awaitable<std::set<util::IpAddr>> local_addresses(const GatherParams& p, const std::vector<NetworkType>& types) {
  // A filter is passed on only when its pointer is set and the function it holds is non-empty.
  // Otherwise an empty std::function goes to util::local_interfaces.
  std::function<bool(std::string_view)> ifilter;
  std::function<bool(const util::IpAddr&)> ipfilter;
  if (p.interface_filter && *p.interface_filter) ifilter = *p.interface_filter;
  if (p.ip_filter && *p.ip_filter) ipfilter = *p.ip_filter;
  co_return co_await util::local_interfaces(*p.net, ifilter, ipfilter, types);
}

awaitable<void> set_gathering_state(std::shared_ptr<GatheringState> state, std::shared_ptr<detail::CandidateChannel> holder,
                                    GatheringState s) {
  // The null end-of-candidates marker is sent only on the first move to Complete, under the
  // channel mutex and only while a sender exists. A second Complete sends nothing. The state
  // itself is written after the send.
  if (s == GatheringState::Complete && *state != GatheringState::Complete) {
    auto g = co_await holder->mu.lock();
    if (holder->tx) (void)co_await holder->tx->send(nullptr);
  }
  *state = s;
}

// With the multiplexer every host candidate shares one socket, the one the mux gives for the local
// ufrag, so all of them carry its port.
awaitable<Result<void>> gather_candidates_local_udp_mux(const GatherParams& p, std::shared_ptr<UdpMux> mux) {
  std::vector<NetworkType> udp;
  // Only UDP network types are kept; TCP types ask for no addresses here.
  for (auto t : p.network_types) {
    if (is_udp(t)) udp.push_back(t);
  }
  auto addrs = co_await local_addresses(p, udp);

  auto conn = co_await mux->get_conn(p.ai->local_ufrag);
  if (!conn) co_return std::unexpected(Error::util(conn.error()));
  auto local = (*conn)->local_addr();
  if (!local) co_return std::unexpected(Error::util(local.error()));

  // Advertise only addresses the shared socket can be reached at: the address it is bound to,
  // or, for a socket bound to the unspecified address, the local addresses of its family.
  const auto bound = local->address();
  std::vector<util::IpAddr> usable;
  if (!bound.is_unspecified()) {
    // A socket bound to a specific address is advertised only if its family was requested. For
    // example, an IPv4-bound socket with only Udp6 requested leaves nothing, which gives
    // ErrCandidateIpNotFound.
    bool wanted = std::any_of(udp.begin(), udp.end(), [&](NetworkType t) { return bound.is_v4() ? t == NetworkType::Udp4 : t == NetworkType::Udp6; });
    if (wanted) usable.push_back(bound);
  } else {
    for (const auto& a : addrs) {
      // An unspecified IPv6 socket takes local addresses of both families; an unspecified IPv4
      // socket takes only IPv4 ones.
      if (bound.is_v6() || a.is_v4()) usable.push_back(a);
    }
  }
  // Each advertised address with the local addresses it stands for.
  std::vector<std::pair<util::IpAddr, std::vector<util::IpAddr>>> advertised;
  if (maps_hosts(p)) {
    // Several local addresses may stand behind one external address: each is advertised once.
    for (const auto& ip : usable) {
      auto external = p.ext_ip_mapper->find_external_ip(ip.to_string());
      if (!external) {
        log_gather()->warn("1:1 NAT mapping is enabled but not external IP is found for {}: {}", ip.to_string(),
                           external.error().message());
        continue;
      }
      auto it = std::find_if(advertised.begin(), advertised.end(), [&](const auto& a) { return a.first == *external; });
      if (it == advertised.end()) {
        advertised.emplace_back(*external, std::vector<util::IpAddr>{ip});
      } else {
        it->second.push_back(ip);
      }
    }
  } else {
    for (const auto& ip : usable) advertised.emplace_back(ip, std::vector<util::IpAddr>{ip});
  }
  // Having nothing to advertise is an error, but gather_candidates_local only logs it, so
  // gathering still completes.
  if (advertised.empty()) co_return std::unexpected(Error(Error::Kind::ErrCandidateIpNotFound));

  // Each candidate gets the multiplexer's connection as seen from its own local addresses: the
  // datagrams that came to them, and sends from its address.
  for (const auto& [ip, locals] : advertised) {
    HostCandidateConfig cfg;
    cfg.base.network = "udp";
    cfg.base.address = ip.to_string();
    cfg.base.port = local->port();
    cfg.base.component = 1;
    cfg.base.conn = (*conn)->local_conn(locals);
    auto c = new_host_candidate(std::move(cfg));
    if (!c) co_return std::unexpected(c.error());
    co_await p.ai->add_local_candidate(*c);
  }
  co_return Result<void>{};
}

awaitable<void> gather_candidates_local(GatherParams p, std::shared_ptr<util::sync::WaitGroup> wg) {
  // Done releases the wait share on every exit. With a non-null multiplexer only the mux path
  // runs; the port range and the mDNS name are then unused.
  struct Done {
    std::shared_ptr<util::sync::WaitGroup> wg;
    ~Done() { wg->done(); }
  } done{wg};
  if (auto* mux = std::get_if<std::shared_ptr<UdpMux>>(&p.udp_network); mux && *mux) {
    if (auto r = co_await gather_candidates_local_udp_mux(p, *mux); !r) {
      log_gather()->error("Failed to gather local candidates using UDP mux: {}", r.error().message());
    }
    co_return;
  }
  auto range = std::get<PortRange>(p.udp_network);
  // Here every configured network type is passed, not only the UDP ones.
  auto addrs = co_await local_addresses(p, p.network_types);
  const bool publish_name = p.mdns_mode == MulticastDnsMode::QueryAndGather;
  for (const auto& ip : addrs) {
    // The address advertised: our multicast DNS name, or the address (or its external one).
    std::string address = ip.to_string();
    // With QueryAndGather the candidate advertises the mDNS name and no mapper is consulted. When
    // no external address is found, the local address is advertised.
    if (publish_name) {
      address = p.mdns_name;
    } else if (maps_hosts(p)) {
      if (auto external = p.ext_ip_mapper->find_external_ip(address)) {
        address = external->to_string();
      } else {
        log_gather()->warn("[{}]: 1:1 NAT mapping is enabled but no external IP is found for {}", role_name(*p.ai),
                           address);
      }
    }
    // Each local address gets a socket of its own on port 0 of that address. The port is a random
    // free one from the range, or the one Net picks when both bounds are 0. Any failure here only
    // skips this address.
    auto conn = co_await bind_udp_in_port_range(*p.net, range.port_max, range.port_min, util::SocketAddr(ip, 0));
    if (!conn) {
      log_gather()->warn("[{}]: could not listen udp {}: {}", p.ai->name(), address, conn.error().message());
      continue;
    }
    auto local = (*conn)->local_addr();
    if (!local) {
      log_gather()->warn("[{}]: could not get local addr: {}", p.ai->name(), local.error().message());
      continue;
    }
    HostCandidateConfig cfg;
    cfg.base.network = "udp";
    cfg.base.address = address;
    cfg.base.port = local->port();
    cfg.base.component = 1;
    cfg.base.conn = *conn;
    auto c = new_host_candidate(std::move(cfg));
    if (!c) {
      log_gather()->warn("[{}]: Failed to create host candidate: udp {} {}: {}", p.ai->name(), address, local->port(),
                         c.error().message());
      continue;
    }
    // The advertised text is the name, so the real IP is set on the candidate separately. A
    // failure drops only this candidate.
    if (publish_name) {
      if (auto set = (*c)->set_ip(ip); !set) {
        log_gather()->warn("[{}]: Failed to create host candidate: udp {} {}: {}", p.ai->name(), address,
                           local->port(), set.error().debug());
        continue;
      }
    }
    co_await p.ai->add_local_candidate(*c);
  }
}

// --- server-reflexive candidates from STUN servers ---

constexpr auto kSrflxDeadline = std::chrono::seconds(5);
// With these values, requests go out at 0, 0.5, 1.5 and 3.5 s. The next would be due at 7.5 s,
// past the 5 s deadline, so at most four requests are sent.
constexpr auto kSrflxFirstRto = std::chrono::milliseconds(500);

// The server's answer to one Binding request, taken from the datagrams the socket hands over:
// the first success response with the request's transaction from the server (or the first
// datagram from the server that does not decode as STUN, or the end of the socket). It is kept
// until read, so an answer that comes in the turn a retransmission timer ends is not lost to it.
class MappedAddressReceiver final : public util::PacketSink {
 public:
  MappedAddressReceiver(util::SocketAddr server, stun::TransactionId tid) : server_(server), tid_(tid) {}

  void on_packet(util::Instant, std::span<uint8_t> bytes, util::PacketAddrs addrs) override {
    // Datagrams from other senders, or arriving after an answer, are ignored. One from the server
    // that fails to decode ends the wait with that error.
    if (answer || !addrs.from || *addrs.from != server_) return;
    stun::Message res;
    if (auto d = res.decode_from(bytes); !d) {
      settle(std::unexpected(Error::stun(d.error())));
      return;
    }
    // A decoded message with another transaction or another type, such as a Binding error
    // response, is skipped, so the wait runs on toward the deadline.
    if (res.transaction_id != tid_ || res.typ != stun::kBindingSuccess) return;
    auto mapped = stun::XorMappedAddress::get_from(res);
    if (!mapped) {
      settle(std::unexpected(Error::stun(mapped.error())));
      return;
    }
    settle(*mapped);
  }
  void on_close() override {
    // Closing ends the wait with an error unless an answer came first.
    if (!answer) settle(std::unexpected(Error::other("the connection has closed")));
  }

  std::optional<Result<stun::XorMappedAddress>> answer;
  util::sync::Notify arrived;

 private:
  void settle(Result<stun::XorMappedAddress> r) {
    // The first settled result is kept, since on_packet and on_close return early once answer is
    // set.
    answer = std::move(r);
    arrived.notify_one();
  }

  util::SocketAddr server_;
  stun::TransactionId tid_;
};

// Asks the server for the socket's mapped address: Binding requests retransmitted from 500 ms
// on, doubling, until a success response with the request's transaction arrives from the server
// or 5 seconds have passed. The answer is looked at after every wait, before a timer that ended
// in the same turn is acted on.
awaitable<Result<stun::XorMappedAddress>> ask_mapped_address(util::Conn& conn, const util::SocketAddr& server,
                                                             util::Clock& clock) {
  stun::Message req;
  // A fresh random transaction id, so only the answer to this request matches.
  const auto tid = stun::TransactionId::random();
  if (auto built = req.build({&stun::kBindingRequest, &tid}); !built) co_return std::unexpected(Error::stun(built.error()));
  MappedAddressReceiver receiver(server, tid);
  // The receiver lives in this coroutine frame. Unbind is declared after it and so destroyed
  // before it, removing the sink from the socket on every return.
  if (!conn.add_sink(&receiver)) co_return std::unexpected(Error::other("the connection hands no datagrams over"));
  struct Unbind {
    util::Conn& conn;
    util::PacketSink* sink;
    ~Unbind() { conn.remove_sink(sink); }
  } unbind{conn, &receiver};
  const auto deadline = clock.now() + kSrflxDeadline;
  auto rto = util::Duration(kSrflxFirstRto);
  auto next_send = clock.now();
  while (true) {
    // The answer is checked before the clock, so an answer that came with an expiring timer wins.
    if (receiver.answer) co_return std::move(*receiver.answer);
    const auto now = clock.now();
    if (now >= deadline) co_return std::unexpected(Error::other("deadline has elapsed"));
    // next_send starts at now, so the first request goes out at once; each send then doubles rto.
    if (now >= next_send) {
      auto sent = co_await conn.send_to(req.raw, server);
      if (!sent) co_return std::unexpected(Error::util(sent.error()));
      next_send = now + rto;
      rto *= 2;
    }
    // The coroutine sleeps until the next send or the deadline, whichever is earlier, unless the
    // receiver signals first. Which one woke it is not needed, since the loop re-checks
    // everything.
    auto timer = clock.sleep_until(std::min(next_send, deadline));
    (void)co_await receiver.arrived.notified_or(std::move(timer));
  }
}

awaitable<void> gather_srflx_candidate_for_url(Url url, NetworkType network, GatherParams p,
                                               std::shared_ptr<util::sync::WaitGroup> wg) {
  WaitShare share{wg};
  // Udp4 resolves and binds IPv4; every other UDP type takes IPv6.
  const bool ipv4 = network == NetworkType::Udp4;
  const std::string network_text = std::string(to_string(network));
  const std::string server_text = fmt::format("{}:{}", url.host, url.port);
  auto server = co_await p.net->resolve_addr(ipv4, server_text);
  if (!server) {
    log_gather()->warn("[{}]: failed to resolve stun host: {}: {}", role_name(*p.ai), server_text,
                       server.error().message());
    co_return;
  }
  // With a multiplexer no range applies. The empty PortRange makes bind_udp_in_port_range bind
  // port 0 directly.
  const auto range = std::holds_alternative<PortRange>(p.udp_network) ? std::get<PortRange>(p.udp_network) : PortRange{};
  const util::IpAddr any = ipv4 ? util::IpAddr(boost::asio::ip::address_v4::any())
                                : util::IpAddr(boost::asio::ip::address_v6::any());
  auto conn = co_await bind_udp_in_port_range(*p.net, range.port_max, range.port_min, util::SocketAddr(any, 0));
  if (!conn) {
    log_gather()->warn("[{}]: Failed to listen for {}: {}", role_name(*p.ai), to_string(*server),
                       conn.error().message());
    co_return;
  }
  // Retransmission timing runs on the agent's clock.
  auto mapped = co_await ask_mapped_address(**conn, *server, *p.ai->clock);
  // Each failure after binding closes the socket. On success the socket stays open as the
  // candidate's connection.
  if (!mapped) {
    log_gather()->warn("[{}]: could not get server reflexive address {} {}: {}", role_name(*p.ai), network_text,
                       url.to_string(), mapped.error().message());
    (void)co_await (*conn)->close();
    co_return;
  }
  auto local = (*conn)->local_addr();
  if (!local) {
    (void)co_await (*conn)->close();
    co_return;
  }
  // The candidate carries the mapped address and port the server reported.
  auto c = srflx_candidate_on(*conn, *local, network_text, mapped->ip.to_string(), mapped->port);
  if (!c) {
    log_gather()->warn("[{}]: Failed to create server reflexive candidate: {} {} {}: {}", role_name(*p.ai),
                       network_text, mapped->ip.to_string(), mapped->port, c.error().debug());
    (void)co_await (*conn)->close();
    co_return;
  }
  co_await p.ai->add_local_candidate(*c);
}

awaitable<void> gather_candidates_srflx(GatherParams p, std::shared_ptr<util::sync::WaitGroup> wg) {
  WaitShare share{wg};
  auto own = std::make_shared<util::sync::WaitGroup>();
  // One task runs per UDP network type and URL, for URLs of any scheme: two UDP types and three
  // URLs start six tasks. Each add comes before its spawn, so wait cannot return before every task
  // holds its share.
  for (auto t : p.network_types) {
    if (is_tcp(t)) continue;
    for (const auto& url : p.urls) {
      own->add();
      util::spawn(p.ai->ex, gather_srflx_candidate_for_url(url, t, p, own), "ice srflx gathering");
    }
  }
  co_await own->wait();
}

// --- server-reflexive candidates from the 1:1 NAT mapping ---

awaitable<void> gather_srflx_mapped_for(NetworkType network, GatherParams p, std::shared_ptr<util::sync::WaitGroup> wg) {
  // No server is asked. The external address is looked up by the socket's local address, and the
  // candidate keeps the local port.
  WaitShare share{wg};
  const std::string network_text = std::string(to_string(network));
  const util::IpAddr any = network == NetworkType::Udp4 ? util::IpAddr(boost::asio::ip::address_v4::any())
                                                         : util::IpAddr(boost::asio::ip::address_v6::any());
  const auto range = std::holds_alternative<PortRange>(p.udp_network) ? std::get<PortRange>(p.udp_network) : PortRange{};
  auto conn = co_await bind_udp_in_port_range(*p.net, range.port_max, range.port_min, util::SocketAddr(any, 0));
  if (!conn) {
    log_gather()->warn("[{}]: Failed to listen {}: {}", role_name(*p.ai), network_text, conn.error().message());
    co_return;
  }
  auto local = (*conn)->local_addr();
  if (!local) {
    (void)co_await (*conn)->close();
    co_return;
  }
  auto external = p.ext_ip_mapper->find_external_ip(local->address().to_string());
  if (!external) {
    log_gather()->warn("[{}]: 1:1 NAT mapping is enabled but no external IP is found for {}: {}", role_name(*p.ai),
                       to_string(*local), external.error().message());
    (void)co_await (*conn)->close();
    co_return;
  }
  auto c = srflx_candidate_on(*conn, *local, network_text, external->to_string(), local->port());
  if (!c) {
    log_gather()->warn("[{}]: Failed to create server reflexive candidate: {} {} {}: {}", role_name(*p.ai),
                       network_text, external->to_string(), local->port(), c.error().message());
    (void)co_await (*conn)->close();
    co_return;
  }
  co_await p.ai->add_local_candidate(*c);
}

awaitable<void> gather_candidates_srflx_mapped(GatherParams p, std::shared_ptr<util::sync::WaitGroup> wg) {
  WaitShare share{wg};
  auto own = std::make_shared<util::sync::WaitGroup>();
  // One task runs per UDP network type; TCP types are skipped.
  for (auto t : p.network_types) {
    if (is_tcp(t)) continue;
    own->add();
    util::spawn(p.ai->ex, gather_srflx_mapped_for(t, p, own), "ice mapped srflx gathering");
  }
  co_await own->wait();
}

// --- relay candidates from TURN servers ---

awaitable<void> gather_relay_candidate_for_url(Url url, GatherParams p, std::shared_ptr<util::sync::WaitGroup> wg) {
  WaitShare share{wg};
  const std::string server_text = fmt::format("{}:{}", url.host, url.port);
  // Only turn over UDP is handled. TURNS URLs, which gather_candidates_relay still passes on, end
  // here with a warning.
  if (url.scheme != SchemeType::Turn || url.proto != ProtoType::Udp) {
    log_gather()->warn("[{}]: Unable to handle URL in gather_candidates_relay {}", role_name(*p.ai), url.to_string());
    co_return;
  }
  // Always an IPv4 socket on a port Net picks; the port range is not applied.
  auto conn = co_await p.net->bind(util::SocketAddr(boost::asio::ip::address_v4::any(), 0));
  if (!conn) {
    log_gather()->warn("[{}]: Failed to listen due to error: {}", role_name(*p.ai), conn.error().message());
    co_return;
  }
  auto local = (*conn)->local_addr();
  if (!local) co_return;
  turn::TurnClientConfig cfg;
  cfg.turn_server = server_text;
  cfg.username = std::move(url.username);
  cfg.password = std::move(url.password);
  cfg.conn = *conn;
  cfg.net = p.net;
  cfg.clock = p.ai->clock;
  auto client = co_await turn::Client::create(std::move(cfg));
  if (!client) {
    log_gather()->warn("[{}]: Failed to build new turn.Client {} {}\n", role_name(*p.ai), server_text,
                       client.error().message());
    co_return;
  }
  (void)co_await (*client)->listen();
  auto relay = co_await (*client)->allocate();
  if (!relay) {
    (void)co_await (*client)->close();
    log_gather()->warn("[{}]: Failed to allocate on turn.Client {} {}", role_name(*p.ai), server_text,
                       relay.error().message());
    co_return;
  }
  // If the relayed address cannot be read, the candidate gets an empty address and port 0, and
  // new_relay_candidate decides.
  std::shared_ptr<util::Conn> relay_conn = *relay;
  auto relayed = relay_conn->local_addr();
  RelayCandidateConfig rc;
  rc.base.network = "udp4";
  rc.base.address = relayed ? relayed->address().to_string() : std::string();
  rc.base.port = relayed ? relayed->port() : 0;
  rc.base.component = 1;
  rc.base.conn = relay_conn;
  // The related address is the client's own local socket.
  rc.related_address = local->address().to_string();
  rc.related_port = local->port();
  rc.turn_client = *client;
  auto c = new_relay_candidate(std::move(rc));
  // On failure both the relayed connection and the client are closed.
  if (!c) {
    (void)co_await relay_conn->close();
    (void)co_await (*client)->close();
    log_gather()->warn("[{}]: Failed to create relay candidate: udp4 {}: {}", role_name(*p.ai),
                       relayed ? to_string(*relayed) : std::string(), c.error().message());
    co_return;
  }
  co_await p.ai->add_local_candidate(*c);
}

awaitable<void> gather_candidates_relay(GatherParams p, std::shared_ptr<util::sync::WaitGroup> wg) {
  WaitShare share{wg};
  auto own = std::make_shared<util::sync::WaitGroup>();
  // TURN and TURNS URLs with both a username and a password get a task. Other schemes are skipped
  // quietly, and missing credentials are logged.
  for (const auto& url : p.urls) {
    if (url.scheme != SchemeType::Turn && url.scheme != SchemeType::Turns) continue;
    // A server without credentials cannot allocate; the others are still tried and waited for.
    if (url.username.empty()) {
      log_gather()->error("[{}]: Failed to gather relay candidates: ErrUsernameEmpty ({})", role_name(*p.ai),
                          url.to_string());
      continue;
    }
    if (url.password.empty()) {
      log_gather()->error("[{}]: Failed to gather relay candidates: ErrPasswordEmpty ({})", role_name(*p.ai),
                          url.to_string());
      continue;
    }
    own->add();
    util::spawn(p.ai->ex, gather_relay_candidate_for_url(url, p, own), "ice relay gathering");
  }
  co_await own->wait();
}

awaitable<void> gather_candidates_internal(GatherParams p) {
  // This repeats the Gathering already set by gather_candidates. Since the state is not Complete,
  // nothing is sent on the channel.
  co_await set_gathering_state(p.gathering_state, p.candidate_channel, GatheringState::Gathering);
  auto wg = std::make_shared<util::sync::WaitGroup>();
  const bool with_mux = std::holds_alternative<std::shared_ptr<UdpMux>>(p.udp_network);
  // Each requested type adds one share and spawns its task, so a duplicated type spawns duplicate
  // tasks.
  for (auto t : p.candidate_types) {
    switch (t) {
      case CandidateType::Host:
        wg->add();
        util::spawn(p.ai->ex, gather_candidates_local(p, wg), "ice host gathering");
        break;
      case CandidateType::ServerReflexive:
        // With a multiplexer no srflx task is started, mapped ones included.
        if (with_mux) break;
        wg->add();
        util::spawn(p.ai->ex, gather_candidates_srflx(p, wg), "ice srflx gathering");
        // Mapped srflx gathering runs only when the mapper's candidate type is ServerReflexive.
        if (p.ext_ip_mapper && p.ext_ip_mapper->candidate_type() == CandidateType::ServerReflexive) {
          wg->add();
          util::spawn(p.ai->ex, gather_candidates_srflx_mapped(p, wg), "ice mapped srflx gathering");
        }
        break;
      case CandidateType::Relay:
        wg->add();
        util::spawn(p.ai->ex, gather_candidates_relay(p, wg), "ice relay gathering");
        break;
      default: break;
    }
  }
  // Complete, with its null candidate, follows only after every spawned task has released its
  // share. Each group task holds its share until its own inner tasks finish.
  co_await wg->wait();
  co_await set_gathering_state(p.gathering_state, p.candidate_channel, GatheringState::Complete);
}

}  // namespace

Result<void> Agent::gather_candidates() {
  // The state must be New, which restart sets and create's first restart provides. A second call
  // therefore gets ErrMultipleGatherAttempted. A candidate handler must be set first, because
  // candidates are delivered to it.
  if (*gathering_state_ != GatheringState::New) return std::unexpected(Error(Error::Kind::ErrMultipleGatherAttempted));
  if (!internal_->on_candidate) return std::unexpected(Error(Error::Kind::ErrNoOnCandidateHandler));
  GatherParams p{candidate_types_, urls_,     network_types_,   mdns_name_,
                 mdns_mode_,       net_,      interface_filter_, ip_filter_,
                 internal_,        gathering_state_, internal_->candidate_channel, udp_network_,
                 ext_ip_mapper_};
  // Marked at once, so that a second call before the driver runs is refused too.
  *gathering_state_ = GatheringState::Gathering;
  // Gathering runs on the executor and this returns at once. Later failures are only logged.
  util::spawn(internal_->ex, gather_candidates_internal(std::move(p)), "ice gathering");
  return {};
}

awaitable<Result<std::shared_ptr<util::Conn>>> bind_udp_in_port_range(util::Net& net, uint16_t port_max,
                                                                      uint16_t port_min, util::SocketAddr addr) {
  // A non-zero port, or both bounds 0, means a single plain bind of addr.
  if (addr.port() != 0 || (port_min == 0 && port_max == 0)) {
    auto r = co_await net.bind(addr);
    if (!r) co_return std::unexpected(Error::util(r.error()));
    co_return *r;
  }
  // Zero bounds mean 1 and 65535. For example, min 0 and max 100 search ports 1 to 100.
  const uint32_t low = port_min == 0 ? 1 : port_min;
  const uint32_t high = port_max == 0 ? 65535 : port_max;
  if (low > high) co_return std::unexpected(Error(Error::Kind::ErrPort));
  // The search starts at a random port of the range and tries each port once upward, wrapping from
  // high to low. With range 5000–5002 and r % 3 = 1 it tries 5001, 5002, then 5000, and gives
  // ErrPort if all fail.
  const uint32_t r = util::random_u32() & 0xFFFF;
  const uint32_t start = low + r % (high - low + 1);
  uint32_t current = start;
  util::IpAddr ip = addr.address();
  // An IPv6 address is rebuilt with scope id 0, so any zone on addr is dropped before binding.
  if (ip.is_v6()) ip = boost::asio::ip::address_v6(ip.to_v6().to_bytes(), 0);
  do {
    auto c = co_await net.bind(util::SocketAddr(ip, static_cast<uint16_t>(current)));
    if (c) co_return *c;
    current = current + 1 > high ? low : current + 1;
  } while (current != start);
  co_return std::unexpected(Error(Error::Kind::ErrPort));
}

}  // namespace ice
