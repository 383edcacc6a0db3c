// WebSocket signalling: the signed offer is received from the endpoint, and the signed answer
// is sent to it, each on a connection of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bin/ferrylink/config.hpp"
#include "bin/ferrylink/ws_client.hpp"
#include "util/src/runtime.hpp"
#include "webrtc/src/peer_connection/sdp/session_description.hpp"

namespace ferrylink {

// The Authorization header "PublishAuthType" asks for: Basic (also when absent) or Bearer,
// both needing "PublishAuthUser"; none for any other type.
Result<std::optional<std::string>> authorization_header(const ConnectionParameters& params);

// Opens a connection to "PublishEndpoint" with the Authorization header. Errors carry the
// fixed texts ("No user specified for WS(S) basic auth.", "No WS(S) endpoint specified.") or
// the client's description; the callers end the process with them.
Result<std::unique_ptr<WsConnection>> connect_signalling(const ConnectionParameters& params, const WsLimits& limits = {});

// Receives one signed offer: the verified, fresh "Message" text (base64 of the offer's JSON),
// or none (after an error record) when the peer authentication type is not "PSK" or the first
// message is not text. A signed description that is not an offer is refused. An error ends
// start-up (obtain_offer) with its message.
Result<std::optional<std::string>> receive_offer_ws(const ConnectionParameters& params, const WsLimits& limits = {});

// Signs the description and sends it as one text message, then closes the connection with
// the closing handshake so that the message is delivered. Sends nothing (after an error
// record) when the peer authentication type is present and not "PSK". Once the message has
// gone, a closing handshake that fails or is not answered within the limit is a warning only.
Result<void> send_answer_ws_checked(const ConnectionParameters& params, const webrtc::RTCSessionDescription& local,
                                    const WsLimits& limits = {});
// send_answer_ws_checked on a thread of its own, awaited: the runtime serves the session while
// the endpoint is slow.
util::awaitable<Result<void>> publish_answer_ws(ConnectionParameters params, webrtc::RTCSessionDescription local,
                                                WsLimits limits = {});

}  // namespace ferrylink

namespace ferrylink {

// The SDP text with the value of every "a=ice-pwd:" line replaced by the mask, for logs.
std::string redact_ice_passwords(std::string_view sdp);

// Obtains the remote offer as start-up does: from the WebSocket endpoint when "Publish" is
// true and "PublishType" is "ws", from standard input when "Publish" is not true or no
// "PublishType" is given; another "PublishType" is logged as unsupported and leaves an empty
// offer text, which then fails to decode. The offer is logged at debug level only, with its
// ICE password masked.
Result<webrtc::RTCSessionDescription> obtain_offer_checked(const ConnectionParameters& params);
// The same; an error ends the process with its message.
webrtc::RTCSessionDescription obtain_offer(const ConnectionParameters& params);

}  // namespace ferrylink
