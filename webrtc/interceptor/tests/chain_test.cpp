/*
 * Tests the interceptor Chain, the Registry that builds one, and the text of interceptor errors. A
 * Recorder interceptor appends each bind, unbind and close call to a shared Log. It also wraps RTP
 * writers and readers so that each packet passing it is logged, and BottomWriter and BottomReader
 * log when a packet reaches the end. Because every party writes to the same Log, a test compares
 * the whole order of calls, and the path one packet takes, as a single list. Builder makes
 * Recorders for a Registry, or fails on request, to show where building stops.
 */
#include "interceptor/src/chain.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "util/testkit/testkit.hpp"

namespace {

using interceptor::Attributes;
using interceptor::Result;
using interceptor::StreamInfo;
using util::awaitable;

using Log = std::vector<std::string>;

// The writer and reader at the bottom of a chain: they record that a packet reached them.
struct BottomWriter final : interceptor::RTPWriter {
  // Shares the log with the Recorders, so the whole path of one packet lands in a single ordered
  // list.
  explicit BottomWriter(std::shared_ptr<Log> log) : log(std::move(log)) {}
  awaitable<Result<size_t>> write(const rtp::Packet& p, const Attributes&) override {
    log->push_back("bottom");
    // Returns the payload size, so the test can check that the count comes back unchanged through
    // every wrapper above it (5 bytes in, 5 out).
    co_return p.payload.size();
  }
  std::shared_ptr<Log> log;
};

struct BottomReader final : interceptor::RTPReader {
  explicit BottomReader(std::shared_ptr<Log> log) : log(std::move(log)) {}
  awaitable<Result<std::pair<rtp::Packet, Attributes>>> read(std::span<uint8_t>, const Attributes& a) override {
    log->push_back("bottom");
    // Hands back an empty packet together with the attributes it was given.
    co_return std::pair{rtp::Packet{}, a};
  }
  std::shared_ptr<Log> log;
};

// Logs nothing; it exists only so the empty-chain test can compare the returned pointer with this
// one.
struct BottomRtcpWriter final : interceptor::RTCPWriter {
  awaitable<Result<size_t>> write(const rtcp::Packets& p, const Attributes&) override { co_return p.size(); }
};

// A recording interceptor: logs every call with its name, and wraps writers and readers so
// that each packet that passes it is logged too.
class Recorder final : public interceptor::Interceptor {
 public:
  // An empty close_error makes close succeed; any other text makes close fail with Error::other
  // carrying exactly that text.
  Recorder(std::string name, std::shared_ptr<Log> log, std::string close_error = {})
      : name_(std::move(name)), log_(std::move(log)), close_error_(std::move(close_error)) {}

  // Logs before forwarding, so when wrappers are nested the outermost one logs first.
  struct Writer final : interceptor::RTPWriter {
    // Holds a raw pointer back to its Recorder, so the Recorder must outlive the wrapper; in these
    // tests the chain or the test keeps it alive.
    Writer(Recorder* r, std::shared_ptr<interceptor::RTPWriter> next) : r(r), next(std::move(next)) {}
    awaitable<Result<size_t>> write(const rtp::Packet& p, const Attributes& a) override {
      r->log_->push_back(r->name_);
      co_return co_await next->write(p, a);
    }
    Recorder* r;
    std::shared_ptr<interceptor::RTPWriter> next;
  };
  struct Reader final : interceptor::RTPReader {
    Reader(Recorder* r, std::shared_ptr<interceptor::RTPReader> next) : r(r), next(std::move(next)) {}
    // Logs only after the inner read returns, so the innermost wrapper logs first and the
    // outermost last, the reverse of a write.
    awaitable<Result<std::pair<rtp::Packet, Attributes>>> read(std::span<uint8_t> b, const Attributes& a) override {
      auto got = co_await next->read(b, a);
      r->log_->push_back(r->name_);
      co_return got;
    }
    Recorder* r;
    std::shared_ptr<interceptor::RTPReader> next;
  };

  awaitable<std::shared_ptr<interceptor::RTCPReader>> bind_rtcp_reader(
      std::shared_ptr<interceptor::RTCPReader> r) override {
    log_->push_back(name_ + ".bind_rtcp_reader");
    // RTCP binds are logged but pass the given reader or writer through unwrapped.
    co_return r;
  }
  awaitable<std::shared_ptr<interceptor::RTCPWriter>> bind_rtcp_writer(
      std::shared_ptr<interceptor::RTCPWriter> w) override {
    log_->push_back(name_ + ".bind_rtcp_writer");
    co_return w;
  }
  awaitable<std::shared_ptr<interceptor::RTPWriter>> bind_local_stream(
      const StreamInfo& info, std::shared_ptr<interceptor::RTPWriter> w) override {
    log_->push_back(name_ + ".bind_local_stream " + std::to_string(info.ssrc));
    // Returns a new Writer around w; the result is what the next interceptor in the chain
    // receives, which is how the last one ends up outermost.
    co_return std::make_shared<Writer>(this, std::move(w));
  }
  awaitable<void> unbind_local_stream(const StreamInfo& info) override {
    log_->push_back(name_ + ".unbind_local_stream " + std::to_string(info.ssrc));
    co_return;
  }
  awaitable<std::shared_ptr<interceptor::RTPReader>> bind_remote_stream(
      const StreamInfo& info, std::shared_ptr<interceptor::RTPReader> r) override {
    log_->push_back(name_ + ".bind_remote_stream " + std::to_string(info.ssrc));
    co_return std::make_shared<Reader>(this, std::move(r));
  }
  awaitable<void> unbind_remote_stream(const StreamInfo& info) override {
    log_->push_back(name_ + ".unbind_remote_stream " + std::to_string(info.ssrc));
    co_return;
  }
  awaitable<Result<void>> close() override {
    log_->push_back(name_ + ".close");
    // Success when no close error was configured.
    if (close_error_.empty()) co_return Result<void>{};
    co_return util::fail(interceptor::Error::other(close_error_));
  }

 private:
  std::string name_;
  std::shared_ptr<Log> log_;
  std::string close_error_;
};

class Builder final : public interceptor::InterceptorBuilder {
 public:
  // With fail set, build returns an ErrInvalidSize error, whose message the registry test expects
  // to be "Invalid buffer size".
  Builder(std::string name, std::shared_ptr<Log> log, bool fail = false)
      : name_(std::move(name)), log_(std::move(log)), fail_(fail) {}
  // Logs before checking fail, so a failing builder still shows in the log; the absence of later
  // entries proves building stopped there.
  Result<std::shared_ptr<interceptor::Interceptor>> build(std::string_view) override {
    log_->push_back("build " + name_);
    if (fail_) return util::fail(interceptor::Error(interceptor::ErrorKind::ErrInvalidSize));
    return std::make_shared<Recorder>(name_, log_);
  }

 private:
  std::string name_;
  std::shared_ptr<Log> log_;
  bool fail_;
};

TEST(InterceptorChain, BindsFirstToLastAndPacketsPassInWrapOrder) {
  boost::asio::io_context io;
  auto log = std::make_shared<Log>();
  // Three recorders a, b and c in this order, all writing to one log.
  interceptor::Chain chain({std::make_shared<Recorder>("a", log), std::make_shared<Recorder>("b", log),
                            std::make_shared<Recorder>("c", log)});
  StreamInfo info;
  info.ssrc = 7;
  testkit::run(io, [&]() -> awaitable<void> {
    auto w = co_await chain.bind_local_stream(info, std::make_shared<BottomWriter>(log));
    auto r = co_await chain.bind_remote_stream(info, std::make_shared<BottomReader>(log));
    EXPECT_EQ(*log, (Log{"a.bind_local_stream 7", "b.bind_local_stream 7", "c.bind_local_stream 7",
                         "a.bind_remote_stream 7", "b.bind_remote_stream 7", "c.bind_remote_stream 7"}));
    // Clears the bind entries so only the packet's path is compared next.
    log->clear();
    rtp::Packet p;
    // A 5-byte payload: BottomWriter returns 5, and the count must reach the top unchanged.
    p.payload = util::Bytes(std::vector<uint8_t>(5));
    auto n = co_await w->write(p, {});
    EXPECT_EQ(n.value(), 5u);
    // The last interceptor wraps all others: a write passes c, b, a, then the given writer.
    EXPECT_EQ(*log, (Log{"c", "b", "a", "bottom"}));
    log->clear();
    std::vector<uint8_t> buf(10);
    auto got = co_await r->read(buf, {});
    EXPECT_TRUE(got.has_value());
    // A read reaches the given reader; the packet comes back through a first.
    EXPECT_EQ(*log, (Log{"bottom", "a", "b", "c"}));
    log->clear();
    // Unbinds run first to last, in the same order as the binds.
    co_await chain.unbind_local_stream(info);
    co_await chain.unbind_remote_stream(info);
    EXPECT_EQ(*log, (Log{"a.unbind_local_stream 7", "b.unbind_local_stream 7", "c.unbind_local_stream 7",
                         "a.unbind_remote_stream 7", "b.unbind_remote_stream 7", "c.unbind_remote_stream 7"}));
  });
}

TEST(InterceptorChain, EmptyChainReturnsWhatItWasGiven) {
  boost::asio::io_context io;
  // A chain with no interceptors at all.
  interceptor::Chain chain;
  testkit::run(io, [&]() -> awaitable<void> {
    auto log = std::make_shared<Log>();
    std::shared_ptr<interceptor::RTPWriter> w = std::make_shared<BottomWriter>(log);
    std::shared_ptr<interceptor::RTCPWriter> rw = std::make_shared<BottomRtcpWriter>();
    StreamInfo info;
    // With nothing to wrap, the binds hand back the very same pointers.
    auto got_w = co_await chain.bind_local_stream(info, w);
    auto got_rw = co_await chain.bind_rtcp_writer(rw);
    auto closed = co_await chain.close();
    EXPECT_EQ(got_w, w);
    EXPECT_EQ(got_rw, rw);
    // Closing an empty chain has no failures to join and succeeds.
    EXPECT_TRUE(closed.has_value());
  });
}

TEST(InterceptorChain, CloseClosesEveryInterceptorAndJoinsTheFailures) {
  struct Case {
    // Each case gives one close result per interceptor; the chain's single error must join only
    // the failing ones.
    std::vector<std::string> errors;  // per interceptor, "" for success
    std::string want;                 // "" for success
  } cases[] = {
      {{"", "a", "b"}, "a\nb"},
      {{"", "only", ""}, "only"},
      {{"x", "", "z"}, "x\nz"},
      {{"", "", ""}, ""},
  };
  // Each case builds its own io_context, log and chain, so entries from one case cannot leak into
  // the next.
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto log = std::make_shared<Log>();
    interceptor::Chain chain;
    for (size_t i = 0; i < c.errors.size(); ++i)
      chain.add(std::make_shared<Recorder>(std::to_string(i), log, c.errors[i]));
    auto r = testkit::run(io, [&]() -> awaitable<Result<void>> { co_return co_await chain.close(); });
    // All three are closed, in order, even when an earlier one has already failed.
    EXPECT_EQ(*log, (Log{"0.close", "1.close", "2.close"}));
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), interceptor::ErrorKind::Other);
      // Failing messages are joined with a newline in chain order: {"", "a", "b"} gives "a\nb",
      // and a single failure gives its text alone.
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(InterceptorRegistry, BuildsInOrderAndStopsAtTheFirstFailure) {
  auto log = std::make_shared<Log>();
  // A registry with no builders.
  interceptor::Registry empty;
  auto chain = empty.build("");
  ASSERT_TRUE(chain);
  // Building an empty registry still yields a chain, holding one NoOp interceptor.
  ASSERT_EQ((*chain)->interceptors().size(), 1u);
  EXPECT_NE(dynamic_cast<interceptor::NoOp*>((*chain)->interceptors()[0].get()), nullptr);
  (*chain)->add(std::make_shared<Recorder>("stats", log));
  // add appends to an already built chain, giving two interceptors.
  EXPECT_EQ((*chain)->interceptors().size(), 2u);

  interceptor::Registry reg;
  reg.add(std::make_unique<Builder>("a", log));
  reg.add(std::make_unique<Builder>("b", log));
  auto built = reg.build("");
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->interceptors().size(), 2u);
  // Builders run in the order they were registered, one interceptor each.
  EXPECT_EQ(*log, (Log{"build a", "build b"}));

  log->clear();
  interceptor::Registry failing;
  failing.add(std::make_unique<Builder>("bad", log, true));
  failing.add(std::make_unique<Builder>("never", log));
  auto f = failing.build("");
  ASSERT_FALSE(f);
  // The failing builder's own error is returned unchanged.
  EXPECT_EQ(f.error().message(), "Invalid buffer size");
  // The builder after the failing one is never asked to build.
  EXPECT_EQ(*log, (Log{"build bad"}));
}

// message() gives the plain text, taken from the wrapped error where there is one; debug() names
// the kind and, for wrapped errors, the inner kind or text.
TEST(InterceptorError, WrappedErrorsShowTheirOwnText) {
  struct Case {
    interceptor::Error e;
    std::string text;
    std::string debug;
  } cases[] = {
      {interceptor::ErrorKind::ErrIoEOF, "IO EOF", "ErrIoEOF"},
      {interceptor::Error::rtcp(rtcp::ErrorKind::BadVersion), "Invalid packet version", "Rtcp(BadVersion)"},
      {interceptor::Error::rtp(rtp::ErrorKind::ErrShortPacket), "packet is not large enough", "Rtp(ErrShortPacket)"},
      {interceptor::Error::util(util::Error(util::Error::Kind::ErrBufferFull)), "buffer: full",
       "Util(ErrBufferFull)"},
      {interceptor::Error::srtp(srtp::Error::other("srtp failed")), "srtp failed", "Srtp(Other(\"srtp failed\"))"},
      {interceptor::Error::other("x"), "x", "Other(\"x\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  // The wrapped RTCP error (case 1) is reachable through cause().
  EXPECT_NE(cases[1].e.cause(), nullptr);
}

}  // namespace
