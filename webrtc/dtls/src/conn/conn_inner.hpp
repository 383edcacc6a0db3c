// What a DTLS connection shares with its receive path and its handshake: internal to the layer.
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

// Records held until they can be read (those of the next epoch, and a ChangeCipherSpec that came
// before the keys exist), kept until read or the handshake ends: at most this many, and this many
// bytes.
inline constexpr size_t kMaxQueuedRecords = 64;
inline constexpr size_t kMaxQueuedBytes = 128 * 1024;
// Retransmission back-off: the interval doubles up to this cap; a flight that goes unanswered
// for a whole capped interval ends the handshake.
inline constexpr util::Duration kMaxRetransmitInterval = std::chrono::seconds(60);
// Application records waiting for a reader when no layer above is bound as a sink; a record that
// finds the ring full is dropped, as a socket's full receive buffer drops a datagram.
inline constexpr size_t kMaxPendingRecords = 64;

struct IncomingResult {
  bool is_handshake = false;
  std::optional<Alert> alert;
  std::optional<Error> error;
};

struct ConnInner : util::PacketSink, std::enable_shared_from_this<ConnInner> {
  // A connection dropped while still bound (its set-up abandoned half-way) leaves the connection
  // below no pointer to it.
  ~ConnInner() override {
    if (bound_to_next && next) (void)next->set_sink(nullptr);
  }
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

  // Receive path.
  FragmentBuffer fragments;
  std::vector<util::SlidingWindowDetector> replay;  // by epoch
  std::deque<std::vector<uint8_t>> queued_records;
  size_t queued_bytes = 0;
  util::sync::Sender<std::vector<uint8_t>> decrypted_tx;
  util::sync::Receiver<std::vector<uint8_t>> decrypted_rx;
  util::sync::Mutex read_mutex;
  util::sync::Notify handshake_notify;    // new handshake messages are in the cache
  util::sync::CancellationToken reader_done;  // reading has ended
  // The layer above, bound through DTLSConn::set_sink: application data goes to it in the call
  // that opened the record instead of to the ring.
  util::PacketSink* upper = nullptr;
  // The connection below hands datagrams to on_packet.
  bool bound_to_next = false;
  // When the datagram being read arrived (given by the connection below): the time handed to
  // the layer above.
  util::Instant rx_now{};
  // Application records dropped because the ring was full (no reader keeping up).
  uint64_t dropped_records = 0;

  // Send path: storage reused by every application-data record (the plain record, then the
  // sealed one), and the sealed datagrams the connection below could not take yet (at most one
  // flight, or one application record: nothing more is sealed while any is held), in order.
  std::vector<uint8_t> tx_plain;
  std::vector<uint8_t> tx_sealed;
  std::deque<std::vector<uint8_t>> held;
  bool waiting_writable = false;  // a task waits for the connection below to be writable
  util::sync::Notify held_gone;   // the held datagrams have gone (or been dropped)
  // Receive path: the opened record, and buffers the reader handed back for the next records.
  std::vector<uint8_t> rx_plain;
  std::vector<std::span<uint8_t>> rx_records;
  std::vector<std::vector<uint8_t>> spare_buffers;

  bool handshake_completed = false;
  bool closed = false;
  bool close_notify_sent = false;
  bool close_notify_received = false;  // the peer ended the connection in order
  bool send_closed = false;  // set by close: nothing more is sent

  // Send path (send_path.cpp). Prepares a batch (a flight, an alert) and sends its datagrams;
  // the failure of a send that the connection below refused at once.
  Status send_packets(std::vector<Packet> packets);
  // One sealed datagram: to the connection below at once, or held (moved from) behind those
  // already held until it is writable.
  Status send_datagram(std::vector<uint8_t>& datagram);
  // Starts the task that waits for the connection below to be writable and sends what is held
  // (a failure then costs that datagram, logged); once none is left, `held_gone` wakes.
  void wait_writable();
  static awaitable<void> send_held(std::shared_ptr<ConnInner> self);
  // Until nothing is held.
  awaitable<void> sent_held();
  // Caches the handshake messages of a batch, then numbers, protects and packs it.
  Result<std::vector<std::vector<uint8_t>>> prepare_datagrams(std::vector<Packet>& packets);
  // Numbers and seals one application-data record into tx_sealed.
  Status seal_application_data(std::span<const uint8_t> data);
  // One application-data record: none while datagrams are held (nothing is sealed then); else
  // it is sealed and sent, or held when the connection below cannot take it now.
  std::optional<Status> try_write(std::span<const uint8_t> data);
  // A buffer for a record handed to the reader, and its return once read.
  std::vector<uint8_t> take_buffer();
  void give_back(std::vector<uint8_t> b);
  // One alert record, at the current local epoch.
  Packet alert_packet(AlertLevel level, AlertDescription description);
  Status notify(AlertLevel level, AlertDescription description);
  Result<std::vector<std::vector<uint8_t>>> protect_packet(Packet& p);
  Result<std::vector<std::vector<uint8_t>>> protect_handshake_packet(Packet& p);
  Result<uint64_t> next_sequence_number(uint16_t epoch);

  // Receive path (receive_path.cpp). Every record is handled to completion in the call that
  // delivered its datagram; only sends that cannot go at once are left to a task.
  void on_packet(util::Instant now, std::span<uint8_t> datagram, util::PacketAddrs) override;
  void flush(util::Instant now) override;
  void on_close() override;
  Status read_datagram(std::span<uint8_t> datagram);
  // `enqueue`: the record is fresh from the network, and is held when it cannot be read yet;
  // false: a held record taken in, judged by the replay window when it arrived.
  IncomingResult handle_incoming_packet(std::span<uint8_t> record, bool enqueue);
  IncomingResult handle_control_record(std::span<uint8_t> record, RecordLayerHeader header, bool enqueue);
  // Reads the held records that can be read now, in the order they came; the others keep their
  // place.
  Status handle_queued_records();
  // Sends an alert answered by the read path.
  void send_read_path_alert(const Alert& a);
  // Holds a record that cannot be read yet, once, within the bounds; nothing once the handshake
  // has completed.
  void hold_record(std::span<const uint8_t> record);
  // Whether a held record can be read now: its epoch has begun and the keys exist.
  bool can_read_held(std::span<const uint8_t> record) const;
  // Opened application data: to the layer above, or to the ring for DTLSConn::read.
  void deliver(std::span<uint8_t> data);
  // Hands records left in the ring to the layer above once one is bound.
  void hand_pending_to_upper();
  // Reading has ended: the ring closes (a waiting reader fails), the handshake and the layer
  // above are told.
  void end_reading();
  // Stops reading from the connection below (unbinds this sink) and ends reading.
  void cancel_reading();

  // Handshake (handshaker.cpp).
  awaitable<Status> handshake(HandshakeState start);
  static awaitable<Status> handshake_for_test(std::shared_ptr<ConnInner> self) {
    co_return co_await self->handshake(HandshakeState::Preparing);
  }
  FlightContext flight_context();
  // Keeps a handshake message the peer sent if the flight we wait on reads its type in the epoch
  // it came in (a Finished only protected, in the epoch after the initial one; every other
  // message in the initial epoch); once the handshake is complete nothing more is kept. True
  // when it was kept.
  bool cache_received(std::vector<uint8_t> message, uint16_t epoch, const HandshakeHeader& header);
};

}  // namespace dtls
