// The one way tests reach what the agent and its candidates keep hidden.
#pragma once

#include <cstdint>

#include "ice/src/agent/agent.hpp"
#include "ice/src/agent/detail/agent_internal.hpp"
#include "ice/src/candidate/candidate.hpp"

namespace ice::detail {

struct TestAccess {
  static AgentInternal& internal(const Agent& a) { return *a.internal_; }
  // The agent connection's receive queue, and its end.
  static util::Buffer& buffer(AgentConn& c) { return c.buffer(); }
  static void set_done(AgentConn& c) { c.set_done(); }
  // Stores a raw network-type byte as it might be found in memory.
  static void set_network_type_raw(Candidate& c, uint8_t v) { c.network_type_ = static_cast<NetworkType>(v); }
};

}  // namespace ice::detail
