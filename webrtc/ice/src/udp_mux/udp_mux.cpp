#include "ice/src/udp_mux/udp_mux.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "ice/src/candidate/candidate.hpp"
#include "ice/src/util.hpp"
#include "stun/src/stun.hpp"
#include "util/src/utf8.hpp"
#include "util/src/log.hpp"

namespace ice {

using namespace boost::asio::experimental::awaitable_operators;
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

std::shared_ptr<UdpMuxSocket> UdpMuxSocket::create(const util::Executor& ex, std::shared_ptr<util::Conn> conn) {
  auto mux = std::make_shared<UdpMuxSocket>(ex, std::move(conn));
  mux->bound_ = mux->conn_->add_sink(mux.get());
  if (!mux->bound_) {
    // A connection that hands no datagrams over cannot be shared: the multiplexer is closed.
    log_mux()->error("Could not read udp packet: the connection hands no datagrams over");
    mux->open_ = false;
    mux->closed_.cancel();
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
  for (const auto& [ufrag, c] : conns_by_ufrag_) c->flush(now);
}

awaitable<util::Result<std::shared_ptr<util::Conn>>> UdpMuxSocket::get_conn(std::string ufrag) {
  if (!open_) co_return std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn));
  if (auto it = conns_by_ufrag_.find(ufrag); it != conns_by_ufrag_.end()) co_return it->second;
  auto local = conn_->local_addr();
  if (!local) co_return std::unexpected(local.error());
  auto c = std::make_shared<UdpMuxConn>(ex_, ufrag, *local, std::weak_ptr<UdpMuxWriter>(shared_from_this()));
  util::spawn(ex_, watch_conn_close(shared_from_this(), ufrag, c), "udp mux conn watcher");
  conns_by_ufrag_.emplace(std::move(ufrag), c);
  co_return c;
}

awaitable<void> UdpMuxSocket::watch_conn_close(std::shared_ptr<UdpMuxSocket> self, std::string ufrag,
                                               std::shared_ptr<UdpMuxConn> conn) {
  auto token = conn->closed_token();
  auto mux_closed = self->closed_;
  // The multiplexer's close ends the watch too, so that no watcher outlives it.
  co_await (token.cancelled() || mux_closed.cancelled());
  if (!mux_closed.is_cancelled()) self->remove_conn_entries(ufrag, conn.get());
}

void UdpMuxSocket::remove_conn_entries(const std::string& ufrag, const UdpMuxConn* only) {
  auto it = conns_by_ufrag_.find(ufrag);
  if (it == conns_by_ufrag_.end() || (only && it->second.get() != only)) return;
  auto c = it->second;
  conns_by_ufrag_.erase(it);
  routed_from_.reset();
  for (const auto& a : c->addresses()) {
    if (auto e = conns_by_address_.find(a); e != conns_by_address_.end() && e->second == c) conns_by_address_.erase(e);
  }
  c->forget_addresses();
}

awaitable<void> UdpMuxSocket::remove_conn(std::string ufrag) {
  remove_conn_entries(ufrag, nullptr);
  co_return;
}

awaitable<void> UdpMuxSocket::register_conn_for_address(std::shared_ptr<UdpMuxConn> conn, util::SocketAddr addr) {
  if (!open_ || conn->is_closed()) co_return;
  routed_from_.reset();
  auto it = conns_by_address_.find(addr);
  if (it == conns_by_address_.end()) {
    conns_by_address_.emplace(addr, std::move(conn));
  } else if (it->second->ufrag() != conn->ufrag()) {
    it->second->forget_address(addr);
    it->second = std::move(conn);
  }
  co_return;
}

awaitable<util::Result<size_t>> UdpMuxSocket::send_to(std::span<const uint8_t> data, util::SocketAddr target,
                                                 std::optional<util::IpAddr> source) {
  if (source && host_) co_return co_await host_->send_from(data, target, *source);
  co_return co_await conn_->send_to(data, target);
}

std::shared_ptr<UdpMuxConn> UdpMuxSocket::conn_for_address(const util::SocketAddr& a) const {
  auto it = conns_by_address_.find(a);
  return it == conns_by_address_.end() ? nullptr : it->second;
}

awaitable<util::Result<void>> UdpMuxSocket::close() {
  if (!open_) co_return std::unexpected(util::Error(util::Error::Kind::ErrAlreadyClosed));
  open_ = false;
  closed_.cancel();
  if (bound_) {
    bound_ = false;
    conn_->remove_sink(this);
  }
  auto conns = std::exchange(conns_by_ufrag_, {});
  for (auto& [ufrag, c] : conns) c->close_now();
  conns_by_address_.clear();
  routed_from_.reset();
  co_return util::Result<void>{};
}

void UdpMuxSocket::route(util::Instant now, std::span<uint8_t> data, const util::SocketAddr& source,
                         const util::IpAddr* to) {
  UdpMuxConn* target = nullptr;
  if (routed_from_ && *routed_from_ == source) {
    target = routed_to_;
  } else if (auto it = conns_by_address_.find(source); it != conns_by_address_.end()) {
    target = it->second.get();
    routed_from_ = source;
    routed_to_ = target;
  }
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
    auto ufrag = name.substr(0, name.find(':'));
    if (auto it = conns_by_ufrag_.find(std::string(ufrag)); it != conns_by_ufrag_.end()) target = it->second.get();
  }
  if (!target || target->is_closed()) return;
  if (target->deliver(now, data, source, to)) return;
  frame_.resize(kUdpMuxFrameSize);
  auto n = UdpMuxConn::encode_frame(frame_, data, source);
  if (!n) return;
  auto w = target->buffer().try_write(std::span<const uint8_t>(frame_.data(), *n));
  if (!w || !*w) {
    if (allow_mux_log()) log_mux()->error("Failed to write packet: {}", w ? w->error().message() : "buffer: busy");
  }
}

// ---------------------------------------------------------------- connection

UdpMuxConn::UdpMuxConn(util::Executor ex, std::string ufrag, util::SocketAddr local_addr, std::weak_ptr<UdpMuxWriter> mux)
    : ex_(std::move(ex)),
      ufrag_(std::move(ufrag)),
      local_addr_(local_addr),
      mux_(std::move(mux)),
      writer_(mux_.lock().get()),
      buffer_(0, kUdpMuxConnBufferBytes) {}

std::optional<size_t> UdpMuxConn::encode_frame(std::span<uint8_t> out, std::span<const uint8_t> data,
                                               const util::SocketAddr& source) {
  const bool v4 = source.address().is_v4();
  const size_t alen = v4 ? 7 : 27;
  const size_t total = 2 + data.size() + 2 + alen;
  if (data.size() > 0xFFFF || total > out.size()) return std::nullopt;
  uint8_t* p = out.data();
  auto le16 = [](uint8_t* q, uint16_t v) {
    q[0] = static_cast<uint8_t>(v);
    q[1] = static_cast<uint8_t>(v >> 8);
  };
  auto le32 = [](uint8_t* q, uint32_t v) {
    for (int i = 0; i < 4; ++i) q[i] = static_cast<uint8_t>(v >> (8 * i));
  };
  le16(p, static_cast<uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(p + 2, data.data(), data.size());
  p += 2 + data.size();
  le16(p, static_cast<uint16_t>(alen));
  p += 2;
  if (v4) {
    p[0] = 4;
    auto b = source.address().to_v4().to_bytes();
    std::memcpy(p + 1, b.data(), 4);
    le16(p + 5, source.port());
  } else {
    p[0] = 6;
    auto v6 = source.address().to_v6();
    auto b = v6.to_bytes();
    std::memcpy(p + 1, b.data(), 16);
    le16(p + 17, source.port());
    le32(p + 19, 0);  // flow label
    le32(p + 23, static_cast<uint32_t>(v6.scope_id()));
  }
  return total;
}

awaitable<util::Result<void>> UdpMuxConn::connect(util::SocketAddr) {
  co_return std::unexpected(util::Error::not_applicable_io());
}
awaitable<util::Result<size_t>> UdpMuxConn::recv(std::span<uint8_t>) {
  co_return std::unexpected(util::Error::not_applicable_io());
}
awaitable<util::Result<size_t>> UdpMuxConn::send(std::span<const uint8_t>) {
  co_return std::unexpected(util::Error::not_applicable_io());
}

awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> UdpMuxConn::recv_from(std::span<uint8_t> buf) {
  // Readers in turn share one frame; a second reader at the same time gets one of its own.
  std::vector<uint8_t> own;
  const bool shared = !frame_in_use_;
  if (shared) {
    frame_in_use_ = true;
    frame_.resize(kUdpMuxFrameSize);
  } else {
    own.resize(kUdpMuxFrameSize);
  }
  struct Release {
    bool* flag;
    ~Release() {
      if (flag) *flag = false;
    }
  } release{shared ? &frame_in_use_ : nullptr};
  std::span<uint8_t> frame = shared ? std::span<uint8_t>(frame_) : std::span<uint8_t>(own);
  auto r = co_await buffer_.read(frame);
  if (!r) co_return std::unexpected(r.error());
  const size_t n = *r;
  const util::Error short_err(util::Error::Kind::ErrBufferShort);
  if (n <= 10) co_return std::unexpected(short_err);
  const size_t len = frame[0] | (size_t{frame[1]} << 8);
  if (n < len + 11 || buf.size() < len) co_return std::unexpected(short_err);
  if (len > 0) std::memcpy(buf.data(), frame.data() + 2, len);
  const uint8_t* a = frame.data() + 2 + len;
  const size_t alen = a[0] | (size_t{a[1]} << 8);
  a += 2;
  const size_t avail = n - (len + 4);
  util::SocketAddr source;
  if (a[0] == 4) {
    if (alen < 7 || avail < 7) co_return std::unexpected(short_err);
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a + 1, 4);
    source = util::SocketAddr(boost::asio::ip::address_v4(b), static_cast<uint16_t>(a[5] | (a[6] << 8)));
  } else if (a[0] == 6) {
    if (alen < 27 || avail < 27) co_return std::unexpected(short_err);
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a + 1, 16);
    uint32_t scope = 0;
    for (int i = 0; i < 4; ++i) scope |= uint32_t{a[23 + i]} << (8 * i);
    source = util::SocketAddr(boost::asio::ip::address_v6(b, scope), static_cast<uint16_t>(a[17] | (a[18] << 8)));
  } else {
    co_return std::unexpected(util::Error(util::Error::Kind::ErrFailedToParseIpaddr));
  }
  co_return std::pair{len, source};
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
  if (is_closed()) return util::Result<size_t>(std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn)));
  if (!sent_to_ || *sent_to_ != target) {
    util::SocketAddr key = unmap_ipv4(target);
    if (!addresses_.contains(key)) return std::nullopt;  // send_to registers the route first
    sent_to_ = target;
    sent_to_wire_ = wire_address(local_addr_, key);
  }
  if (!writer_ || mux_.expired()) return std::nullopt;  // send_to reports it
  return writer_->try_send_to(data, sent_to_wire_, source);
}

awaitable<util::Result<size_t>> UdpMuxConn::send_to(std::span<const uint8_t> data, util::SocketAddr target) {
  co_return co_await send_from(data, target, std::nullopt);
}

awaitable<util::Result<size_t>> UdpMuxConn::send_from(std::span<const uint8_t> data, util::SocketAddr target,
                                                      std::optional<util::IpAddr> source) {
  // A closed connection no longer speaks for its username fragment.
  if (is_closed()) co_return std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn));
  util::SocketAddr key = unmap_ipv4(target);
  util::SocketAddr wire = wire_address(local_addr_, key);
  auto mux = mux_.lock();
  if (!addresses_.contains(key)) {
    addresses_.insert(key);
    if (mux) co_await mux->register_conn_for_address(shared_from_this(), key);
  }
  if (!mux) {
    co_return std::unexpected(
        util::Error::other(fmt::format("wanted to send {} bytes to {}, but UDP mux is gone", data.size(), to_string(wire))));
  }
  co_return co_await mux->send_to(data, wire, source);
}

void UdpMuxConn::forget_address(const util::SocketAddr& a) {
  addresses_.erase(a);
  sent_to_.reset();
}

void UdpMuxConn::forget_addresses() {
  addresses_.clear();
  sent_to_.reset();
}

bool UdpMuxConn::add_sink_for(util::PacketSink* sink, std::vector<util::IpAddr> locals) {
  if (!sink) return false;
  for (auto& a : locals) a = unmap_ipv4(util::SocketAddr(a, 0)).address();
  sinks_.push_back(SinkEntry{sink, std::move(locals)});
  return true;
}

void UdpMuxConn::remove_sink(util::PacketSink* sink) {
  std::erase_if(sinks_, [&](const SinkEntry& e) { return e.sink == sink; });
}

bool UdpMuxConn::deliver(util::Instant now, std::span<uint8_t> data, const util::SocketAddr& source,
                         const util::IpAddr* to) {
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
  pick->fed = true;
  // The sink may add or remove sinks: nothing of the list is used after the call.
  pick->sink->on_packet(now, data, util::PacketAddrs{&source, to});
  return true;
}

void UdpMuxConn::flush(util::Instant now) {
  for (size_t i = 0; i < sinks_.size(); ++i) {
    if (!sinks_[i].fed) continue;
    sinks_[i].fed = false;
    sinks_[i].sink->flush(now);
  }
}

std::shared_ptr<UdpMuxLocalConn> UdpMuxConn::local_conn(std::vector<util::IpAddr> locals) {
  for (auto& a : locals) a = unmap_ipv4(util::SocketAddr(a, 0)).address();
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
  if (locals_.size() == 1) source_ = locals_.front();
}

util::Result<util::SocketAddr> UdpMuxLocalConn::local_addr() const {
  auto a = conn_->local_addr();
  if (!a || !source_) return a;
  return util::SocketAddr(*source_, a->port());
}

awaitable<util::Result<void>> UdpMuxConn::close() {
  close_now();
  co_return util::Result<void>{};
}

void UdpMuxConn::close_now() {
  if (closed_.is_cancelled()) return;
  // The watcher removes this connection and its routes from the multiplexer; the address set
  // stays until then so that no route is left behind.
  closed_.cancel();
  util::spawn(ex_, util::Buffer::close_and_release(buffer_, shared_from_this()), "udp mux conn close");
}

}  // namespace ice
