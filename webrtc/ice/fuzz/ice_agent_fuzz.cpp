// Fuzz target: the ICE agent's inbound path. An agent with one host candidate and one remote
// candidate runs its checks on virtual time (controlling when the input's first byte is odd)
// and is fed datagrams from the remote candidate's address. Each datagram is a flags byte, a
// 2-byte big-endian length and that many bytes, then a byte of 0-255 ms to let pass. With flag
// bit 0 a STUN message is signed again (MESSAGE-INTEGRITY with the key its class calls for,
// then FINGERPRINT), and with bit 1 a response takes the transaction id of one of the agent's
// pending requests (chosen by the upper flag bits), so that inputs pass the checks an attacker
// without the keys cannot and reach the selection logic.
#include "ice/src/agent/agent.hpp"
#include "ice/src/detail/test_access.hpp"
#include "stun/src/stun.hpp"
#include "util/testkit/core/pipe.hpp"
#include "util/testkit/core/run.hpp"

namespace {

constexpr const char* kUfragA = "ufragAAA";
constexpr const char* kPwdA = "passwordA-0123456789abcdef";
constexpr const char* kUfragB = "ufragBBB";
constexpr const char* kPwdB = "passwordB-0123456789abcdef";

std::shared_ptr<ice::Candidate> host(const char* addr, uint16_t port, std::shared_ptr<util::Conn> conn = nullptr) {
  ice::HostCandidateConfig cfg;
  cfg.base.network = "udp";
  cfg.base.address = addr;
  cfg.base.port = port;
  cfg.base.component = 1;
  cfg.base.conn = std::move(conn);
  return *ice::new_host_candidate(std::move(cfg));
}

void fix_up(std::vector<uint8_t>& d, uint8_t flags, const ice::detail::AgentInternal& ai) {
  if (!(flags & 3) || !stun::is_message(d)) return;
  stun::Message m;
  if (!m.decode_from(d)) return;
  const bool response = m.typ.klass == stun::kClassSuccessResponse || m.typ.klass == stun::kClassErrorResponse;
  if ((flags & 2) && response && !ai.pending_requests.empty()) {
    m.transaction_id = ai.pending_requests[(flags >> 2) % ai.pending_requests.size()].transaction_id;
  }
  if (!(flags & 1)) {
    m.write_transaction_id();
    d = m.raw;
    return;
  }
  stun::Message out;
  if (!out.build({&m.typ, &m.transaction_id})) return;
  for (const auto& a : m.attributes) {
    if (a.typ == stun::kAttrMessageIntegrity || a.typ == stun::kAttrFingerprint) continue;
    out.add(a.typ, a.value);
  }
  auto mi = stun::MessageIntegrity::new_short_term(response ? kPwdB : kPwdA);
  if (!mi.add_to(out) || !stun::kFingerprint.add_to(out)) return;
  d = out.raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  boost::asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  auto link = testkit::pipe(io.get_executor(), clock);
  ice::AgentConfig cfg;
  cfg.clock = clock;
  cfg.local_ufrag = kUfragA;
  cfg.local_pwd = kPwdA;
  cfg.multicast_dns_mode = ice::MulticastDnsMode::Disabled;
  cfg.candidate_types = {ice::CandidateType::Host};
  cfg.network_types = {ice::NetworkType::Udp4};
  auto agent = *testkit::run(io, ice::Agent::create(cfg));
  auto& ai = ice::detail::TestAccess::internal(*agent);
  testkit::run(io, ai.add_local_candidate(host("10.0.0.1", 5000, link.a)));
  testkit::run(io, ai.add_remote_candidate(host("10.0.0.2", 5000)));
  (void)testkit::run(io, ai.start_connectivity_checks(data[0] & 1, kUfragB, kPwdB));
  clock->settle();

  std::span<const uint8_t> in(data + 1, size - 1);
  while (in.size() >= 3) {
    const uint8_t flags = in[0];
    const size_t n = std::min<size_t>((size_t{in[1]} << 8) | in[2], in.size() - 3);
    std::vector<uint8_t> datagram(in.begin() + 3, in.begin() + 3 + static_cast<std::ptrdiff_t>(n));
    in = in.subspan(3 + n);
    fix_up(datagram, flags, ai);
    (void)testkit::spawn(io, link.b->send(datagram));
    clock->settle();
    if (!in.empty()) {
      clock->advance(std::chrono::milliseconds(in[0]));
      in = in.subspan(1);
    }
  }
  (void)testkit::run(io, agent->close());
  clock->settle();
  clock->advance(std::chrono::minutes(1));
  clock->settle();
  return 0;
}
