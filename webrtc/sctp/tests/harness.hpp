// Two associations (or one and a scripted peer) over an in-memory link on virtual time.
#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "sctp/src/association/association.hpp"
#include "sctp/src/detail/test_access.hpp"
#include "util/src/byteorder.hpp"
#include "util/testkit/testkit.hpp"

namespace sctp_test {

using namespace std::chrono_literals;
using util::awaitable;
using sctp::Ssn;
using sctp::Tsn;

// The association's hidden state, for tests that inspect it.
inline sctp::detail::AssociationInternal& internal(const sctp::Association& a) {
  return sctp::detail::TestAccess::internal(a);
}
namespace asio = boost::asio;

struct Harness {
  asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);

  ~Harness() {
    // Let every task, sleepers included, see its end before the clock and the io_context go.
    for (int i = 0; i < 5; ++i) clock->settle();
    clock->advance(std::chrono::hours(24));
    for (int i = 0; i < 5; ++i) clock->settle();
  }

  // Runs ready work and moves virtual time from deadline to deadline until pred holds or the
  // limit passes. Returns pred().
  bool run_until(const std::function<bool()>& pred, util::Duration limit = std::chrono::minutes(30)) {
    return testkit::drive(*clock, pred, limit);
  }

  // Closes an association, letting virtual time pass for its orderly end with the peer.
  void close(const std::shared_ptr<sctp::Association>& a) {
    auto r = testkit::spawn(io, a->close());
    EXPECT_TRUE(run_until([&] { return r->done; }));
  }

  sctp::Config config(std::shared_ptr<util::Conn> conn, std::string name) {
    sctp::Config c;
    c.net_conn = std::move(conn);
    c.name = std::move(name);
    c.clock = clock;
    return c;
  }

  testkit::PipePair link(testkit::LinkProfile ab = {}, testkit::LinkProfile ba = {}) {
    return testkit::pipe(io.get_executor(), clock, std::move(ab), std::move(ba));
  }

  using Pair = std::pair<std::shared_ptr<sctp::Association>, std::shared_ptr<sctp::Association>>;

  // Two associations created as clients at once (an INIT collision), established.
  Pair connect(testkit::LinkProfile ab = {}, testkit::LinkProfile ba = {}) {
    auto link = this->link(std::move(ab), std::move(ba));
    return connect_over(link.a, link.b);
  }
  // The same over the given ends of a link (nulls when either fails).
  Pair connect_over(std::shared_ptr<util::Conn> a, std::shared_ptr<util::Conn> b) {
    auto ra = testkit::spawn(io, sctp::Association::client(config(std::move(a), "a")));
    auto rb = testkit::spawn(io, sctp::Association::client(config(std::move(b), "b")));
    EXPECT_TRUE(run_until([&] { return ra->done && rb->done; }, std::chrono::minutes(10)));
    if (!ra->done || !rb->done || ra->error || rb->error || !*ra->value || !*rb->value) return {};
    return {**ra->value, **rb->value};
  }
};

}  // namespace sctp_test

namespace sctp_test {

// A scripted peer speaking raw SCTP packets over one end of the link.
struct RawPeer {
  Harness& h;
  std::shared_ptr<util::Conn> conn;
  std::deque<sctp::Packet> received;
  uint32_t my_tag = 0x11223344;
  uint32_t peer_tag = 0;
  uint32_t next_tsn = 1000;
  uint32_t next_rsn = 0;  // of our reset requests: the initial TSN, set by the handshake
  bool announce_forward_tsn = true;

  RawPeer(Harness& harness, std::shared_ptr<util::Conn> c) : h(harness), conn(std::move(c)) {
    testkit::spawn(h.io, [this]() -> awaitable<bool> {
      std::vector<uint8_t> buf(70000);
      while (true) {
        auto r = co_await conn->recv(buf);
        // An error, or a read of nothing: the connection's end of stream (a DTLS connection past
        // the peer's close_notify reads nothing at once, for ever).
        if (!r || *r == 0) co_return true;
        auto p = sctp::Packet::unmarshal(util::Bytes::copy_from(std::span<const uint8_t>(buf.data(), *r)));
        if (p) received.push_back(std::move(*p));
      }
    });
  }

  void send_raw(std::vector<uint8_t> bytes) {
    auto keep = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    testkit::spawn(h.io, [this, keep]() -> awaitable<bool> {
      co_await conn->send(*keep);
      co_return true;
    });
    h.clock->settle();
  }
  // Sends the packets one after another before anything runs on the other side, so that they
  // arrive together, as a socket read hands over what has queued up.
  void send_batch(std::vector<sctp::Packet> ps) {
    auto keep = std::make_shared<std::vector<std::vector<uint8_t>>>();
    for (auto& p : ps) {
      auto b = p.marshal();
      ASSERT_TRUE(b);
      keep->push_back(b->to_vector());
    }
    testkit::spawn(h.io, [this, keep]() -> awaitable<bool> {
      for (auto& b : *keep) co_await conn->send(b);
      co_return true;
    });
    h.clock->settle();
  }
  void send(sctp::Packet p) {
    auto b = p.marshal();
    ASSERT_TRUE(b);
    send_raw(b->to_vector());
  }
  sctp::Packet packet(sctp::ChunkPtr c, std::optional<uint32_t> tag = std::nullopt) const {
    sctp::Packet p;
    p.source_port = 5000;
    p.destination_port = 5000;
    p.verification_tag = tag ? *tag : peer_tag;
    p.chunks.push_back(std::move(c));
    return p;
  }
  // The next received packet whose first chunk is of type T (older packets are dropped).
  template <class T>
  const T* wait_for(util::Duration limit = std::chrono::seconds(10)) {
    const T* found = nullptr;
    h.run_until(
        [&] {
          while (!received.empty()) {
            auto& p = received.front();
            for (auto& c : p.chunks) {
              if (auto* t = c->template as<T>()) {
                found = t;
                return true;
              }
            }
            received.pop_front();
          }
          return false;
        },
        limit);
    return found;
  }
  // The TSNs of the DATA chunks received within `d` of virtual time (the packets are dropped).
  std::vector<uint32_t> data_within(util::Duration d) {
    std::vector<uint32_t> tsns;
    h.run_until(
        [&] {
          while (!received.empty()) {
            for (auto& c : received.front().chunks) {
              if (auto* dc = c->as<sctp::ChunkPayloadData>()) tsns.push_back(dc->tsn.value());
            }
            received.pop_front();
          }
          return false;
        },
        d);
    return tsns;
  }
  // Our association started as a client and established with this peer's answers (null when
  // that failed); what it sent until then is dropped.
  std::shared_ptr<sctp::Association> connect(sctp::Config cfg) {
    auto r = testkit::spawn(h.io, sctp::Association::client(std::move(cfg)));
    if (!handshake() || !h.run_until([&] { return r->done; }) || !r->value || !*r->value) return nullptr;
    received.clear();
    return **r->value;
  }
  // Answers the association's INIT and COOKIE-ECHO.
  bool handshake() {
    auto* init = wait_for<sctp::ChunkInit>();
    if (!init) return false;
    peer_tag = init->initiate_tag;
    auto ack = std::make_unique<sctp::ChunkInit>();
    ack->is_ack = true;
    ack->initiate_tag = my_tag;
    ack->advertised_receiver_window_credit = 1 << 20;
    ack->num_outbound_streams = 16;
    ack->num_inbound_streams = 16;
    ack->initial_tsn = Tsn(next_tsn);
    next_rsn = next_tsn;
    ack->params.push_back(std::make_unique<sctp::ParamStateCookie>(util::Bytes::copy_from(std::string_view("raw-cookie"))));
    if (announce_forward_tsn) ack->add_supported_extensions();
    received.pop_front();
    send(packet(std::move(ack)));
    if (!wait_for<sctp::ChunkCookieEcho>()) return false;
    received.pop_front();
    send(packet(std::make_unique<sctp::ChunkCookieAck>()));
    return true;
  }
  std::unique_ptr<sctp::ChunkPayloadData> data(uint16_t stream, uint16_t ssn, std::string_view text,
                                               bool unordered = false) {
    auto d = std::make_unique<sctp::ChunkPayloadData>();
    d->tsn = Tsn(next_tsn++);
    d->stream_identifier = stream;
    d->stream_sequence_number = Ssn(ssn);
    d->beginning_fragment = d->ending_fragment = true;
    d->unordered = unordered;
    d->payload_type = sctp::PayloadProtocolIdentifier::Binary;
    d->user_data = util::Bytes::copy_from(text);
    return d;
  }
  // A fragment of `size` bytes (the next TSN): B and E say whether it begins or ends its message.
  std::unique_ptr<sctp::ChunkPayloadData> fragment(uint16_t stream, uint16_t ssn, size_t size, bool begin, bool end,
                                                   bool unordered = false) {
    auto d = data(stream, ssn, "", unordered);
    d->user_data = util::Bytes(std::vector<uint8_t>(size, static_cast<uint8_t>(ssn)));
    d->beginning_fragment = begin;
    d->ending_fragment = end;
    return d;
  }
  // Resets our outgoing streams, as of the last TSN sent.
  void reset(std::vector<uint16_t> streams) {
    auto rc = std::make_unique<sctp::ChunkReconfig>();
    auto req = std::make_unique<sctp::ParamOutgoingResetRequest>();
    req->reconfig_request_sequence_number = next_rsn++;
    req->sender_last_tsn = Tsn(next_tsn - 1);
    req->stream_identifiers = std::move(streams);
    rc->param_a = std::move(req);
    send(packet(std::move(rc)));
  }
  // Answers the association's reset requests received so far as performed (the packets received
  // are dropped).
  void answer_resets() {
    std::vector<uint32_t> rsns;
    for (auto& p : received) {
      for (auto& c : p.chunks) {
        auto* rc = c->as<sctp::ChunkReconfig>();
        if (!rc) continue;
        for (const sctp::Param* param : {rc->param_a.get(), rc->param_b.get()}) {
          if (auto* req = param ? param->as<sctp::ParamOutgoingResetRequest>() : nullptr) {
            rsns.push_back(req->reconfig_request_sequence_number);
          }
        }
      }
    }
    received.clear();
    for (auto rsn : rsns) {
      auto rc = std::make_unique<sctp::ChunkReconfig>();
      auto resp = std::make_unique<sctp::ParamReconfigResponse>();
      resp->reconfig_response_sequence_number = rsn;
      resp->result = sctp::ReconfigResult::SuccessPerformed;
      rc->param_a = std::move(resp);
      send(packet(std::move(rc)));
    }
  }
};


// ---------------------------------------------------------------- stream resets against a scripted peer

using namespace sctp;

// A chunk given by its type and value, written as it is (the RECONFIG parameters our records
// never write, unknown chunk types).
inline ChunkPtr raw_chunk(uint8_t type, std::vector<uint8_t> value) {
  auto c = std::make_unique<ChunkUnknown>();
  c->hdr = {static_cast<ChunkType>(type), 0, static_cast<uint16_t>(value.size())};
  c->value = util::Bytes(std::move(value));
  return c;
}

// A parameter of the given type and value, padded to 4 bytes.
inline std::vector<uint8_t> param(uint16_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> p(4);
  util::store_be16(p.data(), type);
  util::store_be16(p.data() + 2, static_cast<uint16_t>(4 + value.size()));
  p.insert(p.end(), value.begin(), value.end());
  p.resize(p.size() + padding_of(p.size()), 0);
  return p;
}


// The RECONFIG parameters the peer received (the packets are dropped).
struct Reconfigs {
  std::vector<ParamOutgoingResetRequest> requests;
  std::vector<std::pair<uint32_t, ReconfigResult>> responses;
  // The requests that list `id`.
  size_t resetting(uint16_t id) const {
    return std::count_if(requests.begin(), requests.end(), [&](const ParamOutgoingResetRequest& r) {
      return std::find(r.stream_identifiers.begin(), r.stream_identifiers.end(), id) != r.stream_identifiers.end();
    });
  }
  std::vector<ReconfigResult> results_of(uint32_t rsn) const {
    std::vector<ReconfigResult> out;
    for (auto& [n, r] : responses) {
      if (n == rsn) out.push_back(r);
    }
    return out;
  }
};

struct ResetFixture : ::testing::Test {
  Harness h;
  testkit::PipePair link = testkit::pipe(h.io.get_executor(), h.clock);
  std::shared_ptr<Association> assoc;
  std::unique_ptr<RawPeer> peer;

  void SetUp() override {
    peer = std::make_unique<RawPeer>(h, link.b);
    assoc = peer->connect(h.config(link.a, "x"));
    ASSERT_TRUE(assoc);
  }
  // What the peer receives within `d` of virtual time.
  Reconfigs reconfigs_within(util::Duration d) {
    Reconfigs r;
    h.run_until(
        [&] {
          while (!peer->received.empty()) {
            for (auto& c : peer->received.front().chunks) {
              auto* rc = c->as<ChunkReconfig>();
              if (!rc) continue;
              for (const Param* p : {rc->param_a.get(), rc->param_b.get()}) {
                if (auto* req = p ? p->as<ParamOutgoingResetRequest>() : nullptr) r.requests.push_back(*req);
                if (auto* resp = p ? p->as<ParamReconfigResponse>() : nullptr) {
                  r.responses.emplace_back(resp->reconfig_response_sequence_number, resp->result);
                }
              }
            }
            peer->received.pop_front();
          }
          return false;
        },
        d);
    return r;
  }
  Packet reset_request(uint32_t rsn, uint32_t last_tsn, std::vector<uint16_t> ids) {
    auto rc = std::make_unique<ChunkReconfig>();
    auto req = std::make_unique<ParamOutgoingResetRequest>();
    req->reconfig_request_sequence_number = rsn;
    req->sender_last_tsn = Tsn(last_tsn);
    req->stream_identifiers = std::move(ids);
    rc->param_a = std::move(req);
    return peer->packet(std::move(rc));
  }
  Packet response(uint32_t rsn, ReconfigResult result) {
    auto rc = std::make_unique<ChunkReconfig>();
    auto resp = std::make_unique<ParamReconfigResponse>();
    resp->reconfig_response_sequence_number = rsn;
    resp->result = result;
    rc->param_a = std::move(resp);
    return peer->packet(std::move(rc));
  }
  std::shared_ptr<Stream> accept_one() {
    auto s = testkit::spawn(h.io, assoc->accept_stream());
    h.run_until([&] { return s->done; }, std::chrono::seconds(1));
    return s->done && s->value ? *s->value : nullptr;
  }
  // Reads one message: its text, or "<end>" at the end of the stream ("<none>" when nothing is
  // ready to read).
  std::string read_one(const std::shared_ptr<Stream>& s) {
    if (!s->readable()) return "<none>";
    auto buf = std::make_shared<std::vector<uint8_t>>(1000);
    auto r = testkit::spawn(h.io, s->read_message(*buf));
    h.run_until([&] { return r->done; }, std::chrono::seconds(1));
    if (!r->done || !r->value || !*r->value) return "<error>";
    if ((**r->value).first == 0) return "<end>";
    return std::string(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>((**r->value).first));
  }
  // What the peer saw of what we sent while it took our DATA and acknowledged it.
  struct Seen {
    struct Data {
      uint16_t stream;
      uint32_t tsn;
      std::string text;  // the message's first word
      uint16_t ssn = 0;
      bool unordered = false;
    };
    std::vector<Data> data;
    std::vector<ParamOutgoingResetRequest> requests;
    size_t packets = 0;
    size_t largest_packet = 0;
    std::optional<uint32_t> forward_tsn;  // the last FORWARD-TSN's new cumulative TSN
    // The DATA of `stream` whose text starts with `prefix`.
    std::vector<Data> of(uint16_t stream, std::string_view prefix) const {
      std::vector<Data> out;
      for (auto& d : data) {
        if (d.stream == stream && std::string_view(d.text).starts_with(prefix)) out.push_back(d);
      }
      return out;
    }
  };
  enum class Ack {
    None,     // nothing: every DATA chunk is lost
    All,      // every DATA chunk (a lossless link: the highest TSN is the cumulative one)
    Skipped,  // every DATA chunk is lost, and what a FORWARD-TSN gave up is acknowledged
  };
  // Runs the peer for `d`: every 20 ms it takes what we sent and acknowledges it as `ack` says.
  // The packets are dropped.
  Seen take_and_ack(util::Duration d, Ack ack = Ack::All) {
    Seen seen;
    std::optional<uint32_t> highest;
    const auto end = h.clock->now() + d;
    while (h.clock->now() < end) {
      h.run_until([] { return false; }, std::chrono::milliseconds(20));
      bool got = false;
      for (auto& p : peer->received) {
        ++seen.packets;
        auto bytes = p.marshal();
        if (bytes) seen.largest_packet = std::max(seen.largest_packet, bytes->size());
        for (auto& c : p.chunks) {
          if (auto* dc = c->as<ChunkPayloadData>()) {
            std::string text(dc->user_data.as_string_view());
            seen.data.push_back({dc->stream_identifier, dc->tsn.value(), text.substr(0, text.find(' ')),
                                 dc->stream_sequence_number.value(), dc->unordered});
            if (ack == Ack::All && (!highest || Tsn(*highest) < dc->tsn)) highest = dc->tsn.value();
            got = got || ack == Ack::All;
          } else if (auto* rc = c->as<ChunkReconfig>()) {
            for (const Param* prm : {rc->param_a.get(), rc->param_b.get()}) {
              if (auto* req = prm ? prm->as<ParamOutgoingResetRequest>() : nullptr) seen.requests.push_back(*req);
            }
          } else if (auto* f = c->as<ChunkForwardTsn>()) {
            seen.forward_tsn = f->new_cumulative_tsn.value();
            if (ack == Ack::Skipped) {
              highest = f->new_cumulative_tsn.value();
              got = true;
            }
          }
        }
      }
      peer->received.clear();
      if (ack != Ack::None && got && highest) send_sack(Tsn(*highest));
    }
    return seen;
  }
  // The peer acknowledges our TSNs up to `cumulative`, with a wide-open window.
  void send_sack(Tsn cumulative) {
    auto sack = std::make_unique<ChunkSelectiveAck>();
    sack->cumulative_tsn_ack = cumulative;
    sack->advertised_receiver_window_credit = 1 << 20;
    peer->send(peer->packet(std::move(sack)));
  }
  // The peer gives up its messages up to TSN `cumulative`; `streams` names the last skipped
  // ordered message of each stream it passes.
  void send_forward_tsn(Tsn cumulative, std::vector<ChunkForwardTsnStream> streams) {
    auto f = std::make_unique<ChunkForwardTsn>();
    f->new_cumulative_tsn = cumulative;
    f->streams = std::move(streams);
    peer->send(peer->packet(std::move(f)));
  }
  // A message of `size` bytes starting with `text` (then spaces).
  static util::Bytes message(const std::string& text, size_t size = 1000) {
    std::vector<uint8_t> m(std::max(size, text.size()), ' ');
    std::copy(text.begin(), text.end(), m.begin());
    return util::Bytes(std::move(m));
  }
  void write(const std::shared_ptr<Stream>& s, const std::string& text, size_t size = 1000) {
    testkit::spawn(h.io, s->write_message(message(text, size), PayloadProtocolIdentifier::Binary));
  }
  // Our stream `id`, opened, written once and closed: the reset request for it, which leaves once
  // the peer has acknowledged the message (null if none).
  std::optional<ParamOutgoingResetRequest> close_ours(uint16_t id) {
    auto s = assoc->open_stream(id, PayloadProtocolIdentifier::Binary);
    if (!s) return std::nullopt;
    testkit::spawn(h.io, (*s)->write_message(util::Bytes::copy_from(std::string_view("bye")), PayloadProtocolIdentifier::Binary));
    testkit::spawn(h.io, (*s)->shutdown(Shutdown::Both));
    auto got = take_and_ack(std::chrono::milliseconds(40));
    if (got.requests.size() != 1) return std::nullopt;
    return got.requests[0];
  }
};

}  // namespace sctp_test
