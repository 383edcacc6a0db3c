// What a DTLS connection shares with its read loop and its handshake: internal to the layer.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "dtls/src/config/config.hpp"
#include "util/src/replay_detector.hpp"
#include "dtls/src/flight/flight.hpp"
#include "dtls/src/fragment_buffer/fragment_buffer.hpp"
#include "dtls/src/handshake_cache/handshake_cache.hpp"
#include "dtls/src/state/state.hpp"
#include "util/src/clock.hpp"
#include "util/src/conn.hpp"
#include "util/src/sync/channel.hpp"
#include "util/src/sync/notify.hpp"

namespace dtls {

enum class HandshakeState : uint8_t { Errored = 0, Preparing = 1, Sending = 2, Waiting = 3, Finished = 4 };

// Records of the next epoch held until its keys exist: at most this many, and this many bytes.
inline constexpr size_t kMaxQueuedRecords = 64;
inline constexpr size_t kMaxQueuedBytes = 128 * 1024;
// Retransmission back-off: the interval doubles up to this cap; a flight that goes unanswered
// for a whole capped interval ends the handshake.
inline constexpr util::Duration kMaxRetransmitInterval = std::chrono::seconds(60);
// The read loop gives up on a next connection that fails this many receives in a row.
inline constexpr int kMaxConsecutiveRecvFailures = 8;

struct IncomingResult {
  bool is_handshake = false;
  std::optional<Alert> alert;
  std::optional<Error> error;
};

struct ConnInner : std::enable_shared_from_this<ConnInner> {
  std::shared_ptr<util::Conn> next;
  std::shared_ptr<util::Clock> clock;
  util::Executor executor;
  bool is_client = false;
  size_t mtu = 1200;
  size_t replay_window = 64;

  State state;
  HandshakeCache cache;
  HandshakeConfig cfg;
  FlightPtr flight;
  std::vector<Packet> flight_packets;  // the last prepared flight, resent as it is
  bool retransmit = false;

  // Read loop.
  FragmentBuffer fragments;
  std::vector<util::SlidingWindowDetector> replay;  // by epoch
  std::deque<std::vector<uint8_t>> queued_records;
  size_t queued_bytes = 0;
  util::sync::Sender<std::vector<uint8_t>> decrypted_tx;
  util::sync::Receiver<std::vector<uint8_t>> decrypted_rx;
  util::sync::Mutex read_mutex;
  util::sync::Notify handshake_notify;    // new handshake messages are in the cache
  util::sync::CancellationToken stop;     // tells the read loop to end
  util::sync::CancellationToken reader_done;  // the read loop has ended

  // Send path.
  util::sync::Mutex send_mutex;
  // Storage reused by every application-data record: the plain record, then the sealed one
  // (held under send_mutex until the next connection has taken it).
  std::vector<uint8_t> tx_plain;
  std::vector<uint8_t> tx_sealed;
  // Receive path: the opened record, and buffers the reader handed back for the next records.
  std::vector<uint8_t> rx_plain;
  std::vector<std::span<const uint8_t>> rx_records;
  std::vector<std::vector<uint8_t>> spare_buffers;

  bool handshake_completed = false;
  bool closed = false;
  bool close_notify_sent = false;
  bool send_closed = false;  // set by close: nothing more is sent

  // Send path (send_path.cpp).
  awaitable<Status> write_packets(std::vector<Packet> packets);
  // Numbers and seals one application-data record into tx_sealed; the caller holds send_mutex.
  Status seal_application_data(std::span<const uint8_t> data);
  // Sends tx_sealed, without a task when the next connection can take it at once.
  awaitable<Status> send_sealed();
  // A buffer for a record handed to the reader, and its return once read.
  std::vector<uint8_t> take_buffer();
  void give_back(std::vector<uint8_t> b);
  awaitable<Status> notify(AlertLevel level, AlertDescription description);
  Result<std::vector<std::vector<uint8_t>>> protect_packet(Packet& p);
  Result<std::vector<std::vector<uint8_t>>> protect_handshake_packet(Packet& p);
  Result<uint64_t> next_sequence_number(uint16_t epoch);

  // Receive path (read_loop.cpp).
  static awaitable<void> read_loop(std::shared_ptr<ConnInner> self);
  awaitable<Status> read_datagram(std::span<const uint8_t> datagram);
  awaitable<IncomingResult> handle_incoming_packet(std::span<const uint8_t> record, bool enqueue);
  awaitable<IncomingResult> handle_control_record(std::span<const uint8_t> record, RecordLayerHeader header,
                                                  bool enqueue);
  awaitable<Status> handle_queued_records();
  // Sends an alert answered by the read path; true when the read loop must stop.
  awaitable<Status> send_read_path_alert(const Alert& a);
  void hold_record(std::span<const uint8_t> record);

  // Handshake (handshaker.cpp).
  awaitable<Status> handshake(HandshakeState start);
  static awaitable<Status> run_handshake(std::shared_ptr<ConnInner> self, HandshakeState start) {
    co_return co_await self->handshake(start);
  }
  static awaitable<Status> handshake_for_test(std::shared_ptr<ConnInner> self) {
    co_return co_await self->handshake(HandshakeState::Preparing);
  }
  FlightContext flight_context();
};

}  // namespace dtls
