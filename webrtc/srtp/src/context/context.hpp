// The protection state of one direction of an SRTP/SRTCP session: the cipher keyed from the
// master key and salt, and per SSRC the rollover counter, the SRTCP index and a replay window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "srtp/src/cipher/cipher.hpp"
#include "srtp/src/detail/roc.hpp"
#include "srtp/src/error.hpp"
#include "srtp/src/option.hpp"
#include "srtp/src/protection_profile.hpp"
#include "util/src/bytes.hpp"

namespace srtp {

namespace detail {
struct ContextAccess;
}

struct SrtpSsrcState {
  uint32_t ssrc = 0;
  detail::RolloverState rollover;
  std::unique_ptr<util::ReplayDetector> replay_detector;
};

struct SrtcpSsrcState {
  uint32_t ssrc = 0;
  uint32_t srtcp_index = 0;  // of the last packet protected
  std::unique_ptr<util::ReplayDetector> replay_detector;
};

// One context serves one task at a time. Per-SSRC state of received packets is created only
// once a packet of that SSRC has been authenticated, and a context keeps at most
// kMaxSsrcStates SSRCs of each kind.
class Context {
 public:
  static constexpr size_t kMaxSsrcStates = 1024;

  // An absent option means no replay detection.
  static Result<Context> create(std::span<const uint8_t> master_key, std::span<const uint8_t> master_salt,
                                ProtectionProfile profile, std::optional<ContextOption> srtp_option = std::nullopt,
                                std::optional<ContextOption> srtcp_option = std::nullopt);

  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  ~Context();

  // Each operation writes its output into `out` (replaced; its capacity is reused).
  Status encrypt_rtp_into(std::span<const uint8_t> plain, std::vector<uint8_t>& out);
  Status decrypt_rtp_into(std::span<const uint8_t> packet, std::vector<uint8_t>& out);
  Status encrypt_rtcp_into(std::span<const uint8_t> plain, std::vector<uint8_t>& out);
  Status decrypt_rtcp_into(std::span<const uint8_t> packet, std::vector<uint8_t>& out);

  // The same, each into a new buffer.
  Result<util::Bytes> encrypt_rtp(std::span<const uint8_t> plain);
  Result<util::Bytes> decrypt_rtp(std::span<const uint8_t> packet);
  Result<util::Bytes> encrypt_rtcp(std::span<const uint8_t> plain);
  Result<util::Bytes> decrypt_rtcp(std::span<const uint8_t> packet);

  ProtectionProfile profile() const { return profile_; }

 private:
  friend struct detail::ContextAccess;
  Context() = default;

  SrtpSsrcState* find_srtp(uint32_t ssrc);
  SrtcpSsrcState* find_srtcp(uint32_t ssrc);
  Result<SrtpSsrcState*> add_srtp(uint32_t ssrc);
  Result<SrtcpSsrcState*> add_srtcp(uint32_t ssrc);

  ProtectionProfile profile_ = ProtectionProfile::AesCmHmacSha1Tag80;
  std::unique_ptr<Cipher> cipher_;
  std::unordered_map<uint32_t, SrtpSsrcState> srtp_ssrc_states_;
  std::unordered_map<uint32_t, SrtcpSsrcState> srtcp_ssrc_states_;
  ContextOption new_srtp_replay_detector_;
  ContextOption new_srtcp_replay_detector_;
};

}  // namespace srtp
