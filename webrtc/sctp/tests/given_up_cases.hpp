// The messages of several fragments that the outage cases give up, with our own receiver and with
// libusrsctp's: the size, and the reliability that gives it up at the first time-out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "sctp/src/chunk/chunk.hpp"

namespace sctp_test {

struct GivenUpCase {
  const char* name;
  size_t size;
  sctp::ReliabilityType type;
  uint32_t value;
};
inline void PrintTo(const GivenUpCase& c, std::ostream* os) { *os << c.name; }

// Two and three fragments, given up at the first retransmission or 50 ms after being written.
inline auto given_up_cases() {
  return ::testing::Values(GivenUpCase{"TwoFragmentsRexmit0", 2500, sctp::ReliabilityType::Rexmit, 0},
                           GivenUpCase{"TwoFragmentsLifetime50", 2500, sctp::ReliabilityType::Timed, 50},
                           GivenUpCase{"ThreeFragmentsRexmit0", 3600, sctp::ReliabilityType::Rexmit, 0},
                           GivenUpCase{"ThreeFragmentsLifetime50", 3600, sctp::ReliabilityType::Timed, 50});
}
inline std::string given_up_case_name(const ::testing::TestParamInfo<GivenUpCase>& info) { return info.param.name; }

}  // namespace sctp_test
