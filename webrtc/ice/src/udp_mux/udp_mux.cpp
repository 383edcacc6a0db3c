/*
 * Shares one UDP socket among ICE connections, one per username fragment. UdpMuxSocket is the
 * socket's packet sink. It routes each inbound datagram to a UdpMuxConn by the sender's address;
 * for an unknown sender it uses the part before ':' of a STUN USERNAME. Each connection fed in a
 * batch is queued so that flush() reaches its sinks once. A UdpMuxConn learns peer addresses as it
 * sends and registers each one with the multiplexer. UdpMuxLocalConn is one candidate's view,
 * bound to a set of local addresses, and deliver() picks the sink by the datagram's destination.
 * Closing a connection removes its ufrag and its routes.
 */
#include "ice/src/udp_mux/udp_mux.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ice/src/candidate/candidate.hpp"
#include "ice/src/util.hpp"
#include "stun/src/stun.hpp"
#include "util/src/utf8.hpp"
#include "util/src/log.hpp"

namespace ice {

using util::awaitable;

namespace {

const std::shared_ptr<spdlog::logger>& log_mux() {
  static auto l = util::log::get("webrtc_ice::udp_mux");
  return l;
}

LogLimiter& mux_log_limiter() {
  static LogLimiter l;
  return l;
}
// Rate-limits warnings about inbound datagrams. When lines were dropped before an allowed one,
// their count is logged first.
bool allow_mux_log() {
  uint64_t suppressed = 0;
  if (!mux_log_limiter().allow(util::system_clock()->now(), suppressed)) return false;
  if (suppressed > 0) log_mux()->warn("{} lines about inbound datagrams suppressed", suppressed);
  return true;
}

}  // namespace

util::SocketAddr unmap_ipv4(const util::SocketAddr& a) {
  if (a.address().is_v6() && a.address().to_v6().is_v4_mapped()) {
    return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.address().to_v6()), a.port()};
  }
  return a;
}

// ---------------------------------------------------------------- multiplexer

std::shared_ptr<UdpMuxSocket> UdpMuxSocket::create(std::shared_ptr<util::HostUdpConn> socket) {
  // The raw host pointer is taken before the shared pointer is moved into the constructor.
  auto* host = socket.get();
  return bind(std::make_shared<UdpMuxSocket>(std::move(socket), host));
}

std::shared_ptr<UdpMuxSocket> UdpMuxSocket::create(std::shared_ptr<util::Conn> conn) {
  return bind(std::make_shared<UdpMuxSocket>(std::move(conn), nullptr));
}

std::shared_ptr<UdpMuxSocket> UdpMuxSocket::bind(std::shared_ptr<UdpMuxSocket> mux) {
  // The socket keeps a raw pointer to this multiplexer. bound_ records whether it must be removed
  // again, which the destructor and close() both check.
  mux->bound_ = mux->conn_->add_sink(mux.get());
  if (!mux->bound_) {
    // A connection that hands no datagrams over cannot be shared: the multiplexer is closed.
    log_mux()->error("Could not read udp packet: the connection hands no datagrams over");
    mux->open_ = false;
  }
  return mux;
}

UdpMuxSocket::~UdpMuxSocket() {
  if (bound_) conn_->remove_sink(this);
}

void UdpMuxSocket::on_packet(util::Instant now, std::span<uint8_t> data, util::PacketAddrs addrs) {
  if (!addrs.from) return;  // a socket always tells the sender
  route(now, data, unmap_ipv4(*addrs.from), addrs.to);
}

void UdpMuxSocket::flush(util::Instant now) {
  // Swapping the lists lets connections fed during this flush go into the next batch instead of
  // into the list being walked. Clearing flush_due_ before the flush lets such a connection be
  // queued again.
  std::swap(fed_, flushing_);
  for (const auto& c : flushing_) {
    c->flush_due_ = false;
    c->flush(now);
  }
  flushing_.clear();
}

awaitable<util::Result<std::shared_ptr<UdpMuxConn>>> UdpMuxSocket::get_conn(std::string ufrag) {
  if (!open_) co_return std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn));
  // A repeated ufrag returns the existing connection, so callers share one entry per ufrag.
  if (auto it = conns_by_ufrag_.find(ufrag); it != conns_by_ufrag_.end()) co_return it->second;
  auto local = conn_->local_addr();
  if (!local) co_return std::unexpected(local.error());
  // The connection holds the multiplexer only weakly, so connections never keep the socket alive.
  auto c = std::make_shared<UdpMuxConn>(ufrag, *local, weak_from_this());
  conns_by_ufrag_.emplace(std::move(ufrag), c);
  co_return c;
}

void UdpMuxSocket::remove_conn_entries(const std::string& ufrag, const UdpMuxConn* only) {
  auto it = conns_by_ufrag_.find(ufrag);
  // With only set, a stale connection whose ufrag now belongs to a newer one leaves the newer
  // entry in place.
  if (it == conns_by_ufrag_.end() || (only && it->second.get() != only)) return;
  auto c = it->second;
  conns_by_ufrag_.erase(it);
  // The cached route holds a raw pointer that may point at the removed connection.
  routed_from_.reset();
  for (const auto& a : c->addresses()) {
    // Only addresses still owned by this connection are erased; an address already taken over by
    // another ufrag stays.
    if (auto e = conns_by_address_.find(a); e != conns_by_address_.end() && e->second == c) conns_by_address_.erase(e);
  }
  c->forget_addresses();
}

awaitable<void> UdpMuxSocket::remove_conn(std::string ufrag) {
  remove_conn_entries(ufrag, nullptr);
  co_return;
}

void UdpMuxSocket::register_conn_for_address(std::shared_ptr<UdpMuxConn> conn, util::SocketAddr addr) {
  // Once the multiplexer or the connection is closed, nothing is registered, so no route can
  // outlive close().
  if (!open_ || conn->is_closed()) return;
  routed_from_.reset();
  auto it = conns_by_address_.find(addr);
  // A new address is simply added. An address held by another ufrag moves to this one, and the old
  // owner forgets it so it registers again on its next send to it. The same ufrag changes nothing.
  if (it == conns_by_address_.end()) {
    conns_by_address_.emplace(addr, std::move(conn));
  } else if (it->second->ufrag() != conn->ufrag()) {
    it->second->forget_address(addr);
    it->second = std::move(conn);
  }
}

std::shared_ptr<UdpMuxConn> UdpMuxSocket::conn_for_address(const util::SocketAddr& a) const {
  auto it = conns_by_address_.find(a);
  return it == conns_by_address_.end() ? nullptr : it->second;
}

awaitable<util::Result<void>> UdpMuxSocket::close() {
  // A second close reports ErrAlreadyClosed.
  if (!open_) co_return std::unexpected(util::Error(util::Error::Kind::ErrAlreadyClosed));
  open_ = false;
  if (bound_) {
    bound_ = false;
    conn_->remove_sink(this);
  }
  // The table is emptied before close_now runs, so the remove_conn_entries call that each
  // connection makes back finds nothing to erase.
  auto conns = std::exchange(conns_by_ufrag_, {});
  for (auto& [ufrag, c] : conns) c->close_now();
  conns_by_address_.clear();
  routed_from_.reset();
  co_return util::Result<void>{};
}

void UdpMuxSocket::route(util::Instant now, std::span<uint8_t> data, const util::SocketAddr& source,
                         const util::IpAddr* to) {
  UdpMuxConn* target = nullptr;
  // One-entry cache from the last source to its connection, holding a raw pointer. Every change to
  // the tables resets it.
  if (routed_from_ && *routed_from_ == source) {
    target = routed_to_;
  } else if (auto it = conns_by_address_.find(source); it != conns_by_address_.end()) {
    target = it->second.get();
    routed_from_ = source;
    routed_to_ = target;
  }
  // An unknown sender reaches a connection only with a STUN message that carries a USERNAME. Any
  // other datagram from it is dropped. Routing by ufrag does not record the address; only sending
  // does that.
  if (!target && looks_like_stun(data)) {
    stun::Message m;
    if (auto r = m.decode_from(data); !r) {
      if (allow_mux_log()) log_mux()->warn("Failed to handle decode ICE from {}: {}", to_string(source), r.error().message());
      return;
    }
    auto user = m.find(stun::kAttrUsername);
    if (!user) {
      if (allow_mux_log()) log_mux()->warn("No username attribute in STUN message from {}", to_string(source));
      return;
    }
    if (auto bad = util::check_utf8(user->value)) {
      if (allow_mux_log()) {
        log_mux()->warn("Failed to decode USERNAME from STUN message as UTF-8: {}",
                        util::Error::utf8(std::move(*bad)).message());
      }
      return;
    }
    std::string_view name(reinterpret_cast<const char*>(user->value.data()), user->value.size());
    // "abc:xyz" gives "abc". A name without ':' is used whole.
    auto ufrag = name.substr(0, name.find(':'));
    if (auto it = conns_by_ufrag_.find(std::string(ufrag)); it != conns_by_ufrag_.end()) target = it->second.get();
  }
  // A closed connection is never fed, even while it is still in the tables.
  if (!target || target->is_closed()) return;
  // Held until the batch's flush: the sink may close the connection and drop it from the tables.
  if (!target->flush_due_) {
    target->flush_due_ = true;
    fed_.push_back(target->shared_from_this());
  }
  // A connection without a sink has no reader yet (a candidate binds one when it is added): the
  // datagram is dropped, as the socket would drop it.
  target->deliver(now, data, source, to);
}

// ---------------------------------------------------------------- connection

UdpMuxConn::UdpMuxConn(std::string ufrag, util::SocketAddr local_addr, std::weak_ptr<UdpMuxWriter> mux)
    : ufrag_(std::move(ufrag)), local_addr_(local_addr), mux_(std::move(mux)), writer_(mux_.lock().get()) {}

// Only sinks and try_send_from move data on this connection, so the stream-style calls here always
// fail.
awaitable<util::Result<void>> UdpMuxConn::connect(util::SocketAddr) {
  co_return std::unexpected(util::Error::not_applicable_io());
}
awaitable<util::Result<size_t>> UdpMuxConn::recv(std::span<uint8_t>) {
  co_return std::unexpected(util::Error::not_applicable_io());
}
awaitable<util::Result<size_t>> UdpMuxConn::send(std::span<const uint8_t>) {
  co_return std::unexpected(util::Error::not_applicable_io());
}

awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> UdpMuxConn::recv_from(std::span<uint8_t>) {
  co_return std::unexpected(util::Error::not_applicable_io());
}

namespace {
// Routes are kept in IPv4 form; an IPv6 socket sends to the IPv4-mapped form.
util::SocketAddr wire_address(const util::SocketAddr& local, const util::SocketAddr& key) {
  if (local.address().is_v6() && key.address().is_v4()) {
    return util::SocketAddr(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, key.address().to_v4()),
                            key.port());
  }
  return key;
}
}  // namespace

std::optional<util::Result<size_t>> UdpMuxConn::try_send_from(std::span<const uint8_t> data, util::SocketAddr target,
                                                             const std::optional<util::IpAddr>& source) {
  // A closed connection no longer speaks for its username fragment.
  if (is_closed()) return util::Result<size_t>(std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn)));
  if (!writer_ || mux_.expired()) return std::nullopt;  // writable reports it
  // Only a change of target does work: the unmapped key is registered once per address, and the
  // socket form is cached.
  if (!sent_to_ || *sent_to_ != target) {
    util::SocketAddr key = unmap_ipv4(target);
    // insert() reports false for an address already known, which avoids registering it again.
    if (addresses_.insert(key).second) writer_->register_conn_for_address(shared_from_this(), key);
    sent_to_ = target;
    sent_to_wire_ = wire_address(local_addr_, key);
  }
  return writer_->try_send_to(data, sent_to_wire_, source);
}

awaitable<util::Result<void>> UdpMuxSocket::writable() {
  // The copied pointer keeps the socket alive across the suspension, which the member alone would
  // not.
  auto conn = conn_;
  co_return co_await conn->writable();
}

awaitable<util::Result<void>> UdpMuxLocalConn::writable() {
  auto conn = conn_;
  co_return co_await conn->writable();
}

awaitable<util::Result<void>> UdpMuxConn::writable() {
  if (is_closed()) co_return std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn));
  // Locking the multiplexer holds it for the wait, and fails once it is gone.
  auto mux = mux_.lock();
  if (!mux) co_return std::unexpected(util::Error::other("UDP mux is gone"));
  co_return co_await mux->writable();
}

void UdpMuxConn::forget_address(const util::SocketAddr& a) {
  addresses_.erase(a);
  // Resetting the cached target makes the next send register the address again.
  sent_to_.reset();
}

void UdpMuxConn::forget_addresses() {
  addresses_.clear();
  sent_to_.reset();
}

bool UdpMuxConn::add_sink_for(util::PacketSink* sink, std::vector<util::IpAddr> locals) {
  if (!sink) return false;
  // Locals are stored unmapped, the same form deliver() compares against.
  for (auto& a : locals) a = unmap_ipv4(util::SocketAddr(a, 0)).address();
  sinks_.push_back(SinkEntry{sink, std::move(locals)});
  return true;
}

void UdpMuxConn::remove_sink(util::PacketSink* sink) {
  std::erase_if(sinks_, [&](const SinkEntry& e) { return e.sink == sink; });
}

bool UdpMuxConn::deliver(util::Instant now, std::span<uint8_t> data, const util::SocketAddr& source,
                         const util::IpAddr* to) {
  // With no sink the datagram is dropped, and false is returned.
  if (sinks_.empty()) return false;
  SinkEntry* pick = nullptr;
  if (to) {
    const auto local = unmap_ipv4(util::SocketAddr(*to, 0)).address();
    for (auto& e : sinks_) {
      if (std::find(e.locals.begin(), e.locals.end(), local) != e.locals.end()) {
        pick = &e;
        break;
      }
    }
  }
  if (!pick) {
    for (auto& e : sinks_) {
      if (e.locals.empty()) {
        pick = &e;
        break;
      }
    }
  }
  if (!pick) pick = &sinks_.front();
  // Only marked sinks are flushed, and each at most once per batch.
  pick->fed = true;
  // The sink may add or remove sinks: nothing of the list is used after the call.
  pick->sink->on_packet(now, data, util::PacketAddrs{&source, to});
  return true;
}

void UdpMuxConn::flush(util::Instant now) {
  for (size_t i = 0; i < sinks_.size(); ++i) {
    if (!sinks_[i].fed) continue;
    // The mark is cleared before the call, so a sink fed again during its flush is flushed in the
    // next batch.
    sinks_[i].fed = false;
    sinks_[i].sink->flush(now);
  }
}

std::shared_ptr<UdpMuxLocalConn> UdpMuxConn::local_conn(std::vector<util::IpAddr> locals) {
  for (auto& a : locals) a = unmap_ipv4(util::SocketAddr(a, 0)).address();
  // Expired entries are pruned. The same normalised list, in the same order, shares one live
  // UdpMuxLocalConn.
  std::erase_if(local_conns_, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = local_conns_[locals];
  if (auto c = slot.lock()) return c;
  auto c = std::make_shared<UdpMuxLocalConn>(shared_from_this(), std::move(locals));
  slot = c;
  return c;
}

// ---------------------------------------------------------------- one candidate's connection

UdpMuxLocalConn::UdpMuxLocalConn(std::shared_ptr<UdpMuxConn> conn, std::vector<util::IpAddr> locals)
    : conn_(std::move(conn)), locals_(std::move(locals)) {
  // Exactly one local address becomes the source address and the reported address. With none, or
  // with several, the socket's own address is used.
  if (locals_.size() == 1) source_ = locals_.front();
}

util::Result<util::SocketAddr> UdpMuxLocalConn::local_addr() const {
  auto a = conn_->local_addr();
  // The port is always the socket's; only the address is replaced.
  if (!a || !source_) return a;
  return util::SocketAddr(*source_, a->port());
}

awaitable<util::Result<void>> UdpMuxConn::close() {
  close_now();
  co_return util::Result<void>{};
}

void UdpMuxConn::close_now() {
  // Repeated calls do nothing. The multiplexer removes the entries only while they still belong to
  // this connection.
  if (closed_) return;
  closed_ = true;
  // The multiplexer forgets this connection and its routes (the address set says which).
  if (auto mux = mux_.lock()) mux->remove_conn_entries(ufrag_, this);
}

}  // namespace ice
