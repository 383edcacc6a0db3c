// The forwarding threads: the UDP reader and the data-channel writer ("OS->DC"), the UDP
// sender ("UDP SQ -> UDP"), the queue monitor ("QueueMon") and the "Watchdog".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bin/ferrylink/data_channel_port.hpp"
#include "bin/ferrylink/done_channel.hpp"
#include "bin/ferrylink/local_socket.hpp"
#include "bin/ferrylink/queues.hpp"
#include "bin/ferrylink/startup.hpp"
#include "bin/ferrylink/threads.hpp"

namespace ferrylink {

using PinnedCores = std::optional<std::array<uint64_t, 4>>;

// Consecutive receive time-outs allowed before a thread quits for inactivity, when
// "TimeoutCountMax" is absent.
inline constexpr uint64_t kDefaultTimeoutCountMax = 3;
// How long a consumer waits on a send queue before it counts a time-out.
inline constexpr std::chrono::milliseconds kQueueRecvTimeout{1000};
// How long the session's end waits for the writer and the UDP sender to hand on what they hold.
inline constexpr std::chrono::milliseconds kFinishLimit{2000};

struct UdpReaderContext {
  PinnedCores pinned_cores;
  std::optional<uint64_t> timeout_count_max;
  QueueSender<StopSignal> stop_tx;
  QueueSender<Datagram> wrtc_sq_tx;
  QueueReceiver<StopSignal> stop_rx;
  std::shared_ptr<LocalSocket> socket;
  DoneSender done_tx;
};

struct WriterContext {
  PinnedCores pinned_cores;
  QueueReceiver<Datagram> wrtc_sq_rx;
  QueueReceiver<StopSignal> stop_rx;
  std::shared_ptr<DataChannelPort> own_channel;  // named in the log line of a failed send
  std::shared_ptr<DataChannelPort> target;       // the channel sent on
  std::chrono::nanoseconds recv_timeout = kQueueRecvTimeout;
};

struct UdpSenderContext {
  PinnedCores pinned_cores;
  std::optional<uint64_t> timeout_count_max;
  QueueSender<StopSignal> stop_tx;
  QueueReceiver<Datagram> udp_sq_rx;
  QueueReceiver<StopSignal> stop_rx;
  std::shared_ptr<LocalSocket> socket;
  DoneSender done_tx;
  std::shared_ptr<DataChannelPort> own_channel;  // closed after a failed send
  std::chrono::nanoseconds recv_timeout = kQueueRecvTimeout;
};

struct QueueMonitorContext {
  QueueSender<Datagram> wrtc_sq;
  QueueSender<Datagram> udp_sq;
  std::chrono::nanoseconds period = std::chrono::seconds(10);
};

// UDP reader: local service → "WRTC SQ".
void udp_to_wrtc_sq(UdpReaderContext ctx);
// Data-channel writer: "WRTC SQ" → data channel.
void wrtc_sq_to_data_channel(WriterContext ctx);
// UDP sender: "UDP SQ" → local service.
void udp_sq_to_udp(UdpSenderContext ctx);
// Logs both queue lengths every period, for ever.
[[noreturn]] void queue_monitor(QueueMonitorContext ctx);
// The monitor's lines for one pass.
std::vector<std::string> queue_monitor_report(const QueueMonitorContext& ctx);
// The session's end, on a thread other than the channel's runtime (which must still run): closes
// both send queues, so that the writer and the UDP sender (`workers`) hand on or give up what
// they hold and end; waits at most `limit` for them; counts what still waits as dropped; and
// logs the monitor's lines with the final figures.
void finish_forwarding(const QueueMonitorContext& queues, std::span<const JoinHandle> workers,
                       std::chrono::nanoseconds limit = kFinishLimit);
// Checks the wall clock and logs whether each registered worker thread is alive, every period,
// for ever.
[[noreturn]] void watchdog_loop(std::chrono::nanoseconds period = std::chrono::seconds(600), WallClock clock = system_wall_clock);

// The message handler's work: a copy of the message, string or binary alike, offered to
// "UDP SQ" without waiting.
void handle_data_channel_message(const QueueSender<Datagram>& udp_sq, const DataChannelMessage& msg);

// Runs the channel's close on its runtime and waits for it on this thread.
util::Result<void> close_and_wait(const std::shared_ptr<DataChannelPort>& ch);

}  // namespace ferrylink
