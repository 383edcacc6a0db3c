// The peer connection on the answering side: Chromium's data-only offer applied with a second
// stack, driven by hand, as the offering peer on loopback; refused descriptions; signaling;
// negotiation-needed.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <functional>

#include "ice/src/udp_mux/udp_mux.hpp"
#include "interceptor/src/chain.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/src/log.hpp"
#include "util/testkit/testkit.hpp"
#include "webrtc/src/api/interceptor_registry.hpp"
#include "webrtc/src/api/media_engine/media_engine.hpp"
#include "webrtc/src/api/setting_engine.hpp"
#include "webrtc/src/peer_connection/detail/internal.hpp"
#include "webrtc/src/peer_connection/peer_connection.hpp"
#include "webrtc/tests/hand_offerer.hpp"
#include "webrtc/tests/sdp_fixtures.hpp"

namespace webrtc {

// What the tests read of a peer connection's inside.
struct PeerConnectionTestAccess {
  static detail::PeerConnectionInternal& in(RTCPeerConnection& pc) { return *pc.internal_; }
};

}  // namespace webrtc

namespace {

// A fatal check inside a coroutine: records the failure and ends the coroutine.
#define CO_ASSERT(cond, msg)                         \
  if (!(cond)) {                                     \
    ADD_FAILURE() << #cond << " " << msg;            \
    co_return;                                       \
  }

using namespace webrtc;
using util::awaitable;
namespace asio = boost::asio;
using Access = PeerConnectionTestAccess;

std::vector<std::shared_ptr<ice::UdpMuxSocket>> g_muxes;

// The API as the tool builds it, with one multiplexed UDP socket on loopback.
API tool_api(asio::io_context& io) {
  auto settings = SettingEngine::create_default();
  settings->mdns_mode = ice::MulticastDnsMode::Disabled;
  settings->gather_network_types = {ice::NetworkType::Udp4};
  auto lo = util::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  auto mux = ice::UdpMuxSocket::create(*util::HostUdpConn::bind(io.get_executor(), lo));
  g_muxes.push_back(mux);
  settings->set_udp_mux(mux);
  auto media = std::make_shared<MediaEngine>();
  EXPECT_TRUE(media->register_default_codecs());
  auto registry = std::make_shared<interceptor::Registry>();
  EXPECT_TRUE(add_default_interceptors(*registry, *media));
  return API{settings, media, registry};
}

// Closes the sockets the test opened and lets every task see its end before the io_context goes.
struct Drain {
  asio::io_context& io;
  ~Drain() {
    auto muxes = std::exchange(g_muxes, {});
    for (auto& m : muxes) testkit::run(io, [m]() -> awaitable<void> { (void)co_await m->close(); });
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }
};

struct Answerer {
  std::shared_ptr<RTCPeerConnection> pc;
  std::vector<RTCPeerConnectionState> states;
  std::vector<std::shared_ptr<RTCDataChannel>> accepted;
  std::vector<std::optional<uint16_t>> announced_ids;  // each channel's id as the handler saw it
  size_t echoed = 0;
  // A channel of this label is closed as soon as it is announced, in the handler or from a
  // task of its own.
  std::string close_label;
  bool close_from_task = false;
};

// Builds the peer connection, creates the tool's own channel and installs the state handler
// and an echoing data-channel handler.
awaitable<std::shared_ptr<Answerer>> make_answerer(API api) {
  auto a = std::make_shared<Answerer>();
  auto ex = co_await asio::this_coro::executor;
  RTCConfiguration config;
  auto pc = co_await RTCPeerConnection::create(ex, api, std::move(config));
  EXPECT_TRUE(pc.has_value()) << pc.error().message();
  a->pc = *pc;
  std::weak_ptr<Answerer> weak = a;
  a->pc->on_peer_connection_state_change([weak](RTCPeerConnectionState s) -> awaitable<void> {
    if (auto a = weak.lock()) a->states.push_back(s);
    co_return;
  });
  a->pc->on_data_channel([weak](std::shared_ptr<RTCDataChannel> dc) -> awaitable<void> {
    auto a = weak.lock();
    if (!a) co_return;
    a->accepted.push_back(dc);
    a->announced_ids.push_back(dc->id());
    if (!a->close_label.empty() && dc->label() == a->close_label) {
      if (!a->close_from_task) {
        auto closed = co_await dc->close();
        EXPECT_TRUE(closed.has_value()) << closed.error().message();
        co_return;
      }
      auto ex = co_await asio::this_coro::executor;
      util::spawn(ex, [](std::shared_ptr<RTCDataChannel> dc) -> awaitable<void> {
        auto closed = co_await dc->close();
        EXPECT_TRUE(closed.has_value()) << closed.error().message();
      }(dc), "closing a channel when announced");
      co_return;
    }
    std::weak_ptr<RTCDataChannel> wdc = dc;
    dc->on_message([weak, wdc](DataChannelMessage m) -> awaitable<void> {
      auto dc = wdc.lock();
      auto a = weak.lock();
      if (!dc || !a) co_return;
      if (co_await dc->send(m.data)) ++a->echoed;
    });
  });
  std::string label = "data";
  std::optional<RTCDataChannelInit> init = RTCDataChannelInit{.ordered = false, .protocol = "raw"};
  auto own = co_await a->pc->create_data_channel(std::move(label), std::move(init));
  EXPECT_TRUE(own.has_value());
  co_return a;
}

// Applies the offer, answers it and waits for gathering; returns the published answer.
awaitable<std::string> answer(Answerer& a, std::string offer) {
  RTCSessionDescription remote{RTCSdpType::Offer, std::move(offer), nullptr};
  auto applied = co_await a.pc->set_remote_description(std::move(remote));
  EXPECT_TRUE(applied.has_value()) << applied.error().message();
  auto created = co_await a.pc->create_answer();
  EXPECT_TRUE(created.has_value()) << created.error().message();
  if (!created) co_return "";
  auto gathered = a.pc->gathering_complete_promise();
  auto set = co_await a.pc->set_local_description(*created);
  EXPECT_TRUE(set.has_value()) << set.error().message();
  co_await gathered.recv();
  auto local = co_await a.pc->local_description();
  co_return local ? local->sdp : "";
}

TEST(PeerConnection, AnswersChromiumDataOfferFromAHandDrivenPeer) {
  asio::io_context io;
  Drain drain{io};
  testkit::run(io, [&]() -> awaitable<void> {
    auto a = co_await make_answerer(tool_api(io));
    hand::Offerer offerer;
    auto offer = co_await offerer.offer();
    g_muxes.push_back(offerer.mux);
    // The data channel's negotiation-needed check has run; now one operation: the transport start.
    co_await util::system_clock()->sleep(std::chrono::milliseconds(5));
    RTCSessionDescription remote{RTCSdpType::Offer, offer, nullptr};
    auto applied = co_await a->pc->set_remote_description(std::move(remote));
    CO_ASSERT(applied.has_value(), applied.error().message());
    EXPECT_EQ(a->pc->signaling_state(), RTCSignalingState::HaveRemoteOffer);
    EXPECT_EQ(Access::in(*a->pc).ops->length(), 1u);
    EXPECT_TRUE(a->pc->get_transceivers().empty());

    auto created = co_await a->pc->create_answer();
    CO_ASSERT(created.has_value(), created.error().message());
    EXPECT_NE(created->sdp.find("a=setup:active\r\n"), std::string::npos) << created->sdp;
    // A second signal does not end the first one early; both end when gathering completes.
    auto first = a->pc->gathering_complete_promise();
    auto gathered = a->pc->gathering_complete_promise();
    EXPECT_FALSE(first.is_finished());
    CO_ASSERT(co_await a->pc->set_local_description(*created), "");
    EXPECT_EQ(a->pc->signaling_state(), RTCSignalingState::Stable);
    co_await gathered.recv();
    EXPECT_TRUE(first.is_finished());
    auto local = co_await a->pc->local_description();
    CO_ASSERT(local.has_value(), "");
    EXPECT_NE(local->sdp.find("a=candidate:"), std::string::npos) << local->sdp;
    EXPECT_NE(local->sdp.find("a=end-of-candidates\r\n"), std::string::npos) << local->sdp;

    CO_ASSERT(co_await offerer.connect(local->sdp), offerer.error);
    // The offerer opens a channel; it reaches the handler and echoes.
    data::DataChannelConfig config{.label = "forward", .protocol = "raw"};
    auto channel = co_await data::DataChannel::dial(offerer.association, 1, std::move(config));
    CO_ASSERT(channel.has_value(), channel.error().message());
    for (int i = 0; i < 100; ++i) {
      std::vector<uint8_t> msg(1 + i * 11 % 1000, static_cast<uint8_t>(i));
      CO_ASSERT(co_await channel->write_data_channel(util::Bytes(std::move(msg)), false), "");
    }
    std::vector<uint8_t> buf(2048);
    for (int i = 0; i < 100; ++i) {
      auto r = co_await hand::next_message(*channel, buf);
      CO_ASSERT(r.has_value(), r.error().message());
      CO_ASSERT((r->first) == (static_cast<size_t>(1 + i * 11 % 1000)), "");
      for (size_t k = 0; k < r->first; ++k) CO_ASSERT((buf[k]) == (static_cast<uint8_t>(i)), "");
    }
    CO_ASSERT((a->accepted.size()) == (1u), "");
    EXPECT_EQ(a->accepted[0]->label(), "forward");
    EXPECT_EQ(a->echoed, 100u);
    // Controlled ICE agent, DTLS client; connected reported once.
    auto& in = Access::in(*a->pc);
    EXPECT_EQ(in.ice_transport->role(), RTCIceRole::Controlled);
    EXPECT_EQ(in.dtls_transport->role(), DTLSRole::Client);
    EXPECT_EQ(std::count(a->states.begin(), a->states.end(), RTCPeerConnectionState::Connected), 1);
    EXPECT_EQ(a->pc->connection_state(), RTCPeerConnectionState::Connected);
    co_await a->pc->close();
    (void)co_await offerer.association->close();
    (void)co_await offerer.agent->close();
  });
}

// Reads one message, or gives an error when none comes within the time.
awaitable<data::Result<std::pair<size_t, bool>>> read_within(data::DataChannel& channel, std::span<uint8_t> buf,
                                                             std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (hand::next_message(channel, buf) || util::system_clock()->sleep(limit));
  if (r.index() == 1) co_return util::fail(data::Error(data::ErrorKind::ErrStreamClosed));
  co_return std::get<0>(std::move(r));
}

// The peer opens two channels and the second is closed as soon as it is announced, before it
// is open (in the handler itself, or from a task the handler starts). The second's stream is
// reset, the first keeps echoing, each was announced with the stream id the peer chose, and the
// state handler saw the session connect once and close once.
TEST(PeerConnection, PeerChannelClosedWhenAnnouncedLeavesTheOtherEchoing) {
  // What the SCTP transport logs, at every level.
  auto sctp_log = util::log::get("webrtc::sctp_transport");
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  const auto level = sctp_log->level();
  sctp_log->sinks().push_back(lines);
  sctp_log->set_level(spdlog::level::trace);
  for (const bool from_task : {false, true}) {
    SCOPED_TRACE(from_task ? "closed from a task" : "closed in the handler");
    asio::io_context io;
    Drain drain{io};
    testkit::run(io, [&]() -> awaitable<void> {
      auto a = co_await make_answerer(tool_api(io));
      a->close_label = "second";
      a->close_from_task = from_task;
      hand::Offerer offerer;
      auto offer = co_await offerer.offer();
      g_muxes.push_back(offerer.mux);
      auto text = co_await answer(*a, std::move(offer));
      CO_ASSERT(co_await offerer.connect(text), offerer.error);
      data::DataChannelConfig first_config{.label = "first", .protocol = "raw"};
      auto first = co_await data::DataChannel::dial(offerer.association, 1, std::move(first_config));
      CO_ASSERT(first.has_value(), first.error().message());
      data::DataChannelConfig second_config{.label = "second", .protocol = "raw"};
      auto second = co_await data::DataChannel::dial(offerer.association, 3, std::move(second_config));
      CO_ASSERT(second.has_value(), second.error().message());

      std::vector<uint8_t> buf(2048);
      for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> msg(1 + i * 37 % 1200, static_cast<uint8_t>(i));
        CO_ASSERT(co_await first->write_data_channel(util::Bytes(std::move(msg)), false), "");
        auto r = co_await read_within(*first, buf, std::chrono::seconds(5));
        CO_ASSERT(r.has_value(), "message " << i << ": " << r.error().message());
        CO_ASSERT(r->first == static_cast<size_t>(1 + i * 37 % 1200), "message " << i);
        EXPECT_EQ(buf[0], static_cast<uint8_t>(i));
      }
      EXPECT_EQ(a->echoed, 50u);
      // The answerer reset the second stream: its end reached the offerer.
      auto ended = co_await read_within(*second, buf, std::chrono::seconds(5));
      EXPECT_TRUE(ended.has_value() && ended->first == 0u) << (ended ? "a message" : "no end of the stream");
      EXPECT_EQ(a->announced_ids, (std::vector<std::optional<uint16_t>>{1, 3}));
      CO_ASSERT(a->accepted.size() == 2u, "");
      EXPECT_EQ(a->accepted[0]->ready_state(), RTCDataChannelState::Open);
      EXPECT_EQ(a->accepted[1]->ready_state(), RTCDataChannelState::Closed);
      EXPECT_EQ(a->states, std::vector<RTCPeerConnectionState>{RTCPeerConnectionState::Connected});
      co_await a->pc->close();
      EXPECT_EQ(a->states,
                (std::vector<RTCPeerConnectionState>{RTCPeerConnectionState::Connected, RTCPeerConnectionState::Closed}));
      (void)co_await offerer.association->close();
      (void)co_await offerer.agent->close();
    });
  }
  sctp_log->sinks().pop_back();
  sctp_log->set_level(level);
  // The sessions' ends stopped the transports' accept loops: an ordinary end, no error.
  size_t ends = 0;
  for (const auto& m : lines->last_raw()) {
    EXPECT_LT(m.level, spdlog::level::warn) << std::string_view(m.payload.data(), m.payload.size());
    if (std::string_view(m.payload.data(), m.payload.size()) == "Failed to accept data channel: Stream closed") ++ends;
  }
  EXPECT_EQ(ends, 2u);
}

// The channels a transport lists, each as "label id state".
std::vector<std::string> listed(const RTCSctpTransport& t) {
  std::vector<std::string> out;
  for (const auto& ch : t.data_channels())
    out.push_back(fmt::format("{} {} {}", ch->label(), ch->id() ? std::to_string(*ch->id()) : "-", to_string(ch->ready_state())));
  return out;
}

// A channel created with a negotiated identifier that the association refuses (a channel of ours
// holds it; its last use is still being reset) is not created: the error says why, and the SCTP
// transport lists only the channels that opened, however often it is tried. Once both directions
// of the identifier's last use are reset it is created, and listed once.
TEST(PeerConnection, ARefusedNegotiatedChannelIsNotListed) {
  asio::io_context io;
  Drain drain{io};
  testkit::run(io, [&]() -> awaitable<void> {
    auto a = co_await make_answerer(tool_api(io));
    hand::Offerer offerer;
    auto offer = co_await offerer.offer();
    g_muxes.push_back(offerer.mux);
    auto text = co_await answer(*a, std::move(offer));
    CO_ASSERT(co_await offerer.connect(text), offerer.error);
    auto& in = Access::in(*a->pc);
    const auto& transport = in.sctp_transport;
    auto own_open = [&] {
      return transport->state() == RTCSctpTransportState::Connected && transport->data_channels()[0]->data_channel();
    };
    for (int i = 0; i < 5000 && !own_open(); ++i) co_await util::system_clock()->sleep(std::chrono::milliseconds(1));
    CO_ASSERT(transport->state() == RTCSctpTransportState::Connected, "");
    CO_ASSERT(transport->data_channels().size() == 1u, "");  // the tool's own channel

    const RTCDataChannelInit on_6{.negotiated = 6};
    std::string label = "n";
    auto first = co_await a->pc->create_data_channel(label, on_6);
    CO_ASSERT(first.has_value(), first.error().message());
    data::DataChannelConfig theirs_config;
    theirs_config.negotiated = true;
    theirs_config.label = "n";
    auto theirs = co_await data::DataChannel::dial(offerer.association, 6, std::move(theirs_config));
    CO_ASSERT(theirs.has_value(), theirs.error().message());
    auto try_again = [&](std::string_view reason) -> awaitable<void> {
      for (int k = 0; k < 3; ++k) {
        std::string again_label = "n";
        auto again = co_await a->pc->create_data_channel(again_label, on_6);
        EXPECT_FALSE(again.has_value());
        if (!again) {
          EXPECT_NE(again.error().message().find(reason), std::string::npos) << again.error().message();
        }
      }
    };
    const std::string_view in_use = "there already exists a stream with identifier";
    co_await try_again(in_use);
    EXPECT_EQ(listed(*transport), (std::vector<std::string>{"data 0 open", "n 6 open"}));

    // Closed: our reset of 6 leaves now, and the peer's answer and reset back take a round trip.
    CO_ASSERT(co_await (*first)->close(), "");
    const std::string_view resetting = "stream 6 is still being reset";
    co_await try_again(resetting);
    // The closed channel leaves the list once its read loop has seen the close.
    for (int i = 0; i < 5000 && (*first)->ready_state() != RTCDataChannelState::Closed; ++i)
      co_await util::system_clock()->sleep(std::chrono::milliseconds(1));
    EXPECT_EQ(listed(*transport), std::vector<std::string>{"data 0 open"});

    for (int i = 0; i < 5000 && transport->association()->has_stream(6); ++i)
      co_await util::system_clock()->sleep(std::chrono::milliseconds(1));
    CO_ASSERT(!transport->association()->has_stream(6), "");
    std::string last_label = "n";
    auto reopened = co_await a->pc->create_data_channel(last_label, on_6);
    CO_ASSERT(reopened.has_value(), reopened.error().message());
    EXPECT_EQ((*reopened)->ready_state(), RTCDataChannelState::Open);
    EXPECT_EQ(listed(*transport), (std::vector<std::string>{"data 0 open", "n 6 open"}));
    co_await a->pc->close();
    (void)co_await offerer.association->close();
    (void)co_await offerer.agent->close();
  });
}

TEST(PeerConnection, TamperedFingerprintFails) {
  // What the DTLS transport logs at warning level and above: the refusal says why.
  auto dtls_log = util::log::get("webrtc::dtls_transport");
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  const auto level = dtls_log->level();
  dtls_log->sinks().push_back(lines);
  dtls_log->set_level(spdlog::level::warn);
  asio::io_context io;
  Drain drain{io};
  testkit::run(io, [&]() -> awaitable<void> {
    auto a = co_await make_answerer(tool_api(io));
    hand::Offerer offerer;
    offerer.tamper_fingerprint = true;
    auto offer = co_await offerer.offer();
    g_muxes.push_back(offerer.mux);
    auto text = co_await answer(*a, std::move(offer));
    auto connect = [&]() -> awaitable<bool> { co_return co_await offerer.connect(text); };
    auto done = testkit::spawn(io, connect);
    for (int i = 0; i < 1000 && a->pc->connection_state() != RTCPeerConnectionState::Failed; ++i)
      co_await util::system_clock()->sleep(std::chrono::milliseconds(10));
    EXPECT_EQ(a->pc->connection_state(), RTCPeerConnectionState::Failed);
    EXPECT_EQ(std::count(a->states.begin(), a->states.end(), RTCPeerConnectionState::Connected), 0);
    EXPECT_TRUE(a->accepted.empty());
    co_await a->pc->close();
    (void)co_await offerer.agent->close();
    while (!done->done) co_await util::system_clock()->sleep(std::chrono::milliseconds(10));
  });
  dtls_log->set_level(level);
  std::erase(dtls_log->sinks(), lines);
  // The state went failed after that line was written, on this thread.
  std::vector<std::string> warned;
  for (const auto& m : lines->last_raw())
    if (m.level == spdlog::level::warn) warned.emplace_back(m.payload.data(), m.payload.size());
  EXPECT_EQ(warned, std::vector<std::string>{"the peer's DTLS certificate is refused: remote certificate does not match any "
                                             "fingerprint (fingerprints announced: \"sha-256\"; hashes checked: sha-256, "
                                             "sha-384, sha-512)"});
}

// The offer's text with each line through `edit`, which gives the lines (CR LF ended) to put in
// its place.
std::string edit_lines(const std::string& text, const std::function<std::string(const std::string&)>& edit) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find("\r\n", pos);
    out += edit(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

size_t media_lines(const std::string& sdp) {
  size_t n = sdp.starts_with("m=") ? 1 : 0;
  for (size_t pos = sdp.find("\nm="); pos != std::string::npos; pos = sdp.find("\nm=", pos + 1)) ++n;
  return n;
}

// Valid offers of conformant offerers that are not browsers, each the hand-driven offerer's
// data offer with one change: answered with one m= line per offered one (RFC 3264 6), the data
// section as always, and the session comes up: the offerer's channel echoes.
TEST(PeerConnection, ValidOffersOfOtherOfferersConnect) {
  const std::string data_udp = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string opus = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:a\r\na=rtpmap:111 opus/48000/2\r\n";
  // A section put before the data section.
  auto before_data = [](std::string section) {
    return [section](const std::string& line, const hand::Offerer&) {
      return (line.starts_with("m=application") ? section : "") + line + "\r\n";
    };
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string& line, const hand::Offerer& offerer)> edit;
    std::string answered_data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    std::string answered_other = "";  // the answer's line for the added section
  };
  const Case cases[] = {
      // RFC 8122 5: several fingerprints, of other hashes too; hash names are case-insensitive.
      {"a sha-1 fingerprint before the sha-256 one",
       [](const std::string& line, const hand::Offerer& o) {
         std::string out = line + "\r\n";
         if (line.starts_with("a=fingerprint:")) out = "a=fingerprint:sha-1 " + hand::sha1_colon_hex(o.certificate->certificate.front()) + "\r\n" + out;
         return out;
       }},
      // RFC 8122 5: the data section's own fingerprints apply to it, else the session's.
      {"fingerprints at both levels, another hash first in the data section",
       [](const std::string& line, const hand::Offerer& o) {
         const auto& der = o.certificate->certificate.front();
         if (line.starts_with("t=")) return line + "\r\na=fingerprint:sha-256 " + hand::sha256_colon_hex(der) + "\r\n";
         if (line.starts_with("a=fingerprint:"))
           return "a=fingerprint:sha-512 " + hand::colon_hex(EVP_sha512(), der) + "\r\n" + line + "\r\n";
         return line + "\r\n";
       }},
      {"a session-level fingerprint only",
       [](const std::string& line, const hand::Offerer& o) {
         if (line.starts_with("t=")) return line + "\r\na=fingerprint:sha-256 " + hand::sha256_colon_hex(o.certificate->certificate.front()) + "\r\n";
         if (line.starts_with("a=fingerprint:")) return std::string();
         return line + "\r\n";
       }},
      {"a session-level fingerprint of another certificate, the data section's own",
       [](const std::string& line, const hand::Offerer&) {
         const std::vector<uint8_t> other = {1, 2, 3};
         if (line.starts_with("t=")) return line + "\r\na=fingerprint:sha-256 " + hand::sha256_colon_hex(other) + "\r\n";
         return line + "\r\n";
       }},
      {"the hash name in upper case",
       [](const std::string& line, const hand::Offerer&) {
         if (line.starts_with("a=fingerprint:sha-256 ")) return "a=fingerprint:SHA-256 " + line.substr(22) + "\r\n";
         return line + "\r\n";
       }},
      // RFC 8843 7, RFC 8122 5: a BUNDLE group's transport is its tagged (first) section's, whose
      // fingerprints are the session's when it has none of its own; the data section's own (of
      // another certificate) are not the transport's.
      {"a BUNDLE-tagged section without fingerprints of its own takes the session's",
       [opus](const std::string& line, const hand::Offerer& o) {
         const auto& der = o.certificate->certificate.front();
         const std::vector<uint8_t> other = {1, 2, 3};
         if (line.starts_with("t=")) return line + "\r\na=fingerprint:sha-256 " + hand::sha256_colon_hex(der) + "\r\n";
         if (line == "a=group:BUNDLE 0") return std::string("a=group:BUNDLE a 0\r\n");
         if (line.starts_with("a=fingerprint:")) return "a=fingerprint:sha-256 " + hand::sha256_colon_hex(other) + "\r\n";
         if (line.starts_with("m=application")) {
           auto [ufrag, pwd] = o.agent->local_credentials();
           return opus + "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n" + line + "\r\n";
         }
         return line + "\r\n";
       },
       data_udp, "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"},
      // RFC 8866 6.7: no direction attribute is sendrecv; the section is bundled with the data.
      // The audio section is the group's tagged one: the transport's attributes are its own.
      {"an audio section without direction",
       [opus](const std::string& line, const hand::Offerer& o) {
         if (line == "a=group:BUNDLE 0") return std::string("a=group:BUNDLE a 0\r\n");
         if (line.starts_with("m=application")) {
           auto [ufrag, pwd] = o.agent->local_credentials();
           return opus + "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\na=fingerprint:sha-256 " +
                  hand::sha256_colon_hex(o.certificate->certificate.front()) + "\r\n" + line + "\r\n";
         }
         return line + "\r\n";
       },
       data_udp, "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"},
      {"a text section", before_data("m=text 9 RTP/AVP 98\r\nc=IN IP4 0.0.0.0\r\na=mid:t\r\na=rtpmap:98 t140/1000\r\n"), data_udp,
       "m=text 0 RTP/AVP 98\r\n"},
      {"a static payload type without rtpmap",
       before_data("m=audio 9 UDP/TLS/RTP/SAVPF 8\r\nc=IN IP4 0.0.0.0\r\na=mid:p\r\na=sendrecv\r\n"), data_udp,
       "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\n"},
      // RFC 8841 4.1, JSEP 5.1.3: answered with the offered protocol; ICE still runs over UDP.
      {"SCTP over DTLS over TCP",
       [](const std::string& line, const hand::Offerer&) {
         if (line.starts_with("m=application ")) return std::string("m=application 9 TCP/DTLS/SCTP webrtc-datachannel\r\n");
         return line + "\r\n";
       },
       "m=application 9 TCP/DTLS/SCTP webrtc-datachannel\r\n"},
      // RFC 8839 5.4: a section's credentials override the session's.
      {"session-level ICE credentials overridden in the data section",
       [](const std::string& line, const hand::Offerer&) {
         return line + "\r\n" + (line.starts_with("t=") ? "a=ice-ufrag:sess\r\na=ice-pwd:sessionsessionsessionsess\r\n" : "");
       }},
      {"a rejected section with ICE credentials of its own",
       before_data("m=text 9 RTP/AVP 98\r\nc=IN IP4 0.0.0.0\r\na=mid:t\r\na=ice-ufrag:othr\r\n"
                   "a=ice-pwd:otherotherotherotherothe\r\na=rtpmap:98 t140/1000\r\n"),
       data_udp, "m=text 0 RTP/AVP 98\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Drain drain{io};
    testkit::run(io, [&]() -> awaitable<void> {
      auto a = co_await make_answerer(tool_api(io));
      hand::Offerer offerer;
      auto offer = co_await offerer.offer();
      g_muxes.push_back(offerer.mux);
      offer = edit_lines(offer, [&](const std::string& line) { return c.edit(line, offerer); });
      auto text = co_await answer(*a, offer);
      EXPECT_EQ(media_lines(text), media_lines(offer)) << text;
      EXPECT_NE(text.find(c.answered_data), std::string::npos) << text;
      if (!c.answered_other.empty()) {
        EXPECT_LT(text.find(c.answered_other), text.find(c.answered_data)) << text;
      }
      CO_ASSERT(co_await offerer.connect(text), offerer.error);
      data::DataChannelConfig config{.label = "forward", .protocol = "raw"};
      auto channel = co_await data::DataChannel::dial(offerer.association, 1, std::move(config));
      CO_ASSERT(channel.has_value(), channel.error().message());
      std::vector<uint8_t> msg = {1, 2, 3};
      CO_ASSERT(co_await channel->write_data_channel(util::Bytes(std::move(msg)), false), "");
      std::vector<uint8_t> buf(64);
      auto r = co_await read_within(*channel, buf, std::chrono::seconds(10));
      CO_ASSERT(r.has_value(), r.error().message());
      EXPECT_EQ(r->first, 3u);
      EXPECT_EQ(a->pc->connection_state(), RTCPeerConnectionState::Connected);
      co_await a->pc->close();
      (void)co_await offerer.association->close();
      (void)co_await offerer.agent->close();
    });
  }
}

TEST(PeerConnection, FailedIceStartReportsFailed) {
  asio::io_context io;
  Drain drain{io};
  testkit::run(io, [&]() -> awaitable<void> {
    auto a = co_await make_answerer(tool_api(io));
    // A start the ICE transport refuses (no such role): nothing else will ever report on this
    // connection, so it must not stay "new".
    std::string ufrag = "u", pwd = "p";
    std::vector<RTCDtlsFingerprint> fps = {{"sha-256", "00"}};
    co_await Access::in(*a->pc).start_transports(static_cast<RTCIceRole>(7), DTLSRole::Server, std::move(ufrag),
                                                 std::move(pwd), std::move(fps));
    EXPECT_EQ(a->pc->connection_state(), RTCPeerConnectionState::Failed);
    EXPECT_EQ(a->states, std::vector<RTCPeerConnectionState>{RTCPeerConnectionState::Failed});
    co_await a->pc->close();
  });
}

TEST(PeerConnection, RefusedRemoteDescriptionChangesNothing) {
  asio::io_context io;
  Drain drain{io};
  testkit::run(io, [&]() -> awaitable<void> {
    auto a = co_await make_answerer(tool_api(io));
    // What the construction queued has run (a loaded machine may take longer than a few ms).
    for (int i = 0; i < 2000 && !Access::in(*a->pc).ops->is_empty(); ++i) {
      co_await util::system_clock()->sleep(std::chrono::milliseconds(5));
    }
    CO_ASSERT(Access::in(*a->pc).ops->is_empty(), "the construction's operations never ran");
    const std::string good = webrtc_fixtures::read("chromium_av_offer.sdp");
    auto replace = [&](std::string_view from_prefix, std::string to) {
      std::string out;
      size_t pos = 0;
      while (pos < good.size()) {
        auto end = good.find("\r\n", pos);
        auto line = good.substr(pos, end - pos);
        pos = end + 2;
        if (line.starts_with(from_prefix)) line = to;
        if (!line.empty()) out += line + "\r\n";
      }
      return out;
    };
    struct Row {
      std::string what;
      std::string text;
      std::string message;
    };
    const Row rows[] = {
        {"not SDP", "hello", ""},
        {"no fingerprint", replace("a=fingerprint:", ""), "set_remote_description called with no fingerprint"},
        {"no password", replace("a=ice-pwd:", ""), "set_remote_description called with no ice-pwd"},
        {"empty mid", replace("a=mid:1", "a=mid:"), "remoteDescription contained media section without mid value"},
        // JSEP offers always name their sections; an answer to a data section without a=mid
        // could not name it either.
        {"data section without mid", replace("a=mid:2", ""),
         "remoteDescription contained a data (m=application) section without a=mid; its answer needs one"},
    };
    for (const auto& r : rows) {
      RTCSessionDescription remote{RTCSdpType::Offer, r.text, nullptr};
      auto got = co_await a->pc->set_remote_description(std::move(remote));
      CO_ASSERT(!(got.has_value()), r.what);
      if (!r.message.empty()) {
        EXPECT_EQ(got.error().message(), r.message) << r.what;
      }
      EXPECT_EQ(a->pc->signaling_state(), RTCSignalingState::Stable) << r.what;
      EXPECT_FALSE(a->pc->remote_description().has_value()) << r.what;
      EXPECT_TRUE(a->pc->get_transceivers().empty()) << r.what;
      EXPECT_TRUE(Access::in(*a->pc).ops->is_empty()) << r.what;
      EXPECT_FALSE(Access::in(*a->pc).media_engine->negotiated_audio()) << r.what;
    }

    // The audio/video offer itself: receive-side transceivers, media refused in the answer.
    RTCSessionDescription offer{RTCSdpType::Offer, good, nullptr};
    CO_ASSERT(co_await a->pc->set_remote_description(offer), "");
    auto ts = a->pc->get_transceivers();
    CO_ASSERT((ts.size()) == (2u), "");
    EXPECT_EQ(ts[0]->mid(), "0");
    EXPECT_EQ(ts[0]->direction(), RTCRtpTransceiverDirection::Recvonly);
    EXPECT_EQ(ts[1]->kind(), RTPCodecType::Video);
    // A second offer is refused in have-remote-offer.
    auto again = co_await a->pc->set_remote_description(offer);
    CO_ASSERT(!(again.has_value()), "");
    EXPECT_EQ(again.error().message(),
              "invalid proposed signaling state transition from have-remote-offer applying remote offer");
    auto created = co_await a->pc->create_answer();
    CO_ASSERT(created.has_value(), created.error().message());
    // Audio and video are accepted with the codecs both sides have (opus first, VP8 first), we
    // receive what the browser sends, and every section is bundled.
    {
      const auto& answer = *created->parsed;
      CO_ASSERT(answer.media_descriptions.size() == 3u, created->sdp);
      const auto& audio = answer.media_descriptions[0];
      const auto& video = answer.media_descriptions[1];
      EXPECT_EQ(audio.media_name.port.value, 9);
      EXPECT_EQ(audio.media_name.formats.at(0), "111");
      EXPECT_EQ(audio.attribute("rtpmap"), std::optional<std::optional<std::string_view>>("111 opus/48000/2"));
      EXPECT_EQ(video.media_name.port.value, 9);
      EXPECT_EQ(video.media_name.formats.at(0), "96");
      EXPECT_EQ(video.attribute("rtpmap"), std::optional<std::optional<std::string_view>>("96 VP8/90000"));
      for (const auto* m : {&audio, &video}) {
        EXPECT_TRUE(m->attribute("recvonly").has_value());
        EXPECT_FALSE(m->attribute("sendrecv").has_value());
        // The transport-wide feedback the default interceptors asked for, with the offer's id.
        EXPECT_TRUE(m->attribute(
            "extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01").has_value());
      }
      EXPECT_EQ(audio.attribute("mid"), std::optional<std::optional<std::string_view>>("0"));
      EXPECT_EQ(video.attribute("mid"), std::optional<std::optional<std::string_view>>("1"));
      EXPECT_NE(created->sdp.find("a=group:BUNDLE 0 1 2\r\n"), std::string::npos) << created->sdp;
    }
    // An answer that is not the one created is refused and changes nothing.
    auto changed = *created;
    changed.sdp[changed.sdp.size() - 3] ^= 1;
    auto refused = co_await a->pc->set_local_description(changed);
    CO_ASSERT(!(refused.has_value()), "");
    EXPECT_EQ(refused.error().message(), "new sdp does not match previous answer");
    EXPECT_EQ(a->pc->signaling_state(), RTCSignalingState::HaveRemoteOffer);
    // An empty text takes the answer created.
    RTCSessionDescription empty_answer{RTCSdpType::Answer, "", nullptr};
    CO_ASSERT(co_await a->pc->set_local_description(empty_answer), "");
    EXPECT_EQ(a->pc->signaling_state(), RTCSignalingState::Stable);
    // The answer's sections made their senders negotiated; applying it started them (their
    // streams bound into the interceptor chain), and starting again starts nothing.
    for (const auto& t : a->pc->get_transceivers()) {
      CO_ASSERT(t->sender(), "");
      EXPECT_TRUE(t->sender()->is_negotiated());
      EXPECT_TRUE(t->sender()->send_already_called());
      EXPECT_TRUE(t->sender()->track_writer()->has_writer());
    }
    EXPECT_TRUE(co_await Access::in(*a->pc).start_rtp_senders());
    auto& in = Access::in(*a->pc);
    EXPECT_FALSE(in.pending_remote_description.has_value());
    EXPECT_FALSE(in.pending_local_description.has_value());
    EXPECT_TRUE(in.current_remote_description.has_value());
    EXPECT_TRUE(in.current_local_description.has_value());
    // A renegotiating offer may not bring another certificate.
    std::string other_fp = good;
    for (auto at = other_fp.find("a=fingerprint:sha-256 "); at != std::string::npos;
         at = other_fp.find("a=fingerprint:sha-256 ", at + 1))
      other_fp[at + 22] = other_fp[at + 22] == 'A' ? 'B' : 'A';  // every section: one new certificate
    RTCSessionDescription renegotiation{RTCSdpType::Offer, other_fp, nullptr};
    auto refused_fp = co_await a->pc->set_remote_description(renegotiation);
    CO_ASSERT(!refused_fp.has_value(), "");
    EXPECT_EQ(refused_fp.error().kind(), ErrorKind::ErrSessionDescriptionConflictingFingerprints);
    EXPECT_EQ(a->pc->signaling_state(), RTCSignalingState::Stable);
    EXPECT_FALSE(in.pending_remote_description.has_value());
    RTCSessionDescription rollback_desc{RTCSdpType::Rollback, "", nullptr};
    auto rollback = co_await a->pc->set_local_description(rollback_desc);
    EXPECT_EQ(rollback.error().message(), "invalid SDP type supplied to SetLocalDescription()");
    co_await a->pc->close();
    RTCSessionDescription unspecified{RTCSdpType::Unspecified, "x", nullptr};
    auto closed = co_await a->pc->set_remote_description(unspecified);
    EXPECT_EQ(closed.error().message(), "connection closed");
  });
}

TEST(PeerConnection, NegotiationNeededReachesAHandlerSetLater) {
  asio::io_context io;
  Drain drain{io};
  testkit::run(io, [&]() -> awaitable<void> {
    // The tool's own data channel asks for negotiation while no handler is set: that run ends
    // at once, and must not leave the check blocked for a handler set later.
    auto a = co_await make_answerer(tool_api(io));
    // Lets every queued check finish (a loaded machine may take well over a few milliseconds).
    auto settle = [&a]() -> awaitable<void> {
      co_await util::system_clock()->sleep(std::chrono::milliseconds(5));
      for (int i = 0; i < 5000 && Access::in(*a->pc).negotiation_needed_state != NegotiationNeededState::Empty; ++i) {
        co_await util::system_clock()->sleep(std::chrono::milliseconds(1));
      }
    };
    co_await settle();
    EXPECT_EQ(Access::in(*a->pc).negotiation_needed_state, NegotiationNeededState::Empty);
    auto calls = std::make_shared<int>(0);
    a->pc->on_negotiation_needed([calls]() -> awaitable<void> {
      ++*calls;
      co_return;
    });
    std::string more = "more";
    (void)co_await a->pc->create_data_channel(more);
    co_await settle();
    EXPECT_EQ(*calls, 1);  // no local description yet: needed
    // Needed still, but reported only on the rising edge.
    std::string again = "again";
    (void)co_await a->pc->create_data_channel(again);
    co_await settle();
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(Access::in(*a->pc).negotiation_needed_state, NegotiationNeededState::Empty);
    co_await a->pc->close();
  });
}

// As Chromium does (observed: a channel created and closed at once, before or after a first
// negotiation without data, still fires negotiationneeded once), a channel of ours created and
// closed before the check runs still asks for a data section that the local description lacks.
struct CreatedChannelCase {
  const char* name;
  bool close;  // closed in the turn it was created
};

class NegotiationNeededForChannels : public ::testing::TestWithParam<CreatedChannelCase> {};

TEST_P(NegotiationNeededForChannels, AChannelCreatedAsksForADataSectionEvenIfClosedAtOnce) {
  asio::io_context io;
  Drain drain{io};
  const bool close = GetParam().close;
  testkit::run(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RTCConfiguration config;
    const API api = tool_api(io);
    auto created = co_await RTCPeerConnection::create(ex, api, std::move(config));
    CO_ASSERT(created.has_value(), created.error().message());
    auto pc = *created;
    auto& in = Access::in(*pc);
    // A description already applied, without a data section (an exchange of media only).
    in.current_local_description =
        RTCSessionDescription{RTCSdpType::Answer, "", std::make_shared<const sdp::SessionDescription>()};
    auto calls = std::make_shared<int>(0);
    pc->on_negotiation_needed([calls]() -> awaitable<void> {
      ++*calls;
      co_return;
    });
    std::string label = "x";
    auto dc = co_await pc->create_data_channel(label);
    CO_ASSERT(dc.has_value(), dc.error().message());
    if (close) {
      auto closed = co_await (*dc)->close();
      EXPECT_TRUE(closed.has_value());
      EXPECT_EQ((*dc)->ready_state(), RTCDataChannelState::Closed);
    }
    co_await util::system_clock()->sleep(std::chrono::milliseconds(5));
    for (int i = 0; i < 5000 && in.negotiation_needed_state != NegotiationNeededState::Empty; ++i) {
      co_await util::system_clock()->sleep(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(*calls, 1);
    co_await pc->close();
  });
}

INSTANTIATE_TEST_SUITE_P(Channels, NegotiationNeededForChannels,
                         ::testing::Values(CreatedChannelCase{"KeptOpen", false},
                                           CreatedChannelCase{"ClosedAtOnce", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
