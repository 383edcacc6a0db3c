/*
 * Ties a cipher to per-SSRC state for protecting and unprotecting RTP and RTCP packets. create
 * checks the master key and salt against the profile, builds the matching cipher and stores the
 * replay-detector factories. State for an SSRC is made lazily, up to kMaxSsrcStates per kind. The
 * *_into methods parse the header, find or add the SSRC's state and pick the rollover counter or
 * SRTCP index. They call the cipher and only then advance counters and replay windows. The
 * Bytes-returning methods wrap them with a fresh vector.
 */
#include "srtp/src/context/context.hpp"

#include "srtp/src/cipher/cipher_aead_aes_gcm.hpp"
#include "srtp/src/cipher/cipher_aes_cm_hmac_sha1.hpp"
#include "srtp/src/detail/rtp_header.hpp"
#include "util/src/byteorder.hpp"

namespace srtp {

namespace {


template <class F>
Result<util::Bytes> into_bytes(F&& f) {
  std::vector<uint8_t> out;
  if (auto s = f(out); !s) return fail(s.error());
  return util::Bytes(std::move(out));
}

}  // namespace

Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;
Context::~Context() = default;

Result<Context> Context::create(std::span<const uint8_t> master_key, std::span<const uint8_t> master_salt,
                                ProtectionProfile profile, std::optional<ContextOption> srtp_option,
                                std::optional<ContextOption> srtcp_option) {
  if (master_key.size() != kMasterKeyLength) {
    return fail(Error::srtp_master_key_length(kMasterKeyLength, master_key.size()));
  }
  // Both lengths are checked before any key derivation, so a wrong length fails here rather than
  // inside a cipher.
  if (master_salt.size() != salt_len(profile)) return fail(Error::srtp_salt_length(salt_len(profile), master_salt.size()));
  Context c;
  c.profile_ = profile;
  if (profile == ProtectionProfile::AesCmHmacSha1Tag80) {
    c.cipher_ = FL_TRY(CipherAesCmHmacSha1::create(master_key, master_salt));
  } else if (profile == ProtectionProfile::AeadAesGcm128) {
    c.cipher_ = FL_TRY(CipherAeadAesGcm::create(master_key, master_salt));
  } else {
    return fail(Error(Error::Kind::ErrNoSuchSrtpProfile));
  }
  // Without an option, the factory yields detectors that give no replay protection. Either factory
  // is called once for each new SSRC.
  c.new_srtp_replay_detector_ = srtp_option ? std::move(*srtp_option) : srtp_no_replay_protection();
  c.new_srtcp_replay_detector_ = srtcp_option ? std::move(*srtcp_option) : srtcp_no_replay_protection();
  return c;
}

SrtpSsrcState* Context::find_srtp(uint32_t ssrc) {
  auto it = srtp_ssrc_states_.find(ssrc);
  return it == srtp_ssrc_states_.end() ? nullptr : &it->second;
}

SrtcpSsrcState* Context::find_srtcp(uint32_t ssrc) {
  auto it = srtcp_ssrc_states_.find(ssrc);
  return it == srtcp_ssrc_states_.end() ? nullptr : &it->second;
}

Result<SrtpSsrcState*> Context::add_srtp(uint32_t ssrc) {
  // The limit bounds the map's growth. operator[] creates the entry; callers reach this only after
  // find has missed.
  if (srtp_ssrc_states_.size() >= kMaxSsrcStates) return fail(Error::other("srtp: too many SSRCs"));
  auto& s = srtp_ssrc_states_[ssrc];
  s.ssrc = ssrc;
  s.replay_detector = new_srtp_replay_detector_();
  return &s;
}

Result<SrtcpSsrcState*> Context::add_srtcp(uint32_t ssrc) {
  if (srtcp_ssrc_states_.size() >= kMaxSsrcStates) return fail(Error::other("srtcp: too many SSRCs"));
  auto& s = srtcp_ssrc_states_[ssrc];
  s.ssrc = ssrc;
  s.replay_detector = new_srtcp_replay_detector_();
  return &s;
}

Status Context::encrypt_rtp_into(std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
  const RtpHeaderInfo h = FL_TRY(detail::read_rtp_header(plain));
  SrtpSsrcState* s = find_srtp(h.ssrc);
  if (!s) s = FL_TRY(add_srtp(h.ssrc));
  // Refused before the cipher runs, so no packet index is used twice.
  if (s->rollover.exhausted(h.sequence_number)) return fail(Error::other("srtp: packet index exhausted"));
  const uint32_t roc = s->rollover.estimate(h.sequence_number);
  FL_TRY(cipher_->encrypt_rtp(plain, h, roc, out));
  // The rollover state advances only after the packet is protected, so a failed call leaves it
  // unchanged.
  s->rollover.update(h.sequence_number);
  return {};
}

Status Context::decrypt_rtp_into(std::span<const uint8_t> packet, std::vector<uint8_t>& out) {
  const RtpHeaderInfo h = FL_TRY(detail::read_rtp_header(packet));
  SrtpSsrcState* s = find_srtp(h.ssrc);
  if (!s) {
    // An SSRC not seen before gets state only once its first packet authenticates.
    if (srtp_ssrc_states_.size() >= kMaxSsrcStates) return fail(Error::other("srtp: too many SSRCs"));
    // The first packet of a new SSRC is tried with ROC 0. State is added only if its tag verifies,
    // so unauthenticated packets cannot fill the table.
    FL_TRY(cipher_->decrypt_rtp(packet, h, 0, out));
    s = FL_TRY(add_srtp(h.ssrc));
    // The new window records this sequence number, so a replay of the first packet is caught.
    if (s->replay_detector->check(h.sequence_number)) s->replay_detector->accept();
    s->rollover.update(h.sequence_number);
    return {};
  }
  // The window is checked before decryption and updated only after the tag verifies, so a forged
  // packet cannot shift it.
  if (!s->replay_detector->check(h.sequence_number)) {
    return fail(Error::srtp_ssrc_duplicated(h.ssrc, h.sequence_number));
  }
  const uint32_t roc = s->rollover.estimate(h.sequence_number);
  FL_TRY(cipher_->decrypt_rtp(packet, h, roc, out));
  s->replay_detector->accept();
  s->rollover.update(h.sequence_number);
  return {};
}

Status Context::encrypt_rtcp_into(std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
  FL_TRY(detail::check_rtcp_header(plain));
  // The sender SSRC follows the 4-byte header word.
  const uint32_t ssrc = util::load_be32(plain.data() + 4);
  SrtcpSsrcState* s = find_srtcp(ssrc);
  if (!s) s = FL_TRY(add_srtcp(ssrc));
  // Going past the last index would reuse keystream (or a GCM nonce): refuse instead.
  if (s->srtcp_index >= kMaxSrtcpIndex) return fail(Error::other("srtcp: index exhausted"));
  // The index is incremented before use and stays advanced even if the cipher then fails, so no
  // index is handed out twice.
  ++s->srtcp_index;
  return cipher_->encrypt_rtcp(plain, s->srtcp_index, ssrc, out);
}

Status Context::decrypt_rtcp_into(std::span<const uint8_t> packet, std::vector<uint8_t>& out) {
  FL_TRY(detail::check_rtcp_header(packet));
  // The index is taken from the packet's trailer before authentication. The cipher authenticates
  // it, and the replay checks below use it.
  const uint32_t index = FL_TRY(cipher_->rtcp_index(packet));
  const uint32_t ssrc = util::load_be32(packet.data() + 4);
  SrtcpSsrcState* s = find_srtcp(ssrc);
  if (!s) {
    if (srtcp_ssrc_states_.size() >= kMaxSsrcStates) return fail(Error::other("srtcp: too many SSRCs"));
    FL_TRY(cipher_->decrypt_rtcp(packet, index, ssrc, out));
    s = FL_TRY(add_srtcp(ssrc));
    if (s->replay_detector->check(index)) s->replay_detector->accept();
    return {};
  }
  if (!s->replay_detector->check(index)) return fail(Error::srtcp_ssrc_duplicated(ssrc, index));
  FL_TRY(cipher_->decrypt_rtcp(packet, index, ssrc, out));
  s->replay_detector->accept();
  return {};
}

Result<util::Bytes> Context::encrypt_rtp(std::span<const uint8_t> plain) {
  // Each of these calls allocates a new vector; the *_into forms let a caller reuse one.
  return into_bytes([&](std::vector<uint8_t>& o) { return encrypt_rtp_into(plain, o); });
}
Result<util::Bytes> Context::decrypt_rtp(std::span<const uint8_t> packet) {
  return into_bytes([&](std::vector<uint8_t>& o) { return decrypt_rtp_into(packet, o); });
}
Result<util::Bytes> Context::encrypt_rtcp(std::span<const uint8_t> plain) {
  return into_bytes([&](std::vector<uint8_t>& o) { return encrypt_rtcp_into(plain, o); });
}
Result<util::Bytes> Context::decrypt_rtcp(std::span<const uint8_t> packet) {
  return into_bytes([&](std::vector<uint8_t>& o) { return decrypt_rtcp_into(packet, o); });
}

}  // namespace srtp
