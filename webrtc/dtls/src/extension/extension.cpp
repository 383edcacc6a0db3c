/*
 * Encodes and decodes the TLS hello extensions. Extension wraps a variant of seven kinds.
 * body_size gives the byte count of each body, and both size() and the length field written by
 * marshal() use it, so the two always agree. unmarshal() reads one extension from a slice that
 * unmarshal_extensions cuts at the extension's declared length. marshal_extensions writes a
 * placeholder block length first and patches it once the entries are written.
 */
#include "dtls/src/extension/extension.hpp"

#include "dtls/src/record_layer/wire.hpp"
#include "util/src/log.hpp"
#include "util/src/utf8.hpp"

namespace dtls {

namespace {

// Gives body bytes only, without the 4-byte header. For example, server name "abc" takes 5 + 3 =
// 8: a 2-byte list length, a 1-byte name type, a 2-byte name length, then the name. use_srtp with
// two profiles takes 3 + 4 = 7: a 2-byte list length, the profiles and a 1-byte MKI length.
size_t body_size(const Extension::Value& v) {
  return std::visit(
      [](const auto& e) -> size_t {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ExtensionServerName>) return 5 + e.server_name.size();
        if constexpr (std::is_same_v<T, ExtensionSupportedEllipticCurves>) return 2 + 2 * e.elliptic_curves.size();
        if constexpr (std::is_same_v<T, ExtensionSupportedPointFormats>) return 1 + e.point_formats.size();
        if constexpr (std::is_same_v<T, ExtensionSupportedSignatureAlgorithms>)
          return 2 + 2 * e.signature_hash_algorithms.size();
        if constexpr (std::is_same_v<T, ExtensionUseSrtp>) return 3 + 2 * e.protection_profiles.size();
        if constexpr (std::is_same_v<T, ExtensionUseExtendedMasterSecret>) return 0;
        if constexpr (std::is_same_v<T, ExtensionRenegotiationInfo>) return 1;
      },
      v);
}

}  // namespace

SrtpProtectionProfile srtp_protection_profile_from(uint16_t code) {
  switch (code) {
    case 1: case 2: case 7: case 8: return static_cast<SrtpProtectionProfile>(code);
    default: return SrtpProtectionProfile::Unsupported;
  }
}

ExtensionType Extension::extension_type() const {
  // Indexed by the variant's index(), so this order must match the order of the alternatives in
  // Extension::Value.
  static constexpr ExtensionType types[] = {
      ExtensionType::ServerName,   ExtensionType::SupportedEllipticCurves, ExtensionType::SupportedPointFormats,
      ExtensionType::SupportedSignatureAlgorithms, ExtensionType::UseSrtp, ExtensionType::UseExtendedMasterSecret,
      ExtensionType::RenegotiationInfo};
  return types[value_.index()];
}

size_t Extension::size() const { return 4 + body_size(value_); }

void Extension::marshal(std::vector<uint8_t>& out) const {
  util::Writer w(out);
  w.u16(static_cast<uint16_t>(extension_type()));
  // The body length is cast to 16 bits. It is written before the body so the reader can slice by
  // it.
  w.u16(static_cast<uint16_t>(body_size(value_)));
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ExtensionServerName>) {
          // The list length covers the name-type byte and the 2-byte name length as well as the
          // name.
          w.u16(static_cast<uint16_t>(3 + e.server_name.size()));
          w.u8(0);
          w.u16(static_cast<uint16_t>(e.server_name.size()));
          w.bytes({reinterpret_cast<const uint8_t*>(e.server_name.data()), e.server_name.size()});
        } else if constexpr (std::is_same_v<T, ExtensionSupportedEllipticCurves>) {
          w.u16(static_cast<uint16_t>(2 * e.elliptic_curves.size()));
          for (auto c : e.elliptic_curves) w.u16(static_cast<uint16_t>(c));
        } else if constexpr (std::is_same_v<T, ExtensionSupportedPointFormats>) {
          w.u8(static_cast<uint8_t>(e.point_formats.size()));
          w.bytes(e.point_formats);
        } else if constexpr (std::is_same_v<T, ExtensionSupportedSignatureAlgorithms>) {
          w.u16(static_cast<uint16_t>(2 * e.signature_hash_algorithms.size()));
          for (auto s : e.signature_hash_algorithms) w.u16(s.to_u16());
        } else if constexpr (std::is_same_v<T, ExtensionUseSrtp>) {
          w.u16(static_cast<uint16_t>(2 * e.protection_profiles.size()));
          for (auto p : e.protection_profiles) w.u16(static_cast<uint16_t>(p));
          // An MKI length of zero, so no MKI follows.
          w.u8(0);
        } else if constexpr (std::is_same_v<T, ExtensionRenegotiationInfo>) {
          w.u8(e.renegotiated_connection);
        }
      },
      value_);
}

Result<Extension> Extension::unmarshal(std::span<const uint8_t> in) {
  util::Reader r(in);
  FL_DTLS_READ(type, r.u16());
  switch (type) {
    // These types share the 2-byte length read below. Renegotiation info is read whole in its own
    // case. Any other type fails with ErrInvalidExtensionType, which unmarshal_extensions logs and
    // skips.
    case 0: case 10: case 11: case 13: case 14: case 23: break;
    case 65281: {
      FL_DTLS_READ(len, r.u16());
      // The body must be exactly one byte; any other declared length is refused.
      if (len != 1) return fail(Error::Kind::ErrInvalidPacketLength);
      FL_DTLS_READ(b, r.u8());
      return Extension(ExtensionRenegotiationInfo{b});
    }
    default: return fail(Error::Kind::ErrInvalidExtensionType);
  }
  // The length is not checked, because the caller has already cut `in` at the declared end.
  FL_DTLS_READ(ext_len, r.u16());
  (void)ext_len;
  switch (type) {
    case 0: {
      FL_DTLS_READ(list_len, r.u16());
      (void)list_len;
      FL_DTLS_READ(name_type, r.u8());
      if (name_type != 0) return fail(Error::Kind::ErrInvalidSniFormat);
      FL_DTLS_READ(name_len, r.u16());
      FL_DTLS_READ(name, r.bytes(name_len));
      // A name that is not valid UTF-8 fails with the Utf8 error and its failure detail.
      if (auto bad = util::check_utf8(name)) return fail(Error::utf8(std::move(*bad)));
      return Extension(ExtensionServerName{std::string(name.begin(), name.end())});
    }
    case 10: {
      FL_DTLS_READ(n, r.u16());
      ExtensionSupportedEllipticCurves e;
      // Reads n / 2 codes. An odd byte count drops the last byte; for example, n = 5 reads 2
      // curves. Unknown codes are kept as Unsupported instead of being refused.
      for (size_t i = 0; i < n / 2u; ++i) {
        FL_DTLS_READ(c, r.u16());
        e.elliptic_curves.push_back(named_curve_from(c));
      }
      return Extension(std::move(e));
    }
    case 11: {
      FL_DTLS_READ(n, r.u8());
      FL_DTLS_READ(b, r.bytes(n));
      return Extension(ExtensionSupportedPointFormats{{b.begin(), b.end()}});
    }
    case 13: {
      FL_DTLS_READ(n, r.u16());
      ExtensionSupportedSignatureAlgorithms e;
      for (size_t i = 0; i < n / 2u; ++i) {
        // Each entry is a hash byte followed by a signature byte, and both are mapped through
        // their own code tables.
        FL_DTLS_READ(h, r.u8());
        FL_DTLS_READ(s, r.u8());
        e.signature_hash_algorithms.push_back({hash_algorithm_from(h), signature_algorithm_from(s)});
      }
      return Extension(std::move(e));
    }
    case 14: {
      FL_DTLS_READ(n, r.u16());
      ExtensionUseSrtp e;
      for (size_t i = 0; i < n / 2u; ++i) {
        // Unknown profile codes are kept as Unsupported.
        FL_DTLS_READ(p, r.u16());
        e.protection_profiles.push_back(srtp_protection_profile_from(p));
      }
      FL_DTLS_READ(mki_len, r.u8());
      (void)mki_len;
      return Extension(std::move(e));
    }
    // The only type left here is 23. Its body is not read, and the result always says supported.
    default: return Extension(ExtensionUseExtendedMasterSecret{true});
  }
}

std::vector<Extension> unmarshal_extensions(std::span<const uint8_t> block, std::string_view log_target) {
  std::vector<Extension> out;
  size_t offset = 0;
  // An entry needs its 4 bytes of type and length; a shorter tail ends the walk.
  while (offset + 4 <= block.size()) {
    // Bytes 2 and 3 of the entry hold its declared body length.
    size_t len = util::load_be16(block.data() + offset + 2);
    // Each extension is read within its own declared length (and within the block).
    size_t end = std::min(block.size(), offset + 4 + len);
    auto ext = Extension::unmarshal(block.subspan(offset, end - offset));
    if (ext) {
      out.push_back(std::move(*ext));
    } else {
      auto log = util::log::get(log_target);
      // The two bytes logged are the raw big-endian type of the entry that was skipped.
      log->warn("Unsupported Extension Type {} {}", block[offset], block[offset + 1]);
    }
    // The offset advances by the declared length even when unmarshal failed. If that moves past
    // the block, the loop ends.
    offset += 4 + len;
  }
  return out;
}

void marshal_extensions(const std::vector<Extension>& extensions, std::vector<uint8_t>& out) {
  util::Writer w(out);
  // Remembers where the 2-byte block length goes, so it can be filled in after the entries.
  size_t at = w.size();
  w.u16(0);
  for (const auto& e : extensions) e.marshal(out);
  // The patched value counts only the entry bytes. For example, entries of 8 and 5 bytes give 13.
  w.patch_u16(at, static_cast<uint16_t>(out.size() - at - 2));
}

// Sums the wire sizes of the entries; the 2-byte block length written by marshal_extensions is not
// included.
size_t extensions_size(const std::vector<Extension>& extensions) {
  size_t n = 0;
  for (const auto& e : extensions) n += e.size();
  return n;
}

}  // namespace dtls
