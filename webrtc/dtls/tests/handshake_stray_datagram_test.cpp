// During the handshake the peer's address is all that vouches for a datagram: one forged
// datagram, sent from that address while one end waits for the other's next flight, must
// neither end the handshake nor stall it (RFC 6347 4.1.2.7), and a burst of them must not make
// the receiving end hold more than its fragment buffer's bound.
#include <gtest/gtest.h>

#include <functional>

#include "dtls/src/conn/conn.hpp"
#include "dtls/src/conn/conn_inner.hpp"
#include "dtls/src/detail/test_access.hpp"
#include "dtls/tests/stray_fixture.hpp"
#include "util/src/byteorder.hpp"
#include "util/testkit/heap.hpp"
#include "util/testkit/testkit.hpp"

using namespace std::chrono_literals;

namespace dtls::stray::stray_datagrams {
namespace {

const Stray kStrays[] = {
    {"application data in epoch 0", [](const Datagrams&) { return plain(23, {1, 2, 3}); }},
    {"content type 25", [](const Datagrams&) { return plain(25, {1}); }},
    {"ChangeCipherSpec whose body is 2", [](const Datagrams&) { return plain(20, {2}); }},
    {"alert of one byte", [](const Datagrams&) { return plain(21, {2}); }},
    {"the peer's last handshake record again, numbered 2^48-1",
     [](const Datagrams& peer_sent) {
       if (peer_sent.empty()) return Datagram{};
       const auto& d = peer_sent.back();
       Datagram r(d.begin(), d.begin() + 13 + util::load_be16(d.data() + 11));
       util::store_be48(r.data() + 5, kTopSequence);
       return r;
     }},
    {"an early fragment of a 5000-byte Certificate for the peer's next message",
     [](const Datagrams& peer_sent) { return early_fragment(peer_sent, 11, 5000); }},
    {"an early plaintext fragment of a Finished for the peer's next message",
     [](const Datagrams& peer_sent) { return early_fragment(peer_sent, 20, 12); }},
};

// Each end in turn is sent the forged datagram each time it has sent a flight and waits for the
// other's next one: both handshakes complete and carry data.
TEST_F(StrayFixture, AStrayOrSpoofedDatagramNeitherEndsNorStallsTheHandshake) {
  for (bool target_is_server : {true, false}) {
    for (const auto& stray : kStrays) {
      SCOPED_TRACE(std::string(stray.what) + (target_is_server ? ", aimed at the server" : ", aimed at the client"));
      auto peer_sent = std::make_shared<Datagrams>();
      auto injected = std::make_shared<int>(0);
      auto injecting = std::make_shared<bool>(false);
      testkit::LinkProfile to_target, from_target;
      to_target.filter = [peer_sent, injecting](std::span<const uint8_t> d) {
        if (!*injecting) peer_sent->emplace_back(d.begin(), d.end());
        return true;
      };
      from_target.filter = [this, &stray, peer_sent, injected, injecting, target_is_server](std::span<const uint8_t>) {
        asio::post(io, [this, &stray, peer_sent, injected, injecting, target_is_server] {
          auto d = stray.make(*peer_sent);
          if (d.empty()) return;
          ++*injected;
          *injecting = true;
          (void)from_peer_of(target_is_server)->try_send(d);
          *injecting = false;
        });
        return true;
      };
      if (target_is_server) {
        run(to_target, from_target);
      } else {
        run(from_target, to_target);
      }
      if (HasFatalFailure()) return;
      EXPECT_GE(*injected, 2);
      EXPECT_TRUE(server_result) << server_result.error();
      EXPECT_TRUE(client_result) << client_result.error();
      if (server_result && client_result) expect_data_both_ways();
      TearDown();
    }
  }
}

// A well-formed fatal alert is still the end: the end that gets it stops its handshake.
TEST_F(StrayFixture, AWellFormedFatalAlertStillEndsTheHandshake) {
  for (bool target_is_server : {true, false}) {
    SCOPED_TRACE(target_is_server ? "aimed at the server" : "aimed at the client");
    auto sent = std::make_shared<bool>(false);
    testkit::LinkProfile from_target;
    from_target.filter = [this, sent, target_is_server](std::span<const uint8_t>) {
      if (!std::exchange(*sent, true)) {
        asio::post(io, [this, target_is_server] {
          const uint8_t alert[] = {2, 40};
          (void)from_peer_of(target_is_server)->try_send(record(21, alert, 1000));
        });
      }
      return true;
    };
    if (target_is_server) {
      run({}, from_target);
    } else {
      run(from_target, {});
    }
    if (HasFatalFailure()) return;
    const auto& r = target_is_server ? server_result : client_result;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::Kind::ErrAlertFatalOrClose);
    TearDown();
  }
}

// The client that answers an alert while it waits for the server's last flight does so in
// epoch 1, protected: the server, which has finished, opens it.
TEST_F(StrayFixture, AnAlertTheClientSendsInEpochOneIsProtected) {
  testkit::LinkProfile s2c;
  auto client_waits = std::make_shared<bool>(false);
  s2c.filter = [this, client_waits](std::span<const uint8_t> d) {
    // The server's last flight (it starts with its ChangeCipherSpec) never arrives; instead a
    // close_notify comes, which the client answers.
    if (d[0] != 20) return true;
    if (!std::exchange(*client_waits, true)) {
      asio::post(io, [this] {
        const uint8_t close_notify[] = {1, 0};
        (void)pipe.b->try_send(record(21, close_notify, 1000));
      });
    }
    return false;
  };
  auto c2s_records = std::make_shared<Datagrams>();
  testkit::LinkProfile c2s;
  c2s.filter = [c2s_records](std::span<const uint8_t> d) {
    for (size_t off = 0; off + 13 <= d.size(); off += 13 + util::load_be16(d.data() + off + 11)) {
      c2s_records->emplace_back(d.begin() + static_cast<long>(off),
                                d.begin() + static_cast<long>(off + 13 + util::load_be16(d.data() + off + 11)));
    }
    return true;
  };
  run(c2s, s2c);
  ASSERT_TRUE(*client_waits);
  ASSERT_FALSE(client_result);
  ASSERT_TRUE(server_result) << server_result.error();
  ASSERT_FALSE(c2s_records->empty());
  const auto& last = c2s_records->back();
  EXPECT_EQ(last[0], 21);
  EXPECT_EQ(util::load_be16(last.data() + 3), 1);  // epoch 1
  EXPECT_TRUE(detail::TestAccess::inner(*server).close_notify_received);
}

// 1,690 forged datagrams of 1,200 bytes, each one record of one-byte fragments of the peer's
// next messages, come while the target waits for the peer's next flight (its first sending is
// lost): the target holds no more than its fragment buffer's bound, and takes the flight sent
// again.
TEST_F(StrayFixture, ABurstOfOneByteFragmentsStaysWithinTheBoundAndTheHandshakeCompletes) {
  for (bool target_is_server : {true, false}) {
    SCOPED_TRACE(target_is_server ? "aimed at the server" : "aimed at the client");
    auto peer_sent = std::make_shared<Datagrams>();
    struct Burst {
      bool sent = false;
      util::Instant at{};
      size_t heap_before = 0;
      std::optional<size_t> heap_growth;
    };
    auto burst = std::make_shared<Burst>();
    auto injecting = std::make_shared<bool>(false);
    testkit::LinkProfile to_target, from_target;
    to_target.filter = [this, peer_sent, burst, injecting](std::span<const uint8_t> d) {
      if (*injecting) return true;
      if (!burst->sent) {
        peer_sent->emplace_back(d.begin(), d.end());
        return true;
      }
      if (clock->now() < burst->at + 500ms) return false;  // the peer's next flight is lost
      if (!burst->heap_growth) {
        const size_t now = testkit::heap_in_use();
        burst->heap_growth = now > burst->heap_before ? now - burst->heap_before : 0;
      }
      return true;
    };
    from_target.filter = [this, peer_sent, burst, injecting, target_is_server](std::span<const uint8_t> d) {
      // The server waits for the client's flight 5 once it has sent its ServerHello; the client
      // for the server's flight 4 once it has sent its ClientHello with the cookie.
      const bool waits = d.size() > 25 && d[0] == 22 &&
                         (target_is_server ? d[13] == 2 : d[13] == 1 && util::load_be16(d.data() + 17) == 1);
      if (!waits || burst->sent) return true;
      burst->sent = true;
      burst->at = clock->now();
      asio::post(io, [this, peer_sent, burst, injecting, target_is_server] {
        const uint16_t next = next_message_of(*peer_sent);
        burst->heap_before = testkit::heap_in_use();
        *injecting = true;
        uint32_t n = 0;
        for (uint64_t i = 0; i < 1690; ++i) {
          Datagram body;
          for (int k = 0; k < 91; ++k, ++n) {
            append_fragment(body, 11, 0xFFFFFF, static_cast<uint16_t>(next + n % 8), 2 * (n / 8), 1);
          }
          auto d = record(22, body, 5000 + i);
          (void)from_peer_of(target_is_server)->try_send(d);
        }
        *injecting = false;
      });
      return true;
    };
    if (target_is_server) {
      run(to_target, from_target);
    } else {
      run(from_target, to_target);
    }
    if (HasFatalFailure()) return;
    ASSERT_TRUE(burst->sent);
    ASSERT_TRUE(burst->heap_growth);
    EXPECT_LE(*burst->heap_growth, kFragmentBufferMaxSize + 256 * 1024);
    ASSERT_TRUE(server_result) << server_result.error();
    ASSERT_TRUE(client_result) << client_result.error();
    expect_data_both_ways();
    EXPECT_EQ(detail::TestAccess::inner(target_is_server ? *server : *client).fragments.size(), 0u);
    TearDown();
  }
}

// One forged plaintext Finished of the sequence the target's peer gives its own, right after
// the peer's first flight or right before its Finished: both handshakes complete in the time they
// take without it, whatever the forged record's number.
TEST_F(StrayFixture, AForgedPlaintextFinishedNeitherEndsNorDelaysTheHandshake) {
  const Slip slips[] = {
      {"right after the peer's first flight", [](std::span<const uint8_t>) { return true; }, false},
      {"right before the peer's Finished", carries_protected_handshake, true},
  };
  for (bool target_is_server : {true, false}) {
    for (const auto& slip : slips) {
      for (uint64_t number : {uint64_t{7}, uint64_t{1000}, kTopSequence}) {
        SCOPED_TRACE(std::string(slip.what) + (target_is_server ? ", aimed at the server" : ", aimed at the client") +
                     ", record number " + std::to_string(number));
        expect_unaffected([&](bool forge) {
          auto injected = std::make_shared<int>(0);
          auto send = [this, target_is_server](const Datagram& d) {
            (void)from_peer_of(target_is_server)->try_send(d);
          };
          auto forged = [forge, target_is_server, number] {
            return forge ? plaintext_finished(target_is_server ? 5 : 6, number) : Datagram{};
          };
          auto to_target = slipping(slip, forged, io, send, injected);
          auto took = target_is_server ? run_timed(to_target, {}, 0) : run_timed({}, to_target, 0);
          EXPECT_EQ(*injected, forge ? 1 : 0);
          return took;
        });
      }
    }
  }
}

// 110 plaintext datagrams of 1,213 bytes, each one record of 50 fragments of 12 bytes at offset 0
// of the Finished the target waits for, every fragment claiming another length (5,500 forged
// versions of it, more than the fragment buffer holds), right after the peer's first flight or
// right before its Finished: both handshakes complete in the time they take without them.
TEST_F(StrayFixture, AFillOfForgedVersionsOfTheFinishedNeitherEndsNorDelaysTheHandshake) {
  const Slip slips[] = {
      {"right after the peer's first flight", [](std::span<const uint8_t>) { return true; }, false},
      {"right before the peer's Finished", carries_protected_handshake, true},
  };
  for (bool target_is_server : {true, false}) {
    for (const auto& slip : slips) {
      SCOPED_TRACE(std::string(slip.what) + (target_is_server ? ", aimed at the server" : ", aimed at the client"));
      expect_unaffected([&](bool forge) {
        auto injected = std::make_shared<int>(0);
        auto send = [this, target_is_server](const Datagram& d) { (void)from_peer_of(target_is_server)->try_send(d); };
        auto forged = [forge, target_is_server]() {
          Datagrams all;
          if (!forge) return all;
          const uint16_t finished = target_is_server ? 5 : 6;
          uint32_t length = 13;
          for (uint64_t i = 0; i < 110; ++i) {
            Datagram body;
            for (int k = 0; k < 50; ++k) append_fragment(body, 20, length++, finished, 0, 12);
            all.push_back(record(22, body, 7000 + i));
          }
          return all;
        };
        auto to_target = slipping(slip, std::function<Datagrams()>(forged), io, send, injected);
        auto took = target_is_server ? run_timed(to_target, {}, 0) : run_timed({}, to_target, 0);
        EXPECT_EQ(*injected, forge ? 110 : 0);
        return took;
      });
    }
  }
}

// A Certificate that spans records (an MTU of 200 bytes) with, between its first record and the
// next, a forged one-byte fragment of the same message that claims 1,999,900 bytes and ends
// there: the Certificate is whole when its last record comes, and both handshakes complete (and
// carry data) in the time they take without the forged fragment.
TEST_F(StrayFixture, AForgedFarFragmentBetweenTheRecordsOfAMessageDoesNotDelayIt) {
  const Slip slip{"right after the first record of the peer's Certificate", carries_certificate_start, false};
  for (bool target_is_server : {true, false}) {
    SCOPED_TRACE(target_is_server ? "aimed at the server" : "aimed at the client");
    expect_unaffected([&](bool forge) {
      auto injected = std::make_shared<int>(0);
      auto send = [this, target_is_server](const Datagram& d) { (void)from_peer_of(target_is_server)->try_send(d); };
      auto forged = [forge] {
        if (!forge) return Datagram{};
        constexpr uint32_t kClaimed = 1'999'900;
        Datagram body;
        append_fragment(body, 11, kClaimed, 2, kClaimed - 1, 1);
        return record(22, body, 3000);
      };
      auto to_target = slipping(slip, forged, io, send, injected);
      auto took = target_is_server ? run_timed(to_target, {}, 200) : run_timed({}, to_target, 200);
      EXPECT_EQ(*injected, forge ? 1 : 0);
      return took;
    });
  }
}

}  // namespace
}  // namespace dtls::stray::stray_datagrams
