#include "bin/ferrylink/done_channel.hpp"

#include <boost/asio/post.hpp>

#include "util/src/sync/channel.hpp"

namespace ferrylink {

namespace detail {
// Shared by every copy of the sending end. The channel's own sender is touched only on the
// runtime: offers are posted there, and the last copy's release closes it there.
struct DoneShared {
  util::Executor ex;
  util::sync::Sender<DoneSignal> tx;
  DoneShared() = default;
  DoneShared(const DoneShared&) = delete;
  DoneShared& operator=(const DoneShared&) = delete;
  ~DoneShared() {
    if (ex) boost::asio::post(ex, [tx = std::move(tx)]() mutable { tx.reset(); });
  }
};
}  // namespace detail

struct DoneReceiver::Impl {
  util::sync::Receiver<DoneSignal> rx;
};

DoneReceiver::DoneReceiver() = default;
DoneReceiver::DoneReceiver(DoneReceiver&&) noexcept = default;
DoneReceiver& DoneReceiver::operator=(DoneReceiver&&) noexcept = default;
DoneReceiver::~DoneReceiver() = default;

void DoneSender::offer() const {
  if (!s_) return;
  boost::asio::post(s_->ex, [s = s_] { (void)s->tx.try_send(DoneSignal{}); });
}

util::awaitable<bool> DoneReceiver::recv() {
  if (!impl_) co_return false;
  auto v = co_await impl_->rx.recv();
  co_return v.has_value();
}

std::pair<DoneSender, DoneReceiver> DoneChannel::create(const util::Executor& ex) {
  auto [tx, rx] = util::sync::channel<DoneSignal>(1);
  DoneSender s;
  s.s_ = std::make_shared<detail::DoneShared>();
  s.s_->ex = ex;
  s.s_->tx = std::move(tx);
  DoneReceiver r;
  r.impl_ = std::make_unique<DoneReceiver::Impl>(DoneReceiver::Impl{std::move(rx)});
  return {std::move(s), std::move(r)};
}

}  // namespace ferrylink
