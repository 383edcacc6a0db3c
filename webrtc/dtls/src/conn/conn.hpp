// The DTLS 1.2 connection: runs the handshake over a packet connection and then carries
// application data as protected records, as a `Conn` itself.
#pragma once

#include <memory>
#include <optional>

#include "dtls/src/config/config.hpp"
#include "dtls/src/error.hpp"
#include "dtls/src/state/state.hpp"
#include "util/src/clock.hpp"
#include "util/src/conn.hpp"

namespace dtls {

using util::awaitable;
namespace asio = boost::asio;

struct ConnInner;
namespace detail {
struct TestAccess;
}

// Largest application-data payload of one record (RFC 6347: 2^14 bytes of plaintext).
inline constexpr size_t kMaxApplicationDataSize = 16384;

class DTLSConn final : public util::Conn {
 public:
  // Checks the configuration, binds itself as the sink of `next_conn` (a connection that takes
  // none is refused) and runs the handshake on the calling task.
  // Returns the connection once the handshake has completed, or the error that ended it. With
  // `initial_state` (a state saved from an earlier connection) no datagram is exchanged.
  static awaitable<Result<std::shared_ptr<DTLSConn>>> create(std::shared_ptr<util::Conn> next_conn, Config config,
                                                            bool is_client,
                                                            std::optional<State> initial_state = std::nullopt);
  ~DTLSConn() override;

  // One application-data record per read. Waits at most `deadline` when given.
  awaitable<Result<size_t>> read(std::span<uint8_t> buf, std::optional<util::Duration> deadline = std::nullopt);
  // Sends the bytes as one protected record (at most kMaxApplicationDataSize bytes): try_send,
  // waiting for what is held to go while it gives none.
  awaitable<Result<size_t>> write(std::span<const uint8_t> data,
                                  std::optional<util::Duration> deadline = std::nullopt);
  // Sends close_notify once, unbinds from the next connection and closes it.
  awaitable<Status> close_conn();
  // An independent copy of the session state (keying-material export, peer certificates).
  State connection_state() const;

  // util::Conn
  awaitable<util::Result<void>> connect(util::SocketAddr addr) override;
  // One record's data; 0 once the peer's close_notify ended the connection and nothing is left.
  awaitable<util::Result<size_t>> recv(std::span<uint8_t> buf) override;
  awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> buf) override;
  awaitable<util::Result<size_t>> send(std::span<const uint8_t> data) override;
  awaitable<util::Result<size_t>> send_to(std::span<const uint8_t> data, util::SocketAddr target) override;
  // One record, sealed and handed to the next connection in the call. Should the next
  // connection be unable to take it at once, it is held and goes once the next connection is
  // writable (a failure then is only logged), and the size is returned; while a record or a
  // flight is held, none (nothing is sealed).
  std::optional<util::Result<size_t>> try_send(std::span<const uint8_t> data) override;
  // Once nothing is held; fails once the connection is closed.
  awaitable<util::Result<void>> writable() override;
  // Binds the layer above: each application-data record is handed to `upper->on_packet` in the
  // call that opened it (records that came earlier follow at once, from a posted handler), and
  // `upper->flush` runs after each batch of datagrams; `upper->on_close` when reading ends.
  // Always possible: the connection below feeds this one as its sink.
  bool set_sink(util::PacketSink* upper) override;
  util::Result<util::SocketAddr> local_addr() const override;
  std::optional<util::SocketAddr> remote_addr() const override;
  awaitable<util::Result<void>> close() override;

  // For tests and diagnostics: the flight the handshake ended on ("Flight 5", "Flight 6").
  std::string current_flight() const;

 private:
  friend struct detail::TestAccess;
  explicit DTLSConn(std::shared_ptr<ConnInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ConnInner> inner_;
};

}  // namespace dtls
