// The datagram connection that stands for one TURN allocation: sending obtains a permission
// for the peer, binds a channel in the background and sends as Send indications until the
// channel is bound, as ChannelData afterwards; two timers keep the allocation and the
// permissions alive.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stun/src/attributes.hpp"
#include "stun/src/integrity.hpp"
#include "turn/src/client/client.hpp"
#include "turn/src/client/periodic_timer.hpp"
#include "turn/src/error.hpp"
#include "util/src/conn.hpp"
#include "util/src/sync/notify.hpp"

namespace turn {

using util::awaitable;

inline constexpr auto kPermissionRefreshInterval = std::chrono::seconds(120);
inline constexpr auto kChannelRefreshAge = std::chrono::seconds(300);
inline constexpr int kMaxRetryAttempts = 3;
// After a failed allocation refresh the next one comes this much later instead of half a
// lifetime later: an allocation outlives a lost refresh (RFC 8656 8).
inline constexpr auto kAllocationRetryInterval = std::chrono::seconds(5);

// The failure a STUN error response stands for: its type and, when it has one, its error code.
Error error_response(const stun::Message& res);
// An error response with code 438 (Stale Nonce).
bool is_stale_nonce(const stun::Message& res);

enum class PermissionState : uint8_t { Unset = 0, Granted = 1 };

struct PeerPermission {
  PermissionState state = PermissionState::Unset;
  bool asked = false;  // a task asks for it (see RelayState::try_send_to)
};

// The allocation's state, shared by the connection and its timer tasks; `lock` is the relay
// lock, taken before the client lock, which keeps the awaited sends (`RelayConn::send_to`) and the
// release in order. The refresh timers and the permission tasks of `try_send_to` do not take it:
// a send never waits for their transactions.
class RelayState : public std::enable_shared_from_this<RelayState> {
 public:
  RelayState(std::shared_ptr<Client> client, stun::MessageIntegrity integrity, stun::TextAttribute nonce,
             util::Duration lifetime)
      : client(std::move(client)), integrity(std::move(integrity)), nonce(std::move(nonce)), lifetime(lifetime) {}

  std::shared_ptr<Client> client;
  stun::MessageIntegrity integrity;
  stun::TextAttribute nonce;
  util::Duration lifetime;
  // The server no longer holds the allocation (it answered a refresh with 437): nothing is sent
  // or refreshed any more, and sends fail.
  bool gone = false;
  // Peer IP text (no port) → permission.
  std::map<std::string, std::shared_ptr<PeerPermission>> permissions;
  util::sync::Mutex lock;

  // Permissions being asked for by `try_send_to`, woken when one is answered, and the failures
  // of those not granted (by peer IP text), reported by the next send to the peer.
  size_t permissions_asked = 0;
  util::sync::Notify permission_answered;
  std::map<std::string, Error> permission_failures;

  // Called with the relay lock held.
  awaitable<Result<size_t>> send_to(std::span<const uint8_t> payload, util::SocketAddr peer);
  // Without waiting (and without the relay lock), once the peer's permission is granted: as a
  // Send indication or ChannelData as `send_to` would. Before, none: the permission is asked
  // for on a task of its own, which ends `RelayConn::writable`'s wait.
  std::optional<Result<size_t>> try_send_to(std::span<const uint8_t> payload, const util::SocketAddr& peer);
  awaitable<Result<void>> create_permissions(std::vector<util::SocketAddr> peers);
  awaitable<Result<void>> refresh_allocation(util::Duration lifetime, bool dont_wait);
  void set_nonce_from(const stun::Message& res);
  // The failure an error response to one of our requests stands for; a stale nonce takes the
  // response's nonce and asks for another try (ErrTryAgain).
  Error refusal(const stun::Message& response);
  // The wait before the timer's next run (see `PeriodicTimer::Handler`).
  awaitable<std::optional<util::Duration>> on_refresh_timer(TimerIdRefresh id);
  // Gives the relay up once the server has dropped the allocation: see `gone`; the layer above
  // hears of it at once (`Client::end_relayed`).
  void give_up();

  // Runs outside the relay lock, in a task of its own, with the state's nonce and integrity.
  // An error response gives ErrUnexpectedResponse, but a stale nonce `refusal`'s ErrTryAgain.
  static awaitable<Result<void>> bind_channel(std::shared_ptr<RelayState> self, util::SocketAddr peer,
                                              uint16_t number);

 private:
  // The peer's permission, asked for (with retries on a stale nonce) until it is granted.
  awaitable<Result<void>> obtain_permission(const util::SocketAddr& peer);
  static awaitable<void> ask_permission(std::shared_ptr<RelayState> self, util::SocketAddr peer,
                                        std::shared_ptr<PeerPermission> perm);
  // The channel to send to the peer on (binding or refreshing it as due); none: a Send indication.
  Result<std::optional<uint16_t>> channel_for(const util::SocketAddr& peer);
  // The Send indication or ChannelData that carries the payload.
  Result<std::vector<uint8_t>> frame(std::span<const uint8_t> payload, const util::SocketAddr& peer);
  void start_bind(const util::SocketAddr& peer, uint16_t number, bool refresh);
};

class RelayConn final : public util::Conn, public std::enable_shared_from_this<RelayConn> {
 public:
  static std::shared_ptr<RelayConn> create(util::SocketAddr relayed, stun::MessageIntegrity integrity,
                                           stun::TextAttribute nonce, util::Duration lifetime,
                                           util::sync::Receiver<RelayedDatagram> inbound,
                                           std::shared_ptr<Client> client);
  ~RelayConn() override;

  awaitable<util::Result<void>> connect(util::SocketAddr addr) override;
  awaitable<util::Result<size_t>> recv(std::span<uint8_t> buf) override;
  awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> buf) override;
  awaitable<util::Result<size_t>> send(std::span<const uint8_t> data) override;
  awaitable<util::Result<size_t>> send_to(std::span<const uint8_t> data, util::SocketAddr target) override;
  // See RelayState::try_send_to.
  std::optional<util::Result<size_t>> try_send_to(std::span<const uint8_t> data, util::SocketAddr target) override;
  // Once no permission is being asked for and the client's connection can send.
  awaitable<util::Result<void>> writable() override;
  util::Result<util::SocketAddr> local_addr() const override { return relayed_; }
  std::optional<util::SocketAddr> remote_addr() const override { return std::nullopt; }
  // Stops the timers and releases the allocation (unless the server has dropped it).
  awaitable<util::Result<void>> close() override;
  // Relayed datagrams go to the sink in the call in which the client's connection handed over
  // the datagram that carried them (see `Client::set_relayed_sink`). One sink at a time.
  bool add_sink(util::PacketSink* sink) override;
  void remove_sink(util::PacketSink* sink) override;

  const std::shared_ptr<RelayState>& state() const { return state_; }
  const PeriodicTimer& allocation_timer() const { return allocation_timer_; }
  const PeriodicTimer& permission_timer() const { return permission_timer_; }

 private:
  RelayConn(util::SocketAddr relayed, std::shared_ptr<RelayState> state, util::sync::Receiver<RelayedDatagram> inbound,
            util::Duration lifetime);
  util::SocketAddr relayed_;
  std::shared_ptr<RelayState> state_;
  util::sync::Receiver<RelayedDatagram> inbound_;
  util::sync::Mutex inbound_lock_;
  util::PacketSink* sink_ = nullptr;
  PeriodicTimer allocation_timer_;
  PeriodicTimer permission_timer_;
};

}  // namespace turn
