// A blocking WebSocket client for ws:// and wss:// signalling endpoints: one connection per
// message. TLS verifies the server's certificate against the system's trust store (or
// SSL_CERT_FILE / SSL_CERT_DIR) and its host name.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/error.hpp"

namespace ferrylink {

struct WsLimits {
  // Connecting, the opening handshake and each read wait at most this.
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};
  // The largest message read.
  size_t max_message = 1 << 20;
  // The closing handshake waits at most this for the endpoint's close frame.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(3)};
};

enum class WsMessageKind { Text, Binary, Ping, Pong, Close };

struct WsMessage {
  WsMessageKind kind = WsMessageKind::Text;
  std::string data;
};

class WsConnection {
 public:
  // Connects to `url` (schemes ws and wss only) and performs the opening handshake, sending
  // `authorization` as the Authorization header when given, unless the URL carries user
  // information, whose Basic credentials are sent instead. The error's message is the
  // description of the failure.
  static Result<std::unique_ptr<WsConnection>> open(const std::string& url, const std::optional<std::string>& authorization,
                                                    const WsLimits& limits = {});
  ~WsConnection();

  // Reads one message. A control frame that comes first is itself the message read.
  Result<WsMessage> read();
  Result<void> send_text(std::string_view text);
  // The closing handshake: sends a close frame and waits for the endpoint's (at most the
  // limits' close_timeout).
  Result<void> close();

 private:
  struct Impl;
  explicit WsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrylink
