// Replay protection options: factories of the replay detector each per-SSRC state gets.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "util/src/replay_detector.hpp"

namespace srtp {

using ContextOption = std::function<std::unique_ptr<util::ReplayDetector>()>;

// Accepts everything: no replay protection.
class NoOpReplayDetector final : public util::ReplayDetector {
 public:
  bool check(uint64_t) override { return true; }
  void accept() override {}
};

inline constexpr uint64_t kMaxSequenceNumber = 0xFFFF;
inline constexpr uint64_t kMaxSrtcpIndex = 0x7FFFFFFF;

ContextOption srtp_replay_protection(size_t window);
ContextOption srtcp_replay_protection(size_t window);
ContextOption srtp_no_replay_protection();
ContextOption srtcp_no_replay_protection();

}  // namespace srtp
