// The client side of TURN (RFC 5766) over UDP: STUN transactions with retransmission, the
// two-step Allocate with long-term credentials, and the sink of the client's connection that
// sorts what the server sends (responses to their transactions, relayed data to the relay
// connection).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stun/src/attributes.hpp"
#include "stun/src/integrity.hpp"
#include "turn/src/client/binding.hpp"
#include "turn/src/client/transaction.hpp"
#include "turn/src/error.hpp"
#include "util/src/clock.hpp"
#include "util/src/conn.hpp"
#include "util/src/net.hpp"
#include "util/src/sync/channel.hpp"
#include "util/src/sync/notify.hpp"

namespace turn {

using util::awaitable;

class RelayConn;

inline constexpr size_t kInboundQueueSize = 1024;
inline constexpr size_t kMaxDatagramSize = 65535;

struct TurnClientConfig {
  std::string stun_server;  // "host:port", or empty
  std::string turn_server;  // "host:port"
  std::string username;
  std::string password;
  std::string realm;
  uint16_t rto_ms = 0;  // first retransmission interval; 0 means 200 ms
  std::shared_ptr<util::Conn> conn;
  std::shared_ptr<util::Net> net;      // none: a host handle
  std::shared_ptr<util::Clock> clock;  // none: the system clock
};

// One datagram relayed from a peer.
struct RelayedDatagram {
  std::vector<uint8_t> payload;
  util::SocketAddr from;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Resolves the server addresses (on the family of the connection's local address).
  static awaitable<Result<std::shared_ptr<Client>>> create(TurnClientConfig config);
  ~Client();

  // Binds the client as the sink of its connection, which from then on hands it every datagram
  // in the call that received it (once; later calls change nothing). Fails when the connection
  // takes no sink.
  awaitable<Result<void>> listen();
  // Obtains the allocation; at most once per client.
  awaitable<Result<std::shared_ptr<RelayConn>>> allocate();
  // Unbinds the client from its connection, ends the inbound queue and every transaction.
  awaitable<Result<void>> close();

  // The client lock: held while the allocation is obtained and around an awaited write_to; never
  // across the transaction of a refresh, permission or channel binding, which nothing waits for.
  util::sync::Mutex& lock() { return lock_; }

  // Sends the request and, unless ignore_outcome, waits for its response; needs no lock (each
  // transaction is its own). A request that carries MESSAGE-INTEGRITY gets only a response
  // signed with the same key; responses count only from the destination.
  awaitable<Result<TransactionOutcome>> perform_transaction(const stun::Message& msg, std::string to,
                                                            bool ignore_outcome);
  // Sends raw bytes to the destination.
  awaitable<util::Result<size_t>> write_to(std::span<const uint8_t> data, std::string to);
  // Relayed data to the server, without waiting and without the lock (it takes part in no
  // transaction); none when the connection cannot send at once, see `writable`.
  std::optional<util::Result<size_t>> try_write_to_server(std::span<const uint8_t> data);
  // The connection's `writable`.
  awaitable<util::Result<void>> writable();

  const std::string& turn_server_addr() const { return turn_server_text_; }
  stun::TextAttribute username() const { return username_; }
  stun::TextAttribute realm() const { return realm_; }
  ChannelBindingTable& bindings() { return *bindings_; }
  const std::shared_ptr<util::Clock>& clock() const { return shared_->clock; }
  const util::Executor& executor() const { return ex_; }
  // Outstanding transactions (for tests and diagnostics).
  size_t pending_transactions() const { return shared_->transactions.size(); }
  // The sink of the relayed datagrams (the relay connection's layer above): each is handed to it
  // in the call in which the client's connection handed over the datagram that carried it, and
  // the sink is flushed at the end of that batch; null queues them for `RelayConn::recv_from`
  // again. Datagrams queued before are handed over first.
  void set_relayed_sink(util::PacketSink* sink);
  // The allocation is gone: no relayed datagram follows. The sink hears of it at once
  // (`PacketSink::on_close`, and it is unbound), a reader of `RelayConn::recv_from` once it has
  // taken what is queued.
  void end_relayed();

 private:
  struct Inbound {
    std::optional<util::sync::Sender<RelayedDatagram>> sender;
    util::PacketSink* sink = nullptr;
    std::shared_ptr<util::Clock> clock;
    bool fed = false;              // the sink got datagrams since its last flush
  };
  // The client as the sink of its connection.
  struct Receiver final : util::PacketSink {
    explicit Receiver(Client& c) : client(c) {}
    Client& client;
    void on_packet(util::Instant now, std::span<uint8_t> bytes, util::PacketAddrs addrs) override;
    void flush(util::Instant now) override;
  };
  Client() = default;
  // Sorts one datagram from the connection; a bad one is dropped (and logged, rate-limited).
  void receive(util::Instant now, std::span<uint8_t> data, const util::SocketAddr& from);
  static Result<void> handle_stun(ClientShared& shared, Inbound& inbound, std::span<const uint8_t> data,
                                  const util::SocketAddr& from, const std::optional<util::SocketAddr>& turn_server);
  // Hands the relayed data in place (the datagram's own bytes, which the sink may rewrite).
  static Result<void> handle_channel_data(ChannelBindingTable& bindings, Inbound& inbound, std::span<uint8_t> data);
  static void deliver_relayed(Inbound& inbound, std::span<uint8_t> payload, const util::SocketAddr& from);

  util::Executor ex_;
  util::sync::Mutex lock_;
  std::shared_ptr<ClientShared> shared_;
  std::optional<util::SocketAddr> stun_server_;
  std::optional<util::SocketAddr> turn_server_;
  std::string stun_server_text_;
  std::string turn_server_text_;
  stun::TextAttribute username_;
  std::string password_;
  stun::TextAttribute realm_;
  std::shared_ptr<const stun::MessageIntegrity> integrity_ = std::make_shared<stun::MessageIntegrity>();
  std::shared_ptr<ChannelBindingTable> bindings_ = std::make_shared<ChannelBindingTable>();
  std::shared_ptr<Inbound> inbound_ = std::make_shared<Inbound>();
  util::sync::CancellationToken token_;
  uint16_t rto_ms_ = kDefaultRtoMs;
  Receiver receiver_{*this};
  bool listening_ = false;  // receiver_ is bound on the connection
  bool allocated_ = false;
  // Drops are reported at most once a second: a sender must not be able to flood the log.
  std::optional<util::Instant> last_drop_report_;
  size_t unreported_drops_ = 0;
};

}  // namespace turn
