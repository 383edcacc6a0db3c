// Errors, network types, server URLs, candidates and pair priorities.
#include <gtest/gtest.h>

#include <map>
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "ice/src/candidate/candidate.hpp"
#include "ice/src/candidate/candidate_pair.hpp"
#include "ice/src/detail/test_access.hpp"
#include "ice/src/error.hpp"
#include "ice/src/network_type.hpp"
#include "ice/src/rand.hpp"
#include "ice/src/url.hpp"
#include "ice/src/util.hpp"
#include "util/testkit/testkit.hpp"
#include "util/src/crc32c.hpp"

using namespace ice;
using K = Error::Kind;

namespace types_test {
namespace {
// Parses an IP literal. The make_address overload without an error code throws on bad text, so a
// mistyped test address stops the test instead of yielding a default address.
util::IpAddr ip(const char* s) { return boost::asio::ip::make_address(s); }
// Views the characters of s as bytes without copying, so the span is valid only while its string
// lives. The literals used here live for the whole run.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
}  // namespace

// Each fixed kind must give its exact display text, a debug form equal to the enumerator's name,
// and no underlying cause.
TEST(IceError, FixedTextsAndDebugForms) {
  struct Case {
    K kind;
    const char* message;
    const char* debug;
  } cases[] = {
      {K::ErrUnknownType, "Unknown type", "ErrUnknownType"},
      {K::ErrWriting, "error writing to", "ErrWriting"},
      {K::ErrNoOnCandidateHandler, "no on_candidate provided", "ErrNoOnCandidateHandler"},
      {K::ErrUrlParse, "relative URL without a base", "ErrUrlParse"},
      {K::ErrIceWriteStunMessage, "the ICE conn can't write STUN messages", "ErrIceWriteStunMessage"},
      {K::ErrCandidateIpNotFound, "Candidate IP could not be found", "ErrCandidateIpNotFound"},
      {K::ErrInvalidMulticastDnshostName,
       "invalid mDNS HostName, must end with .local and can only contain a single '.'",
       "ErrInvalidMulticastDnshostName"},
  };
  for (const auto& c : cases) {
    Error e(c.kind);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.debug(), c.debug);
    EXPECT_EQ(e.cause(), nullptr);
  }
  // Pins two enumerator values, so inserting or reordering kinds before them is caught here.
  EXPECT_EQ(static_cast<int>(K::ErrCandidateIpNotFound), 55);
  EXPECT_EQ(static_cast<int>(K::Other), 64);
}

// Wrapping constructors give the wrapped error's text as the display text, sometimes behind a
// short prefix such as "parse int: " or "io error: ". The debug form nests the inner debug name
// inside the wrapper's name.
TEST(IceError, WrappedErrorsPrintWithoutPrefixAndChainCauses) {
  auto u = Error::util(util::Error(util::Error::Kind::ErrBufferFull));
  EXPECT_EQ(u.message(), "buffer: full");
  EXPECT_EQ(u.debug(), "Util(ErrBufferFull)");
  ASSERT_NE(u.cause(), nullptr);
  EXPECT_EQ(u.cause()->message(), "buffer: full");

  auto pi = Error::parse_int(util::Error::ParseIntKind::InvalidDigit);
  EXPECT_EQ(pi.message(), "parse int: invalid digit found in string");
  EXPECT_EQ(pi.debug(), "ParseInt(ParseIntError { kind: InvalidDigit })");
  ASSERT_NE(pi.cause(), nullptr);

  auto pa = Error::parse_ip(util::Error::ParseIpKind::Ip);
  EXPECT_EQ(pa.message(), "parse addr: invalid IP address syntax");

  auto io = Error::io(util::IoError(std::make_error_code(std::errc::connection_refused)));
  // rfind at position 0 checks only the prefix, because the rest of the text is the system's
  // message for the error code.
  EXPECT_EQ(io.message().rfind("io error: ", 0), 0u);
  ASSERT_NE(io.cause(), nullptr);
  ASSERT_NE(io.cause()->cause(), nullptr);  // the IoError's own cause: the system error

  auto o = Error::other("free text");
  EXPECT_EQ(o.message(), "free text");
  EXPECT_EQ(o.debug(), "Other(\"free text\")");
  EXPECT_EQ(o.cause(), nullptr);
  // An empty free text is kept as it is and is not replaced by a default.
  EXPECT_EQ(Error::other("").message(), "");
  // Free-text errors compare by their text.
  EXPECT_EQ(Error::other("a"), Error::other("a"));
  EXPECT_NE(Error::other("a"), Error::other("b"));

  // The cause of a parse-int error carries the bare text, without the "parse int: " prefix that
  // the wrapper adds.
  EXPECT_EQ(pi.cause()->message(), "invalid digit found in string");
  EXPECT_EQ(pa.debug(), "ParseIp(AddrParseError(Ip))");
  auto st = Error::stun(stun::Error(stun::Error::Kind::ErrAttributeNotFound));
  EXPECT_EQ(st.message(), "attribute not found");
  EXPECT_EQ(st.debug(), "Stun(ErrAttributeNotFound)");
  // stun_error gives the wrapped STUN error only for STUN-wrapped errors, while util_error further
  // down is null for a parse-int wrapper.
  ASSERT_NE(st.stun_error(), nullptr);
  EXPECT_EQ(st.cause()->debug(), "ErrAttributeNotFound");
  auto url = Error::parse_url("empty host", "EmptyHost");
  EXPECT_EQ(url.message(), "empty host");
  EXPECT_EQ(url.debug(), "ParseUrl(EmptyHost)");
  EXPECT_EQ(url.cause()->debug(), "EmptyHost");
  EXPECT_EQ(Error::io(util::IoError(util::IoKind::TimedOut, "slow")).debug(),
            "Io(IoError(Custom { kind: TimedOut, error: \"slow\" }))");
  auto md = Error::mdns(mdns::Error(mdns::Error::Kind::ErrConnectionClosed));
  EXPECT_EQ(md.debug(), "Mdns(ErrConnectionClosed)");
  EXPECT_EQ(md.cause()->debug(), "ErrConnectionClosed");
  // A TURN error that wraps a STUN error shows the innermost text, and its debug form nests all
  // three layers.
  auto tu = Error::turn(turn::Error::stun(stun::Error(stun::Error::Kind::ErrIntegrityMismatch)));
  EXPECT_EQ(tu.message(), "integrity check failed");
  EXPECT_EQ(tu.debug(), "Turn(Stun(ErrIntegrityMismatch))");
  EXPECT_EQ(pi.util_error(), nullptr);
  // Two URL-parse errors with the same text but different debug names are unequal, so equality
  // looks past the message.
  EXPECT_NE(Error::parse_url("a", "A"), Error::parse_url("a", "B"));
}

TEST(NetworkType, DetermineAndTexts) {
  struct Case {
    const char* network;
    const char* addr;
    std::optional<NetworkType> want;
  } cases[] = {
      {"UDP", "10.0.0.1", NetworkType::Udp4},   {"udp6", "10.0.0.1", NetworkType::Udp4},
      {"tcp", "::1", NetworkType::Tcp6},        {"udpxyz", "2001:db8::1", NetworkType::Udp6},
      {"ud", "10.0.0.1", std::nullopt},         {"", "10.0.0.1", std::nullopt},
      {"sctp", "10.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = determine_network_type(c.network, ip(c.addr));
    if (c.want) {
      ASSERT_TRUE(r) << c.network;
      EXPECT_EQ(*r, *c.want) << c.network;
    } else {
      ASSERT_FALSE(r) << c.network;
      EXPECT_EQ(r.error(), K::ErrDetermineNetworkType);
    }
  }
  // The short name of Unspecified is capitalised while to_string gives lower case, and a raw value
  // outside the enum (9) also prints as unspecified.
  EXPECT_EQ(network_type_short_name(NetworkType::Unspecified), "Unspecified");
  EXPECT_EQ(to_string(NetworkType::Unspecified), "unspecified");
  EXPECT_EQ(network_type_short_name(NetworkType::Udp6), "udp");
  EXPECT_EQ(to_string(static_cast<NetworkType>(9)), "unspecified");
  // TCP type text is matched case-sensitively: "Active" and "SO" fall back to Unspecified, and
  // only lower-case "so" gives SimultaneousOpen.
  EXPECT_EQ(tcp_type_from_text("Active"), TcpType::Unspecified);
  EXPECT_EQ(tcp_type_from_text("SO"), TcpType::Unspecified);
  EXPECT_EQ(tcp_type_from_text("unspecified"), TcpType::Unspecified);
  EXPECT_EQ(tcp_type_from_text("so"), TcpType::SimultaneousOpen);
  EXPECT_EQ(to_string(TcpType::SimultaneousOpen), "so");
}

// Default ports are 3478 for stun and turn and 5349 for turns, and turns defaults to TCP while
// turn defaults to UDP. Printing always adds the port, adds ?transport= only for TURN schemes,
// lowers the scheme, brackets IPv6 hosts and drops user info.
TEST(Url, ParseAndPrint) {
  struct Case {
    const char* text;
    std::optional<K> err;
    SchemeType scheme;
    const char* host;
    uint16_t port;
    ProtoType proto;
    const char* printed;
  } cases[] = {
      {"stun:192.0.2.1", {}, SchemeType::Stun, "192.0.2.1", 3478, ProtoType::Udp, "stun:192.0.2.1:3478"},
      {"turns:192.0.2.1", {}, SchemeType::Turns, "192.0.2.1", 5349, ProtoType::Tcp, "turns:192.0.2.1:5349?transport=tcp"},
      {"turn:192.0.2.1:3479?transport=tcp", {}, SchemeType::Turn, "192.0.2.1", 3479, ProtoType::Tcp,
       "turn:192.0.2.1:3479?transport=tcp"},
      {"turn:192.0.2.1", {}, SchemeType::Turn, "192.0.2.1", 3478, ProtoType::Udp, "turn:192.0.2.1:3478?transport=udp"},
      {"stun:192.0.2.1?", {}, SchemeType::Stun, "192.0.2.1", 3478, ProtoType::Udp, "stun:192.0.2.1:3478"},
      {"STUN:192.0.2.1", {}, SchemeType::Stun, "192.0.2.1", 3478, ProtoType::Udp, "stun:192.0.2.1:3478"},
      {"stun:[2001:db8::1]:3478", {}, SchemeType::Stun, "2001:db8::1", 3478, ProtoType::Udp,
       "stun:[2001:db8::1]:3478"},
      {"stun:user@example.org", {}, SchemeType::Stun, "example.org", 3478, ProtoType::Udp, "stun:example.org:3478"},
      {"turn:192.0.2.1?transport=sctp", K::ErrProtoType},
      {"turn:192.0.2.1?transport=udp&x=1", K::ErrInvalidQuery},
      {"turn:192.0.2.1?proto=udp", K::ErrInvalidQuery},
      {"stun:192.0.2.1?transport=udp", K::ErrStunQuery},
      {"stun://192.0.2.1", K::ErrInvalidUrl},
      {"192.0.2.1", K::ErrSchemeType},
      {"http:example.org", K::ErrSchemeType},
      {"http:", K::ErrHost},
      {"stun:192.0.2.1:99999", K::ParseUrl},
  };
  for (const auto& c : cases) {
    // Among the failures, a stun URL with a transport query is ErrStunQuery, and any other query
    // key or an extra pair is ErrInvalidQuery. "http:" fails on its empty host (ErrHost) before
    // its scheme is judged, and a port above 65535 surfaces as ParseUrl.
    auto r = Url::parse(c.text);
    if (c.err) {
      ASSERT_FALSE(r) << c.text;
      // The parser's own message is printed on failure, so a wrong kind shows what was actually
      // reported.
      EXPECT_EQ(r.error().kind(), *c.err) << c.text << " " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->scheme, c.scheme) << c.text;
    EXPECT_EQ(r->host, c.host) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
    EXPECT_EQ(r->proto, c.proto) << c.text;
    // No case stores a username, the user@ case included: the user part before the host is
    // dropped.
    EXPECT_TRUE(r->username.empty());
    EXPECT_EQ(r->to_string(), c.printed);
  }
  // Protocol text is case-sensitive, so "UDP" is not recognised.
  EXPECT_EQ(proto_type_from_text("UDP"), ProtoType::Unknown);
}

// Fixed inputs with known results, so a change to the polynomial table, the initial value or the
// final inversion alters each of them.
TEST(Crc32c, PublishedCheckValues) {
  EXPECT_EQ(util::crc32c(bytes_of("123456789")), 0xE3069283u);
  // RFC 3720 B.4: 32 bytes of zeros.
  std::vector<uint8_t> zeros(32, 0);
  EXPECT_EQ(util::crc32c(zeros), 0x8A9136AAu);
  std::vector<uint8_t> ones(32, 0xFF);
  EXPECT_EQ(util::crc32c(ones), 0x62A8AB43u);
}

TEST(Candidate, HostPriorityFoundationAndSdpValue) {
  auto c = new_host_candidate({{.network = "udp", .address = "10.0.0.1", .port = 500, .component = 1}});
  ASSERT_TRUE(c);
  auto& h = **c;
  EXPECT_EQ(h.network_type(), NetworkType::Udp4);
  // A UDP IPv4 host on component 1 gets host type preference 126 shifted by 24, plus local
  // preference 65535 shifted by 8, plus 256 minus the component, which is 255.
  EXPECT_EQ(h.priority(), (126u << 24) + (65535u << 8) + 255u);
  EXPECT_EQ(h.foundation(), std::to_string(util::crc32c(bytes_of("host10.0.0.1udp4"))));
  // The SDP value is foundation, component, lower-case protocol, priority, address, port and "typ
  // host", with no related address for a host.
  EXPECT_EQ(h.marshal(), h.foundation() + " 1 udp " + std::to_string(h.priority()) + " 10.0.0.1 500 typ host");
  EXPECT_EQ(h.to_string(), "udp4 host 10.0.0.1:500");
  EXPECT_EQ(h.addr(), util::SocketAddr(ip("10.0.0.1"), 500));
  // The id is "candidate:" (10 characters) followed by 32 characters, each of which the loop below
  // checks against kRunesCandidateIdFoundation.
  EXPECT_EQ(h.id().size(), 42u);
  EXPECT_EQ(h.id().rfind("candidate:", 0), 0u);
  for (char ch : h.id().substr(10)) EXPECT_NE(kRunesCandidateIdFoundation.find(ch), std::string_view::npos);

  // A stored network type outside the table reads as unspecified everywhere.
  ice::detail::TestAccess::set_network_type_raw(h, 7);
  EXPECT_EQ(h.network_type(), NetworkType::Unspecified);
  EXPECT_EQ(h.to_string(), "unspecified host 10.0.0.1:500");
  EXPECT_EQ(h.foundation(), std::to_string(util::crc32c(bytes_of("host10.0.0.1unspecified"))));
}

// The rows check type preference (host 0x7E, peer reflexive 0x6E, server reflexive 0x64, relay 0)
// and local preference (0xFFFF for UDP, 0xDFFF for active TCP, 0x9FFF for passive TCP, 0x1FFF for
// unspecified TCP), plus 256 minus the component. For example, peer reflexive on component 2 is
// 0x6E<<24 + 0xFFFF<<8 + 254. A nonzero priority in the config, here 1, replaces the computed
// value.
TEST(Candidate, PriorityTable) {
  struct Case {
    CandidateType type;
    const char* network;
    TcpType tcp;
    uint16_t component;
    uint32_t override_;
    uint32_t want;
  } cases[] = {
      {CandidateType::Host, "udp", TcpType::Unspecified, 1, 0, 0x7E000100u + 0xFFFF00u - 1},
      {CandidateType::Relay, "udp", TcpType::Unspecified, 1, 0, (1u << 24) - 1},
      {CandidateType::ServerReflexive, "udp", TcpType::Unspecified, 1, 0, 0x64000100u + 0xFFFF00u - 1},
      {CandidateType::PeerReflexive, "udp", TcpType::Unspecified, 2, 0, 0x6E000100u + 0xFFFF00u - 2},
      {CandidateType::Host, "tcp", TcpType::Active, 1, 0, 0x7E000100u + 0xDFFF00u - 1},
      {CandidateType::Host, "tcp", TcpType::Passive, 1, 0, 0x7E000100u + 0x9FFF00u - 1},
      {CandidateType::ServerReflexive, "tcp", TcpType::Unspecified, 1, 0, 0x64000100u + 0x1FFF00u - 1},
      {CandidateType::Host, "udp", TcpType::Unspecified, 1, 1, 1},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Candidate> cand;
    if (c.type == CandidateType::Host) {
      cand = *new_host_candidate(
          {{.network = c.network, .address = "10.0.0.1", .port = 1, .component = c.component, .priority = c.override_},
           c.tcp});
    } else {
      cand = *new_derived_candidate({{.network = c.network, .address = "10.0.0.2", .port = 2, .component = c.component,
                                      .priority = c.override_},
                                     "10.0.0.1",
                                     1},
                                    c.type);
    }
    EXPECT_EQ(cand->priority(), c.want) << to_string(c.type) << " " << c.network;
  }
}

TEST(Candidate, ConstructionErrorsAndForms) {
  auto mdns = new_host_candidate({{.network = "tcp", .address = "myhost.local", .port = 9}});
  ASSERT_TRUE(mdns);
  EXPECT_EQ((*mdns)->network_type(), NetworkType::Udp4);
  EXPECT_EQ((*mdns)->addr(), util::SocketAddr(ip("0.0.0.0"), 0));

  // Without the .local suffix a name is parsed as an IP literal, so "local" fails with ParseIp.
  auto bad = new_host_candidate({{.network = "udp", .address = "local"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), K::ParseIp);
  EXPECT_EQ((*new_host_candidate({{.network = "tcp", .address = "10.0.0.1"}}))->network_type(), NetworkType::Tcp4);
  EXPECT_EQ((*new_host_candidate({{.network = "udp", .address = "::1"}}))->network_type(), NetworkType::Udp6);
  EXPECT_EQ(new_host_candidate({{.network = "x", .address = "10.0.0.1"}}).error(), K::ErrDetermineNetworkType);

  // Server-reflexive candidates accept no host names, .local ones included, and report
  // ErrAddressParseFailed rather than the host candidate's ParseIp.
  EXPECT_EQ(new_srflx_candidate({{.network = "udp", .address = "abc"}}).error(), K::ErrAddressParseFailed);
  EXPECT_EQ(new_srflx_candidate({{.network = "udp", .address = "x.local"}}).error(), K::ErrAddressParseFailed);
  EXPECT_EQ(new_srflx_candidate({{.network = "sctp", .address = "10.0.0.1"}}).error(), K::ErrDetermineNetworkType);

  // An id given in the config is used as is. The related address and port appear both in the text
  // form and in the SDP raddr and rport fields.
  auto srflx = *new_srflx_candidate({{.id = "x", .network = "udp", .address = "203.0.113.7", .port = 600, .component = 1},
                                     "10.0.0.1",
                                     500});
  EXPECT_EQ(srflx->id(), "x");
  EXPECT_EQ(srflx->to_string(), "udp4 srflx 203.0.113.7:600 related 10.0.0.1:500");
  EXPECT_TRUE(srflx->marshal().ends_with(" typ srflx raddr 10.0.0.1 rport 500"));
  // Derived candidates keep no network text, so a later set_ip cannot determine the type.
  EXPECT_EQ(srflx->set_ip(ip("10.0.0.9")).error(), K::ErrDetermineNetworkType);

  // A given foundation replaces the CRC-derived one, and a TCP candidate appends its tcptype to
  // the SDP value.
  auto tcp = *new_host_candidate({{.network = "tcp", .address = "10.0.0.1", .port = 9, .component = 1, .foundation = "abc"},
                                  TcpType::Passive});
  EXPECT_EQ(tcp->foundation(), "abc");
  EXPECT_TRUE(tcp->marshal().starts_with("abc 1 tcp "));
  EXPECT_TRUE(tcp->marshal().ends_with(" typ host tcptype passive"));
  // A zero length yields an empty string.
  EXPECT_EQ(random_string_from_alphabet(0, kRunesAlpha), "");
}

// Characters come from the alphabet with equal chances: an alphabet whose size does not divide
// 256 (52 letters) would favour its first 48 characters by a quarter if bytes were reduced
// modulo its size without rejection.
TEST(RandomString, CharactersAreUniformOverTheAlphabet) {
  for (std::string_view alphabet : {kRunesAlpha, kRunesCandidateIdFoundation}) {
    SCOPED_TRACE(std::string(alphabet));
    constexpr size_t kPerChar = 2000;
    std::map<char, size_t> counts;
    size_t total = 0;
    // Whole strings of 37 are drawn until each character should appear about 2000 times. For the
    // 52-letter alphabet that is 2811 strings, or 104007 characters, about 2000 per letter with a
    // standard deviation near 44.
    while (total < kPerChar * alphabet.size()) {
      auto s = random_string_from_alphabet(37, alphabet);
      ASSERT_EQ(s.size(), 37u);
      for (char c : s) ++counts[c];
      total += s.size();
    }
    // Every character of the alphabet must occur, and because the sizes match, a stray character
    // could only be counted if some alphabet character were missing, which then fails below.
    ASSERT_EQ(counts.size(), alphabet.size());
    for (char c : alphabet) {
      const double expected = static_cast<double>(total) / static_cast<double>(alphabet.size());
      // A tolerance of 250 is over five standard deviations for the 52-letter case, yet a modulo
      // bias would put the last four letters near 1625, about 375 low, and fail.
      EXPECT_NEAR(static_cast<double>(counts[c]), expected, 250.0) << c;
    }
  }
}

TEST(Candidate, EqualityIgnoresIdComponentPriorityAndConn) {
  auto a = *new_host_candidate({{.id = "a", .network = "udp", .address = "10.0.0.1", .port = 5, .component = 1}});
  auto b = *new_host_candidate(
      {{.id = "b", .network = "udp", .address = "10.0.0.1", .port = 5, .component = 2, .priority = 77}});
  // a and b differ only in id, component and priority, and they still compare equal.
  EXPECT_TRUE(a->equal(*b));
  // A peer-reflexive candidate at the same address and port is not equal, so the candidate type
  // takes part in the comparison.
  auto p1 = *new_prflx_candidate({{.network = "udp", .address = "10.0.0.1", .port = 5}, "", 0});
  EXPECT_FALSE(a->equal(*p1));
  auto s1 = *new_srflx_candidate({{.network = "udp", .address = "10.0.0.1", .port = 5}, "10.0.0.3", 1});
  auto s2 = *new_srflx_candidate({{.network = "udp", .address = "10.0.0.1", .port = 5}, "10.0.0.3", 2});
  // These two differ only in related port, and that alone makes them unequal.
  EXPECT_FALSE(s1->equal(*s2));
  EXPECT_FALSE(a->equal(**new_host_candidate({{.network = "udp", .address = "10.0.0.1", .port = 6}})));
}

TEST(Candidate, CloseOnceAndWriteWithoutConn) {
  boost::asio::io_context io;
  auto c = *new_host_candidate({{.network = "udp", .address = "10.0.0.1", .port = 5}});
  auto other = *new_host_candidate({{.network = "udp", .address = "10.0.0.2", .port = 5}});
  EXPECT_EQ(c->last_sent(), util::Instant{});
  const std::vector<uint8_t> data{1, 2, 3};
  auto r = testkit::run(io, [&]() -> util::awaitable<bool> {
    // With no connection attached, write_to reports 0 bytes yet still records the send time, as
    // the check after the run shows.
    auto n = co_await c->write_to(data, *other);
    EXPECT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    // close fails with ErrClosed until start_close_notifier has armed it. After that the first
    // close succeeds and cancels the returned token, and any later close fails again.
    EXPECT_EQ((co_await c->close()).error(), K::ErrClosed);  // never started
    auto token = c->start_close_notifier();
    EXPECT_TRUE(co_await c->close());
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ((co_await c->close()).error(), K::ErrClosed);
    co_return true;
  });
  EXPECT_TRUE(r);
  EXPECT_NE(c->last_sent(), util::Instant{});
}

TEST(CandidatePair, PriorityFormula) {
  // The expected values fit (2^32 − 1)·min + 2·max + (1 if the first argument is larger). So
  // pair_priority(1, 2) = 2^32 − 1 + 4 = 2^32 + 3, and swapping the arguments adds the 1. Both at
  // 0xFFFFFFFF give exactly UINT64_MAX, so the top case does not wrap.
  EXPECT_EQ(pair_priority(1, 2), (uint64_t{1} << 32) + 3);
  EXPECT_EQ(pair_priority(2, 1), (uint64_t{1} << 32) + 4);
  EXPECT_EQ(pair_priority(0xFFFFFFFFu, 0xFFFFFFFFu), UINT64_MAX);
  EXPECT_EQ(pair_priority(7, 7), ((uint64_t{1} << 32) + 1) * 7);
  auto l = *new_host_candidate({{.network = "udp", .address = "10.0.0.1", .port = 5, .priority = 1}});
  auto r = *new_host_candidate({{.network = "udp", .address = "10.0.0.2", .port = 5, .priority = 2}});
  // Made while controlled: the remote candidate is G for the pair's whole life.
  CandidatePair p(l, r, false);
  // The remote priority 2 is the first argument and the local 1 the second.
  EXPECT_EQ(p.priority(), pair_priority(2, 1));
}
}  // namespace types_test
