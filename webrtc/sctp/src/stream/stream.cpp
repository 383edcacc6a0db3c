#include "sctp/src/stream/stream.hpp"

#include "sctp/src/association/detail/association_shared.hpp"

#include "util/src/block_cache.hpp"
#include "util/src/log.hpp"

namespace sctp {

const char* association_state_name(AssociationState s) {
  switch (s) {
    case AssociationState::Closed: return "Closed";
    case AssociationState::CookieWait: return "CookieWait";
    case AssociationState::CookieEchoed: return "CookieEchoed";
    case AssociationState::Established: return "Established";
    case AssociationState::ShutdownAckSent: return "ShutdownAckSent";
    case AssociationState::ShutdownPending: return "ShutdownPending";
    case AssociationState::ShutdownReceived: return "ShutdownReceived";
    case AssociationState::ShutdownSent: return "ShutdownSent";
  }
  return "Unknown";
}

namespace {
const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = util::log::get("webrtc_sctp::stream");
  return l;
}
bool shutdown_family(AssociationState s) { return (static_cast<uint8_t>(s) & ~3u) == 4; }
// Why a write is refused while the association ends: the peer's SHUTDOWN (RFC 9260 9.2: no new
// data is taken from the user once it arrived; the stream itself is not closed), or the close of
// our own side.
Error refusal_in(AssociationState s) {
  const bool peer_shut = s == AssociationState::ShutdownReceived || s == AssociationState::ShutdownAckSent;
  return Error(peer_shut ? Error::Kind::ErrPayloadDataStateNotExist : Error::Kind::ErrStreamClosed);
}
}  // namespace

Stream::Stream(uint16_t id, std::shared_ptr<detail::AssociationShared> shared)
    : name_(fmt::format("{}:{}", id, shared->name)),
      stream_identifier_(id),
      shared_(std::move(shared)),
      use_(++shared_->stream_uses),
      reassembly_queue_(id),
      footprint_(footprint(shared_->name)) {
  shared_->enroll(*this);
}

Stream::~Stream() {
  // Nothing will be read, and the stream itself goes.
  const detail::AssociationShared::QueueUse before(*this);
  read_shutdown_ = true;
  drain_before_end_ = false;
  awaiting_accept_ = false;
  reassembly_queue_.clear();
  if (before.bytes != 0 || before.held != 0) {
    shared_->track_reassembly(before, *this);
    if (shared_->on_receive_space_freed) shared_->on_receive_space_freed();
  }
  shared_->leave(*this);
}

size_t Stream::footprint(std::string_view association_name) {
  // Allocations with 16 bytes of the allocator's own each: the object with the shared pointer's
  // control block; the first node (512 bytes) and node map (8 pointers) that the queue's deque of
  // whole unordered messages allocates when it is made; an entry in the association's table (a
  // tree node) or in its accept queue; the name, beyond the string's 15 inline characters.
  constexpr size_t kPerAllocation = 16;
  const size_t name_length = association_name.size() + 6;  // "65535:" and the association's name
  const size_t name = name_length > 15 ? name_length + 1 + kPerAllocation : 0;
  return sizeof(Stream) + 16 + kPerAllocation + 512 + 64 + 2 * kPerAllocation + 64 + kPerAllocation + name;
}

void Stream::set_awaiting_accept(bool waiting) {
  if (awaiting_accept_ == waiting) return;
  const detail::AssociationShared::QueueUse before(*this);
  awaiting_accept_ = waiting;
  shared_->track_reassembly(before, *this);
  if (!waiting && shared_->on_receive_space_freed) shared_->on_receive_space_freed();
}

util::awaitable<Result<size_t>> Stream::write_message(util::Bytes payload, PayloadProtocolIdentifier ppi) {
  if (write_shutdown_) co_return std::unexpected(close_error_ ? *close_error_ : Error(Error::Kind::ErrStreamClosed));
  if (payload.size() > shared_->max_message_size) co_return std::unexpected(Error::Kind::ErrOutboundPacketTooLarge);
  if (shutdown_family(shared_->state)) co_return std::unexpected(refusal_in(shared_->state));
  // Nothing is numbered or counted before the association is known to take the message.
  if (shared_->state != AssociationState::Established) co_return std::unexpected(Error::Kind::ErrPayloadDataStateNotExist);
  if (payload.empty()) co_return 0;

  const bool unordered = ppi != PayloadProtocolIdentifier::Dcep && unordered_;
  auto flags = std::allocate_shared<MessageFlags>(util::CachedAllocator<MessageFlags, 64>{});
  flags->stream_use = use_;
  flags->reliability = reliability_type_;
  flags->reliability_value = reliability_value_;
  const auto now = shared_->clock->now();
  const size_t max = shared_->max_payload_size;
  auto fragment = [&](size_t off) {
    ChunkPayloadData c;
    c.user_data = payload.slice(off, max);
    c.stream_identifier = stream_identifier_;
    c.stream_sequence_number = sequence_number_;
    c.payload_type = ppi;
    c.unordered = unordered;
    c.beginning_fragment = off == 0;
    c.ending_fragment = off + max >= payload.size();
    c.since = now;
    c.flags = flags;
    return c;
  };
  bool queued = false;
  // Counted from here, while the writer may still wait for room in the queue: a reset of the
  // stream asked for meanwhile waits for this message too.
  ++unsent_messages_;
  if (payload.size() <= max) {
    // One fragment: queued as it is, without a list of fragments.
    auto only = fragment(0);
    if (!unordered) ++sequence_number_;
    buffered_amount_ += payload.size();
    queued = co_await shared_->pending_queue.push(std::move(only));
  } else {
    PendingQueue::Fragments chunks;
    chunks.reserve((payload.size() + max - 1) / max);
    for (size_t off = 0; off < payload.size(); off += max) chunks.push_back(fragment(off));
    if (!unordered) ++sequence_number_;
    buffered_amount_ += payload.size();
    queued = co_await shared_->pending_queue.append(std::move(chunks));
  }
  if (!queued) {
    --unsent_messages_;
    // Refused before any of it was queued, the stream still open (the peer's SHUTDOWN takes no
    // new message): it was never buffered. Refused by the association's end, which shuts the
    // stream, its bytes stay counted as before.
    if (!write_shutdown_) buffered_amount_ -= payload.size();
    co_return std::unexpected(close_error_ ? *close_error_ : refusal_in(shared_->state));
  }
  shared_->request_flush();
  co_return payload.size();
}

util::awaitable<Result<std::pair<size_t, PayloadProtocolIdentifier>>> Stream::read_message(std::span<uint8_t> buf) {
  while (true) {
    // A local read shutdown ends reading at once; a reset by the peer or the association's
    // end first hands out the messages that had already arrived whole.
    if (read_shutdown_ && !drain_before_end_) break;
    const detail::AssociationShared::QueueUse before(*this);
    auto r = reassembly_queue_.read(buf);
    if (before.bytes != held_user_bytes() || before.held != held_cost()) {
      shared_->track_reassembly(before, *this);
      if (shared_->on_receive_space_freed) shared_->on_receive_space_freed();
    }
    if (r || r.error().kind() == Error::Kind::ErrShortBuffer) co_return r;
    if (read_shutdown_) break;
    co_await read_notifier_.notified();
  }
  if (close_error_) co_return std::unexpected(*close_error_);
  co_return std::pair<size_t, PayloadProtocolIdentifier>{0, PayloadProtocolIdentifier::Unknown};
}

util::awaitable<void> Stream::wait_readable() {
  while (!readable()) co_await read_notifier_.notified();
}

util::awaitable<void> Stream::wait_closed() {
  while (!closed_) co_await closed_notifier_.notified();
}

void Stream::mark_closed() {
  if (closed_) return;
  closed_ = true;
  closed_notifier_.notify_waiters();
}

util::awaitable<Result<void>> Stream::shutdown(Shutdown how) {
  if (how != Shutdown::Write && drain_before_end_) {
    // The reader gives up what was left to drain after the association shut the stream.
    drain_before_end_ = false;
    release_unreadable();
  }
  if (read_shutdown_ && write_shutdown_) co_return Result<void>{};
  if (how == Shutdown::Write || how == Shutdown::Both) write_shutdown_ = true;
  if ((how == Shutdown::Read || how == Shutdown::Both) && !read_shutdown_) {
    // Nothing will be read any more: what arrived is let go, and what arrives is not kept.
    read_shutdown_ = true;
    read_notifier_.notify_waiters();
    release_unreadable();
  }
  if (how == Shutdown::Both || (read_shutdown_ && write_shutdown_)) {
    if (shared_->state != AssociationState::Established) co_return std::unexpected(Error::Kind::ErrResetPacketInStateNotExist);
    // Our direction is reset once what we queued on it has left (RFC 6525 5.1.2: the request's
    // Sender's Last TSN covers it), not behind other streams' data.
    if (shared_->on_stream_closed) shared_->on_stream_closed(*this);
  }
  co_return Result<void>{};
}

bool Stream::release_buffer(int64_t n, uint64_t messages) {
  cumulatively_acknowledged_messages_ += messages;
  if (n <= 0) return false;
  size_t old = buffered_amount_;
  size_t count = static_cast<size_t>(n);
  if (old < count) {
    buffered_amount_ = 0;
    logger()->error("[{}] released buffer size {} should be <= 0", name_, n);
  } else {
    buffered_amount_ = old - count;
  }
  return old > buffered_amount_low_ && buffered_amount_ <= buffered_amount_low_;
}

util::awaitable<void> Stream::on_buffer_low() { co_await on_buffered_amount_low_.call(); }

void Stream::unregister(std::optional<Error> reason, bool peer_data_final) {
  if (reason && !close_error_) close_error_ = std::move(reason);
  if (!read_shutdown_) {
    // A reader still takes what arrived whole, unless the association ended by a failure before
    // the peer had ended its data.
    drain_before_end_ = !close_error_ || peer_data_final;
    read_shutdown_ = true;
    read_notifier_.notify_waiters();
  }
  write_shutdown_ = true;
  release_unreadable();
}

void Stream::release_unreadable() {
  const detail::AssociationShared::QueueUse before(*this);
  if (before.bytes == 0 && before.held == 0) return;
  if (read_shutdown_ && !drain_before_end_) {
    reassembly_queue_.clear();
  } else if (read_shutdown_) {
    // No chunk comes to this stream any more: what is not whole will never be read.
    reassembly_queue_.drop_undeliverable();
  } else {
    return;
  }
  shared_->track_reassembly(before, *this);
  if (shared_->on_receive_space_freed) shared_->on_receive_space_freed();
}

}  // namespace sctp
