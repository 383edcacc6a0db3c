// The peer connection's carrier of data channels: the SCTP association over the DTLS
// connection, the list of data channels, the accept loop for the peer's channels, and the
// choice of stream identifiers for ours.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sctp/src/association/association.hpp"
#include "util/src/sync/handler_slot.hpp"
#include "webrtc/src/data_channel/data_channel.hpp"
#include "webrtc/src/dtls_transport/dtls_transport.hpp"

namespace webrtc {

namespace detail {
struct SctpTransportTestAccess;
}  // namespace detail

enum class RTCSctpTransportState : uint8_t { Unspecified = 0, Connecting = 1, Connected = 2, Closed = 3 };

// The channels a transport lists: those of the peer connection and the accepted ones, each
// until it is Closed.
using DataChannelList = std::vector<std::shared_ptr<RTCDataChannel>>;

class RTCSctpTransport : public std::enable_shared_from_this<RTCSctpTransport> {
 public:
  using DataChannelHandler = util::sync::HandlerSlot<std::shared_ptr<RTCDataChannel>>;

  RTCSctpTransport(std::shared_ptr<RTCDtlsTransport> dtls_transport, std::shared_ptr<SettingEngine> setting_engine);

  // Creates the association as client over the DTLS connection and starts accepting the peer's
  // channels. Runs once; a second call succeeds without doing anything.
  util::awaitable<Result<void>> start();
  // Closes the association (or ends a handshake in progress); state Closed.
  util::awaitable<Result<void>> stop();

  // The association after a successful start.
  const std::shared_ptr<sctp::Association>& association() const { return association_; }
  // A free stream identifier for a channel of ours: even for a DTLS client, odd otherwise,
  // below 65,534, skipping the identifiers of listed channels (channels without one count
  // for nothing) and those whose stream the association still has (a closed channel's, until
  // both directions are reset).
  Result<uint16_t> generate_and_set_data_channel_id(DTLSRole role) const;

  void on_data_channel(DataChannelHandler::Handler h) { on_data_channel_->set(std::move(h)); }
  // The peer connection lists the channels it creates. A channel leaves the list when it is
  // Closed (a Closed one is not listed), which frees its stream identifier.
  void add_data_channel(std::shared_ptr<RTCDataChannel> ch);
  const DataChannelList& data_channels() const { return *data_channels_; }
  // Whether the peer connection has created a channel (listed here at least once, even if it is
  // Closed and gone from the list): a description needs a data section from then on.
  bool created_data_channel() const { return created_data_channel_; }

  RTCSctpTransportState state() const { return state_; }
  uint32_t data_channels_accepted() const { return *accepted_; }
  bool accept_loop_running() const { return *accept_loop_running_; }
  const std::shared_ptr<RTCDtlsTransport>& dtls_transport() const { return dtls_transport_; }

 private:
  friend struct detail::SctpTransportTestAccess;
  static util::awaitable<void> accept_loop(std::shared_ptr<sctp::Association> association,
                                           std::shared_ptr<DataChannelList> channels,
                                           std::shared_ptr<DataChannelHandler> handler,
                                           std::shared_ptr<uint32_t> accepted,
                                           std::shared_ptr<SettingEngine> setting_engine,
                                           std::shared_ptr<bool> running);

  std::shared_ptr<RTCDtlsTransport> dtls_transport_;
  std::shared_ptr<SettingEngine> setting_engine_;
  RTCSctpTransportState state_ = RTCSctpTransportState::Connecting;
  bool is_started_ = false;
  uint16_t max_channels_ = 65535;
  bool created_data_channel_ = false;
  std::shared_ptr<sctp::Association> association_;
  std::shared_ptr<dtls::DTLSConn> starting_conn_;
  std::shared_ptr<DataChannelHandler> on_data_channel_ = std::make_shared<DataChannelHandler>();
  std::shared_ptr<DataChannelList> data_channels_ = std::make_shared<DataChannelList>();
  std::shared_ptr<uint32_t> accepted_ = std::make_shared<uint32_t>(0);
  std::shared_ptr<bool> accept_loop_running_ = std::make_shared<bool>(false);
};

// The parameters of a channel the peer opened, from its data-layer configuration.
RTCDataChannelParameters parameters_of(const data::DataChannelConfig& c, uint16_t stream_identifier);

// Lists a channel until it is Closed; a channel already Closed is not listed.
void list_data_channel(const std::shared_ptr<DataChannelList>& list, std::shared_ptr<RTCDataChannel> ch);

}  // namespace webrtc
