/*
 * Runs a TURN client over one connection. create resolves the servers, listen registers receiver_
 * as the connection's sink, allocate performs the two-step Allocate, and close tears everything
 * down. Inbound datagrams flow on_packet → receive → handle_stun or handle_channel_data →
 * deliver_relayed, which feeds either the relayed sink (flushed at the end of the batch) or a
 * bounded queue. Transactions live in shared_->transactions keyed by the base64 transaction id.
 * perform_transaction inserts and sends them, and handle_stun takes them out and delivers their
 * outcome.
 */
#include "turn/src/client/client.hpp"

#include "stun/src/stun.hpp"
#include "turn/src/client/relay_conn.hpp"
#include "turn/src/proto/attributes.hpp"
#include "turn/src/proto/channel_data.hpp"
#include "util/src/log.hpp"

namespace turn {

namespace {
spdlog::logger& client_log() {
  static const auto log = util::log::get("turn::client");
  return *log;
}

// Resolves a server text on the family of the local address.
awaitable<util::Result<std::optional<util::SocketAddr>>> resolve(util::Net& net, const util::Conn& conn,
                                                                 const std::string& server) {
  // An empty server text yields no address rather than an error, which is how an unset STUN server
  // is expressed.
  if (server.empty()) co_return std::optional<util::SocketAddr>{};
  auto local = conn.local_addr();
  if (!local) co_return std::unexpected(local.error());
  // The first argument asks for the local address's family: a v4 socket resolves the server to a
  // v4 address.
  auto addr = co_await net.resolve_addr(local->address().is_v4(), server);
  if (!addr) co_return std::unexpected(addr.error());
  co_return std::optional<util::SocketAddr>(*addr);
}
}  // namespace

Client::~Client() {
  // The token is cancelled and the receiver unbound, so the connection stops calling into a
  // destroyed receiver_.
  token_.cancel();
  if (listening_) shared_->conn->remove_sink(&receiver_);
}

awaitable<Result<std::shared_ptr<Client>>> Client::create(TurnClientConfig config) {
  // Built with new because the constructor is private and make_shared could not reach it.
  std::shared_ptr<Client> c(new Client());
  c->ex_ = co_await util::asio::this_coro::executor;
  auto net = config.net;
  if (net && net->is_virtual()) client_log().warn("vnet is enabled");
  if (!net) net = std::make_shared<util::Net>();
  // The connection is checked only after the Net default, and before any resolution uses it.
  if (!config.conn) co_return std::unexpected(Error(Error::Kind::ErrNilConn));

  auto stun_server = co_await resolve(*net, *config.conn, config.stun_server);
  if (!stun_server) co_return std::unexpected(Error::util(stun_server.error()));
  auto turn_server = co_await resolve(*net, *config.conn, config.turn_server);
  if (!turn_server) co_return std::unexpected(Error::util(turn_server.error()));
  c->stun_server_ = *stun_server;
  c->turn_server_ = *turn_server;
  // The text forms are cached: transactions name their destination by text, which handle_stun
  // parses back and compares with the sender.
  if (c->stun_server_) c->stun_server_text_ = addr_text(*c->stun_server_);
  if (c->turn_server_) c->turn_server_text_ = addr_text(*c->turn_server_);

  c->shared_ = std::make_shared<ClientShared>();
  c->shared_->conn = std::move(config.conn);
  c->shared_->clock = config.clock ? std::move(config.clock) : util::system_clock();
  c->username_ = stun::TextAttribute(stun::kAttrUsername, std::move(config.username));
  c->password_ = std::move(config.password);
  c->realm_ = stun::TextAttribute(stun::kAttrRealm, std::move(config.realm));
  // An rto_ms of 0 selects kDefaultRtoMs.
  c->rto_ms_ = config.rto_ms == 0 ? kDefaultRtoMs : config.rto_ms;
  co_return c;
}

awaitable<Result<void>> Client::listen() {
  auto guard = co_await lock_.lock();
  // One binding per client.
  if (listening_ || token_.is_cancelled()) co_return Result<void>{};
  if (!shared_->conn->add_sink(&receiver_)) {
    co_return std::unexpected(Error::other("the connection hands no datagrams over"));
  }
  listening_ = true;
  co_return Result<void>{};
}

void Client::Receiver::on_packet(util::Instant now, std::span<uint8_t> bytes, util::PacketAddrs addrs) {
  // Datagrams that come without a sender address are ignored.
  if (addrs.from) client.receive(now, bytes, *addrs.from);  // a socket always tells the sender
}

void Client::Receiver::flush(util::Instant now) {
  auto& inbound = *client.inbound_;
  // The exchange clears fed, so the sink is flushed only in a batch in which it actually received
  // data.
  if (!std::exchange(inbound.fed, false) || !inbound.sink) return;
  inbound.sink->flush(now);
}

void Client::receive(util::Instant now, std::span<uint8_t> data, const util::SocketAddr& from) {
  Result<void> handled;
  if (stun::is_message(data)) {
    // STUN is tried first, then ChannelData, so a datagram is never sorted both ways.
    handled = handle_stun(*shared_, *inbound_, data, from, turn_server_);
  } else if (ChannelData::matches(data)) {
    // Relayed data comes only from our server; anyone else could inject it.
    if (turn_server_ && from == *turn_server_) handled = handle_channel_data(*bindings_, *inbound_, data);
  } else if (stun_server_ && from == *stun_server_) {
    // Non-STUN bytes from the STUN server count as a drop. From any other sender they leave
    // handled a success and vanish without a log.
    handled = std::unexpected(Error(Error::Kind::ErrNonStunmessage));
  }
  // A bad datagram is dropped; the good ones after it are served as ever.
  if (handled) return;
  // The first drop logs; later ones within a second are only counted. For example, drops at 0 s,
  // 0.3 s, 0.6 s and 1.1 s log at 0 s and at 1.1 s, the second time with "2 more".
  if (!last_drop_report_ || now - *last_drop_report_ >= std::chrono::seconds(1)) {
    client_log().debug("dropped a datagram from {}: {} ({} more dropped since the last report)", addr_text(from),
                       printable(handled.error().message()), unreported_drops_);
    last_drop_report_ = now;
    unreported_drops_ = 0;
  } else {
    ++unreported_drops_;
  }
}

Result<void> Client::handle_stun(ClientShared& shared, Inbound& inbound, std::span<const uint8_t> data,
                                 const util::SocketAddr& from, const std::optional<util::SocketAddr>& turn_server) {
  stun::Message msg;
  if (auto r = msg.decode_from(data); !r) return std::unexpected(Error::stun(r.error()));

  // A server never sends requests to the client, so any request is an error.
  if (msg.typ.klass == stun::kClassRequest) {
    return std::unexpected(Error::other(fmt::format("{} : {}", kind_name(Error::Kind::ErrUnexpectedStunrequestMessage),
                                                    msg.to_string())));
  }
  if (msg.typ.klass == stun::kClassIndication) {
    // Indications other than Data are ignored; a Data indication needs both a peer address and a
    // payload.
    if (msg.typ.method != stun::kMethodData) return {};
    if (!turn_server || from != *turn_server) return std::unexpected(Error::other("Data indication not from the server"));
    auto peer = XorPeerAddress::get_from(msg);
    if (!peer) return std::unexpected(Error::stun(peer.error()));
    auto payload = Data::get_from(msg);
    if (!payload) return std::unexpected(Error::stun(payload.error()));
    deliver_relayed(inbound, std::span<uint8_t>(*payload), peer->socket_addr());
    return {};
  }

  const std::string key = msg.transaction_id.to_base64();
  auto* t = shared.transactions.find(key);
  // An unknown id is ignored, not treated as an error: this covers a duplicate or late response to
  // a transaction already answered or ended.
  if (!t) return {};
  // Only the server the request went to may answer it, and a signed request needs a signed answer.
  if (parse_addr_text(t->destination) != std::optional<util::SocketAddr>(from)) {
    return std::unexpected(Error::other("response not from the request's destination"));
  }
  // For a signed request, any integrity present must check, and an unsigned error response (such
  // as a challenge) is still accepted. Only an unsigned success response is refused. For an
  // unsigned request, a FINGERPRINT is checked if it is present.
  if (t->integrity) {
    if (msg.contains(stun::kAttrMessageIntegrity)) {
      if (auto ok = t->integrity->check(msg); !ok) return std::unexpected(Error::stun(ok.error()));
    } else if (msg.typ.klass == stun::kClassSuccessResponse) {
      return std::unexpected(Error::other("unsigned success response to a signed request"));
    }
  } else if (msg.contains(stun::kAttrFingerprint)) {
    if (auto ok = stun::Fingerprint::check(msg); !ok) return std::unexpected(Error::stun(ok.error()));
  }
  // Taking the entry out before delivery makes a duplicate response find nothing at the lookup
  // above.
  auto done = shared.transactions.take(key);
  done->stop.reset();
  done->deliver(TransactionOutcome{std::move(msg), from, std::nullopt});
  return {};
}

Result<void> Client::handle_channel_data(ChannelBindingTable& bindings, Inbound& inbound, std::span<uint8_t> data) {
  auto cd = ChannelData::view(data);
  if (!cd) return std::unexpected(cd.error());
  auto* b = bindings.find_by_number(cd->number);
  // ChannelData on a number with no binding is refused and dropped.
  if (!b) return std::unexpected(Error(Error::Kind::ErrChannelBindNotFound));
  deliver_relayed(inbound, cd->data, b->addr);
  return {};
}

void Client::deliver_relayed(Inbound& inbound, std::span<uint8_t> payload, const util::SocketAddr& from) {
  // With no queue sender (before allocate, or after end_relayed or close), relayed data is
  // dropped.
  if (!inbound.sender) return;  // not allocated yet, or closed
  if (inbound.sink) {
    inbound.fed = true;
    // fed marks the sink for the flush at the end of this batch.
    inbound.sink->on_packet(inbound.clock->now(), payload, util::PacketAddrs{&from});
    return;
  }
  // Without a sink the payload is copied out of the datagram into the bounded queue of
  // kInboundQueueSize entries.
  if (inbound.sender->try_send(RelayedDatagram{{payload.begin(), payload.end()}, from})) {
    client_log().warn("receive buffer full");
  }
}

awaitable<Result<TransactionOutcome>> Client::perform_transaction(const stun::Message& msg, std::string to,
                                                                  bool ignore_outcome) {
  TurnTransaction t;
  t.key = msg.transaction_id.to_base64();
  t.raw = msg.raw;
  t.destination = to;
  t.rtx->interval = rto_ms_;
  // Integrity is attached only to signed requests; handle_stun uses it to demand a signed success
  // response.
  if (msg.contains(stun::kAttrMessageIntegrity)) t.integrity = integrity_;
  std::optional<util::sync::OneshotReceiver<TransactionOutcome>> outcome;
  // A oneshot is made only when the caller waits; otherwise the outcome goes nowhere.
  if (!ignore_outcome) {
    auto [tx, rx] = util::sync::oneshot<TransactionOutcome>();
    t.outcome = std::move(tx);
    outcome = std::move(rx);
  }
  const std::string key = t.key;
  // Inserted before the send, so a response that arrives during the send still finds its
  // transaction.
  shared_->transactions.insert(std::move(t));

  const auto dest = parse_addr_text(to);
  if (!dest) {
    // An unreadable destination removes the transaction again before anything is sent.
    shared_->transactions.take(key);
    co_return std::unexpected(Error::parse_ip(util::Error::ParseIpKind::SocketAddr));
  }
  const auto raw = msg.raw;
  auto sent = co_await shared_->conn->send_to(raw, *dest);
  if (!sent) {
    shared_->transactions.take(key);  // nothing will answer it: do not keep it around
    co_return std::unexpected(Error::util(sent.error()));
  }
  // The retransmission timer starts only if the entry survived the send; a response may already
  // have taken it.
  if (auto* entry = shared_->transactions.find(key)) start_retransmit_timer(ex_, shared_, *entry);

  // With ignore_outcome the call returns an empty outcome as soon as the send succeeds.
  if (ignore_outcome) co_return TransactionOutcome{};
  auto got = co_await outcome->recv();
  // recv fails when the transaction ends without delivering, for example after close_all.
  if (!got) co_return std::unexpected(Error(Error::Kind::ErrTransactionClosed));
  if (got->err) co_return std::unexpected(std::move(*got->err));
  co_return std::move(*got);
}

awaitable<util::Result<size_t>> Client::write_to(std::span<const uint8_t> data, std::string to) {
  const auto dest = parse_addr_text(to);
  if (!dest) co_return std::unexpected(util::Error::parse_ip(util::Error::ParseIpKind::SocketAddr));
  co_return co_await shared_->conn->send_to(data, *dest);
}

std::optional<util::Result<size_t>> Client::try_write_to_server(std::span<const uint8_t> data) {
  // Without a TURN server the call returns an error and not nullopt, since nullopt means the
  // connection cannot send at once.
  if (!turn_server_) return util::Result<size_t>(std::unexpected(util::Error::parse_ip(util::Error::ParseIpKind::SocketAddr)));
  return shared_->conn->try_send_to(data, *turn_server_);
}

awaitable<util::Result<void>> Client::writable() {
  // The connection is held by a local copy so it stays alive across the await.
  auto conn = shared_->conn;
  co_return co_await conn->writable();
}

awaitable<Result<std::shared_ptr<RelayConn>>> Client::allocate() {
  auto guard = co_await lock_.lock();
  if (token_.is_cancelled()) co_return std::unexpected(Error(Error::Kind::ErrClosed));
  if (allocated_) co_return std::unexpected(Error(Error::Kind::ErrOneAllocateOnly));

  const RequestedTransport udp(kProtoUdp);
  stun::Message first;
  const auto id1 = stun::TransactionId::random();
  const stun::MessageType allocate_request(stun::kMethodAllocate, stun::kClassRequest);
  // The first Allocate carries no credentials, only REQUESTED-TRANSPORT and FINGERPRINT.
  if (auto r = first.build({&id1, &allocate_request, &udp, &stun::kFingerprint}); !r) {
    co_return std::unexpected(Error::stun(r.error()));
  }
  auto res = co_await perform_transaction(first, turn_server_text_, false);
  if (!res) co_return std::unexpected(res.error());

  stun::TextAttribute nonce(stun::kAttrNonce, "");
  stun::Message response = std::move(res->msg);
  // Any non-success answer is read as a challenge; if it lacks a NONCE or REALM, allocate fails
  // with that STUN error.
  if (response.typ.klass != stun::kClassSuccessResponse) {
    // The usual way: the server asks for credentials with its realm and a nonce.
    auto n = stun::TextAttribute::get_from_as(response, stun::kAttrNonce);
    if (!n) co_return std::unexpected(Error::stun(n.error()));
    auto realm = stun::TextAttribute::get_from_as(response, stun::kAttrRealm);
    if (!realm) co_return std::unexpected(Error::stun(realm.error()));
    nonce = std::move(*n);
    realm_ = std::move(*realm);
    // The long-term key is derived from the username, the server's realm and the password, and
    // signs every later request.
    integrity_ = std::make_shared<const stun::MessageIntegrity>(
        stun::MessageIntegrity::new_long_term(username_.text, realm_.text, password_));

    // A nonce gone stale meanwhile is answered 438 with a fresh one: the request is sent again
    // with it (RFC 8489 9.2.5).
    for (int attempt = 1;; ++attempt) {
      stun::Message second;
      const auto id2 = stun::TransactionId::random();
      if (auto r = second.build({&id2, &allocate_request, &udp, &username_, &realm_, &nonce, integrity_.get(),
                                 &stun::kFingerprint});
          !r) {
        co_return std::unexpected(Error::stun(r.error()));
      }
      res = co_await perform_transaction(second, turn_server_text_, false);
      if (!res) co_return std::unexpected(res.error());
      response = std::move(res->msg);
      if (response.typ.klass != stun::kClassErrorResponse) break;
      auto fresh = stun::TextAttribute::get_from_as(response, stun::kAttrNonce);
      if (!is_stale_nonce(response) || !fresh || attempt >= kMaxRetryAttempts) {
        co_return std::unexpected(error_response(response));
      }
      nonce = std::move(*fresh);
    }
  }
  // A server without authentication grants the first request as it is.

  auto relayed = XorRelayedAddress::get_from(response);
  // The success response must carry both the relayed address and the lifetime, or allocate fails
  // with no state changed.
  if (!relayed) co_return std::unexpected(Error::stun(relayed.error()));
  auto lifetime = Lifetime::get_from(response);
  if (!lifetime) co_return std::unexpected(Error::stun(lifetime.error()));

  // The queue exists only from here on, so deliver_relayed drops data that arrives before the
  // allocation.
  auto [tx, rx] = util::sync::channel<RelayedDatagram>(kInboundQueueSize);
  inbound_->sender = std::move(tx);
  allocated_ = true;
  inbound_->clock = shared_->clock;
  // The key is copied while the lock is held. Without authentication it is the default-constructed
  // MessageIntegrity.
  const stun::MessageIntegrity integrity = *integrity_;
  // The lock is released before the RelayConn is built.
  guard.unlock();

  co_return RelayConn::create(relayed->socket_addr(), integrity, std::move(nonce), *lifetime, std::move(rx),
                              shared_from_this());
}

void Client::set_relayed_sink(util::PacketSink* sink) { inbound_->sink = sink; }

void Client::end_relayed() {
  // Resetting the sender lets a queue reader drain what is queued and then see the end. The sink
  // is unbound and told at once.
  inbound_->sender.reset();
  inbound_->fed = false;
  if (auto* sink = std::exchange(inbound_->sink, nullptr)) sink->on_close();
}

awaitable<Result<void>> Client::close() {
  auto guard = co_await lock_.lock();
  token_.cancel();
  // The exchange keeps remove_sink from running twice, once here and once in the destructor.
  if (std::exchange(listening_, false)) shared_->conn->remove_sink(&receiver_);
  inbound_->sender.reset();
  inbound_->sink = nullptr;
  // Ending all transactions wakes every perform_transaction still waiting on an outcome.
  shared_->transactions.close_all();
  co_return Result<void>{};
}

}  // namespace turn
