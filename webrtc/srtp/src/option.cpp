/*
 * Builds replay-detector factories: sliding windows of `window` entries over the 16-bit sequence
 * number or the 31-bit SRTCP index, or a detector that accepts everything.
 */
#include "srtp/src/option.hpp"

namespace srtp {

ContextOption srtp_replay_protection(size_t window) {
  return [window] { return std::make_unique<util::WrappedSlidingWindowDetector>(window, kMaxSequenceNumber); };
}
ContextOption srtcp_replay_protection(size_t window) {
  return [window] { return std::make_unique<util::WrappedSlidingWindowDetector>(window, kMaxSrtcpIndex); };
}
ContextOption srtp_no_replay_protection() {
  return [] { return std::make_unique<NoOpReplayDetector>(); };
}
ContextOption srtcp_no_replay_protection() {
  return [] { return std::make_unique<NoOpReplayDetector>(); };
}

}  // namespace srtp
