// The association's one mutable record and its chunk handling. It belongs to the runtime
// thread; every handler runs to completion without waiting, so a packet is handled as one unit.
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "sctp/src/association/association.hpp"
#include "sctp/src/association/detail/association_shared.hpp"
#include "sctp/src/lifecycle/stream_lifecycle.hpp"
#include "sctp/src/packet.hpp"
#include "sctp/src/queue/payload_queue.hpp"
#include "sctp/src/stream/stream.hpp"
#include "sctp/src/timer/rtx_timer.hpp"
#include "util/src/conn.hpp"
#include "util/src/sync/channel.hpp"

namespace sctp::detail {

struct RtoManager {
  uint64_t srtt = 0;
  double rttvar = 0;
  // The retransmission time-out in use: the one computed from the round trip (the initial one
  // before any measurement), doubled at every T3 expiry since (RFC 9260 6.3.3 E2, up to RTO.Max).
  // It stays backed off until a chunk sent once measures the round trip again (6.3.1 C5): a
  // path whose round trip outgrew the time-out would otherwise time out every chunk.
  uint64_t rto = 3000;
  uint64_t computed_rto = 3000;  // before the back-off
  uint32_t backoffs = 0;         // T3 expiries since the last measurement
  bool no_update = false;
  void update_rto(uint64_t rtt_ms);
  void back_off() { set_backoffs(backoffs == UINT32_MAX ? backoffs : backoffs + 1); }
  void set_backoffs(uint32_t n) {
    backoffs = n;
    rto = rtx_interval_ms(computed_rto, n);
  }
};

inline constexpr uint32_t kDefaultMtu = 1228;
inline constexpr uint32_t kDefaultMaxPayload = 1200;
inline constexpr uint32_t kDefaultReceiveBuffer = 2097152;
inline constexpr uint32_t kDefaultMaxMessage = 65536;
inline constexpr uint16_t kSctpPort = 5000;
inline constexpr size_t kMaxInitRetrans = 8;
inline constexpr size_t kMaxAssocRetrans = 10;
// Packets of new data sent at most per sending opportunity (Max.Burst).
inline constexpr size_t kMaxBurst = 4;
// Received TSNs are accepted at most this far beyond the cumulative TSN (SACK gap offsets are
// 16-bit), and a FORWARD-TSN may not move the cumulative TSN further than this.
inline constexpr uint32_t kMaxTsnAhead = 65535;
// What keeping a received chunk for reassembly costs beyond the storage of its user data: its
// record in the stream's queue and the record of its message (a block each).
inline constexpr size_t kHeldChunkOverhead = 2 * HotChunkBlocks::kBlockSize;
// The memory that chunks kept for reassembly may cost, in bytes per byte of the window we
// advertise: what a peer can make us hold stays within this multiple of the window.
inline constexpr size_t kHeldPerWindowByte = 4;
// What the window we advertise counts of that cost, in bytes per byte of window: the window
// closes when the chunks held cost 3 times its size (or hold its size in user data), which leaves
// the last quarter of the memory to the chunks that fill a gap.
inline constexpr size_t kHeldPerCreditByte = 3;
// The next TSN in sequence is taken beyond the window while TSNs after it are held (it fills
// the gap that holds them back), up to this many times the window in user data and within the
// memory above: a sender that filled the window beyond a loss always gets its lost chunks in.
inline constexpr size_t kGapFillWindows = 2;
// A SACK keeps within the MTU: 12 + 16 + 4 x (gaps + duplicates) <= 1,228.
inline constexpr size_t kMaxGapBlocks = 256;
inline constexpr size_t kMaxDupTsns = 44;
// The stream identifiers a RECONFIG log line lists; the rest are counted.
inline constexpr size_t kLoggedResetStreams = 8;
// How long a close waits for the SHUTDOWN sequence (two retransmission time-outs within these
// bounds) before it ends the association with an ABORT.
inline constexpr uint64_t kCloseWaitMinMs = 1000;
inline constexpr uint64_t kCloseWaitMaxMs = 3000;

// When the next SACK goes out: not due, with the next packet, or when the delayed-ack timer ends.
// Whether received user data keeps its view of the datagram: a copy would not keep less than
// half the memory. Small payloads of large datagrams are copied out.
inline bool keeps_datagram(const util::Bytes& user_data) {
  return util::Bytes::footprint_of_copy(user_data.size()) * 2 > user_data.storage_footprint();
}

enum class AckState : uint8_t { Idle, Immediate, Delay };
// How SACKs are paced: delayed where the rules allow, never delayed, or always delayed.
enum class AckMode : uint8_t { Normal, NoDelay, AlwaysDelay };

class AssociationInternal : public std::enable_shared_from_this<AssociationInternal> {
 public:
  explicit AssociationInternal(const Config& config);

  // ---- shared with streams and the handle ----
  std::shared_ptr<AssociationShared> shared;
  std::string name;
  std::shared_ptr<util::Clock> clock;
  AssociationStats stats;

  AssociationState get_state() const { return shared->state; }
  void set_state(AssociationState s) { shared->state = s; }

  // ---- tags, sequence numbers, ports ----
  uint32_t my_verification_tag = 0;
  uint32_t peer_verification_tag = 0;
  Tsn my_next_tsn;
  Tsn peer_last_tsn;
  Tsn min_tsn2measure_rtt;
  Tsn cumulative_tsn_ack_point;
  Tsn advanced_peer_tsn_ack_point;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  uint16_t my_max_num_outbound_streams = 65535;
  uint16_t my_max_num_inbound_streams = 65535;

  // ---- sizes and congestion control ----
  uint32_t mtu = kDefaultMtu;
  uint32_t max_payload_size = kDefaultMaxPayload;
  uint32_t max_receive_buffer_size = kDefaultReceiveBuffer;
  uint32_t cwnd = 4404;
  size_t max_burst = kMaxBurst;  // 0: no limit
  // Data newly acknowledged since new data was last gathered: a SACK that covers many packets
  // counts as the SACKs of a peer acknowledging every second packet would.
  uint64_t acked_since_gather = 0;
  uint32_t rwnd = 0;
  uint32_t ssthresh = 0;
  uint32_t partial_bytes_acked = 0;
  bool in_fast_recovery = false;
  Tsn fast_recover_exit_point;
  // User-data bytes sent and neither acknowledged nor marked for retransmission.
  size_t flight_size = 0;
  size_t flight_at_send = 0;  // flight_size when data was last gathered
  RtoManager rto_mgr;

  // ---- queues ----
  ReceivedTsns payload_queue;  // received TSNs beyond peer_last_tsn
  PayloadQueue inflight_queue;
  // Control packets waiting for the next gather, which takes them all: a vector that keeps its
  // room, so a SACK queued per batch costs no allocation (a deque took a new node every few).
  std::vector<Packet> control_queue;
  size_t retransmit_marked = 0;  // chunks in flight marked for retransmission
  bool fast_rtx_pending = false;

  // ---- streams: every identifier's uses and their resets, ours and the peer's ----
  StreamLifecycle lifecycle;

  // ---- stored chunks ----
  std::optional<ChunkInit> stored_init;
  std::optional<ChunkCookieEcho> stored_cookie_echo;
  std::optional<ParamStateCookie> my_cookie;
  bool peer_window_known = false;

  // ---- timers ----
  RtxTimer t1init{RtxTimerId::T1Init, kMaxInitRetrans};
  RtxTimer t1cookie{RtxTimerId::T1Cookie, kMaxInitRetrans};
  RtxTimer t2shutdown{RtxTimerId::T2Shutdown, kMaxAssocRetrans};
  RtxTimer t3rtx{RtxTimerId::T3Rtx, kMaxAssocRetrans};
  RtxTimer treconfig{RtxTimerId::Reconfig, kMaxAssocRetrans};
  AckTimer ack_timer;

  // ---- flags ----
  bool will_send_forward_tsn = false;
  bool will_retransmit_reconfig = false;
  bool will_send_shutdown = false;
  bool will_send_shutdown_ack = false;
  bool will_send_shutdown_complete = false;
  bool use_forward_tsn = false;
  bool delayed_ack_triggered = false;
  bool immediate_ack_triggered = false;
  bool duplicate_in_packet = false;  // the packet being handled repeats a TSN already received
  // A SACK was made while handling the packets that the next gathering answers.
  bool sack_sent_in_batch = false;
  AckState ack_state = AckState::Idle;
  AckMode ack_mode = AckMode::Normal;
  uint32_t last_advertised_rwnd = 0;

  // ---- streams the peer opened, waiting for Association::accept_stream ----
  // Set while streams the peer opens are taken (Association::client sets it; close clears it):
  // otherwise create_stream refuses them.
  bool accepts_streams = false;
  // Woken when a stream is queued for accept, and when the association closes.
  util::sync::Notify accept_notify;
  // The oldest stream waiting for accept, none when none waits.
  std::shared_ptr<Stream> take_accepted();

  // ---- channels to the tasks and the handle ----
  bool handshake_done = false;
  std::optional<Result<void>> handshake_result;
  util::sync::Notify handshake_notify;
  bool closed = false;
  bool closing = false;  // Association::close has closed the connection below
  // Woken (and left with a permit) when the association closes.
  util::sync::Notify closed_notify;
  // The peer ended the association on its user's request (ABORT with only "User Initiated Abort"
  // causes): an orderly end, not a failure.
  bool aborted_by_peer_user = false;
  // The peer's SHUTDOWN (or its SHUTDOWN-ACK to ours) came: it sends no new data, and what it sent
  // before is what it counts delivered once we acknowledged it. Whatever ends the association
  // after that, what arrived whole is read.
  bool peer_data_final = false;
  // A packet to send before the association unbinds (an ABORT we owe the peer).
  std::optional<Packet> abort_packet;
  // Buffered-amount-low handlers to run once the current packet is handled.
  std::vector<std::shared_ptr<Stream>> low_water_streams;
  // Unbinds the association from the connection below.
  std::function<void()> stop_tasks;

  // ---- operations ----
  // Starts the orderly end the user asked for: SHUTDOWN once the data already queued is
  // acknowledged. False when there is no such end to wait for (not established, or closed).
  bool begin_shutdown();
  // The ABORT that ends the association at once when the orderly end did not complete, if the
  // peer's tag is known.
  std::optional<Packet> user_abort_packet() const;
  Result<void> send_init();
  Result<void> send_cookie_echo();
  Result<void> handle_inbound(const util::Bytes& raw);
  // Runs the buffered-amount-low handlers that the last packet made due (with no packet half
  // handled, so a handler may write to its stream).
  util::awaitable<void> run_low_water_handlers();
  Result<void> handle_chunk(const Packet& p, Chunk& c);
  Result<std::vector<Packet>> dispatch_chunk(const Packet& p, Chunk& c);
  Result<std::vector<Packet>> handle_unknown_chunk(const Packet& p, const Chunk& c);
  std::pair<std::vector<Packet>, bool> collect_outbound_packets();
  // The same into `out` (appended; the caller reuses its storage). False: the association ends
  // once these are sent.
  bool collect_outbound_packets(std::vector<Packet>& out);
  void close(std::optional<Error> reason = std::nullopt);
  // A stream of the peer's, made for its first DATA (null when streams are no longer taken).
  std::shared_ptr<Stream> make_peer_stream(uint16_t id);
  // Does what the stream lifecycle asks for: a stream's reading ends, a stream is handed to the
  // application, a stream is closed both ways.
  void apply(LifecycleEvents& events);
  // Our application closes `s`: our direction is reset once its queued messages have left.
  void on_stream_closed(const Stream& s);
  // Checks the stream lifecycle's invariants (in the builds that check the receive accounting).
  void check_lifecycle() const;
  // What is wrong with the flight size, if anything: it counts the user data of exactly the chunks
  // in flight marked outstanding, and none of those is acknowledged, marked for retransmission or
  // given up; the count of chunks marked for retransmission is theirs. A walk over the chunks in
  // flight.
  std::optional<std::string> flight_fault() const;
  // Aborts on a fault of the flight size (in the builds that check the receive accounting).
  void check_flight() const;
  Packet new_packet(ChunkPtr c) const;
  // Queues the SACK of what has been received so far, made in place in the control queue.
  void queue_sack();
  void request_flush() { shared->request_flush(); }
  uint32_t receive_window_credit() const;
  // Whether a chunk of `len` user-data bytes that costs `cost` to keep fits the room the next TSN
  // in sequence has while it fills a gap.
  bool fits_gap_fill(size_t len, size_t cost) const;
  void report_handshake(Result<void> r);

  // Timer callbacks (the timer scheduler calls them).
  void on_retransmission_timeout(RtxTimerId id, uint32_t n);
  void on_retransmission_failure(RtxTimerId id);
  void on_ack_timeout();
  // The earliest deadline of every running timer.
  std::optional<util::Instant> next_timer_deadline() const;
  void fire_due_timers();
  // Makes the timer sleeper cover the current deadlines (the association calls it after any
  // change of a timer).
  std::function<void()> reschedule_timers;
  // When the sleeper task set by reschedule_timers wakes (none while none is set). It wakes no
  // later than every running timer's deadline: a timer started later than it needs no new one.
  std::optional<util::Instant> timer_wake;

  // Handlers.
  std::vector<Packet> handle_init(const Packet& p, const ChunkInit& c);
  Result<std::vector<Packet>> handle_init_ack(const Packet& p, const ChunkInit& c);
  std::vector<Packet> handle_cookie_echo(const ChunkCookieEcho& c);
  void handle_cookie_ack();
  Result<std::vector<Packet>> handle_data(ChunkPayloadData& c);
  // `window`: the chunk carries the peer's window (a SACK); the cumulative TSN ack of a SHUTDOWN
  // acknowledges as a SACK without gap blocks would, and leaves the window as last advertised.
  Result<void> handle_sack(const ChunkSelectiveAck& c, bool window = true);
  Result<std::vector<Packet>> handle_reconfig(const ChunkReconfig& c);
  std::vector<Packet> handle_forward_tsn(const ChunkForwardTsn& c);
  std::vector<Packet> handle_heartbeat(const ChunkHeartbeat& c);
  Result<void> handle_shutdown(const ChunkShutdown& c);
  void handle_shutdown_ack();
  void handle_shutdown_complete();

 private:
  std::vector<Packet> advance_peer_last_tsn(bool immediate);
  void answer_reset_request(const ParamOutgoingResetRequest& r, std::vector<Packet>& replies);
  // Fails (the association ends) when the peer keeps our request in progress beyond the limit.
  Result<void> handle_reconfig_response(const ParamReconfigResponse& r);
  Packet reconfig_response(uint32_t rsn, ReconfigResult result) const;
  // The ERROR that reports the unknown chunk `c` of packet `p` (the first of the packet to report)
  // with the packet's unknown chunks after it that ask to be reported, within the MTU; null when
  // none fits.
  Result<std::unique_ptr<ChunkError>> unrecognized_chunks_error(const Packet& p, const Chunk& c) const;
  // Reports the RECONFIG parameter `p` this side does not know: listed in the ERROR of `replies`
  // (the replies to one RECONFIG chunk) that reports the chunk's other parameters, or a new one,
  // while that ERROR fits the MTU; a parameter that does not fit is not reported.
  Result<void> report_unrecognized_param(const Param& p, std::vector<Packet>& replies) const;
  // The bytes of error causes an ERROR chunk of ours may hold (each padded to 4 bytes): the chunk
  // then fits a packet of our MTU.
  size_t error_cause_room() const {
    constexpr size_t kOverhead = Packet::kCommonHeaderSize + 4;
    return mtu > kOverhead ? mtu - kOverhead : 0;
  }
  // Leaves out of the ERROR chunks of a reply the causes that do not fit a packet of our MTU (and
  // an ERROR left with none). False when nothing of the reply is left to send.
  bool fit_errors_to_mtu(Packet& reply) const;
  // Bundles the control packets queued since the last gathering into as few packets as the MTU
  // takes, in their order (RFC 4960 6.10).
  void bundle_control_packets();
  // Logs a reset request at debug level ("in", "out", "out again").
  void log_reset_request(std::string_view how, const ParamOutgoingResetRequest& r) const;
  // Our next request, when none is outstanding and resets whose data the peer has acknowledged
  // wait for it; the timer runs for it.
  void queue_reset_request();
  Packet reset_request_packet(const OurResetRequest& r, std::string_view how) const;
  // The SACK when one is due (or owed later while `data` goes out), as a packet of its own or
  // ahead of the DATA of `data`'s first packet.
  void append_sack_if_due(std::vector<Packet>& out, std::vector<Packet>* data = nullptr);
  // The SACK of what has been received so far; nothing more is owed after it.
  std::unique_ptr<ChunkSelectiveAck> make_sack();
  // Whether this state sends SACKs.
  bool sends_sacks() const;
  // Gathers DATA to send: packed into `out`, or, right after a SACK (null `out`), kept to lead the
  // next gathering's packets.
  void gather_data(std::vector<Packet>* out);
  // Gathers what the SACKs of the packet just handled let go, to leave with the batch's output.
  void gather_after_sack();
  void gather_forward_tsn(std::vector<Packet>& out);
  // Whether a FORWARD-TSN to `new_cum` names the skip of the ordered messages given up of `use` on
  // `id`: not once the peer has reset that use (or will have, when it takes this FORWARD-TSN).
  bool forward_skip_needed(uint16_t id, uint64_t use, Tsn new_cum) const;
  bool collect_shutdown_chunk(std::vector<Packet>& out);
  // Moves a popped pending chunk into flight; false when it is not to be sent (abandoned).
  bool move_to_inflight(ChunkPayloadData& c, util::Instant now);
  // Gives up a message of a partially reliable stream when its limits are reached.
  void apply_partial_reliability(ChunkPayloadData& c, bool retransmission);
  // Once the message of `c` is given up (every fragment of it in flight), none of its fragments
  // counts in the flight size: none is sent again, and the window they held would keep the
  // chunks that are sent again (a reliable one before them) from leaving.
  void leave_flight_given_up(const ChunkPayloadData& c);
  void advance_abandoned_ack_point();
  void mark_retransmit(ChunkPayloadData& c);
  // Zero-window probing (RFC 9260 6.1 A), as a SACK advertising `advertised` bytes shows it: the
  // probes a peer that keeps acknowledging leaves unanswered count as no errors (a send it had
  // room for and left unanswered does), and the probe goes again at once when the window opens.
  void track_closed_window(uint32_t advertised);
  // A SACK acknowledged new DATA of ours, cumulatively or by gap blocks: the peer is there, and
  // the retransmission counts that end the association start again.
  void clear_error_counts();
  // The T3 expiries of the earliest chunk outstanding `tsn` that no closed window forgives.
  uint32_t room_errors_of(Tsn tsn) const;
  // Chunk `c` leaves (first sent, or sent again), `room`: with room for it in the peer's window
  // as last known (not a zero-window probe).
  void note_sent(const ChunkPayloadData& c, bool room);
  void sample_rtt(const ChunkPayloadData& c);
  // T3 runs again from now with the RTO, its count kept (RFC 9260 7.2.4 step 4 restarts it when
  // the earliest chunk outstanding is fast-retransmitted).
  void restart_t3();
  void start_timer(RtxTimer& t);
  void stop_timer(RtxTimer& t);

  // Queues a new stream of the peer's for accept, as the one entry of its identifier.
  void queue_for_accept(const std::shared_ptr<Stream>& s);
  // A stream that left the association's table while it waited for accept: it stays in the queue
  // only while it holds whole messages (its channel is announced, reads them, then ends), so that
  // the queue keeps at most one entry per stream identifier in use, beside those messages.
  void settle_accept_entry(const std::shared_ptr<Stream>& s);
  // At an end that keeps whole messages: aborts unless each of these uses (and whether it was
  // kept aside) is still readable and held by the application or queued for accept.
  void check_whole_kept(const std::vector<std::pair<Stream*, bool>>& whole) const;

  // Streams waiting for accept in the order their first DATA came, and the entry of each
  // identifier whose stream is still in the table.
  using AcceptQueue = std::list<std::shared_ptr<Stream>>;
  AcceptQueue accept_queue_;
  std::unordered_map<uint16_t, AcceptQueue::iterator> accept_live_;

  // The packet being handled has had its unknown chunks reported (one ERROR per packet).
  bool unknown_chunks_reported_ = false;
  // The part of the current datagram's storage that each DATA chunk keeping a view of it counts.
  size_t inbound_slice_share_ = 0;
  // Working storage of the data path, kept between packets.
  std::vector<ChunkPayloadData> gather_chunks_;
  // The TSN of the first fragment of the message being moved into flight (its fragments leave
  // one after another, over one gathering or more).
  Tsn message_first_tsn_;
  LifecycleEvents lifecycle_events_;
  std::vector<Packet> gather_packets_;
  // DATA gathered after a SACK of the batch being handled: it leads the batch's packets.
  std::vector<ChunkPayloadData> early_chunks_;
  bool gathered_after_sack_ = false;  // since the last gathering for output
  // The earliest chunk outstanding when the last SACK left it unacknowledged with no room for it
  // in the peer's window (a zero-window probe); none when that SACK's window had room.
  std::optional<Tsn> closed_window_probe_;
  // The earliest chunk outstanding, when it last left with room for it in the peer's window or the
  // peer has shown room for it since: not a zero-window probe. None otherwise.
  std::optional<Tsn> room_since_sent_;
  // The T3 expiries of the earliest chunk outstanding that timed out a send with room for it.
  struct RoomErrors {
    Tsn tsn;
    uint32_t count = 0;
  };
  std::optional<RoomErrors> room_errors_;
  struct Released {
    uint16_t id;
    uint64_t use;
    int64_t bytes;
    uint64_t messages;  // messages whose last chunk the cumulative TSN ack passed
  };
  std::vector<Released> sack_released_;
};

}  // namespace sctp::detail
