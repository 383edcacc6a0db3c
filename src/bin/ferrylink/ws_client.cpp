// The one translation unit that includes Boost.Beast.
#include "bin/ferrylink/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <variant>

#include "lib/codec.hpp"

namespace ferrylink {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

// Every transport error becomes a plain error that carries only the message text of the error
// code.
Error failure(const error_code& ec) { return Error::other(ec.message()); }

// Runs one asynchronous operation to its end on the connection's own io_context.
// With `abandon`, the wait also ends as soon as it is set; the operation is then left pending
// and the connection must not be used further.
template <class Start>
error_code run_op(asio::io_context& io, Start start, const bool* abandon = nullptr) {
  // Both locals are captured by reference, so the handler must run before this frame returns; the
  // loop below waits for that unless the wait is abandoned.
  error_code result;
  bool done = false;
  start([&](error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  // Only until this operation completes: timers the stream keeps for itself stay pending.
  io.restart();
  // The loop runs one handler per turn. It ends when this operation completes, when `abandon`
  // becomes set, or when run_one returns 0 because no work is left.
  while (!done && !(abandon && *abandon) && io.run_one()) {
  }
  // An abandoned wait, or a context with no work left, reports operation_aborted even though the
  // operation never reported at all.
  if (!done) result = asio::error::operation_aborted;
  return result;
}

}  // namespace

// Owns the io_context that every run_op of this connection drives, the TLS context that a TLS
// stream refers to, and the stream itself; the variant stays monostate until open stores a stream.
struct WsConnection::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  WsLimits limits;
  bool abandoned = false;  // an operation was left pending: the connection is not usable

  // The return type comes from `f` applied to the plain stream, so `f` must return that same type
  // for the TLS stream too.
  template <class F>
  auto visit(F&& f) {
    return std::visit(
        [&](auto& p) -> decltype(f(std::declval<PlainWs&>())) {
          if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
            return std::unexpected(Error::other("not connected"));
          } else if (abandoned) {
            return std::unexpected(Error::other("connection no longer usable"));
          } else {
            return f(*p);
          }
        },
        ws);
  }
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because destroying a unique_ptr needs the full type.
WsConnection::~WsConnection() = default;

Result<std::unique_ptr<WsConnection>> WsConnection::open(const std::string& url,
                                                         const std::optional<std::string>& authorization,
                                                         const WsLimits& limits) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(Error::other(parsed.error().message()));
  const auto& u = *parsed;
  // Schemes compare without regard to case; anything but ws and wss is refused (never plain TCP by default).
  const bool tls = u.scheme_id() == boost::urls::scheme::wss;
  if (!tls && u.scheme_id() != boost::urls::scheme::ws) {
    return std::unexpected(Error::other(fmt::format("Unsupported URL scheme: {} (only ws and wss are served)", std::string(u.scheme()))));
  }
  const std::string host = u.host_address();
  if (host.empty()) return std::unexpected(Error::other("URL has no host"));
  // Without a written port the scheme decides: 443 for wss, 80 for ws.
  const std::string port = u.has_port() ? std::string(u.port()) : std::string(tls ? "443" : "80");
  std::string target(u.encoded_target());
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  std::optional<std::string> auth = authorization;
  if (u.has_userinfo()) {
    std::string creds = std::string(u.user()) + ":" + (u.has_password() ? std::string(u.password()) : std::string());
    auth = "Basic " + base64_encode(creds);
  }
  // The Host header: the host as written, and the port when one is written.
  std::string host_header(u.encoded_host());
  if (u.has_port()) host_header += ":" + port;

  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  auto& io = impl->io;

  tcp::resolver resolver(io);
  error_code ec;
  // The host is resolved synchronously on this thread; it does not go through run_op.
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return std::unexpected(failure(ec));

  auto handshake = [&](auto& ws) -> Result<void> {
    // The handshake time-out and the idle time-out are both limits.timeout, and the stream sends
    // no keep-alive pings of its own.
    ws.set_option(websocket::stream_base::timeout{limits.timeout, limits.timeout, false});
    ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
      if (auth) req.set(beast::http::field::authorization, *auth);
      req.set(beast::http::field::user_agent, "ferrylink");
    }));
    ws.read_message_max(limits.max_message);
    websocket::response_type res;
    if (auto e = run_op(io, [&](auto h) { ws.async_handshake(res, host_header, target, h); })) {
      return std::unexpected(failure(e));
    }
    // After the handshake the websocket's own time-outs take over, so the TCP deadline set for the
    // connect is cleared; otherwise it would later end an idle connection.
    beast::get_lowest_layer(ws).expires_never();
    return {};
  };

  if (!tls) {
    auto ws = std::make_unique<PlainWs>(io);
    // Each step (connect, TLS handshake, websocket handshake) gets its own full limits.timeout.
    beast::get_lowest_layer(*ws).expires_after(limits.timeout);
    if (auto e = run_op(io, [&](auto h) { beast::get_lowest_layer(*ws).async_connect(endpoints, h); })) {
      return std::unexpected(failure(e));
    }
    if (auto r = handshake(*ws); !r) return std::unexpected(r.error());
    impl->ws = std::move(ws);
  } else {
    impl->tls.set_default_verify_paths();
    impl->tls.set_verify_mode(asio::ssl::verify_peer);
    auto ws = std::make_unique<TlsWs>(io, impl->tls);
    auto& ssl = ws->next_layer();
    // The certificate must match `host`, and SNI carries the same name, so virtual hosts serve the
    // right certificate.
    ssl.set_verify_callback(asio::ssl::host_name_verification(host));
    if (!SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str())) {
      return std::unexpected(Error::other("unable to set the TLS server name"));
    }
    beast::get_lowest_layer(*ws).expires_after(limits.timeout);
    if (auto e = run_op(io, [&](auto h) { beast::get_lowest_layer(*ws).async_connect(endpoints, h); })) {
      return std::unexpected(failure(e));
    }
    beast::get_lowest_layer(*ws).expires_after(limits.timeout);
    if (auto e = run_op(io, [&](auto h) { ssl.async_handshake(asio::ssl::stream_base::client, h); })) {
      return std::unexpected(failure(e));
    }
    if (auto r = handshake(*ws); !r) return std::unexpected(r.error());
    impl->ws = std::move(ws);
  }
  return std::unique_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

Result<WsMessage> WsConnection::read() {
  auto& io = impl_->io;
  return impl_->visit([&](auto& ws) -> Result<WsMessage> {
    std::optional<websocket::frame_type> control;
    bool abandon = false;
    // Only the first control frame of the read is recorded.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (control) return;
      control = kind;
      // A ping or pong is the message: the read is abandoned. A close goes on to the closing handshake.
      abandon = kind != websocket::frame_type::close;
    });
    beast::flat_buffer buf;
    error_code ec = run_op(io, [&](auto h) { ws.async_read(buf, h); }, &abandon);
    // A ping or pong leaves async_read pending inside the stream, so every later call fails
    // through visit.
    if (abandon) impl_->abandoned = true;
    // The callback captures locals of this call by reference, so it is removed before they go out
    // of scope.
    ws.control_callback();
    if (control) {
      switch (*control) {
        case websocket::frame_type::ping: return WsMessage{WsMessageKind::Ping, {}};
        case websocket::frame_type::pong: return WsMessage{WsMessageKind::Pong, {}};
        case websocket::frame_type::close:
          // A close that arrives with any other error code falls through and is reported as that
          // error.
          if (ec == websocket::error::closed || !ec) return WsMessage{WsMessageKind::Close, {}};
          break;
      }
    }
    if (ec) return std::unexpected(failure(ec));
    // The whole message is copied into a string, whether its frames were text or binary.
    return WsMessage{ws.got_text() ? WsMessageKind::Text : WsMessageKind::Binary, beast::buffers_to_string(buf.data())};
  });
}

Result<void> WsConnection::send_text(std::string_view text) {
  auto& io = impl_->io;
  return impl_->visit([&](auto& ws) -> Result<void> {
    // Each message this call writes is sent as text frames.
    ws.text(true);
    if (auto ec = run_op(io, [&](auto h) { ws.async_write(asio::buffer(text.data(), text.size()), h); })) {
      return std::unexpected(failure(ec));
    }
    return {};
  });
}

Result<void> WsConnection::close() {
  auto& io = impl_->io;
  const auto& limits = impl_->limits;
  return impl_->visit([&](auto& ws) -> Result<void> {
    // The handshake time-out of the stream also bounds the closing handshake.
    ws.set_option(websocket::stream_base::timeout{limits.close_timeout, limits.timeout, false});
    if (auto ec = run_op(io, [&](auto h) { ws.async_close(websocket::close_code::normal, h); })) {
      return std::unexpected(failure(ec));
    }
    return {};
  });
}

}  // namespace ferrylink
