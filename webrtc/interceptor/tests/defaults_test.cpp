/*
 * Checks that add_default_builders registers five builders and that the chain built from them
 * holds, in order, the NACK responder, NACK generator, report receiver, report sender and TWCC
 * receiver. It then binds one RTCP writer and uses the writer's reference count to show that four
 * run loops start and keep it, and that close returns only after all of them have dropped it.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "interceptor/src/defaults.hpp"
#include "interceptor/src/nack/generator.hpp"
#include "interceptor/src/nack/responder.hpp"
#include "interceptor/src/report/report.hpp"
#include "interceptor/src/twcc/receiver.hpp"
#include "util/testkit/testkit.hpp"

namespace {

TEST(DefaultInterceptors, ChainOrderAndCloseWaitsForEveryLoop) {
  boost::asio::io_context io;
  interceptor::Registry registry;
  interceptor::add_default_builders(registry);
  ASSERT_EQ(registry.size(), 5u);
  auto chain = registry.build("").value();
  const auto& list = chain->interceptors();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_TRUE(dynamic_cast<interceptor::NackResponderInterceptor*>(list[0].get()));
  EXPECT_TRUE(dynamic_cast<interceptor::NackGeneratorInterceptor*>(list[1].get()));
  EXPECT_TRUE(dynamic_cast<interceptor::ReportReceiverInterceptor*>(list[2].get()));
  EXPECT_TRUE(dynamic_cast<interceptor::ReportSenderInterceptor*>(list[3].get()));
  EXPECT_TRUE(dynamic_cast<interceptor::TwccReceiverInterceptor*>(list[4].get()));

  // Four run loops hold the writer while they run; close returns only once all have ended.
  auto writer = std::make_shared<fakes::RtcpWriter>();
  testkit::run(io, [&]() -> util::awaitable<void> {
    auto returned = co_await chain->bind_rtcp_writer(writer);
    EXPECT_EQ(returned, writer);
    // Posting once lets the loops started by the bind run far enough to take their references
    // before the count is checked.
    co_await util::asio::post(co_await util::asio::this_coro::executor, util::asio::use_awaitable);
    EXPECT_EQ(writer.use_count(), 1 + 1 + 4);  // ours, `returned`, four loops
    EXPECT_TRUE(co_await chain->close());
    // Only the test's two references are left, so each loop has ended and released the writer.
    EXPECT_EQ(writer.use_count(), 2);
    EXPECT_TRUE(co_await chain->close());  // a second close finds nothing to do
  });
}

}  // namespace
