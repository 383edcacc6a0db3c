/*
 * Turns each SRTP error kind into a user-facing message and into a debug form that names the kind
 * and its payload. Kinds without a payload come from the same X-macro lists that build the enum,
 * so their cases expand from those lists. Every other case reads, with get<T>(), the payload type
 * that its factory in error.hpp stores, so a factory and its case must agree on the type.
 */
#include "srtp/src/error.hpp"

#include <fmt/format.h>

namespace srtp {


// Joins the four payload-free lists. A payload-free kind left out of this list matches no case and
// falls through to the empty return after the switch.
#define FL_SRTP_UNIT_TEXTS(X) \
  FL_SRTP_ERROR_UNIT(X) FL_SRTP_ERROR_UNIT_LATE(X) FL_SRTP_ERROR_UNIT_TAGS(X) FL_SRTP_ERROR_UNIT_CLOSED(X)

std::string Error::message() const {
  switch (kind()) {
    FL_SRTP_UNIT_TEXTS(FL_ERROR_TEXT_CASE)
    case Kind::SrtpMasterKeyLength:
      // For length errors Sizes holds the expected size first, so a 15-byte key reads "must be len
      // 16, got 15".
      return fmt::format("SRTP Master Key must be len {}, got {}", get<Sizes>()->first, get<Sizes>()->second);
    case Kind::SrtpSaltLength:
      return fmt::format("SRTP Salt must be len {}, got {}", get<Sizes>()->first, get<Sizes>()->second);
    case Kind::ExtMapParse: return "SyntaxError: " + *get<std::string>();
    case Kind::SrtpSsrcDuplicated:
      // For SRTP the index is the sequence number; for SRTCP it is the SRTCP index.
      return fmt::format("srtp ssrc={} index={}: duplicated", get<SsrcIndex>()->ssrc, get<SsrcIndex>()->index);
    case Kind::SrtcpSsrcDuplicated:
      return fmt::format("srtcp ssrc={} index={}: duplicated", get<SsrcIndex>()->ssrc, get<SsrcIndex>()->index);
    case Kind::SsrcMissingFromSrtcp: return fmt::format("ssrc {} not exist in srtcp_ssrc_state", *get<uint32_t>());
    case Kind::StreamWithSsrcExists: return fmt::format("Stream with ssrc {} exists", *get<uint32_t>());
    case Kind::SrtpTooSmall:
      // Short-packet kinds store the actual size first and the minimum second, the reverse of the
      // length kinds.
      return fmt::format("too short SRTP packet: only {} bytes, expected > {} bytes", get<Sizes>()->first,
                         get<Sizes>()->second);
    case Kind::SrtcpTooSmall:
      return fmt::format("too short SRTCP packet: only {} bytes, expected > {} bytes", get<Sizes>()->first,
                         get<Sizes>()->second);
    case Kind::RtcpInvalidLengthAuthTag:
      return fmt::format("too short auth tag: only {} bytes, expected > {} bytes", get<Sizes>()->first,
                         get<Sizes>()->second);
    // Wrapped errors hand back their own message unchanged.
    case Kind::Io: return get<util::IoError>()->message();
    case Kind::KeyingMaterial: return get<util::KeyingMaterialExporterError>()->message();
    case Kind::MpscSend: return "mpsc send: " + *get<std::string>();
    case Kind::Util: return get<util::Error>()->message();
    case Kind::Rtcp: return get<rtcp::Error>()->message();
    case Kind::AesGcm: return "aes gcm: " + *get<std::string>();
    case Kind::Other: return *get<std::string>();
  }
  // Reached only when kind() matches no case above; the result is then an empty string.
  return {};
}

std::string Error::debug() const {
  switch (kind()) {
    // Payload-free kinds print just their enumerator name.
    FL_SRTP_UNIT_TEXTS(FL_ERROR_NAME_CASE)
    case Kind::SrtpMasterKeyLength:
      return fmt::format("SrtpMasterKeyLength({}, {})", get<Sizes>()->first, get<Sizes>()->second);
    case Kind::SrtpSaltLength: return fmt::format("SrtpSaltLength({}, {})", get<Sizes>()->first, get<Sizes>()->second);
    // String payloads go through util::debug_quote so the debug form shows them quoted.
    case Kind::ExtMapParse: return "ExtMapParse(" + util::debug_quote(*get<std::string>()) + ")";
    case Kind::SrtpSsrcDuplicated:
      return fmt::format("SrtpSsrcDuplicated({}, {})", get<SsrcIndex>()->ssrc, get<SsrcIndex>()->index);
    case Kind::SrtcpSsrcDuplicated:
      return fmt::format("SrtcpSsrcDuplicated({}, {})", get<SsrcIndex>()->ssrc, get<SsrcIndex>()->index);
    case Kind::SsrcMissingFromSrtcp: return fmt::format("SsrcMissingFromSrtcp({})", *get<uint32_t>());
    case Kind::StreamWithSsrcExists: return fmt::format("StreamWithSsrcExists({})", *get<uint32_t>());
    case Kind::SrtpTooSmall: return fmt::format("SrtpTooSmall({}, {})", get<Sizes>()->first, get<Sizes>()->second);
    case Kind::SrtcpTooSmall: return fmt::format("SrtcpTooSmall({}, {})", get<Sizes>()->first, get<Sizes>()->second);
    case Kind::RtcpInvalidLengthAuthTag:
      return fmt::format("RtcpInvalidLengthAuthTag({}, {})", get<Sizes>()->first, get<Sizes>()->second);
    // Nested errors show their own debug form inside the kind's name.
    case Kind::Io: return "Io(" + get<util::IoError>()->debug() + ")";
    case Kind::KeyingMaterial: return "KeyingMaterial(" + get<util::KeyingMaterialExporterError>()->debug() + ")";
    case Kind::MpscSend: return "MpscSend(" + util::debug_quote(*get<std::string>()) + ")";
    case Kind::Util: return "Util(" + get<util::Error>()->debug() + ")";
    case Kind::Rtcp: return "Rtcp(" + get<rtcp::Error>()->debug() + ")";
    case Kind::AesGcm: return "AesGcm(" + util::debug_quote(*get<std::string>()) + ")";
    case Kind::Other: return "Other(" + util::debug_quote(*get<std::string>()) + ")";
  }
  return {};
}

}  // namespace srtp
