/*
 * Implements one TURN allocation as a datagram connection over a `RelayState` shared with its
 * background tasks. A send first secures a permission for the peer's IP, awaited in `send_to` or
 * on a spawned `ask_permission` task in `try_send_to`. `frame` then wraps the payload as
 * ChannelData when the peer's channel is usable and as a Send indication otherwise, while
 * `channel_for` starts ChannelBind tasks as a side effect. Two `PeriodicTimer`s share one handler
 * that calls `on_refresh_timer` to renew the allocation or the permissions, retrying on a stale
 * nonce and giving the relay up on 437. Received datagrams arrive on the `inbound` channel and are
 * read by `recv_from` or pushed to a sink; `close` stops the timers and sends a zero-lifetime
 * refresh.
 */
#include "turn/src/client/relay_conn.hpp"

#include "stun/src/stun.hpp"
#include "turn/src/proto/attributes.hpp"
#include "turn/src/proto/channel_data.hpp"
#include "util/src/log.hpp"

#include <boost/asio/post.hpp>

namespace turn {

namespace {
spdlog::logger& logger() {
  static const auto log = util::log::get("turn::client::relay_conn");
  return *log;
}

std::string ip_text(const util::IpAddr& ip) { return ip.to_string(); }

// Wraps a TURN error as a util I/O error of kind Other, the form `util::Conn` callers receive.
util::Error as_io(const Error& e) { return util::Error::io(util::IoKind::Other, e); }

// 437 (Allocation Mismatch): the server holds no allocation for the request's 5-tuple.
constexpr stun::ErrorCode kCodeAllocationMismatch = 437;

const stun::MessageType kRefreshRequest(stun::kMethodRefresh, stun::kClassRequest);
const stun::MessageType kCreatePermissionRequest(stun::kMethodCreatePermission, stun::kClassRequest);
const stun::MessageType kChannelBindRequest(stun::kMethodChannelBind, stun::kClassRequest);
const stun::MessageType kChannelBindSuccess(stun::kMethodChannelBind, stun::kClassSuccessResponse);
const stun::MessageType kSendIndication(stun::kMethodSend, stun::kClassIndication);
}  // namespace

bool is_stale_nonce(const stun::Message& res) {
  auto code = stun::ErrorCodeAttribute::get_from(res);
  return code && code->code == stun::kCodeStaleNonce;
}

// Without an error code only the message type is given; with one, the code's text goes through
// `printable` before it is put into the message.
Error error_response(const stun::Message& res) {
  auto code = stun::ErrorCodeAttribute::get_from(res);
  if (!code) return Error::other(res.typ.to_string());
  return Error::other(fmt::format("{} (error {})", res.typ.to_string(), printable(code->to_string())));
}

// --- RelayState ----------------------------------------------------------------------------

awaitable<Result<void>> RelayState::obtain_permission(const util::SocketAddr& peer) {
  // Keyed by IP text alone, so sends to two ports of one peer share a single permission entry.
  const std::string ip = ip_text(peer.address());
  auto& slot = permissions[ip];
  if (!slot) slot = std::make_shared<PeerPermission>();
  // A local shared_ptr: another task may erase or replace the map entry during the awaits below,
  // and this keeps the permission being asked for alive.
  auto perm = slot;
  // An already Granted permission returns at once with no request. Otherwise one CreatePermission
  // per attempt, retried only on ErrTryAgain (a stale nonce, see `refusal`); with
  // kMaxRetryAttempts 3, a third stale nonce fails.
  for (int attempt = 1; perm->state != PermissionState::Granted; ++attempt) {
    std::vector<util::SocketAddr> one;
    one.push_back(peer);
    auto r = co_await create_permissions(std::move(one));
    if (r) {
      perm->state = PermissionState::Granted;
      // Kept in the table (and so refreshed) even when it was dropped meanwhile.
      permissions[ip] = perm;
      break;
    }
    if (r.error() == Error::Kind::ErrTryAgain && attempt < kMaxRetryAttempts) continue;
    // Erased only if the entry is still this one, so an entry re-created meanwhile for the same IP
    // survives.
    if (auto it = permissions.find(ip); it != permissions.end() && it->second == perm) permissions.erase(it);
    co_return std::unexpected(r.error());
  }
  co_return Result<void>{};
}

awaitable<void> RelayState::ask_permission(std::shared_ptr<RelayState> self, util::SocketAddr peer,
                                           std::shared_ptr<PeerPermission> perm) {
  // Without the relay lock: one peer's permission never waits for another's transaction (each
  // peer is asked for by one task at a time, see `try_send_to`).
  auto r = co_await self->obtain_permission(peer);
  // Parked for the next `try_send_to` to this IP to report, replacing any older failure.
  if (!r) self->permission_failures.insert_or_assign(ip_text(peer.address()), r.error());
  // Done whether or not the permission was granted, so a later send may ask again and
  // `RelayConn::writable`, which loops on the count, wakes.
  perm->asked = false;
  --self->permissions_asked;
  self->permission_answered.notify_waiters();
}

Result<std::optional<uint16_t>> RelayState::channel_for(const util::SocketAddr& peer) {
  auto& table = client->bindings();
  const auto now = client->clock()->now();
  ChannelBinding* b = table.find_by_address(peer);
  // `create` can give null, and then the send fails.
  if (!b) b = table.create(peer, now);
  if (!b) return std::unexpected(Error::other("Addr not found"));
  const uint16_t number = b->number;
  switch (b->state) {
    case ChannelBindingState::Idle:
      b->state = ChannelBindingState::Requested;
      // A bind that earlier got no answer left `held_until` set, so this one is logged as a
      // refresh; the flag only changes the log text.
      start_bind(peer, number, b->held_until.has_value());
      return std::nullopt;
    case ChannelBindingState::Requested:
    // A bind in flight or a Failed binding gives Send indications; no new bind is started here.
    case ChannelBindingState::Failed: return std::nullopt;
    case ChannelBindingState::Ready: {
      // With kChannelRefreshAge 300 s: at age 200 s the number is used as is; at 350 s a refresh
      // bind starts and the number is still used; past kChannelLifetime the channel is rebound and
      // Send indications go meanwhile.
      const auto age = now - b->refreshed_at;
      if (age > kChannelLifetime) {
        // The server has let the channel go: rebind it and send indications meanwhile.
        b->state = ChannelBindingState::Requested;
        start_bind(peer, number, true);
        return std::nullopt;
      }
      if (age > kChannelRefreshAge) {
        b->state = ChannelBindingState::Refreshing;
        start_bind(peer, number, true);
      }
      return number;
    }
    // A refresh in flight: the channel is still held, so its number stays in use.
    case ChannelBindingState::Refreshing: return number;
  }
  // Reached only for a state value outside the enum's named ones.
  return std::unexpected(Error::other("Addr not found"));
}

Result<std::vector<uint8_t>> RelayState::frame(std::span<const uint8_t> payload, const util::SocketAddr& peer) {
  // May start a ChannelBind as a side effect, so framing the same payload twice can yield
  // different forms.
  auto channel = channel_for(peer);
  if (!channel) return std::unexpected(channel.error());
  if (*channel) return ChannelData::encode(**channel, payload);
  // No usable channel: a Send indication with a fresh transaction id, the data, the peer's XOR
  // address and a fingerprint.
  stun::Message msg;
  const auto id = stun::TransactionId::random();
  const Data data(std::vector<uint8_t>(payload.begin(), payload.end()));
  const XorPeerAddress to(peer);
  if (auto r = msg.build({&id, &kSendIndication, &data, &to, &stun::kFingerprint}); !r) {
    return std::unexpected(Error::stun(r.error()));
  }
  return std::move(msg.raw);
}

awaitable<Result<size_t>> RelayState::send_to(std::span<const uint8_t> payload, util::SocketAddr peer) {
  // Checked first, so no permission request goes to a server that has dropped the allocation.
  if (gone) co_return std::unexpected(Error(Error::Kind::ErrNoAllocationFound));
  auto permitted = co_await obtain_permission(peer);
  if (!permitted) co_return std::unexpected(permitted.error());
  auto framed = frame(payload, peer);
  if (!framed) co_return std::unexpected(framed.error());
  // The caller holds the relay lock already; the client lock is taken second, the order the header
  // sets, and only around the write.
  auto guard = co_await client->lock().lock();
  auto n = co_await client->write_to(*framed, client->turn_server_addr());
  if (!n) co_return std::unexpected(Error::util(n.error()));
  co_return *n;
}

std::optional<Result<size_t>> RelayState::try_send_to(std::span<const uint8_t> payload, const util::SocketAddr& peer) {
  if (gone) return Result<size_t>(std::unexpected(Error(Error::Kind::ErrNoAllocationFound)));
  const std::string ip = ip_text(peer.address());
  // A failure parked by `ask_permission` is reported once, by this send, and removed, so the next
  // send asks for the permission anew.
  if (auto failed = permission_failures.find(ip); failed != permission_failures.end()) {
    Error e = std::move(failed->second);
    permission_failures.erase(failed);
    return Result<size_t>(std::unexpected(std::move(e)));
  }
  auto& perm = permissions[ip];
  if (!perm) perm = std::make_shared<PeerPermission>();
  // Not granted: at most one `ask_permission` task per entry, marked by `asked`; the caller gets
  // none and can wait on `writable`.
  if (perm->state != PermissionState::Granted) {
    if (!perm->asked) {
      perm->asked = true;
      ++permissions_asked;
      util::spawn(client->executor(), ask_permission(shared_from_this(), peer, perm), "turn permission");
    }
    return std::nullopt;
  }
  auto framed = frame(payload, peer);
  if (!framed) return Result<size_t>(std::unexpected(framed.error()));
  auto n = client->try_write_to_server(*framed);
  // None from the client is passed on as none, as before a permission.
  if (!n) return std::nullopt;
  if (!*n) return Result<size_t>(std::unexpected(Error::util(n->error())));
  return Result<size_t>(**n);
}

void RelayState::start_bind(const util::SocketAddr& peer, uint16_t number, bool refresh) {
  auto task = [](std::shared_ptr<RelayState> self, util::SocketAddr peer, uint16_t number,
                 bool refresh) -> awaitable<void> {
    Result<void> r;
    for (int attempt = 1;; ++attempt) {
      r = co_await bind_channel(self, peer, number);
      // Only ErrTryAgain is retried, so at most kMaxRetryAttempts ChannelBind requests go out.
      if (r || r.error() != Error::Kind::ErrTryAgain || attempt >= kMaxRetryAttempts) break;
    }
    auto& client = *self->client;
    const auto now = client.clock()->now();
    // Looked up again after the awaits: if the binding is gone meanwhile, only the outcome is
    // logged.
    auto* b = client.bindings().find_by_address(peer);
    if (r) {
      if (b) {
        b->state = ChannelBindingState::Ready;
        b->refreshed_at = now;
        // Sets the time `channel_for` measures the channel's age from.
        b->held_until = now + kChannelLifetime;
      }
      co_return;
    }
    if (b) {
      // An error response is taken as final. Any other failure, a lost answer or ErrTryAgain after
      // the last try, takes the branch below.
      if (r.error() == Error::Kind::ErrUnexpectedResponse) {
        b->state = ChannelBindingState::Failed;
      } else {
        // No answer: the server may have bound the channel all the same (the answer got lost)
        // and relay the peer's data on it. The peer keeps its number, whose data is still taken;
        // the next send binds it again, and goes as a Send indication meanwhile.
        b->state = ChannelBindingState::Idle;
        b->held_until = now + kChannelLifetime;
      }
    }
    logger().warn("{}{}", refresh ? "bind() for refresh failed: " : "bind() failed: ", r.error().message());
  };
  // The task holds the state by shared_ptr, so the state outlives a closed RelayConn until the
  // bind ends.
  util::spawn(client->executor(), task(shared_from_this(), peer, number, refresh), "turn channel bind");
}

awaitable<Result<void>> RelayState::bind_channel(std::shared_ptr<RelayState> self, util::SocketAddr peer,
                                                 uint16_t number) {
  auto client = self->client;
  stun::Message msg;
  const auto id = stun::TransactionId::random();
  const XorPeerAddress to(peer);
  const ChannelNumber channel(number);
  const auto username = client->username();
  const auto realm = client->realm();
  // Uses the state's current nonce; a stale nonce is replaced through `refusal`, so `start_bind`'s
  // retry carries the new one.
  if (auto r = msg.build({&id, &kChannelBindRequest, &to, &channel, &username, &realm, &self->nonce, &self->integrity,
                          &stun::kFingerprint});
      !r) {
    co_return std::unexpected(Error::stun(r.error()));
  }
  auto res = co_await client->perform_transaction(msg, client->turn_server_addr(), false);
  if (!res) co_return std::unexpected(res.error());
  // Only a ChannelBind success counts; any other response except a stale nonce gives
  // ErrUnexpectedResponse.
  if (res->msg.typ == kChannelBindSuccess) co_return Result<void>{};
  if (res->msg.typ.klass == stun::kClassErrorResponse && is_stale_nonce(res->msg)) {
    co_return std::unexpected(self->refusal(res->msg));
  }
  co_return std::unexpected(Error(Error::Kind::ErrUnexpectedResponse));
}

awaitable<Result<void>> RelayState::create_permissions(std::vector<util::SocketAddr> peers) {
  stun::Message msg;
  {
    // The client lock is held only while the message is built from the username, realm and nonce,
    // and is released before the transaction.
    auto guard = co_await client->lock().lock();
    const auto id = stun::TransactionId::random();
    std::vector<XorPeerAddress> addrs;
    addrs.reserve(peers.size());
    for (const auto& p : peers) addrs.emplace_back(p);
    const auto username = client->username();
    const auto realm = client->realm();
    // One request carries every peer address; the integrity follows the attributes it covers and
    // the fingerprint comes last.
    std::vector<const stun::Setter*> setters{&id, &kCreatePermissionRequest};
    for (const auto& a : addrs) setters.push_back(&a);
    for (const stun::Setter* s : {static_cast<const stun::Setter*>(&username), static_cast<const stun::Setter*>(&realm),
                                  static_cast<const stun::Setter*>(&nonce), static_cast<const stun::Setter*>(&integrity),
                                  static_cast<const stun::Setter*>(&stun::kFingerprint)}) {
      setters.push_back(s);
    }
    if (auto r = msg.build(setters); !r) co_return std::unexpected(Error::stun(r.error()));
  }
  // The transaction runs without the client lock: nothing else waits for its answer.
  auto res = co_await client->perform_transaction(msg, client->turn_server_addr(), false);
  if (!res) co_return std::unexpected(res.error());
  // Any non-error response counts as success; a stale nonce becomes ErrTryAgain with the nonce
  // updated.
  if (res->msg.typ.klass == stun::kClassErrorResponse) co_return std::unexpected(refusal(res->msg));
  co_return Result<void>{};
}

awaitable<Result<void>> RelayState::refresh_allocation(util::Duration lifetime_asked, bool dont_wait) {
  stun::Message msg;
  const auto id = stun::TransactionId::random();
  // A zero lifetime asks the server to release the allocation, as `close` does.
  const Lifetime lt(lifetime_asked);
  const auto username = client->username();
  const auto realm = client->realm();
  if (auto r = msg.build({&id, &kRefreshRequest, &lt, &username, &realm, &nonce, &integrity, &stun::kFingerprint}); !r) {
    co_return std::unexpected(Error::stun(r.error()));
  }
  auto res = co_await client->perform_transaction(msg, client->turn_server_addr(), dont_wait);
  if (!res) co_return std::unexpected(res.error());
  // With dont_wait, success is returned right after the transaction call, without reading any
  // response.
  if (dont_wait) co_return Result<void>{};
  const auto& response = res->msg;
  // The allocation was not refreshed: that is a failure, not a success.
  if (response.typ.klass == stun::kClassErrorResponse) {
    auto code = stun::ErrorCodeAttribute::get_from(response);
    // 437 becomes ErrNoAllocationFound, which `on_refresh_timer` turns into `give_up`.
    if (code && code->code == kCodeAllocationMismatch) co_return std::unexpected(Error(Error::Kind::ErrNoAllocationFound));
    co_return std::unexpected(refusal(response));
  }
  auto got = Lifetime::get_from(response);
  if (!got) co_return std::unexpected(Error::stun(got.error()));
  // The lifetime the server granted replaces ours and is the one the next refresh asks for.
  lifetime = *got;
  co_return Result<void>{};
}

Error RelayState::refusal(const stun::Message& response) {
  if (is_stale_nonce(response)) {
    // Side effect: the response's nonce replaces the state's, so the retry is signed with it.
    set_nonce_from(response);
    return Error(Error::Kind::ErrTryAgain);
  }
  return error_response(response);
}

void RelayState::set_nonce_from(const stun::Message& res) {
  auto n = stun::TextAttribute::get_from_as(res, stun::kAttrNonce);
  // Without a NONCE attribute the old nonce is kept and the retry uses it.
  if (n) {
    nonce = std::move(*n);
  } else {
    logger().warn("refresh allocation: 438 but no nonce.");
  }
}

void RelayState::give_up() {
  // `exchange` lets only the first call reach the client.
  if (std::exchange(gone, true)) return;
  client->end_relayed();
}

awaitable<std::optional<util::Duration>> RelayState::on_refresh_timer(TimerIdRefresh id) {
  // Once gone no request is made; the RelayConn handler then stops both timers.
  if (gone) co_return std::nullopt;
  if (id == TimerIdRefresh::AllocationRefresh) {
    const auto lt = lifetime;
    Result<void> r;
    // Each attempt asks for the lifetime read before the loop; only ErrTryAgain leads to another.
    for (int attempt = 0; attempt < kMaxRetryAttempts; ++attempt) {
      r = co_await refresh_allocation(lt, false);
      if (r || r.error() != Error::Kind::ErrTryAgain) break;
    }
    if (r) co_return std::nullopt;
    if (r.error() == Error::Kind::ErrNoAllocationFound) {
      logger().warn("refresh allocation: the server holds the allocation no more (437), the relay is given up");
      give_up();
      co_return std::nullopt;
    }
    // The allocation lives on at the server until its lifetime ends: try again soon, not half a
    // lifetime later, when it would be gone.
    logger().warn("refresh allocation failed: {}; trying again in {} s", r.error().message(),
                  std::chrono::duration_cast<std::chrono::seconds>(kAllocationRetryInterval).count());
    // For example, a 600 s lifetime gives the timer a 300 s period, but after a failure the next
    // run comes 5 s later.
    co_return util::Duration(kAllocationRetryInterval);
  }

  Result<void> r;
  // What this refresh asks for: a permission added while it runs is asked for by its own task.
  std::vector<std::shared_ptr<PeerPermission>> asked;
  for (int attempt = 0; attempt < kMaxRetryAttempts; ++attempt) {
    std::vector<util::SocketAddr> peers;
    asked.clear();
    // Every permission in the table, granted or not, goes into one CreatePermission; the snapshot
    // is rebuilt each attempt because sends may add entries during the awaits.
    for (const auto& [ip, perm] : permissions) {
      boost::system::error_code ec;
      // Keys are IP text; one that does not parse is skipped. Port 0 is used because a permission
      // is for an address only.
      auto addr = util::asio::ip::make_address(ip, ec);
      if (ec) continue;
      peers.emplace_back(addr, 0);
      asked.push_back(perm);
    }
    // An empty table sends no request, and the timer keeps its interval.
    if (peers.empty()) co_return std::nullopt;
    r = co_await create_permissions(std::move(peers));
    if (r) {
      // Only the permissions in this snapshot are marked Granted; those added meanwhile are asked
      // for by their own tasks.
      for (auto& perm : asked) perm->state = PermissionState::Granted;
      co_return std::nullopt;
    }
    if (r.error() != Error::Kind::ErrTryAgain) {
      logger().error("fail to refresh permissions: {}", r.error().message());
      break;
    }
  }
  // Reached after a non-retryable error or after every attempt got ErrTryAgain.
  if (!r) {
    logger().warn("refresh permissions failed");
    // The server will let these permissions lapse: the next send asks for them again.
    for (auto& perm : asked) perm->state = PermissionState::Unset;
  }
  co_return std::nullopt;
}

// --- RelayConn -----------------------------------------------------------------------------

RelayConn::RelayConn(util::SocketAddr relayed, std::shared_ptr<RelayState> state,
                     util::sync::Receiver<RelayedDatagram> inbound, util::Duration lifetime)
    : relayed_(relayed),
      state_(std::move(state)),
      inbound_(std::move(inbound)),
      allocation_timer_(TimerIdRefresh::AllocationRefresh, lifetime / 2),
      permission_timer_(TimerIdRefresh::PermissionRefresh, kPermissionRefreshInterval) {}

RelayConn::~RelayConn() {
  allocation_timer_.stop();
  permission_timer_.stop();
  // The client's sink is cleared only when this connection set one.
  if (sink_) state_->client->set_relayed_sink(nullptr);
}

std::shared_ptr<RelayConn> RelayConn::create(util::SocketAddr relayed, stun::MessageIntegrity integrity,
                                             stun::TextAttribute nonce, util::Duration lifetime,
                                             util::sync::Receiver<RelayedDatagram> inbound,
                                             std::shared_ptr<Client> client) {
  auto state = std::make_shared<RelayState>(client, std::move(integrity), std::move(nonce), lifetime);
  // `new` because the constructor is private, which `make_shared` cannot reach.
  std::shared_ptr<RelayConn> conn(new RelayConn(relayed, state, std::move(inbound), lifetime));
  // The refreshes take no lock: a send through the relay never waits for their transactions.
  auto handler = [state, weak = std::weak_ptr<RelayConn>(conn)](TimerIdRefresh id) -> awaitable<std::optional<util::Duration>> {
    const auto next = co_await state->on_refresh_timer(id);
    if (state->gone) {
      if (auto c = weak.lock()) {
        c->allocation_timer_.stop();
        c->permission_timer_.stop();
      }
    }
    co_return next;
  };
  // Both timers share the handler and are told apart by their id: the allocation timer runs every
  // lifetime/2, the permission timer every kPermissionRefreshInterval; a 600 s lifetime gives 300
  // s and 120 s.
  conn->allocation_timer_.start(client->executor(), client->clock(), handler);
  conn->permission_timer_.start(client->executor(), client->clock(), handler);
  return conn;
}

// The connected-style calls do not apply to a relay and fail with not_applicable_io.
awaitable<util::Result<void>> RelayConn::connect(util::SocketAddr) { co_return std::unexpected(util::Error::not_applicable_io()); }
awaitable<util::Result<size_t>> RelayConn::recv(std::span<uint8_t>) { co_return std::unexpected(util::Error::not_applicable_io()); }
awaitable<util::Result<size_t>> RelayConn::send(std::span<const uint8_t>) {
  co_return std::unexpected(util::Error::not_applicable_io());
}

awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> RelayConn::recv_from(std::span<uint8_t> buf) {
  // Keeps the connection alive across the awaits.
  auto self = shared_from_this();
  // One reader at a time, so each datagram goes to exactly one caller.
  auto guard = co_await inbound_lock_.lock();
  auto d = co_await inbound_.recv();
  // A closed inbound channel is reported as a connection abort.
  if (!d) {
    co_return std::unexpected(util::Error::io(util::IoKind::ConnectionAborted, Error(Error::Kind::ErrAlreadyClosed)));
  }
  // A datagram larger than the buffer has already been taken from the channel, so it is lost and
  // the call fails instead of truncating it.
  if (d->payload.size() > buf.size()) {
    co_return std::unexpected(util::Error::io(util::IoKind::InvalidInput, Error(Error::Kind::ErrShortBuffer)));
  }
  std::copy(d->payload.begin(), d->payload.end(), buf.begin());
  co_return std::pair{d->payload.size(), d->from};
}

bool RelayConn::add_sink(util::PacketSink* sink) {
  if (!sink || sink_) return false;
  sink_ = sink;
  state_->client->set_relayed_sink(sink);
  // What came before the binding goes first, from a handler of its own.
  if (inbound_.len() != 0) {
    // Posted so that `add_sink` returns before any delivery. The weak capture lets a connection
    // destroyed first be skipped, and `sink_` is checked before each datagram because `on_packet`
    // may remove the sink.
    util::asio::post(state_->client->executor(), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || !self->sink_) return;
      const auto now = self->state_->client->clock()->now();
      while (self->sink_) {
        auto d = self->inbound_.try_recv();
        if (!d) break;
        self->sink_->on_packet(now, d->payload, util::PacketAddrs{&d->from});
      }
      // One flush after the whole backlog, with the single time read before it.
      if (self->sink_) self->sink_->flush(now);
    });
  }
  return true;
}

void RelayConn::remove_sink(util::PacketSink* sink) {
  // A different or null sink leaves the current one in place.
  if (!sink || sink != sink_) return;
  sink_ = nullptr;
  state_->client->set_relayed_sink(nullptr);
}

awaitable<util::Result<size_t>> RelayConn::send_to(std::span<const uint8_t> data, util::SocketAddr target) {
  // The local copy keeps the state alive across the awaits; the relay lock is taken before
  // `RelayState::send_to` takes the client lock.
  auto state = state_;
  auto guard = co_await state->lock.lock();
  auto r = co_await state->send_to(data, target);
  if (!r) co_return std::unexpected(as_io(r.error()));
  co_return *r;
}

std::optional<util::Result<size_t>> RelayConn::try_send_to(std::span<const uint8_t> data, util::SocketAddr target) {
  // None is passed through, and TURN errors are mapped through `as_io` as in `send_to`.
  auto r = state_->try_send_to(data, target);
  if (!r) return std::nullopt;
  if (!*r) return util::Result<size_t>(std::unexpected(as_io(r->error())));
  return util::Result<size_t>(**r);
}

awaitable<util::Result<void>> RelayConn::writable() {
  auto state = state_;
  while (state->permissions_asked > 0) co_await state->permission_answered.notified();
  if (state->gone) co_return std::unexpected(as_io(Error(Error::Kind::ErrNoAllocationFound)));
  co_return co_await state->client->writable();
}

awaitable<util::Result<void>> RelayConn::close() {
  auto state = state_;
  // Timers are stopped first so no refresh starts after the release, though a handler already
  // running finishes.
  allocation_timer_.stop();
  permission_timer_.stop();
  // The release waits for any `send_to` holding the relay lock.
  auto guard = co_await state->lock.lock();
  if (state->gone) co_return util::Result<void>{};
  // A zero lifetime without waiting for the answer releases the allocation; a failure is only
  // logged, and `close` still succeeds.
  auto r = co_await state->refresh_allocation(util::Duration::zero(), true);
  if (!r) logger().debug("release of the allocation: {}", r.error().message());
  co_return util::Result<void>{};
}

}  // namespace turn
