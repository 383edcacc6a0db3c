/*
 * Implements the sender's two writers. SrtpWriterFuture binds lazily: the first RTCP read or RTP
 * write calls init, which takes the SRTCP stream for the sender's SSRC and the SRTP session from
 * the DTLS transport. A read waits for SRTP to be ready; a write does not.
 * InterceptorToTrackLocalWriter parses bytes into an RTP packet and passes it to the chain writer
 * that send installed, or drops it while paused or unbound. Errors from this layer are wrapped as
 * the chain's Util errors when they cross into interceptor calls.
 */
#include "webrtc/src/rtp_transceiver/srtp_writer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rtcp/src/compound.hpp"
#include "webrtc/src/dtls_transport/dtls_transport.hpp"

namespace webrtc {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The webrtc error is kept inside a util error, so the chain's caller can still reach the original
// kind.
interceptor::Error as_chain_error(Error e) { return interceptor::Error::util(util::Error::wrap(std::move(e))); }

}  // namespace

SrtpWriterFuture::SrtpWriterFuture(std::weak_ptr<detail::SenderInternal> sender,
                                   std::shared_ptr<RTCDtlsTransport> transport, uint32_t ssrc)
    : sender_(std::move(sender)), transport_(std::move(transport)), ssrc_(ssrc) {}

util::awaitable<Result<void>> SrtpWriterFuture::init(bool return_when_no_srtp) {
  auto sender = sender_.lock();
  // The sender is held only weakly; once it is destroyed or stopped, no binding is made.
  if (!sender || sender->stop.is_cancelled()) co_return fail(Error(ErrorKind::ErrClosedPipe));
  if (!transport_) co_return fail(Error(ErrorKind::ErrRTPSenderDTLSTransportNil));
  if (!transport_->srtp_ready()) {
    if (return_when_no_srtp) co_return Result<void>{};
    // Waits for the sessions, for the transport to stop without them, or for our stop.
    auto token = sender->stop;
    auto transport = transport_;
    // The token and transport are copied and the sender's reference is dropped before the wait, so
    // a pending read does not keep the sender's state alive.
    sender.reset();
    // This waits for whichever comes first: SRTP becoming ready, or the stop token being
    // cancelled.
    co_await (transport->wait_srtp_ready() || token.cancelled());
    if (token.is_cancelled()) co_return fail(Error(ErrorKind::ErrClosedPipe));
    // If the wait ended but SRTP is still not ready, the transport stopped without ever keying the
    // sessions.
    if (!transport->srtp_ready()) co_return fail(Error(ErrorKind::ErrClosedPipe));
  }
  // Both the read path and the write path call init; bound_ keeps the first binding, so the SRTCP
  // stream is opened only once.
  if (bound_) co_return Result<void>{};
  if (auto srtcp = transport_->srtcp_session()) {
    auto stream = co_await srtcp->open(ssrc_);
    // Another init may have stored a stream while open was awaited; the first stored stream is
    // kept.
    if (!rtcp_read_stream_) rtcp_read_stream_ = std::move(stream);
  }
  rtp_write_session_ = transport_->srtp_session();
  bound_ = true;
  co_return Result<void>{};
}

util::awaitable<interceptor::Result<std::pair<rtcp::Packets, interceptor::Attributes>>> SrtpWriterFuture::read(
    std::span<uint8_t> buf, const interceptor::Attributes& attributes) {
  if (!rtcp_read_stream_) {
    auto bound = co_await init(false);
    if (!bound) co_return fail(as_chain_error(std::move(bound).error()));
  }
  // Bound without an SRTCP session: no RTCP will ever come (a read that returned an empty
  // datagram instead would make its caller spin).
  auto stream = rtcp_read_stream_;
  if (!stream) co_return fail(as_chain_error(Error(ErrorKind::ErrClosedPipe)));
  auto n = co_await stream->read(buf);
  if (!n) co_return fail(as_chain_error(Error::srtp(std::move(n).error())));
  // Only the n bytes read are copied; one datagram can hold several packets of a compound RTCP
  // packet.
  auto packets = rtcp::unmarshal(util::Bytes::copy_from(buf.first(*n)));
  if (!packets) co_return fail(interceptor::Error::rtcp(std::move(packets).error()));
  co_return std::pair{std::move(*packets), attributes};
}

util::awaitable<Result<size_t>> SrtpWriterFuture::write_rtp(const rtp::Packet& packet) {
  if (!rtp_write_session_) {
    // The write path passes true, so a packet sent before keying never blocks the track.
    auto bound = co_await init(true);
    if (!bound) co_return fail(std::move(bound).error());
    // Dropped before SRTP is ready: said so, not passed off as a packet sent.
    if (!rtp_write_session_) co_return fail(Error(ErrorKind::ErrSRTPNotReady));
  }
  auto session = rtp_write_session_;
  auto n = co_await session->write_rtp(packet);
  if (!n) co_return fail(Error::srtp(std::move(n).error()));
  co_return *n;
}

util::awaitable<interceptor::Result<size_t>> SrtpWriterFuture::write(const rtp::Packet& packet,
                                                                     const interceptor::Attributes&) {
  auto n = co_await write_rtp(packet);
  if (!n) co_return fail(as_chain_error(std::move(n).error()));
  co_return *n;
}

util::awaitable<Result<size_t>> InterceptorToTrackLocalWriter::write_rtp(const rtp::Packet& packet) {
  // Paused or unbound writes report 0 bytes rather than an error, so the local track keeps writing
  // without failing.
  if (*paused_) co_return size_t{0};
  auto writer = writer_;
  if (!writer) co_return size_t{0};
  const interceptor::Attributes attributes;
  auto n = co_await writer->write(packet, attributes);
  if (!n) co_return fail(Error::interceptor(std::move(n).error()));
  co_return *n;
}

util::awaitable<Result<size_t>> InterceptorToTrackLocalWriter::write(std::span<const uint8_t> bytes) {
  // The bytes are copied into the packet, so the caller's buffer may be reused once this call
  // returns.
  auto packet = rtp::Packet::unmarshal(util::Bytes::copy_from(bytes));
  if (!packet) co_return fail(Error::util(std::move(packet).error().into_util_error()));
  co_return co_await write_rtp(*packet);
}

}  // namespace webrtc
