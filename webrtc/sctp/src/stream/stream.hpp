// One numbered stream of an association: whole messages in, whole messages out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

enum class ReliabilityType : uint8_t { Reliable = 0, Rexmit = 1, Timed = 2 };
enum class Shutdown : uint8_t { Read = 0, Write = 1, Both = 2 };

namespace detail {
struct AssociationShared;
class AssociationInternal;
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

  // Queues one message; returns its length.
  util::awaitable<Result<size_t>> write_message(util::Bytes payload, PayloadProtocolIdentifier ppi);
  // Waits for one whole message; length 0 with Unknown at the end of the stream.
  util::awaitable<Result<std::pair<size_t, PayloadProtocolIdentifier>>> read_message(std::span<uint8_t> buf);
  util::awaitable<Result<void>> shutdown(Shutdown how);

  size_t buffered_amount() const { return buffered_amount_; }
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
  bool write_shut() const { return write_shutdown_; }

 private:
  friend class detail::AssociationInternal;
  friend struct detail::TestAccess;
  ReassemblyQueue& reassembly_queue() { return reassembly_queue_; }
  void notify_readable() { read_notifier_.notify_one(); }
  // Inbound chunks are kept for a reader: false once the read half is shut (nothing more will be
  // read; the association still takes the chunks' TSNs).
  bool takes_data() const { return !read_shutdown_; }
  // Lowers the buffered amount; true when it crossed the low-water threshold from above (the
  // caller then runs on_buffer_low() once it holds no association state).
  bool release_buffer(int64_t n);
  util::awaitable<void> on_buffer_low();
  // Ends both halves: readers see the end of the stream (or `reason`), writers are refused.
  void unregister(std::optional<Error> reason = std::nullopt);
  // Lets go of what the reassembly queue holds that will never be read: everything once the read
  // half is shut without a drain, else what the peer can no longer complete (the stream is out of
  // the association's table). The association's count of what streams hold follows.
  void release_unreadable();

  std::string name_;
  uint16_t stream_identifier_;
  std::shared_ptr<detail::AssociationShared> shared_;
  uint32_t default_payload_type_ = 0;
  Ssn sequence_number_;
  bool unordered_ = false;
  ReliabilityType reliability_type_ = ReliabilityType::Reliable;
  uint32_t reliability_value_ = 0;
  size_t buffered_amount_ = 0;
  size_t buffered_amount_low_ = 0;
  util::sync::HandlerSlot<> on_buffered_amount_low_;
  bool read_shutdown_ = false;
  bool write_shutdown_ = false;
  std::optional<Error> close_error_;
  // The read half was shut by the association (the peer's reset, or the association's orderly
  // end): a reader still takes the messages that had arrived whole before it sees the end.
  bool drain_before_end_ = false;
  util::sync::Notify read_notifier_;
  // What it holds counts in the association's receive window until it is read or let go.
  ReassemblyQueue reassembly_queue_;
};

}  // namespace sctp
