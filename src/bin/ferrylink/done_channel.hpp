// The done channel: any thread offers a signal without waiting; the forwarding routine, on
// the main runtime, waits for the first one. It holds at most one signal.
#pragma once

#include <memory>

#include "util/src/runtime.hpp"

namespace ferrylink {

struct DoneSignal {};

namespace detail {
struct DoneShared;
}

class DoneSender {
 public:
  DoneSender() = default;
  // Offers a signal without waiting; dropped while one is waiting or once the receiver is gone.
  void offer() const;

 private:
  friend struct DoneChannel;
  std::shared_ptr<detail::DoneShared> s_;
};

class DoneReceiver {
 public:
  DoneReceiver();
  DoneReceiver(DoneReceiver&&) noexcept;
  DoneReceiver& operator=(DoneReceiver&&) noexcept;
  ~DoneReceiver();
  // On the runtime: true at the first signal, false when every sender is gone without one.
  util::awaitable<bool> recv();

 private:
  friend struct DoneChannel;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct DoneChannel {
  // Both ends; the receiver belongs to the runtime of `ex`.
  static std::pair<DoneSender, DoneReceiver> create(const util::Executor& ex);
};

}  // namespace ferrylink
