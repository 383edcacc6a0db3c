/*
 * Parses one-to-one NAT entries into a per-family mapping, then checks that the mapping can take
 * effect with the agent's settings. A family holds either one external address for all of its
 * local addresses, or a table keyed by local address text; never both. find_external_ip looks an
 * address up in the family that matches it.
 */
#include "ice/src/external_ip_mapper/external_ip_mapper.hpp"

#include <algorithm>

namespace ice {

namespace {

std::optional<util::IpAddr> ip_literal(const std::string& text) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(text, ec);
  // Rejects text that does not parse and empty text. It also rejects IPv6 literals with a zone,
  // such as "fe80::1%2", so every key and every result is a plain literal.
  if (ec || text.empty() || (ip.is_v6() && ip.to_v6().scope_id() != 0)) return std::nullopt;
  return ip;
}

bool has_type(const std::vector<CandidateType>& types, CandidateType t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

}  // namespace

Result<std::shared_ptr<ExternalIpMapper>> ExternalIpMapper::create(const std::vector<std::string>& entries,
                                                                   CandidateType candidate_type,
                                                                   MulticastDnsMode mdns_mode,
                                                                   const std::vector<CandidateType>& candidate_types) {
  // No entries is not an error: the result is success holding a null pointer, which means there is
  // no mapper at all.
  if (entries.empty()) return nullptr;
  if (candidate_type == CandidateType::Unspecified) candidate_type = CandidateType::Host;
  if (candidate_type != CandidateType::Host && candidate_type != CandidateType::ServerReflexive)
    return std::unexpected(Error(Error::Kind::ErrUnsupportedNat1to1IpCandidateType));

  auto m = std::make_shared<ExternalIpMapper>();
  m->candidate_type_ = candidate_type;
  const Error invalid(Error::Kind::ErrInvalidNat1to1IpMapping);
  for (const auto& entry : entries) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits the entry on every '/'. "a/b" gives two parts and "a/b/c" gives three, which is
    // rejected. An entry without a '/' gives one part, so "" gives one empty part, which
    // ip_literal rejects.
    while (true) {
      const size_t slash = entry.find('/', start);
      parts.push_back(entry.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (parts.size() != 1 && parts.size() != 2) return std::unexpected(invalid);
    auto external = ip_literal(parts[0]);
    if (!external) return std::unexpected(invalid);
    FamilyMapping& family = external->is_v4() ? m->ipv4_ : m->ipv6_;
    if (parts.size() == 1) {
      // A sole external address is accepted only while its family has no entries yet. Two bare
      // IPv4 entries, or a bare entry after "x/y", make the whole mapping invalid.
      if (!family.empty()) return std::unexpected(invalid);
      family.sole_external = *external;
      continue;
    }
    auto local = ip_literal(parts[1]);
    if (!local || local->is_v4() != external->is_v4()) return std::unexpected(invalid);
    if (family.sole_external || family.by_local.contains(local->to_string())) return std::unexpected(invalid);
    family.by_local.emplace(local->to_string(), *external);
  }

  // A valid mapping still fails when it could never be used. Host mappings conflict with mDNS
  // gathering, and each type of mapping needs its candidate type to be enabled.
  if (candidate_type == CandidateType::Host) {
    if (mdns_mode == MulticastDnsMode::QueryAndGather)
      return std::unexpected(Error(Error::Kind::ErrMulticastDnsWithNat1to1IpMapping));
    if (!has_type(candidate_types, CandidateType::Host))
      return std::unexpected(Error(Error::Kind::ErrIneffectiveNat1to1IpMappingHost));
  } else if (!has_type(candidate_types, CandidateType::ServerReflexive)) {
    return std::unexpected(Error(Error::Kind::ErrIneffectiveNat1to1IpMappingSrflx));
  }
  return m;
}

Result<util::IpAddr> ExternalIpMapper::find_external_ip(const std::string& local_ip) const {
  auto ip = ip_literal(local_ip);
  if (!ip) return std::unexpected(Error(Error::Kind::ErrInvalidNat1to1IpMapping));
  const FamilyMapping& family = ip->is_v4() ? ipv4_ : ipv6_;
  // A sole address answers for every local address of its family. Otherwise the normalised text
  // has to match a table key exactly.
  if (family.sole_external) return *family.sole_external;
  if (auto it = family.by_local.find(ip->to_string()); it != family.by_local.end()) return it->second;
  return std::unexpected(Error(Error::Kind::ErrExternalMappedIpNotFound));
}

}  // namespace ice
