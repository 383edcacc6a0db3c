// An SCTP association over a DTLS connection whose peer goes away without the association's own
// end (its ABORT lost): the DTLS connection's orderly end (the peer's close_notify) ends the
// association in order, and only a connection that ends otherwise is reported as a failure.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "dtls/src/conn/conn.hpp"
#include "sctp/src/association/association.hpp"
#include "util/src/log.hpp"
#include "util/testkit/testkit.hpp"
#include "webrtc/src/peer_connection/certificate.hpp"

namespace {

using namespace std::chrono_literals;
using util::awaitable;

TEST(SctpOverDtls, ThePeersCloseNotifyEndsTheAssociationInOrderAndOtherEndsAreFailures) {
  // What the association logs, at every level.
  auto log = util::log::get("webrtc_sctp::association");
  const auto level = log->level();
  log->set_level(spdlog::level::trace);
  for (const bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify ? "the peer's close_notify" : "the connection below ends");
    boost::asio::io_context io;
    auto clock = std::make_shared<util::VirtualClock>(io);
    // Without delay: the peer's last datagram (its close_notify) arrives before its end of the
    // link closes.
    auto link = testkit::pipe(io.get_executor(), clock, {}, {});
    auto dtls_config = [&] {
      dtls::Config c;
      c.certificates = {webrtc::RTCCertificate::generate()->certificate()};
      c.skip_peer_verification = true;
      c.clock = clock;
      return c;
    };
    auto dtls_ours = testkit::spawn(io, dtls::DTLSConn::create(link.a, dtls_config(), true));
    auto dtls_peer = testkit::spawn(io, dtls::DTLSConn::create(link.b, dtls_config(), false));
    ASSERT_TRUE(testkit::drive(*clock, [&] { return dtls_ours->done && dtls_peer->done; }, 10s));
    ASSERT_TRUE(*dtls_ours->value && *dtls_peer->value);
    auto sctp_config = [&](std::shared_ptr<util::Conn> conn, const char* name) {
      sctp::Config c;
      c.net_conn = std::move(conn);
      c.name = name;
      c.clock = clock;
      return c;
    };
    auto ours = testkit::spawn(io, sctp::Association::client(sctp_config(**dtls_ours->value, "ours")));
    auto peer = testkit::spawn(io, sctp::Association::client(sctp_config(**dtls_peer->value, "peer")));
    ASSERT_TRUE(testkit::drive(*clock, [&] { return ours->done && peer->done; }, 10s));
    ASSERT_TRUE(*ours->value && *peer->value);
    auto association = **ours->value;
    // What is logged from the end on, with its level.
    auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    lines->set_pattern("%l %v");
    log->sinks().push_back(lines);

    if (close_notify) {
      testkit::spawn(io, (**dtls_peer->value)->close());
    } else {
      testkit::spawn(io, link.b->close());
    }
    ASSERT_TRUE(testkit::drive(*clock, [&] { return association->state() == sctp::AssociationState::Closed; }, 10s));
    log->sinks().pop_back();
    std::string logged;
    for (const auto& l : lines->last_formatted()) logged += l + "\n";
    const bool warned = logged.find("warning [ours] failed to read packets on net_conn: Alert is Fatal or Close Notify") != std::string::npos;
    if (close_notify) {
      EXPECT_FALSE(warned) << logged;
      EXPECT_NE(logged.find("info [ours] the peer closed the connection below: the association ends"), std::string::npos) << logged;
      EXPECT_FALSE(association->close_error()) << association->close_error()->message();
    } else {
      EXPECT_TRUE(warned) << logged;
      EXPECT_TRUE(association->close_error());
    }
    testkit::spawn(io, (**peer->value)->close());
    testkit::spawn(io, association->close());
    clock->advance(1h);
    clock->settle();
  }
  log->set_level(level);
}

}  // namespace
