/*
 * Implements the DTLS connection as a thin handle over a shared ConnInner. create validates the
 * configuration, fills ConnInner, picks the starting flight, binds ConnInner as the sink of the
 * connection below and runs the handshake before handing out the handle. read takes opened records
 * from the ring that the receive path fills. write and try_send seal records through try_write,
 * and write waits on sent_held while datagrams are held. The util::Conn methods wrap these,
 * turning DTLS errors into util errors; connect and send_to are refused.
 */
#include "dtls/src/conn/conn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "dtls/src/conn/conn_inner.hpp"
#include "util/src/log.hpp"

namespace dtls {

using namespace boost::asio::experimental::awaitable_operators;

awaitable<Result<std::shared_ptr<DTLSConn>>> DTLSConn::create(std::shared_ptr<util::Conn> next_conn, Config config,
                                                             bool is_client, std::optional<State> initial_state) {
  // A missing connection below is refused before the configuration is checked.
  if (!next_conn) co_return fail(Error(Error::Kind::ErrNilNextConn));
  auto cfg = make_handshake_config(config, is_client, *next_conn);
  if (!cfg) co_return fail(cfg.error());

  auto inner = std::make_shared<ConnInner>();
  inner->next = std::move(next_conn);
  // The clock is resolved here on its own, with the same default as the handshake settings.
  inner->clock = config.clock ? config.clock : util::system_clock();
  inner->is_client = is_client;
  // Zero selects the defaults: an mtu of 0 becomes 1200 and a replay window of 0 becomes 64.
  inner->mtu = config.mtu == 0 ? 1200 : config.mtu;
  inner->replay_window = config.replay_window == 0 ? 64 : config.replay_window;
  inner->cfg = std::move(*cfg);

  HandshakeState start = HandshakeState::Preparing;
  // A saved state resumes the session: the client's flight 5 or the server's flight 6 is set and
  // the handshake starts at Finished.
  if (initial_state) {
    inner->state = std::move(*initial_state);
    inner->flight = is_client ? make_flight5() : make_flight6();
    start = HandshakeState::Finished;
  } else {
    // A fresh handshake starts from the client's flight 1 or the server's flight 0.
    inner->state.is_client = is_client;
    inner->flight = is_client ? make_flight1() : make_flight0();
  }

  // Opened records wait in this ring, at most kMaxPendingRecords of them, until they are read or
  // handed to a bound layer above.
  auto [tx, rx] = util::sync::channel<std::vector<uint8_t>>(kMaxPendingRecords);
  inner->decrypted_tx = std::move(tx);
  inner->decrypted_rx = std::move(rx);

  auto ex = co_await asio::this_coro::executor;
  // Kept for the handlers that set_sink posts.
  inner->executor = ex;
  // The connection below hands each datagram over in the call that received it.
  inner->bound_to_next = inner->next->set_sink(inner.get());
  // On refusal bound_to_next stays false, so ConnInner's destructor does not try to unbind it.
  if (!inner->bound_to_next) co_return fail(Error::util(util::Error::not_applicable_io()));

  auto st = co_await inner->handshake(start);
  if (!st) {
    // A failed handshake unbinds from the connection below and ends reading, so the dropped
    // ConnInner leaves no sink behind.
    inner->cancel_reading();
    co_return fail(st.error());
  }
  // Records held for a later epoch are never read now.
  inner->queued_records = {};
  inner->queued_bytes = 0;
  // The constructor is private, so make_shared cannot reach it.
  co_return std::shared_ptr<DTLSConn>(new DTLSConn(std::move(inner)));
}

DTLSConn::~DTLSConn() {
  // Posted handlers may still hold ConnInner; reading stops here whatever they do.
  if (inner_) inner_->cancel_reading();
}

bool DTLSConn::set_sink(util::PacketSink* upper) {
  auto& inner = *inner_;
  inner.upper = upper;
  // A null pointer unbinds the layer above.
  if (!upper) return true;
  if (inner.reader_done.is_cancelled()) {
    // Nothing more will come: the layer above learns it at once, outside this call.
    asio::post(inner.executor, [inner = inner_, upper] {
      // The layer is closed only if it is still the one bound when the handler was posted; a
      // different layer bound in the meantime is left open.
      if (inner->upper == upper) {
        inner->upper = nullptr;
        upper->on_close();
      }
    });
    return true;
  }
  // Records that came before the binding are handed over first, outside this call.
  if (inner.decrypted_rx.len() != 0) {
    asio::post(inner.executor, [inner = inner_] { inner->hand_pending_to_upper(); });
  }
  return true;
}

std::string DTLSConn::current_flight() const { return inner_->flight ? inner_->flight->to_string() : ""; }

awaitable<Result<size_t>> DTLSConn::read(std::span<uint8_t> buf, std::optional<util::Duration> deadline) {
  auto inner = inner_;
  // Before the handshake completes nothing is read, even if records are already in the ring.
  if (!inner->handshake_completed) co_return fail(Error(Error::Kind::ErrHandshakeInProgress));
  util::sync::Mutex::Guard guard;
  // The uncontended case takes the lock without suspending.
  if (auto g = inner->read_mutex.try_lock()) {
    guard = std::move(*g);
  } else {
    guard = co_await inner->read_mutex.lock();
  }
  if (inner->decrypted_rx.len() == 0) {
    if (deadline) {
      // Whichever finishes first wins; index 1 means the sleep ended first, so the deadline passed
      // with nothing to read.
      auto r = co_await (inner->decrypted_rx.readable() || inner->clock->sleep(*deadline));
      if (r.index() == 1) co_return fail(Error(Error::Kind::ErrDeadlineExceeded));
    } else {
      co_await inner->decrypted_rx.readable();
    }
  }
  auto item = inner->decrypted_rx.try_recv();
  // An empty ring after the wake-up means the ring has closed: reading has ended.
  if (!item) co_return fail(Error(Error::Kind::ErrAlertFatalOrClose));
  const size_t n = item->size();
  if (buf.size() < n) {
    // The record is not kept: its buffer goes back to the spare pool and its data is lost to this
    // reader.
    inner->give_back(std::move(*item));
    co_return fail(Error(Error::Kind::ErrBufferTooSmall));
  }
  std::copy(item->begin(), item->end(), buf.begin());
  inner->give_back(std::move(*item));
  co_return n;
}

awaitable<Result<size_t>> DTLSConn::write(std::span<const uint8_t> data, std::optional<util::Duration> deadline) {
  auto inner = inner_;
  // The deadline is fixed once as an instant, so retries share it: with 2 s given and 1.5 s spent
  // waiting on held data, the next wait has 0.5 s left.
  const auto until = deadline ? std::optional<util::Instant>(inner->clock->now() + *deadline) : std::nullopt;
  while (true) {
    // After close, or once the peer has closed (reading has ended), nothing is sent.
    if (inner->closed || inner->reader_done.is_cancelled()) co_return fail(Error(Error::Kind::ErrConnClosed));
    if (!inner->handshake_completed) co_return fail(Error(Error::Kind::ErrHandshakeInProgress));
    if (data.size() > kMaxApplicationDataSize) {
      co_return fail(Error::other("application data exceeds the maximum record size"));
    }
    // No result means datagrams are still held and nothing was sealed, so the loop waits for them
    // to go and then checks every condition again.
    if (auto st = inner->try_write(data)) {
      if (!*st) co_return fail(st->error());
      co_return data.size();
    }
    if (until) {
      auto r = co_await (inner->sent_held() || inner->clock->sleep_until(*until));
      if (r.index() == 1) co_return fail(Error(Error::Kind::ErrDeadlineExceeded));
    } else {
      co_await inner->sent_held();
    }
  }
}

awaitable<Status> DTLSConn::close_conn() {
  auto inner = inner_;
  // A second close returns success at once, whatever the first one returned.
  if (inner->closed) co_return Status{};
  inner->closed = true;
  Status result;
  // close_notify goes out once, unless the peer's close_notify was already answered.
  if (!inner->close_notify_sent && !inner->reader_done.is_cancelled()) {
    inner->close_notify_sent = true;
    result = inner->notify(AlertLevel::Warning, AlertDescription::CloseNotify);
  }
  // What the connection below has not taken yet goes before it is closed.
  co_await inner->sent_held();
  // Whatever happened to the alert, the connection is released.
  inner->send_closed = true;
  // Reading is cancelled before the connection below is closed.
  inner->cancel_reading();
  auto r = co_await inner->next->close();
  // A failure of the alert is reported ahead of a failure of the close.
  if (!result) co_return result;
  if (!r) co_return fail(Error::util(r.error()));
  co_return Status{};
}

State DTLSConn::connection_state() const { return inner_->state.copy(); }

awaitable<util::Result<void>> DTLSConn::connect(util::SocketAddr) {
  co_return std::unexpected(util::Error::not_applicable_other());
}

awaitable<util::Result<size_t>> DTLSConn::recv(std::span<uint8_t> buf) {
  auto r = co_await read(buf);
  // Past the peer's close_notify, with nothing left to read, the connection has ended in order:
  // a read of nothing, as a socket's at its end of stream.
  if (!r && r.error() == Error::Kind::ErrAlertFatalOrClose && inner_->close_notify_received) co_return 0;
  if (!r) co_return std::unexpected(util::Error::wrap(r.error()));
  co_return *r;
}

awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> DTLSConn::recv_from(std::span<uint8_t> buf) {
  // The address is checked first, so no record is taken from the ring when there is none.
  auto addr = inner_->next->remote_addr();
  if (!addr) co_return std::unexpected(util::Error::other("No remote address is provided by underlying Conn"));
  auto r = co_await read(buf);
  if (!r) co_return std::unexpected(util::Error::wrap(r.error()));
  co_return std::pair{*r, *addr};
}

awaitable<util::Result<size_t>> DTLSConn::send(std::span<const uint8_t> data) {
  auto r = co_await write(data);
  if (!r) co_return std::unexpected(util::Error::wrap(r.error()));
  co_return *r;
}

// Runs the same checks as write but never waits: no result is returned while datagrams are held.
std::optional<util::Result<size_t>> DTLSConn::try_send(std::span<const uint8_t> data) {
  auto fail_with = [](Error e) { return std::optional<util::Result<size_t>>(std::unexpected(util::Error::wrap(std::move(e)))); };
  auto& inner = *inner_;
  if (inner.closed || inner.reader_done.is_cancelled()) return fail_with(Error(Error::Kind::ErrConnClosed));
  if (!inner.handshake_completed) return fail_with(Error(Error::Kind::ErrHandshakeInProgress));
  if (data.size() > kMaxApplicationDataSize) {
    return fail_with(Error::other("application data exceeds the maximum record size"));
  }
  auto st = inner.try_write(data);
  if (!st) return std::nullopt;
  if (!*st) return fail_with(st->error());
  return util::Result<size_t>(data.size());
}

awaitable<util::Result<void>> DTLSConn::writable() {
  auto inner = inner_;
  // Waits for held datagrams first, then reports a closed connection as an error.
  co_await inner->sent_held();
  if (inner->closed || inner->reader_done.is_cancelled()) {
    co_return std::unexpected(util::Error::wrap(Error(Error::Kind::ErrConnClosed)));
  }
  co_return util::Result<void>{};
}

awaitable<util::Result<size_t>> DTLSConn::send_to(std::span<const uint8_t>, util::SocketAddr) {
  co_return std::unexpected(util::Error::not_applicable_other());
}

util::Result<util::SocketAddr> DTLSConn::local_addr() const { return inner_->next->local_addr(); }

std::optional<util::SocketAddr> DTLSConn::remote_addr() const { return inner_->next->remote_addr(); }

awaitable<util::Result<void>> DTLSConn::close() {
  auto r = co_await close_conn();
  if (!r) co_return std::unexpected(util::Error::wrap(r.error()));
  co_return util::Result<void>{};
}

}  // namespace dtls
