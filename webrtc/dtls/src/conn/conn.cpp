#include "dtls/src/conn/conn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "dtls/src/conn/conn_inner.hpp"
#include "util/src/log.hpp"

namespace dtls {

using namespace boost::asio::experimental::awaitable_operators;

awaitable<Result<std::shared_ptr<DTLSConn>>> DTLSConn::create(std::shared_ptr<util::Conn> next_conn, Config config,
                                                             bool is_client, std::optional<State> initial_state) {
  if (!next_conn) co_return fail(Error(Error::Kind::ErrNilNextConn));
  auto cfg = make_handshake_config(config, is_client, *next_conn);
  if (!cfg) co_return fail(cfg.error());

  auto inner = std::make_shared<ConnInner>();
  inner->next = std::move(next_conn);
  inner->clock = config.clock ? config.clock : util::system_clock();
  inner->is_client = is_client;
  inner->mtu = config.mtu == 0 ? 1200 : config.mtu;
  inner->replay_window = config.replay_window == 0 ? 64 : config.replay_window;
  inner->cfg = std::move(*cfg);

  HandshakeState start = HandshakeState::Preparing;
  if (initial_state) {
    inner->state = std::move(*initial_state);
    inner->flight = is_client ? make_flight5() : make_flight6();
    start = HandshakeState::Finished;
  } else {
    inner->state.is_client = is_client;
    inner->flight = is_client ? make_flight1() : make_flight0();
  }

  auto [tx, rx] = util::sync::channel<std::vector<uint8_t>>(1);
  inner->decrypted_tx = std::move(tx);
  inner->decrypted_rx = std::move(rx);

  auto ex = co_await asio::this_coro::executor;
  util::spawn(ex, ConnInner::read_loop(inner), "dtls read loop");

  auto st = co_await inner->handshake(start);
  if (!st) {
    inner->stop.cancel();
    co_return fail(st.error());
  }
  co_return std::shared_ptr<DTLSConn>(new DTLSConn(std::move(inner)));
}

DTLSConn::~DTLSConn() {
  if (inner_) inner_->stop.cancel();
}

std::string DTLSConn::current_flight() const { return inner_->flight ? inner_->flight->to_string() : ""; }

awaitable<Result<size_t>> DTLSConn::read(std::span<uint8_t> buf, std::optional<util::Duration> deadline) {
  auto inner = inner_;
  if (!inner->handshake_completed) co_return fail(Error(Error::Kind::ErrHandshakeInProgress));
  auto guard = co_await inner->read_mutex.lock();
  if (deadline) {
    auto r = co_await (inner->decrypted_rx.readable() || inner->clock->sleep(*deadline));
    if (r.index() == 1) co_return fail(Error(Error::Kind::ErrDeadlineExceeded));
  } else {
    co_await inner->decrypted_rx.readable();
  }
  auto item = inner->decrypted_rx.try_recv();
  if (!item) co_return fail(Error(Error::Kind::ErrAlertFatalOrClose));
  if (buf.size() < item->size()) co_return fail(Error(Error::Kind::ErrBufferTooSmall));
  std::copy(item->begin(), item->end(), buf.begin());
  co_return item->size();
}

awaitable<Result<size_t>> DTLSConn::write(std::span<const uint8_t> data, std::optional<util::Duration> deadline) {
  auto inner = inner_;
  // After close, or once the peer has closed (the read loop has ended), nothing is sent.
  if (inner->closed || inner->reader_done.is_cancelled()) co_return fail(Error(Error::Kind::ErrConnClosed));
  if (!inner->handshake_completed) co_return fail(Error(Error::Kind::ErrHandshakeInProgress));
  if (data.size() > kMaxApplicationDataSize) {
    co_return fail(Error::other("application data exceeds the maximum record size"));
  }
  std::vector<Packet> batch;
  batch.push_back(Packet{RecordLayer(inner->state.record->local_epoch,
                                     ApplicationData{std::vector<uint8_t>(data.begin(), data.end())}),
                         true, false});
  Status st;
  if (deadline) {
    auto r = co_await (inner->write_packets(std::move(batch)) || inner->clock->sleep(*deadline));
    if (r.index() == 1) co_return fail(Error(Error::Kind::ErrDeadlineExceeded));
    st = std::move(std::get<0>(r));
  } else {
    st = co_await inner->write_packets(std::move(batch));
  }
  if (!st) co_return fail(st.error());
  co_return data.size();
}

awaitable<Status> DTLSConn::close_conn() {
  auto inner = inner_;
  if (inner->closed) co_return Status{};
  inner->closed = true;
  Status result;
  // close_notify goes out once, unless the peer's close_notify was already answered.
  if (!inner->close_notify_sent && !inner->reader_done.is_cancelled()) {
    inner->close_notify_sent = true;
    result = co_await inner->notify(AlertLevel::Warning, AlertDescription::CloseNotify);
  }
  // Whatever happened to the alert, the connection is released.
  inner->send_closed = true;
  inner->stop.cancel();
  auto r = co_await inner->next->close();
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
  if (!r) co_return std::unexpected(util::Error::wrap(r.error()));
  co_return *r;
}

awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> DTLSConn::recv_from(std::span<uint8_t> buf) {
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
