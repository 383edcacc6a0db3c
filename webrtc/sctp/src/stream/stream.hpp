// One numbered stream of an association: whole messages in, whole messages out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sctp/src/chunk/chunk.hpp"
#include "sctp/src/queue/pending_queue.hpp"
#include "sctp/src/queue/reassembly_queue.hpp"
#include "util/src/sync/handler_slot.hpp"
#include "util/src/sync/notify.hpp"

namespace sctp {

enum class AssociationState : uint8_t {
  Closed = 0,
  CookieWait = 1,
  CookieEchoed = 2,
  Established = 3,
  ShutdownAckSent = 4,
  ShutdownPending = 5,
  ShutdownReceived = 6,
  ShutdownSent = 7,
};
const char* association_state_name(AssociationState s);

enum class Shutdown : uint8_t { Read = 0, Write = 1, Both = 2 };

class Association;
namespace detail {
struct AssociationShared;
class AssociationInternal;
class StreamLifecycle;
struct TestAccess;
}  // namespace detail

// Made by the association (Association::open_stream, Association::accept_stream).
class Stream {
 public:
  Stream(uint16_t stream_identifier, std::shared_ptr<detail::AssociationShared> shared);
  // What it still holds leaves the association's receive window.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint16_t stream_identifier() const { return stream_identifier_; }
  const std::string& name() const { return name_; }
  // Tells this use of the identifier from earlier and later ones: unique in its association.
  uint64_t use() const { return use_; }

  // Queues one message; returns its length.
  util::awaitable<Result<size_t>> write_message(util::Bytes payload, PayloadProtocolIdentifier ppi);
  // Waits for one whole message; length 0 with Unknown at the end of the stream.
  util::awaitable<Result<std::pair<size_t, PayloadProtocolIdentifier>>> read_message(std::span<uint8_t> buf);
  util::awaitable<Result<void>> shutdown(Shutdown how);

  size_t buffered_amount() const { return buffered_amount_; }
  // The messages written on this use that the peer's cumulative TSN ack has passed (their last
  // chunk included), in the order they were sent. A message acknowledged in gap blocks only
  // lowers the buffered amount but is not counted here: the peer may still lack what comes
  // before it (and, on an ordered stream, cannot deliver it).
  uint64_t cumulatively_acknowledged_messages() const { return cumulatively_acknowledged_messages_; }
  size_t buffered_amount_low_threshold() const { return buffered_amount_low_; }
  void set_buffered_amount_low_threshold(size_t v) { buffered_amount_low_ = v; }
  void on_buffered_amount_low(std::function<util::awaitable<void>()> f) { on_buffered_amount_low_.set(std::move(f)); }
  void set_reliability_params(bool unordered, ReliabilityType rel_type, uint32_t rel_val) {
    unordered_ = unordered;
    reliability_type_ = rel_type;
    reliability_value_ = rel_val;
  }
  bool unordered() const { return unordered_; }
  ReliabilityType reliability_type() const { return reliability_type_; }
  uint32_t reliability_value() const { return reliability_value_; }
  uint32_t default_payload_type() const { return default_payload_type_; }
  void set_default_payload_type(uint32_t v) { default_payload_type_ = v; }
  Ssn sequence_number() const { return sequence_number_; }
  bool read_shut() const { return read_shutdown_; }
  // A read would return at once: a whole message is ready, or the read half is shut.
  bool readable() const { return read_shutdown_ || reassembly_queue_.is_readable(); }
  // Waits until the stream is readable(), without reading (a reader waits without a buffer).
  util::awaitable<void> wait_readable();
  bool write_shut() const { return write_shutdown_; }
  // This use of the identifier is over: both directions are reset (the peer's by its request,
  // ours by ours), or the association ended.
  bool closed() const { return closed_; }
  // Waits until closed().
  util::awaitable<void> wait_closed();

 private:
  friend class detail::AssociationInternal;
  friend class detail::StreamLifecycle;
  friend struct detail::AssociationShared;
  friend struct detail::TestAccess;
  friend class Association;
  ReassemblyQueue& reassembly_queue() { return reassembly_queue_; }
  // What the stream holds in the association's receive window: the user-data bytes of its
  // reassembly queue, and what keeping them costs. A stream costs its own memory while it holds
  // anything or waits to be accepted (the peer made it), so a peer that spreads its chunks over
  // many streams pays for each of them.
  size_t held_user_bytes() const { return reassembly_queue_.n_bytes(); }
  size_t held_cost() const { return reassembly_queue_.held_bytes() + (counts_itself() ? footprint_ : 0); }
  bool counts_itself() const {
    return awaiting_accept_ || reassembly_queue_.n_bytes() > 0 || reassembly_queue_.held_bytes() > 0;
  }
  // What a stream of an association with this name costs to keep: the object and what it
  // allocates from the start (its queue's first block, its place in the association's table or
  // accept queue, a long name).
  static size_t footprint(std::string_view association_name);
  // The cost a chunk adds beyond its own: the stream's, when it does not count itself yet.
  size_t cost_of_first_hold() const { return counts_itself() ? 0 : footprint_; }
  // The peer made the stream and it waits in the accept queue (true), or the user took it.
  void set_awaiting_accept(bool waiting);
  void notify_readable() { read_notifier_.notify_one(); }
  // Inbound chunks are kept for a reader: false once the read half is shut (nothing more will be
  // read; the association still takes the chunks' TSNs).
  bool takes_data() const { return !read_shutdown_; }
  // Lowers the buffered amount and counts `messages` cumulatively acknowledged; true when the
  // amount crossed the low-water threshold from above (the caller then runs on_buffer_low() once
  // it holds no association state).
  bool release_buffer(int64_t n, uint64_t messages = 0);
  util::awaitable<void> on_buffer_low();
  // Ends both halves: readers see the end of the stream (or `reason`), writers are refused. What
  // arrived whole is read first at an orderly end, or when `peer_data_final` (the peer had ended
  // its data before the failure `reason`).
  void unregister(std::optional<Error> reason = std::nullopt, bool peer_data_final = false);
  // Both directions are reset, or the association ended: closed() holds.
  void mark_closed();
  // Lets go of what the reassembly queue holds that will never be read: everything once the read
  // half is shut without a drain, else what the peer can no longer complete (the stream is out of
  // the association's table). The association's count of what streams hold follows.
  void release_unreadable();

  std::string name_;
  uint16_t stream_identifier_;
  std::shared_ptr<detail::AssociationShared> shared_;
  uint64_t use_;
  uint32_t default_payload_type_ = 0;
  Ssn sequence_number_;
  bool unordered_ = false;
  ReliabilityType reliability_type_ = ReliabilityType::Reliable;
  uint32_t reliability_value_ = 0;
  size_t buffered_amount_ = 0;
  uint64_t cumulatively_acknowledged_messages_ = 0;
  size_t buffered_amount_low_ = 0;
  util::sync::HandlerSlot<> on_buffered_amount_low_;
  bool read_shutdown_ = false;
  bool write_shutdown_ = false;
  std::optional<Error> close_error_;
  // Messages written and not yet out of the send queue (those whose writers still wait for room
  // in it included): our reset of the stream waits for them.
  size_t unsent_messages_ = 0;
  bool closed_ = false;
  util::sync::Notify closed_notifier_;
  // The read half was shut by the association (the peer's reset, or the association's orderly
  // end): a reader still takes the messages that had arrived whole before it sees the end.
  bool drain_before_end_ = false;
  util::sync::Notify read_notifier_;
  // What it holds counts in the association's receive window until it is read or let go.
  ReassemblyQueue reassembly_queue_;
  size_t footprint_;
  bool awaiting_accept_ = false;
  // Its place among the association's live streams (AssociationShared::enroll).
  Stream* prev_live_ = nullptr;
  Stream* next_live_ = nullptr;
};

}  // namespace sctp
