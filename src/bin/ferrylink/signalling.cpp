/*
 * Obtains the remote offer and publishes the local answer over WebSocket signalling, and masks ICE
 * passwords for logs. obtain_offer_checked reads the offer from standard input or calls
 * receive_offer_ws. receive_offer_ws opens its own connection through connect_signalling, which
 * builds the Authorization header with authorization_header. It then verifies the PSK-signed
 * envelope, checks that the message is fresh and refuses signed descriptions that are not offers.
 * publish_answer_ws runs send_answer_ws_checked on a separate thread and hands its result back
 * through a oneshot channel on the coroutine's executor.
 */
#include "bin/ferrylink/signalling.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>

#include "bin/ferrylink/console.hpp"
#include "bin/ferrylink/fatal.hpp"
#include "lib/codec.hpp"
#include "lib/timed_message.hpp"
#include "util/src/ascii.hpp"
#include "util/src/sync/channel.hpp"
#include "util/src/log.hpp"

namespace ferrylink {

namespace {

// The function-local static fetches the logger only on the first call; later calls return the same
// pointer.
const std::shared_ptr<spdlog::logger>& signalling_log() {
  static auto log = util::log::get("ferrylink");
  return log;
}

// An absent "PeerAuthType" means the signed envelope, as "PSK" does: both sides then sign and
// check alike.
bool peer_auth_is_psk(const ConnectionParameters& params) {
  // The comparison is exact, so "psk" or any other spelling counts as unsupported.
  return !params.peer_auth_type || *params.peer_auth_type == "PSK";
}

bool is_key_error(const Error& e) { return e.kind() == Error::Kind::NoPeerPsk || e.kind() == Error::Kind::EmptyPeerPsk; }

}  // namespace

Result<std::optional<std::string>> authorization_header(const ConnectionParameters& params) {
  const std::string type = params.publish_auth_type.value_or("Basic");
  // Any other type, for example "Digest", gives no header, and the connection opens without
  // authorization.
  if (type != "Basic" && type != "Bearer") return std::optional<std::string>();
  if (!params.publish_auth_user) return std::unexpected(Error::other("No user specified for WS(S) basic auth."));
  if (type == "Bearer") return std::optional<std::string>("Bearer " + *params.publish_auth_user);
  // Example: user "u" with no password gives "Basic " followed by the base64 of "u:".
  return std::optional<std::string>("Basic " + base64_encode(*params.publish_auth_user + ":" +
                                                             params.publish_auth_pass.value_or("")));
}

Result<std::unique_ptr<WsConnection>> connect_signalling(const ConnectionParameters& params, const WsLimits& limits) {
  auto auth = authorization_header(params);
  if (!auth) return std::unexpected(auth.error());
  if (!params.publish_endpoint) return std::unexpected(Error::other("No WS(S) endpoint specified."));
  const std::string scheme = util::ascii_lower(params.publish_endpoint->substr(0, 5));
  // An '@' anywhere in the endpoint is treated as a sign of credentials in the URL.
  if (scheme == "ws://" && (*auth || params.publish_endpoint->find('@') != std::string::npos)) {
    signalling_log()->warn("Credentials go to the signalling endpoint without TLS (ws://).");
  }
  return WsConnection::open(*params.publish_endpoint, *auth, limits);
}

Result<std::optional<std::string>> receive_offer_ws(const ConnectionParameters& params, const WsLimits& limits) {
  // The connection is opened before the type check, so a connection error is reported first.
  auto conn = connect_signalling(params, limits);
  if (!conn) return std::unexpected(conn.error());
  if (!peer_auth_is_psk(params)) {
    signalling_log()->error("Unsupported peer authentication type: {}", *params.peer_auth_type);
    return std::optional<std::string>();
  }
  // Only the first message on the connection is read.
  auto msg = (*conn)->read();
  if (!msg) return std::unexpected(Error::context("WS: Unable to receive.", msg.error()));
  if (msg->kind != WsMessageKind::Text) {
    signalling_log()->error("Malformed response received from the WS endpoint");
    return std::optional<std::string>();
  }
  auto envelope = HashAuthenticatedMessage::from_json(msg->data);
  if (!envelope) return std::unexpected(Error::context("Deserialization error.", envelope.error()));
  auto timed = verify_hash_authenticated_message(std::move(*envelope), params.peer_psk);
  if (!timed) {
    if (is_key_error(timed.error())) return std::unexpected(timed.error());
    return std::unexpected(Error::context("An error occured while deserializing.", timed.error()));
  }
  // Freshness is checked only after the signature has verified.
  auto text = check_message_freshness(std::move(*timed));
  if (!text) return std::unexpected(Error::context("Authentication error.", text.error()));
  // A signed answer (ours, reflected back) must not be taken for the peer's offer.
  if (auto offer = decode_offer(*text); offer && offer->sdp_type != webrtc::RTCSdpType::Offer) {
    return std::unexpected(Error::other(fmt::format("Authentication error.: a signed description of type {} is not an offer",
                                                    webrtc::to_string(offer->sdp_type))));
  }
  return std::optional<std::string>(std::move(*text));
}

Result<void> send_answer_ws_checked(const ConnectionParameters& params, const webrtc::RTCSessionDescription& local,
                                    const WsLimits& limits) {
  auto conn = connect_signalling(params, limits);
  if (!conn) return std::unexpected(conn.error());
  if (!peer_auth_is_psk(params)) {
    signalling_log()->error("Unsupported peer authentication type: {}", *params.peer_auth_type);
    // Returns success with nothing sent, so the caller cannot tell this case apart from a
    // delivered answer.
    return {};
  }
  auto signed_msg = sign_timed_message(TimedMessage::create(encode_description(local)), params.peer_psk);
  if (!signed_msg) return std::unexpected(signed_msg.error());
  if (auto r = (*conn)->send_text(signed_msg->to_json()); !r) return std::unexpected(Error::context("WS: Unable to send.", r.error()));
  // The answer is out: an endpoint that drops the connection or never answers the close has
  // still received it.
  if (auto r = (*conn)->close(); !r) signalling_log()->warn("WS: the closing handshake after the answer failed: {}", r.error().message());
  return {};
}

util::awaitable<Result<void>> publish_answer_ws(ConnectionParameters params, webrtc::RTCSessionDescription local,
                                                WsLimits limits) {
  // The caller's executor is captured so the worker can post the result back onto it.
  auto ex = co_await boost::asio::this_coro::executor;
  auto channel = util::sync::oneshot<Result<void>>();
  // A thread of its own that ends before this returns: what the TLS library keeps per thread
  // goes with it.
  std::thread worker([ex, tx = std::move(channel.first), params = std::move(params), local = std::move(local),
                      limits]() mutable {
    auto r = send_answer_ws_checked(params, local, limits);
    // The oneshot sender is used and destroyed on the executor, not on the worker. A failed send
    // is ignored.
    boost::asio::post(ex, [tx = std::move(tx), r = std::move(r)]() mutable { (void)tx.send(std::move(r)); });
  });
  // The coroutine suspends here, so the runtime keeps serving other work while the worker blocks
  // on the endpoint.
  auto got = co_await channel.second.recv();
  // The worker has already posted its result by now, so this join only waits for the thread to
  // exit.
  worker.join();
  // This covers a channel that yields no value, such as a sender dropped before it sent.
  if (!got) co_return std::unexpected(Error::other("the publication ended without a result"));
  co_return std::move(*got);
}

}  // namespace ferrylink

namespace ferrylink {

std::string redact_ice_passwords(std::string_view sdp) {
  static constexpr std::string_view kAttr = "a=ice-pwd:";
  std::string out;
  size_t pos = 0;
  // Example: "a=ice-pwd:abc\r\nx\n" becomes "a=ice-pwd:" plus the mask plus "\r\n", then "x\n".
  // Only lines that begin exactly with the attribute are changed.
  while (pos < sdp.size()) {
    size_t eol = sdp.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = sdp.size();
    std::string_view line = sdp.substr(pos, eol - pos);
    if (line.starts_with(kAttr)) {
      out += kAttr;
      out += kSecretMask;
    } else {
      out += line;
    }
    size_t next = eol;
    while (next < sdp.size() && (sdp[next] == '\r' || sdp[next] == '\n') && next - eol < 2) out += sdp[next++];
    pos = next;
  }
  return out;
}

Result<webrtc::RTCSessionDescription> obtain_offer_checked(const ConnectionParameters& params) {
  std::string text;
  // This path needs both "Publish" set to true and a "PublishType".
  if (params.publish.value_or(false) && params.publish_type) {
    if (*params.publish_type == "ws") {
      auto r = receive_offer_ws(params);
      if (!r) return std::unexpected(r.error());
      if (!*r) return std::unexpected(Error::other("No offer was received from the WS(S) endpoint."));
      // An empty optional from receive_offer_ws becomes an error here.
      text = std::move(**r);
    } else {
      signalling_log()->error("Unsupported PublishType: {}", *params.publish_type);
    }
  } else {
    text = read_offer_from_stdin(params);
  }
  auto offer = decode_offer(text);
  if (offer) {
    // Only this logged copy is masked; the returned offer keeps the real SDP.
    webrtc::RTCSessionDescription shown{offer->sdp_type, redact_ice_passwords(offer->sdp), nullptr};
    signalling_log()->debug("Read offer: {}", shown.to_json());
  } else {
    // Undecodable input is logged by length only, never by content.
    signalling_log()->debug("Read offer: {} characters that do not decode", text.size());
  }
  return offer;
}

webrtc::RTCSessionDescription obtain_offer(const ConnectionParameters& params) {
  auto r = obtain_offer_checked(params);
  // The error's message goes to fatal.
  if (!r) fatal(r.error().message());
  return std::move(*r);
}

}  // namespace ferrylink
