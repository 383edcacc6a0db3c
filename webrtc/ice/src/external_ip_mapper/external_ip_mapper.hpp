// External addresses of an agent behind a one-to-one NAT: one external address for every local
// address of a family, or external addresses per local address.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ice/src/candidate/candidate.hpp"
#include "ice/src/error.hpp"
#include "ice/src/network_type.hpp"

namespace ice {

class ExternalIpMapper {
 public:
  struct FamilyMapping {
    std::optional<util::IpAddr> sole_external;
    std::unordered_map<std::string, util::IpAddr> by_local;
    bool empty() const { return !sole_external && by_local.empty(); }
  };

  // No entry gives no mapper. Entries are "external" or "external/local" address literals.
  static Result<std::shared_ptr<ExternalIpMapper>> create(const std::vector<std::string>& entries,
                                                          CandidateType candidate_type, MulticastDnsMode mdns_mode,
                                                          const std::vector<CandidateType>& candidate_types);

  // The external address standing for a local one (as text); ErrExternalMappedIpNotFound when
  // the family has none for it.
  Result<util::IpAddr> find_external_ip(const std::string& local_ip) const;

  CandidateType candidate_type() const { return candidate_type_; }

 private:
  CandidateType candidate_type_ = CandidateType::Host;
  FamilyMapping ipv4_;
  FamilyMapping ipv6_;
};

}  // namespace ice
