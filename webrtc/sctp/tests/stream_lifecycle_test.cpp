// The stream lifecycle on its own: sequences of events (our application opens, writes, closes; a
// message leaves the send queue; the peer's DATA, FORWARD-TSN and reset requests; our requests
// and the peer's answers), each followed by the state of the identifier, what the association is
// told to do, and the invariants.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "sctp/src/association/detail/association_shared.hpp"
#include "sctp/src/detail/test_access.hpp"
#include "sctp/src/lifecycle/stream_lifecycle.hpp"
#include "util/testkit/testkit.hpp"

namespace lifecycle_test {

using namespace sctp;
using namespace sctp::detail;

// A lifecycle with what it needs around it: streams of one association, a send queue their
// writes go to, the TSNs both sides have used.
struct World {
  boost::asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  std::shared_ptr<AssociationShared> shared = [this] {
    auto s = std::make_shared<AssociationShared>();
    s->clock = clock;
    s->state = AssociationState::Established;
    return s;
  }();
  StreamLifecycle life;
  LifecycleEvents events;
  std::string log;  // what the association was told, in order: "offered 3, ended 3, closed 3"
  uint32_t my_tsn = 100;   // the last TSN we assigned
  // The peer's cumulative acknowledgement of our TSNs, when it is short of my_tsn.
  std::optional<uint32_t> acked;
  uint32_t peer_tsn = 500;  // the peer's cumulative TSN
  std::map<uint16_t, std::shared_ptr<Stream>> held;  // the streams the application holds, by identifier

  World() {
    life.set_my_first_rsn(1);
    life.set_peer_first_rsn(70);
  }
  ~World() {
    for (int i = 0; i < 3; ++i) clock->settle();
  }

  void take(LifecycleEvents& ev) {
    for (auto& e : ev) {
      if (!log.empty()) log += ", ";
      const uint16_t id = e.stream->stream_identifier();
      switch (e.kind) {
        case LifecycleEvent::Kind::Offered:
          log += fmt::format("offered {}", id);
          held[id] = e.stream;
          break;
        case LifecycleEvent::Kind::Ended: log += fmt::format("ended {}", id); break;
        case LifecycleEvent::Kind::Closed:
          log += fmt::format("closed {}", id);
          break;
      }
    }
    ev.clear();
  }

  // Our application opens `id`: "" when it may, else why not.
  std::string open(uint16_t id) {
    switch (life.open_refusal(id)) {
      case StreamLifecycle::Refusal::None: break;
      case StreamLifecycle::Refusal::InUse: return "in use";
      case StreamLifecycle::Refusal::Resetting: return "resetting";
      case StreamLifecycle::Refusal::Refused: return "refused";
    }
    auto s = std::make_shared<Stream>(id, shared);
    held[id] = s;
    life.open(s);
    return "";
  }
  // Our application writes one message on the stream it holds.
  void write(uint16_t id) {
    testkit::spawn(io, held.at(id)->write_message(util::Bytes::copy_from(std::string_view("m")), PayloadProtocolIdentifier::Binary));
    clock->settle();
  }
  // The oldest message in the send queue leaves with the next TSN.
  void send() {
    auto* peek = shared->pending_queue.peek();
    ASSERT_TRUE(peek);
    auto c = shared->pending_queue.pop(peek->beginning_fragment, peek->unordered);
    ++my_tsn;
    life.message_left(c->stream_identifier, c->flags->stream_use, Tsn(my_tsn), Tsn(my_tsn));
  }
  void close(uint16_t id) { life.local_close(*held.at(id)); }
  // The peer's DATA on `id` with its next TSN (or `tsn`): taken, in sequence.
  void data(uint16_t id, std::optional<uint32_t> tsn = std::nullopt) {
    const uint32_t t = tsn ? *tsn : peer_tsn + 1;
    life.take_chunk(id, Tsn(t), [&] { return std::make_shared<Stream>(id, shared); }, events);
    take(events);
    if (t == peer_tsn + 1) advance(t);
  }
  void advance(uint32_t to) {
    peer_tsn = to;
    std::vector<uint32_t> performed;
    life.perform_due(Tsn(peer_tsn), performed, events);
    take(events);
    for (auto rsn : performed) log += fmt::format("{}performed {}", log.empty() ? "" : ", ", rsn);
  }
  // The peer resets `ids` as of its last TSN `last` (default: everything it sent so far).
  ReconfigResult peer_reset(uint32_t rsn, std::vector<uint16_t> ids, std::optional<uint32_t> last = std::nullopt) {
    ParamOutgoingResetRequest r;
    r.reconfig_request_sequence_number = rsn;
    r.sender_last_tsn = Tsn(last ? *last : peer_tsn);
    r.stream_identifiers = std::move(ids);
    auto result = life.peer_reset_request(r, Tsn(peer_tsn), events);
    take(events);
    return result;
  }
  // Our next request, as "rsn:[ids]@last", or "none".
  std::string request(size_t max_ids = 598) {
    auto* r = life.take_request(Tsn(acked.value_or(my_tsn)), max_ids);
    if (!r) return "none";
    std::string ids;
    for (auto id : r->ids) ids += fmt::format("{}{}", ids.empty() ? "" : ",", id);
    return fmt::format("{}:[{}]@{}", r->rsn, ids, r->last_tsn);
  }
  void answer(ReconfigResult result) {
    ASSERT_TRUE(life.outstanding());
    std::vector<uint16_t> refused;
    life.our_request_answered(life.outstanding()->rsn, result, events, refused);
    take(events);
  }
};

struct Step {
  const char* what;
  std::function<void(World&)> act;
  // The identifier's state afterwards (StreamLifecycle::describe), and what the association was
  // told meanwhile.
  uint16_t id;
  std::string state;
  std::string told = "";
};
struct Sequence {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class Lifecycle : public ::testing::TestWithParam<Sequence> {};

TEST_P(Lifecycle, StepByStep) {
  World w;
  for (const auto& step : GetParam().steps) {
    SCOPED_TRACE(step.what);
    w.log.clear();
    step.act(w);
    EXPECT_EQ(w.life.describe(step.id), step.state);
    EXPECT_EQ(w.log, step.told);
    EXPECT_EQ(w.life.check(), std::nullopt);
  }
}

constexpr auto kPerformed = ReconfigResult::SuccessPerformed;
constexpr auto kInProgress = ReconfigResult::InProgress;
constexpr auto kDenied = ReconfigResult::Denied;

std::function<void(World&)> expect_open(uint16_t id, std::string want) {
  return [id, want](World& w) { EXPECT_EQ(w.open(id), want); };
}
std::function<void(World&)> expect_request(std::string want, size_t max_ids = 598) {
  return [want, max_ids](World& w) { EXPECT_EQ(w.request(max_ids), want); };
}
std::function<void(World&)> expect_peer_reset(uint32_t rsn, std::vector<uint16_t> ids, ReconfigResult want,
                                               std::optional<uint32_t> last = std::nullopt) {
  return [=](World& w) { EXPECT_EQ(w.peer_reset(rsn, ids, last), want); };
}

const std::string kOpen = "[offered in open out open]";

INSTANTIATE_TEST_SUITE_P(
    Sequences, Lifecycle,
    ::testing::Values(
        // Our close first, then the peer's reset answers it: no reset back.
        Sequence{"OurCloseThenThePeers",
                 {{"open", expect_open(3, ""), 3, kOpen},
                  {"write and send", [](World& w) { w.write(3); w.send(); }, 3, kOpen},
                  {"close", [](World& w) { w.close(3); }, 3, "[offered in open out queued]"},
                  {"request", expect_request("1:[3]@101"), 3, "[offered in open out requested]"},
                  {"performed", [](World& w) { w.answer(kPerformed); }, 3, "[offered in open out reset]"},
                  {"reopen", expect_open(3, "resetting"), 3, "[offered in open out reset]"},
                  {"peer's reset", expect_peer_reset(70, {3}, kPerformed), 3, "none", "ended 3, closed 3"},
                  {"no reset back", expect_request("none"), 3, "none"},
                  {"reopen", expect_open(3, ""), 3, kOpen}}},
        // The peer's reset first while our messages wait: our reset back waits for them alone, and
        // the identifier is in use until it is performed.
        Sequence{"ThePeersResetWhileOurDataWaits",
                 {{"the peer's use", [](World& w) { w.data(3); }, 3, kOpen, "offered 3"},
                  {"two messages", [](World& w) { w.write(3); w.write(3); }, 3, kOpen},
                  {"peer's reset", expect_peer_reset(70, {3}, kPerformed), 3, "[offered in reset out after-data]", "ended 3"},
                  {"open", expect_open(3, "resetting"), 3, "[offered in reset out after-data]"},
                  {"a close changes nothing", [](World& w) { w.close(3); }, 3, "[offered in reset out after-data]"},
                  {"nothing to request", expect_request("none"), 3, "[offered in reset out after-data]"},
                  {"one leaves", [](World& w) { w.send(); }, 3, "[offered in reset out after-data]"},
                  {"the last leaves", [](World& w) { w.send(); }, 3, "[offered in reset out queued]"},
                  {"request", expect_request("1:[3]@102"), 3, "[offered in reset out requested]"},
                  {"performed", [](World& w) { w.answer(kPerformed); }, 3, "none", "closed 3"}}},
        // The peer begins its next use before our reset back is even requested: kept aside, and
        // handed out once the old use is over; our writes on it come after our reset.
        Sequence{"ThePeersNextUseWaitsForOurReset",
                 {{"the peer's use", [](World& w) { w.data(3); }, 3, kOpen, "offered 3"},
                  {"a message", [](World& w) { w.write(3); }, 3, kOpen},
                  {"peer's reset", expect_peer_reset(70, {3}, kPerformed), 3, "[offered in reset out after-data]", "ended 3"},
                  {"its next use", [](World& w) { w.data(3); w.data(3); }, 3,
                   "[offered in reset out after-data] [aside in open out idle]"},
                  {"the message leaves", [](World& w) { w.send(); }, 3,
                   "[offered in reset out queued] [aside in open out idle]"},
                  {"request", expect_request("1:[3]@101"), 3, "[offered in reset out requested] [aside in open out idle]"},
                  {"performed", [](World& w) { w.answer(kPerformed); }, 3, kOpen, "closed 3, offered 3"},
                  {"writes on the new use", [](World& w) { w.write(3); w.send(); }, 3, kOpen},
                  {"its close", [](World& w) { w.close(3); }, 3, "[offered in open out queued]"},
                  {"its request", expect_request("2:[3]@102"), 3, "[offered in open out requested]"}}},
        // The peer's reset waits for a missing TSN: DATA up to its last TSN is the old use's, DATA
        // after it the next use's, whatever the order it comes in; the reset is performed when the
        // missing TSN arrives.
        Sequence{"ADeferredResetSplitsTheUses",
                 {{"the peer's use", [](World& w) { w.data(3); }, 3, kOpen, "offered 3"},
                  {"reset as of a TSN not received", expect_peer_reset(70, {3}, kInProgress, 503), 3,
                   "[offered in ending out open]"},
                  {"after it", [](World& w) { w.data(3, 504); }, 3, "[offered in ending out open] [aside in open out idle]"},
                  {"before it", [](World& w) { w.data(3, 503); }, 3, "[offered in ending out open] [aside in open out idle]"},
                  {"the missing one", [](World& w) { w.data(3, 502); w.advance(504); }, 3,
                   "[offered in reset out queued] [aside in open out idle]", "ended 3, performed 70"},
                  {"request", expect_request("1:[3]@100"), 3, "[offered in reset out requested] [aside in open out idle]"},
                  {"performed", [](World& w) { w.answer(kPerformed); }, 3, kOpen, "closed 3, offered 3"}}},
        // A refusal of our reset: the identifier is not used again by us.
        Sequence{"ARefusedResetKeepsTheIdentifierOutOfUse",
                 {{"open", expect_open(5, ""), 5, kOpen},
                  {"close", [](World& w) { w.close(5); }, 5, "[offered in open out queued]"},
                  {"request", expect_request("1:[5]@100"), 5, "[offered in open out requested]"},
                  {"denied", [](World& w) { w.answer(kDenied); }, 5, "[offered in open out refused]"},
                  {"peer's reset", expect_peer_reset(70, {5}, kPerformed), 5, "blocked", "ended 5, closed 5"},
                  {"open", expect_open(5, "refused"), 5, "blocked"},
                  {"the peer's reset again", expect_peer_reset(71, {5}, kPerformed), 5, "blocked [no stream, aside in reset out queued]"},
                  {"request", expect_request("2:[5]@100"), 5, "blocked [no stream, aside in reset out requested]"},
                  {"performed this time", [](World& w) { w.answer(kPerformed); }, 5, "none"},
                  {"open", expect_open(5, ""), 5, kOpen}}},
        // A refusal of a request that lists several identifiers is no refusal of each (a peer may
        // refuse a request for its size alone): they are listed again in requests of half its
        // size, no later one lists more, and only an identifier refused alone is kept out of use.
        Sequence{"ARefusalOfSeveralIsListedAgainInHalves",
                 {{"open three", [](World& w) { for (uint16_t id : {1, 2, 3}) EXPECT_EQ(w.open(id), ""); }, 2, kOpen},
                  {"close them", [](World& w) { for (uint16_t id : {1, 2, 3}) w.close(id); }, 2, "[offered in open out queued]"},
                  {"request", expect_request("1:[1,2,3]@100"), 2, "[offered in open out requested]"},
                  {"denied", [](World& w) { w.answer(kDenied); }, 2, "[offered in open out queued]"},
                  {"half of it", expect_request("2:[1,2]@100"), 2, "[offered in open out requested]"},
                  {"denied", [](World& w) { w.answer(kDenied); }, 2, "[offered in open out queued]"},
                  {"one alone", expect_request("3:[1]@100"), 1, "[offered in open out requested]"},
                  {"performed", [](World& w) { w.answer(kPerformed); }, 1, "[offered in open out reset]"},
                  {"the next alone", expect_request("4:[2]@100"), 2, "[offered in open out requested]"},
                  {"denied alone", [](World& w) { w.answer(kDenied); }, 2, "[offered in open out refused]"},
                  {"the last alone", expect_request("5:[3]@100"), 3, "[offered in open out requested]"},
                  {"performed", [](World& w) { w.answer(kPerformed); }, 3, "[offered in open out reset]"},
                  {"the peer's reset", expect_peer_reset(70, {1, 2, 3}, kPerformed), 2, "blocked", "ended 1, closed 1, ended 2, closed 2, ended 3, closed 3"},
                  {"one is refused", expect_open(2, "refused"), 1, "none"},
                  {"the others are free", [](World& w) { EXPECT_EQ(w.open(1), ""); EXPECT_EQ(w.open(3), ""); }, 3, kOpen}}},
        // A FORWARD-TSN gives up the first message of the peer's next use before any DATA of it:
        // the skip is kept for the use, and its first DATA makes a stream that expects SSN 1.
        Sequence{"AForwardTsnBeforeTheNextUsesFirstData",
                 {{"the peer's use", [](World& w) { w.data(3); }, 3, kOpen, "offered 3"},
                  {"reset as of a TSN not received", expect_peer_reset(70, {3}, kInProgress, 502), 3,
                   "[offered in ending out open]"},
                  {"skip", [](World& w) { EXPECT_EQ(w.life.forward_ssn(3, Tsn(w.peer_tsn), Tsn(503), Ssn(0)), nullptr); }, 3,
                   "[offered in ending out open] [no stream, aside in open out idle]"},
                  {"its first DATA", [](World& w) { w.data(3, 504); }, 3, "[offered in ending out open] [aside in open out idle]"},
                  {"the skip is the next use's",
                   [](World& w) {
                     ASSERT_TRUE(w.life.stream_for(3, Tsn(504)));
                     EXPECT_NE(w.life.stream_for(3, Tsn(504)), w.life.stream_for(3, Tsn(502)));
                     EXPECT_EQ(w.life.uses(3)->at(1).skip, Ssn(0));
                     EXPECT_EQ(w.life.uses(3)->at(0).skip, std::nullopt);
                   },
                   3, "[offered in ending out open] [aside in open out idle]"}}},
        // The peer lists an identifier twice, or in a second request without DATA in between: one
        // use, one reset back. A request for an identifier never seen is reset back too.
        Sequence{"ListedAgainIsTheSameUse",
                 {{"the peer's use", [](World& w) { w.data(3); }, 3, kOpen, "offered 3"},
                  {"listed twice", expect_peer_reset(70, {3, 3, 9}, kPerformed), 3, "[offered in reset out queued]", "ended 3"},
                  {"again", expect_peer_reset(71, {9, 3}, kPerformed), 3, "[offered in reset out queued]"},
                  {"never seen", [](World&) {}, 9, "[no stream, aside in reset out queued]"},
                  {"request", expect_request("1:[3,9]@100"), 3, "[offered in reset out requested]"},
                  {"performed", [](World& w) { w.answer(kPerformed); }, 9, "none", "closed 3"}}},
        // The peer's next use is reset before any DATA of it arrives (its first chunk is lost, and
        // the peer closed the use at once): the reset makes the use, kept aside and ending at the
        // request's last TSN. The lost chunk routes into it and ends it, and our direction is reset
        // back once the use before is over. Listed again as of a TSN not beyond that end, it is the
        // same use.
        Sequence{"AResetOfTheNextUseBeforeItsData",
                 {{"the peer's use", [](World& w) { w.data(5); }, 5, kOpen, "offered 5"},
                  {"peer's reset", expect_peer_reset(70, {5}, kPerformed), 5, "[offered in reset out queued]", "ended 5"},
                  {"our reset back", expect_request("1:[5]@100"), 5, "[offered in reset out requested]"},
                  {"the next use's reset, its DATA missing", expect_peer_reset(71, {5}, kInProgress, 502), 5,
                   "[offered in reset out requested] [no stream, aside in ending out idle]"},
                  {"the same use listed again", expect_peer_reset(72, {5}, kInProgress, 502), 5,
                   "[offered in reset out requested] [no stream, aside in ending out idle]"},
                  {"its DATA", [](World& w) { w.data(5, 502); }, 5, "[offered in reset out requested] [aside in reset out idle]",
                   "ended 5, performed 71, performed 72"},
                  {"our reset performed", [](World& w) { w.answer(kPerformed); }, 5, "[offered in reset out queued]",
                   "closed 5, offered 5"},
                  {"our reset of the next use", expect_request("2:[5]@100"), 5, "[offered in reset out requested]"},
                  {"performed", [](World& w) { w.answer(kPerformed); }, 5, "none", "closed 5"}}},
        // The same when the next use carried no DATA at all (the peer's other stream moved its TSN
        // on): the use is reset at once, never handed to the application, and still reset back.
        Sequence{"AResetOfANextUseWithoutData",
                 {{"the peer's use", [](World& w) { w.data(5); }, 5, kOpen, "offered 5"},
                  {"peer's reset", expect_peer_reset(70, {5}, kPerformed), 5, "[offered in reset out queued]", "ended 5"},
                  {"our reset back", expect_request("1:[5]@100"), 5, "[offered in reset out requested]"},
                  {"listed again as of the same TSN", expect_peer_reset(71, {5}, kPerformed), 5, "[offered in reset out requested]"},
                  {"another stream's DATA", [](World& w) { w.data(7); }, 5, "[offered in reset out requested]", "offered 7"},
                  {"the next use's reset", expect_peer_reset(72, {5}, kPerformed), 5,
                   "[offered in reset out requested] [no stream, aside in reset out idle]"},
                  {"our reset performed", [](World& w) { w.answer(kPerformed); }, 5, "[no stream, aside in reset out queued]",
                   "closed 5"},
                  {"our reset of the next use", expect_request("2:[5]@100"), 5, "[no stream, aside in reset out requested]"},
                  {"performed", [](World& w) { w.answer(kPerformed); }, 5, "none"}}},
        // A reset goes in a request once the peer has acknowledged its use's data: then it has all
        // the data the request covers, and performs it at once. One whose data is not acknowledged
        // yet keeps its place; one whose data is goes before it.
        Sequence{"OurRequestWaitsForTheCumulativeAck",
                 {{"open three",
                   [](World& w) {
                     EXPECT_EQ(w.open(3), "");
                     EXPECT_EQ(w.open(4), "");
                     EXPECT_EQ(w.open(5), "");
                   },
                   3, kOpen},
                  {"a message leaves", [](World& w) { w.write(3); w.send(); w.acked = 100; }, 3, kOpen},
                  {"close", [](World& w) { w.close(3); }, 3, "[offered in open out queued]"},
                  {"not acknowledged yet", expect_request("none"), 3, "[offered in open out queued]"},
                  {"close one that sent nothing", [](World& w) { w.close(5); }, 5, "[offered in open out queued]"},
                  {"it goes first, as of the acknowledgement", expect_request("1:[5]@100"), 5, "[offered in open out requested]"},
                  {"the other keeps its place", [](World& w) { w.answer(kPerformed); }, 3, "[offered in open out queued]"},
                  {"acknowledged", [](World& w) { w.acked.reset(); }, 3, "[offered in open out queued]"},
                  {"request", expect_request("2:[3]@101"), 3, "[offered in open out requested]"},
                  {"other data while it is out", [](World& w) { w.write(4); w.send(); }, 4, kOpen},
                  {"performed", [](World& w) { w.answer(kPerformed); }, 3, "[offered in open out reset]"}}},
        // Requests list at most what fits; one is outstanding at a time.
        Sequence{"RequestsAreBoundedAndOneAtATime",
                 {{"three opened and closed",
                   [](World& w) {
                     for (uint16_t id : {1, 2, 3}) {
                       w.open(id);
                       w.close(id);
                     }
                   },
                   3, "[offered in open out queued]"},
                  {"first request", expect_request("1:[1,2]@100", 2), 3, "[offered in open out queued]"},
                  {"none while it is out", expect_request("none", 2), 3, "[offered in open out queued]"},
                  {"still in progress", [](World& w) { w.answer(kInProgress); }, 1, "[offered in open out requested]"},
                  {"performed", [](World& w) { w.answer(kPerformed); }, 1, "[offered in open out reset]"},
                  {"the rest", expect_request("2:[3]@100", 2), 3, "[offered in open out requested]"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The peer's request numbers: each is answered once in order; one sent again gets its answer as
// of now, while it is remembered; one older than that, or never used, is a bad sequence number,
// never "performed".
TEST(LifecycleNumbers, RequestsSentAgainGetTheirAnswerOrABadSequenceNumber) {
  World w;
  EXPECT_EQ(w.life.peer_other_request(70), ReconfigResult::Denied);
  EXPECT_EQ(w.peer_reset(71, {4}, 505), ReconfigResult::InProgress);
  EXPECT_EQ(w.peer_reset(72, {}), ReconfigResult::Denied);  // all streams: not done here
  EXPECT_EQ(w.peer_reset(74, {1}), ReconfigResult::ErrorBadSequenceNumber);  // never used
  EXPECT_EQ(w.life.peer_other_request(70), ReconfigResult::Denied);
  EXPECT_EQ(w.peer_reset(71, {4}, 505), ReconfigResult::InProgress);
  w.advance(505);
  EXPECT_EQ(w.peer_reset(71, {4}, 505), ReconfigResult::SuccessPerformed);
  // Many more: the first answers are forgotten, and not taken for "performed".
  for (uint32_t rsn = 73; rsn < 73 + StreamLifecycle::kRememberedAnswers; ++rsn) {
    EXPECT_EQ(w.life.peer_other_request(rsn), ReconfigResult::Denied);
  }
  EXPECT_EQ(w.life.peer_other_request(70), ReconfigResult::ErrorBadSequenceNumber);
  EXPECT_EQ(w.peer_reset(71, {4}, 505), ReconfigResult::ErrorBadSequenceNumber);
  EXPECT_EQ(w.life.check(), std::nullopt);
}

// Requests wait in order: at most kMaxDeferred at once; one more is not taken (its number is not
// used) and is answered "request already in progress".
TEST(LifecycleNumbers, WaitingRequestsAreBounded) {
  World w;
  uint32_t rsn = 70;
  for (size_t k = 0; k < StreamLifecycle::kMaxDeferred; ++k) {
    EXPECT_EQ(w.peer_reset(rsn++, {static_cast<uint16_t>(k)}, 600), ReconfigResult::InProgress);
  }
  EXPECT_EQ(w.peer_reset(rsn, {99}, 600), ReconfigResult::ErrorRequestAlreadyInProgress);
  EXPECT_EQ(w.life.describe(99), "none");
  EXPECT_EQ(w.life.check(), std::nullopt);
  w.advance(600);
  EXPECT_EQ(w.life.deferred(), 0u);
  EXPECT_EQ(w.peer_reset(rsn, {99}, 600), ReconfigResult::SuccessPerformed);
  EXPECT_EQ(w.life.check(), std::nullopt);
}

// A peer that leaves our reset back unanswered and begins use after use of an identifier: at most
// kMaxAsidePerId uses are kept aside behind the first; the DATA, reset request or FORWARD-TSN that
// would begin one more is not taken (nothing of it is recorded, the request's number is not used),
// and is taken once there is room again.
TEST(LifecycleBounds, UsesKeptAsideAreBoundedPerIdentifier) {
  World w;
  auto make = [&] { return std::make_shared<Stream>(5, w.shared); };
  w.data(5);
  EXPECT_EQ(w.peer_reset(70, {5}), kPerformed);
  EXPECT_EQ(w.request(), "1:[5]@100");
  uint32_t rsn = 71;
  for (size_t k = 0; k < StreamLifecycle::kMaxAsidePerId; ++k) {
    w.data(5);
    EXPECT_EQ(w.peer_reset(rsn++, {5}), kPerformed);
  }
  const std::string full = "[offered in reset out requested] [aside in reset out idle] [aside in reset out idle]";
  EXPECT_EQ(w.life.describe(5), full);
  EXPECT_EQ(w.life.aside(), 2u);
  const Tsn next(w.peer_tsn + 1);
  EXPECT_EQ(w.life.take_chunk(5, next, make, w.events), nullptr);
  EXPECT_FALSE(w.life.forward_tsn_fits(Tsn(w.peer_tsn), next, {{5, Ssn(0)}}));
  EXPECT_FALSE(w.life.forward_tsn_fits(Tsn(w.peer_tsn), next, {{6, Ssn(0)}, {5, Ssn(0)}}));
  EXPECT_TRUE(w.life.forward_tsn_fits(Tsn(w.peer_tsn), next, {{6, Ssn(0)}}));
  EXPECT_EQ(w.peer_reset(rsn, {6, 5}, next.value()), ReconfigResult::ErrorRequestAlreadyInProgress);
  EXPECT_EQ(w.life.peer_next_rsn(), rsn);
  EXPECT_EQ(w.life.describe(5), full);
  EXPECT_EQ(w.life.describe(6), "none");
  EXPECT_EQ(w.life.check(), std::nullopt);
  // Our reset performed: the first use goes, and there is room for one more.
  w.answer(kPerformed);
  EXPECT_EQ(w.life.describe(5), "[offered in reset out queued] [aside in reset out idle]");
  EXPECT_EQ(w.peer_reset(rsn, {6, 5}, next.value()), kInProgress);
  EXPECT_NE(w.life.take_chunk(5, next, make, w.events), nullptr);
  w.advance(next.value());
  EXPECT_EQ(w.life.describe(5), "[offered in reset out queued] [aside in reset out idle] [aside in reset out idle]");
  EXPECT_EQ(w.life.check(), std::nullopt);
}

// In all, at most twice as many uses are kept aside as one request of ours lists (a peer begins a
// next use only of an identifier our outstanding request resets).
TEST(LifecycleBounds, UsesKeptAsideAreBoundedInAll) {
  World w;
  w.life.set_mtu(32 + 2 * 3);  // requests of 3 identifiers: 6 uses aside
  ASSERT_EQ(w.life.max_request_ids(), 3u);
  ASSERT_EQ(w.life.max_aside(), 6u);
  std::vector<uint16_t> ids;
  for (uint16_t id = 0; id < 8; ++id) {
    w.data(id);
    ids.push_back(id);
  }
  EXPECT_EQ(w.peer_reset(70, ids), kPerformed);
  EXPECT_EQ(w.request(3), "1:[0,1,2]@100");
  // The next use of each identifier begins: the first 6 are kept aside, the rest not taken.
  size_t taken = 0;
  for (uint16_t id = 0; id < 8; ++id) {
    const Tsn tsn(w.peer_tsn + 1);
    if (w.life.take_chunk(id, tsn, [&] { return std::make_shared<Stream>(id, w.shared); }, w.events)) {
      ++taken;
      w.advance(tsn.value());
    }
  }
  w.take(w.events);
  EXPECT_EQ(taken, 6u);
  EXPECT_EQ(w.life.aside(), 6u);
  EXPECT_EQ(w.life.describe(7), "[offered in reset out queued]");
  EXPECT_FALSE(w.life.forward_tsn_fits(Tsn(w.peer_tsn), Tsn(w.peer_tsn + 1), {{7, Ssn(0)}}));
  EXPECT_EQ(w.peer_reset(71, {7}, w.peer_tsn + 1), ReconfigResult::ErrorRequestAlreadyInProgress);
  EXPECT_EQ(w.life.check(), std::nullopt);
}

// What FORWARD-TSNs skip on identifiers never seen is kept for every identifier there is, until
// the identifier's first use takes it (the peer's first DATA, or our open): the identifiers stay
// free meanwhile, and a later skip is not undone by an earlier one.
TEST(LifecycleSkips, AreKeptForEveryIdentifierUntilItsFirstUse) {
  World w;
  for (uint32_t id = 0; id <= 0xffff; ++id) {
    EXPECT_EQ(w.life.forward_ssn(static_cast<uint16_t>(id), Tsn(w.peer_tsn), Tsn(600), Ssn(static_cast<uint16_t>(id % 7))), nullptr);
  }
  EXPECT_EQ(w.life.skip_records(), 65536u);
  EXPECT_TRUE(w.life.empty());
  EXPECT_TRUE(w.life.is_free(9));
  EXPECT_EQ(w.life.check(), std::nullopt);
  w.life.forward_ssn(9, Tsn(560), Tsn(601), Ssn(40));
  w.life.forward_ssn(9, Tsn(601), Tsn(602), Ssn(30));
  w.data(9, 603);
  ASSERT_TRUE(w.life.uses(9));
  EXPECT_EQ(w.life.uses(9)->front().skip, Ssn(40));
  EXPECT_EQ(w.open(12), "");
  EXPECT_EQ(w.life.uses(12)->front().skip, Ssn(12 % 7));
  EXPECT_EQ(w.life.skip_records(), 65534u);
  EXPECT_EQ(w.life.check(), std::nullopt);
  w.life.clear();
  EXPECT_EQ(w.life.skip_records(), 0u);
}

// Many identifiers at once: each request fits a packet, every identifier is listed once, and the
// work grows with their number, not its square.
TEST(LifecycleNumbers, ThousandsOfResetsGoInBoundedRequests) {
  World w;
  constexpr uint16_t kIds = 5000;
  std::vector<uint16_t> ids(kIds);
  for (uint16_t k = 0; k < kIds; ++k) ids[k] = k;
  EXPECT_EQ(w.peer_reset(70, ids), ReconfigResult::SuccessPerformed);
  std::vector<int> listed(kIds);
  size_t requests = 0;
  while (auto* r = w.life.take_request(Tsn(w.my_tsn), 598)) {
    ++requests;
    EXPECT_LE(r->ids.size(), 598u);
    for (auto id : r->ids) ++listed[id];
    w.answer(ReconfigResult::SuccessPerformed);
  }
  EXPECT_EQ(requests, (kIds + 597) / 598);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), 1), kIds);
  EXPECT_TRUE(w.life.empty());
  EXPECT_EQ(w.life.check(), std::nullopt);
}

}  // namespace lifecycle_test
