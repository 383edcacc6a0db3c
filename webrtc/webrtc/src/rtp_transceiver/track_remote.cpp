/*
 * Reads the packets of a remote track. read first returns any packets that peek put back, in
 * order. Otherwise it waits for the receiver to run, reads through the chain reader the receiver
 * keeps for this track, drops packets that arrive while the receiver is paused, and updates the
 * codec from each packet's payload type. The receiver's state is reached through a weak pointer,
 * so once the receiver is gone or released, reads end with ErrRTPReceiverNil. fire_handler runs
 * the mute or unmute handler under that handler's mutex.
 */
#include "webrtc/src/rtp_transceiver/track_remote.hpp"

#include <atomic>

#include "webrtc/src/rtp_transceiver/detail/receiver_internal.hpp"

namespace webrtc {

namespace {
// This counter gives each track a distinct tid; relaxed ordering is enough because only uniqueness
// is needed.
std::atomic<uint64_t> next_track_number{0};
}

TrackRemote::TrackRemote(size_t receive_mtu, RTPCodecType kind, uint32_t ssrc, std::string rid,
                         std::weak_ptr<detail::ReceiverInternal> receiver, std::shared_ptr<MediaEngine> media_engine,
                         std::shared_ptr<interceptor::Interceptor> interceptor)
    : tid_(next_track_number.fetch_add(1, std::memory_order_relaxed)),
      rid_(std::move(rid)),
      ssrc_(ssrc),
      receive_mtu_(receive_mtu),
      kind_(kind),
      receiver_(std::move(receiver)),
      media_engine_(std::move(media_engine)),
      interceptor_(std::move(interceptor)) {}

util::awaitable<Result<std::pair<rtp::Packet, interceptor::Attributes>>> TrackRemote::read(std::span<uint8_t> buf) {
  if (!peeked_.empty()) {
    auto out = std::move(peeked_.front());
    peeked_.pop_front();
    co_return out;
  }
  auto r = receiver_.lock();
  if (!r || r->released) co_return fail(Error(ErrorKind::ErrRTPReceiverNil));
  const interceptor::Attributes attributes;
  for (;;) {
    // Reads start only while the receiver runs.
    while (r->state != RTPReceiverState::Started) {
      if (r->state == RTPReceiverState::Stopped) co_return fail(Error(ErrorKind::ErrClosedPipe));
      if (r->released) co_return fail(Error(ErrorKind::ErrRTPReceiverNil));
      // The waiters are woken on every state change; if the wait itself fails, the read ends as
      // ErrClosedPipe.
      if (auto ec = co_await r->state_waiters.wait_ec(); ec) co_return fail(Error(ErrorKind::ErrClosedPipe));
    }
    // The reader is looked up again on each pass, because claim_rid_track can replace the track's
    // stream between reads.
    auto reader = r->reader_of(this);
    if (!reader) co_return fail(Error(ErrorKind::ErrRTPReceiverWithSSRCTrackStreamNotFound));
    auto got = co_await reader->read(buf, attributes);
    // A stop closes the streams under a read in progress: its failure means the stop.
    if (r->state == RTPReceiverState::Stopped) co_return fail(Error(ErrorKind::ErrClosedPipe));
    if (!got) co_return fail(Error::interceptor(std::move(got).error()));
    // A packet that arrives while the receiver is paused is dropped.
    if (r->state == RTPReceiverState::Paused) continue;
    // If the codec cannot be updated, the error is returned and that packet is not delivered.
    if (auto ok = update_codec(got->first); !ok) co_return fail(std::move(ok).error());
    co_return std::move(*got);
  }
}

util::awaitable<Result<std::pair<rtp::Packet, interceptor::Attributes>>> TrackRemote::peek(std::span<uint8_t> buf) {
  auto got = co_await read(buf);
  // A copy is queued for the next read, and the caller gets the same packet now.
  if (got) peeked_.push_back(*got);
  co_return got;
}

Result<void> TrackRemote::update_codec(const rtp::Packet& packet) {
  const uint8_t pt = packet.header.payload_type;
  if (pt == payload_type_) return {};
  if (!media_engine_) return fail(Error(ErrorKind::ErrCodecNotFound));
  auto params = media_engine_->codec_by_payload_type(pt);
  if (!params) return fail(std::move(params).error());
  // The kind and payload type are recorded before the empty-codec check, so a later packet with
  // the same type returns at the early equality test.
  if (auto r = receiver_.lock()) kind_ = r->kind;
  payload_type_ = pt;
  if (params->codecs.empty()) return fail(Error(ErrorKind::ErrCodecNotFound));
  codec_ = params->codecs.front();
  params_ = std::move(*params);
  return {};
}

util::awaitable<void> TrackRemote::fire_handler(HandlerKind which) {
  auto& cell = which == HandlerKind::Mute ? mute_ : unmute_;
  if (!cell.handler) co_return;
  // The mutex pointer is copied so it stays alive for the wait; handlers of the same kind run one
  // at a time.
  auto mutex = cell.mutex;
  auto guard = co_await mutex->lock();
  // A copy: the handler may replace itself while it runs.
  auto handler = cell.handler;
  if (handler) co_await handler();
}

}  // namespace webrtc
