/*
 * Runs the SCTP side of the peer connection. start() opens a client association over the DTLS
 * connection and spawns a static accept loop. The loop holds only copies of the shared channel
 * list, handler slot, counter and running flag, so it does not keep the transport itself alive.
 * Channels of both sides share one list, which drops each channel once it reports Closed.
 * generate_and_set_data_channel_id picks stream identifiers using that list and the association.
 * stop() may run while start's handshake is still awaited: start records the connection it is
 * handshaking over, and checks the state once the handshake returns.
 */
#include "webrtc/src/sctp_transport/sctp_transport.hpp"

#include <algorithm>
#include <set>

#include "util/src/log.hpp"
#include "webrtc/src/sctp_transport/detail/accept.hpp"

namespace webrtc {

namespace {

// One logger, created on first use and shared by every later call.
const std::shared_ptr<spdlog::logger>& sctp_transport_log() {
  static const auto log = util::log::get("webrtc::sctp_transport");
  return log;
}

}  // namespace

// Example: a PartialReliableRexmit configuration with reliability_parameter 70000 gives
// max_retransmits 65535, and one with 300 gives 300. Any channel type not named in the switch
// leaves both limits unset, whatever the parameter holds.
RTCDataChannelParameters parameters_of(const data::DataChannelConfig& c, uint16_t stream_identifier) {
  using CT = data::ChannelType;
  // The parameter is a 32-bit number on the wire; the API's limits are 16 bits: saturate.
  const auto v = static_cast<uint16_t>(std::min<uint32_t>(c.reliability_parameter, 0xFFFF));
  RTCDataChannelParameters p;
  p.label = c.label;
  p.protocol = c.protocol;
  p.ordered = !data::channel_type_unordered(c.channel_type);
  switch (c.channel_type) {
    case CT::PartialReliableRexmit:
    case CT::PartialReliableRexmitUnordered: p.max_retransmits = v; break;
    case CT::PartialReliableTimed:
    case CT::PartialReliableTimedUnordered: p.max_packet_life_time = v; break;
    default: break;
  }
  // negotiated carries the stream identifier only when the configuration marks the channel
  // negotiated; otherwise it keeps its default.
  if (c.negotiated) p.negotiated = stream_identifier;
  return p;
}

void list_data_channel(const std::shared_ptr<DataChannelList>& list, std::shared_ptr<RTCDataChannel> ch) {
  if (ch->ready_state() == RTCDataChannelState::Closed) return;
  list->push_back(ch);
  // Weak: a channel may outlive its transport.
  ch->on_closed_notice([weak = std::weak_ptr<DataChannelList>(list), key = ch.get()] {
    if (auto l = weak.lock()) std::erase_if(*l, [key](const auto& c) { return c.get() == key; });
  });
}

RTCSctpTransport::RTCSctpTransport(std::shared_ptr<RTCDtlsTransport> dtls_transport,
                                   std::shared_ptr<SettingEngine> setting_engine)
    : dtls_transport_(std::move(dtls_transport)), setting_engine_(std::move(setting_engine)) {}

void RTCSctpTransport::add_data_channel(std::shared_ptr<RTCDataChannel> ch) {
  // Set before listing: a channel that is already Closed is not listed but still counts as
  // created.
  created_data_channel_ = true;
  list_data_channel(data_channels_, std::move(ch));
}

util::awaitable<Result<void>> RTCSctpTransport::start() {
  // std::exchange sets the flag and returns its old value, so is_started_ is true from the first
  // call on, whatever that call returns.
  if (std::exchange(is_started_, true)) co_return Result<void>{};
  auto conn = dtls_transport_->conn();
  if (!conn) co_return util::fail(Error(ErrorKind::ErrSCTPTransportDTLS));
  // Kept only while Association::client is awaited, so that stop() can close the connection under
  // a running handshake; reset as soon as it returns.
  starting_conn_ = conn;
  sctp::Config cfg;
  cfg.net_conn = conn;
  cfg.clock = setting_engine_->clock;
  auto association = co_await sctp::Association::client(std::move(cfg));
  starting_conn_.reset();
  // This test comes before the error check, so a handshake ended by stop() returns success rather
  // than the handshake's failure.
  if (state_ == RTCSctpTransportState::Closed) {
    // Stopped while the handshake ran.
    if (association) (void)co_await (*association)->close();
    co_return Result<void>{};
  }
  if (!association) co_return util::fail(Error::sctp(association.error()));
  association_ = *association;
  state_ = RTCSctpTransportState::Connected;
  auto ex = co_await boost::asio::this_coro::executor;
  *accept_loop_running_ = true;
  // The loop gets copies of the shared pointers, not this: it updates the same list, handler and
  // counter the getters read, even after the transport is gone.
  util::spawn(ex, accept_loop(association_, data_channels_, on_data_channel_, accepted_, setting_engine_,
                              accept_loop_running_),
              "sctp transport accept loop");
  co_return Result<void>{};
}

util::awaitable<void> RTCSctpTransport::accept_loop(
    std::shared_ptr<sctp::Association> association,
    std::shared_ptr<DataChannelList> channels, std::shared_ptr<DataChannelHandler> handler,
    std::shared_ptr<uint32_t> accepted, std::shared_ptr<SettingEngine> setting_engine, std::shared_ptr<bool> running) {
  detail::AcceptSink sink{std::move(channels), std::move(handler), std::move(accepted), std::move(setting_engine)};
  co_await detail::accept_peer_channels(std::move(association), std::move(sink));
  // Reached only once the association accepts no more streams.
  sctp_transport_log()->debug("Failed to accept data channel: Stream closed");
  *running = false;
}

util::awaitable<Result<void>> RTCSctpTransport::stop() {
  Result<void> out;
  // association_ is cleared before the close is awaited, so a second stop() does not close it
  // again. A failed close returns its error before state_ is set to Closed.
  if (auto association = std::exchange(association_, nullptr)) {
    if (auto closed = co_await association->close(); !closed) co_return util::fail(Error::sctp(closed.error()));
  } else if (auto conn = std::exchange(starting_conn_, nullptr)) {
    // A handshake in progress ends with its connection.
    (void)co_await conn->close();
  }
  state_ = RTCSctpTransportState::Closed;
  co_return out;
}

Result<uint16_t> RTCSctpTransport::generate_and_set_data_channel_id(DTLSRole role) const {
  // Client ids are even and all others odd, stepping by two. Example: a client whose listed
  // channels hold 0 and 2 gets 4, or 6 if the association still has stream 4.
  uint32_t id = role == DTLSRole::Client ? 0 : 1;
  std::set<uint16_t> taken;
  for (const auto& ch : *data_channels_) {
    if (auto i = ch->id()) taken.insert(*i);
  }
  // With the default max_channels_ of 65535 the limit is 65534, so the largest id tried is 65532
  // for a client and 65533 otherwise; a max_channels_ of 0 gives the same limit.
  const uint32_t limit = (max_channels_ == 0 ? 65535u : max_channels_) - 1;
  for (; id < limit; id += 2) {
    const auto candidate = static_cast<uint16_t>(id);
    if (taken.contains(candidate)) continue;
    // A closed channel's stream stays in the association until both directions are reset.
    if (association_ && association_->has_stream(candidate)) continue;
    return candidate;
  }
  // Every identifier of this parity below the limit is taken.
  return util::fail(Error(ErrorKind::ErrMaxDataChannelID));
}

}  // namespace webrtc
