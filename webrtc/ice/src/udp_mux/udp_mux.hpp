// The UDP multiplexer: one UDP socket shared by every agent of the process. Inbound datagrams
// go to the connection of the local username fragment they belong to: by the sender's address
// once known, otherwise by the STUN USERNAME.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/src/conn.hpp"
#include "util/src/host_udp_conn.hpp"

namespace ice {

class UdpMuxConn;
class UdpMuxLocalConn;

// An IPv4-mapped IPv6 address as the IPv4 address it stands for; other addresses unchanged.
util::SocketAddr unmap_ipv4(const util::SocketAddr& a);

// The multiplexer is the sink of its connection (a host socket) and routes each datagram in the
// call that read it. On a host socket bound to the unspecified address each datagram goes to the
// candidate of the local address it came to, and each candidate sends from its own address.
// Agents and the setting engine hold it as a `UdpMux`; its connections reach it as their
// `UdpMuxWriter`.
class UdpMuxSocket final : public util::PacketSink, public std::enable_shared_from_this<UdpMuxSocket> {
 public:
  // A multiplexer over a bound host socket; it reads from the socket at once.
  static std::shared_ptr<UdpMuxSocket> create(std::shared_ptr<util::HostUdpConn> socket);
  // Over another connection that hands its datagrams to a sink (the in-memory link of tests):
  // every send leaves from the connection's one address.
  static std::shared_ptr<UdpMuxSocket> create(std::shared_ptr<util::Conn> conn);

  util::awaitable<util::Result<void>> close();
  // The connection of a local username fragment, made on first use.
  util::awaitable<util::Result<std::shared_ptr<UdpMuxConn>>> get_conn(std::string ufrag);
  util::awaitable<void> remove_conn(std::string ufrag);

  // What a connection asks of its multiplexer: replies from `addr` belong to `conn` from now on.
  void register_conn_for_address(std::shared_ptr<UdpMuxConn> conn, util::SocketAddr addr);
  // Sends from the local address `source` when given (a host socket bound to the unspecified
  // address; ignored otherwise), without waiting; none when the socket cannot send at once.
  std::optional<util::Result<size_t>> try_send_to(std::span<const uint8_t> data, util::SocketAddr target,
                                                  const std::optional<util::IpAddr>& source) {
    if (source && host_) return host_->try_send_from(data, target, *source);
    return conn_->try_send_to(data, target);
  }
  // Once try_send_to may take a datagram again (the socket's `writable`).
  util::awaitable<util::Result<void>> writable();
  bool is_closed() const { return !open_; }
  // Introspection for tests: the connection registered for an address, if any.
  std::shared_ptr<UdpMuxConn> conn_for_address(const util::SocketAddr& a) const;
  size_t conn_count() const { return conns_by_ufrag_.size(); }

  UdpMuxSocket(std::shared_ptr<util::Conn> conn, util::HostUdpConn* host) : conn_(std::move(conn)), host_(host) {}
  ~UdpMuxSocket() override;

  // The socket's sink: routes one datagram to the connection of its sender or STUN username.
  void on_packet(util::Instant now, std::span<uint8_t> data, util::PacketAddrs addrs) override;
  void flush(util::Instant now) override;

 private:
  friend class UdpMuxConn;
  // `to`: the local address the datagram came to, when the socket tells.
  void route(util::Instant now, std::span<uint8_t> data, const util::SocketAddr& source, const util::IpAddr* to);
  static std::shared_ptr<UdpMuxSocket> bind(std::shared_ptr<UdpMuxSocket> mux);
  // Removes the connection's table entries when it is still the one registered for its ufrag
  // (`only`; null: whichever is).
  void remove_conn_entries(const std::string& ufrag, const UdpMuxConn* only);

  // The connections that got datagrams in the batch being read, held until its flush (a sink
  // may close its connection meanwhile); `flushing_` is the list being flushed, both reused.
  std::vector<std::shared_ptr<UdpMuxConn>> fed_;
  std::vector<std::shared_ptr<UdpMuxConn>> flushing_;
  std::shared_ptr<util::Conn> conn_;
  util::HostUdpConn* host_ = nullptr;  // conn_, when it is a host socket
  std::map<std::string, std::shared_ptr<UdpMuxConn>> conns_by_ufrag_;
  std::map<util::SocketAddr, std::shared_ptr<UdpMuxConn>> conns_by_address_;
  // The last sender route found: a batch comes from one sender. Cleared whenever
  // conns_by_address_ changes.
  std::optional<util::SocketAddr> routed_from_;
  UdpMuxConn* routed_to_ = nullptr;
  bool open_ = true;
  bool bound_ = false;  // the multiplexer is the socket's sink
};

// What agents and the setting engine hold, and what a mux connection reaches: the one
// multiplexer.
using UdpMux = UdpMuxSocket;
using UdpMuxWriter = UdpMuxSocket;

// The multiplexer's view for one local username fragment: hands the datagrams routed to it to
// its sinks, sends through the shared socket. It keeps no queue: a reader binds a sink.
class UdpMuxConn final : public util::Conn, public std::enable_shared_from_this<UdpMuxConn> {
 public:
  UdpMuxConn(std::string ufrag, util::SocketAddr local_addr, std::weak_ptr<UdpMuxWriter> mux);

  util::awaitable<util::Result<void>> connect(util::SocketAddr addr) override;
  util::awaitable<util::Result<size_t>> recv(std::span<uint8_t> buf) override;
  util::awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> buf) override;
  util::awaitable<util::Result<size_t>> send(std::span<const uint8_t> data) override;
  // Without waiting; registers the target's route (its replies come to this connection) on
  // the first send to it. None when the socket cannot send at once.
  std::optional<util::Result<size_t>> try_send_to(std::span<const uint8_t> data, util::SocketAddr target) override {
    return try_send_from(data, target, std::nullopt);
  }
  // The same from one of the host's addresses (see `UdpMuxWriter::try_send_to`).
  std::optional<util::Result<size_t>> try_send_from(std::span<const uint8_t> data, util::SocketAddr target,
                                                    const std::optional<util::IpAddr>& source);
  // The shared socket's; fails once this connection or the multiplexer is closed.
  util::awaitable<util::Result<void>> writable() override;
  util::Result<util::SocketAddr> local_addr() const override { return local_addr_; }
  std::optional<util::SocketAddr> remote_addr() const override { return std::nullopt; }
  util::awaitable<util::Result<void>> close() override;
  // Datagrams for this username fragment go to a sink in the call that read them: to the
  // earliest added for the local address they came to, else the earliest added for any
  // address, else the earliest added; without a sink they are dropped. `recv` and `recv_from`
  // are not applicable.
  bool add_sink(util::PacketSink* sink) override { return add_sink_for(sink, {}); }
  // A sink for datagrams that came to one of `locals` (none: any address).
  bool add_sink_for(util::PacketSink* sink, std::vector<util::IpAddr> locals);
  void remove_sink(util::PacketSink* sink) override;

  // This connection as seen from some of the host's addresses (`locals`, in its family): one
  // candidate's connection, which gets the datagrams that came to them and sends from the
  // address when it is one. The same object while it is in use.
  std::shared_ptr<UdpMuxLocalConn> local_conn(std::vector<util::IpAddr> locals);

  // Closes the connection and ends its registration with the multiplexer (its ufrag and its
  // routes) at once. A second close does nothing.
  void close_now();
  bool is_closed() const { return closed_; }

  const std::string& ufrag() const { return ufrag_; }
  // The remote addresses whose datagrams the multiplexer routes here.
  const std::set<util::SocketAddr>& addresses() const { return addresses_; }
  void forget_address(const util::SocketAddr& a);
  void forget_addresses();
 private:
  friend class UdpMuxSocket;
  // Hands one datagram to its sink; false when there is none.
  bool deliver(util::Instant now, std::span<uint8_t> data, const util::SocketAddr& source, const util::IpAddr* to);
  // Flushes the sinks that got datagrams since the last flush.
  void flush(util::Instant now);
  std::string ufrag_;
  util::SocketAddr local_addr_;
  std::weak_ptr<UdpMuxWriter> mux_;
  // mux_'s object, used only while mux_ has not expired: a send without waiting checks that
  // instead of taking a reference per datagram (all on the runtime thread).
  UdpMuxWriter* writer_ = nullptr;
  bool closed_ = false;
  bool flush_due_ = false;  // the multiplexer holds it for the flush that ends the batch
  std::set<util::SocketAddr> addresses_;
  // The last target a send without waiting found among addresses_, and its address on the
  // wire; forgotten with the address.
  std::optional<util::SocketAddr> sent_to_;
  util::SocketAddr sent_to_wire_;
  struct SinkEntry {
    util::PacketSink* sink;
    std::vector<util::IpAddr> locals;  // empty: any
    bool fed = false;                  // got datagrams since the last flush
  };
  std::vector<SinkEntry> sinks_;
  std::map<std::vector<util::IpAddr>, std::weak_ptr<UdpMuxLocalConn>> local_conns_;
};

// A username fragment's multiplexer connection for one candidate: the datagrams that came to
// the candidate's local addresses, sends from its address. Closing it closes the connection
// it stands on (as a candidate's close always has).
class UdpMuxLocalConn final : public util::Conn {
 public:
  UdpMuxLocalConn(std::shared_ptr<UdpMuxConn> conn, std::vector<util::IpAddr> locals);

  util::awaitable<util::Result<void>> connect(util::SocketAddr addr) override { return conn_->connect(addr); }
  util::awaitable<util::Result<size_t>> recv(std::span<uint8_t> buf) override { return conn_->recv(buf); }
  util::awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> buf) override {
    return conn_->recv_from(buf);
  }
  util::awaitable<util::Result<size_t>> send(std::span<const uint8_t> data) override { return conn_->send(data); }
  std::optional<util::Result<size_t>> try_send_to(std::span<const uint8_t> data, util::SocketAddr target) override {
    return conn_->try_send_from(data, target, source_);
  }
  util::awaitable<util::Result<void>> writable() override;
  bool add_sink(util::PacketSink* sink) override { return conn_->add_sink_for(sink, locals_); }
  void remove_sink(util::PacketSink* sink) override { conn_->remove_sink(sink); }
  util::Result<util::SocketAddr> local_addr() const override;
  std::optional<util::SocketAddr> remote_addr() const override { return std::nullopt; }
  util::awaitable<util::Result<void>> close() override { return conn_->close(); }

  const std::shared_ptr<UdpMuxConn>& mux_conn() const { return conn_; }

 private:
  std::shared_ptr<UdpMuxConn> conn_;
  std::vector<util::IpAddr> locals_;
  std::optional<util::IpAddr> source_;  // the one local address, when there is one
};

// An IPv4-mapped IPv6 address as the IPv4 address it stands for; other addresses unchanged.
util::SocketAddr unmap_ipv4(const util::SocketAddr& a);

}  // namespace ice
