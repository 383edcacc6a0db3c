/*
 * Checks add_default_interceptors against a media engine. It appends NACK and transport-cc
 * feedback to the codecs already registered, registers the transport-cc header extension for both
 * kinds, and adds five interceptor builders in a fixed order. With no codecs it still registers
 * the extension and all five builders. When no extension id is free it fails with the engine's own
 * error and adds no builder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interceptor/src/nack/generator.hpp"
#include "interceptor/src/nack/responder.hpp"
#include "interceptor/src/report/report.hpp"
#include "interceptor/src/twcc/receiver.hpp"
#include "webrtc/src/api/interceptor_registry.hpp"

namespace {

using webrtc::RTCPFeedback;
using webrtc::RTPCodecType;

// The extension URI that must be the engine's only header extension after the call, flagged for
// both kinds.
const std::string kUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

TEST(DefaultInterceptors, FeedbackExtensionAndFiveBuildersInOrder) {
  webrtc::MediaEngine engine;
  ASSERT_TRUE(engine.register_default_codecs());
  // These snapshots are taken before the call, so each codec's feedback can be checked as its old
  // list plus the appended entries.
  const auto video_before = engine.video_codecs();
  const auto audio_before = engine.audio_codecs();
  interceptor::Registry registry;
  ASSERT_TRUE(webrtc::add_default_interceptors(registry, engine));

  for (size_t i = 0; i < video_before.size(); ++i) {
    auto expected = video_before[i].capability.rtcp_feedback;
    // Video gains nack, nack pli and transport-cc, appended in exactly that order after whatever
    // the defaults gave.
    expected.insert(expected.end(), {RTCPFeedback{"nack", ""}, RTCPFeedback{"nack", "pli"}, RTCPFeedback{"transport-cc", ""}});
    EXPECT_EQ(engine.video_codecs()[i].capability.rtcp_feedback, expected) << i;
  }
  for (size_t i = 0; i < audio_before.size(); ++i) {
    auto expected = audio_before[i].capability.rtcp_feedback;
    expected.push_back(RTCPFeedback{"transport-cc", ""});
    EXPECT_EQ(engine.audio_codecs()[i].capability.rtcp_feedback, expected) << i;
  }
  EXPECT_EQ(engine.header_extensions(), (std::vector<webrtc::MediaEngineHeaderExtension>{{kUri, true, true}}));

  // Building with an empty id instantiates every builder. The dynamic_casts pin the order: NACK
  // responder, NACK generator, report receiver, report sender, TWCC receiver.
  auto chain = registry.build("").value();
  const auto& list = chain->interceptors();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_TRUE(dynamic_cast<interceptor::NackResponderInterceptor*>(list[0].get()));
  EXPECT_TRUE(dynamic_cast<interceptor::NackGeneratorInterceptor*>(list[1].get()));
  EXPECT_TRUE(dynamic_cast<interceptor::ReportReceiverInterceptor*>(list[2].get()));
  EXPECT_TRUE(dynamic_cast<interceptor::ReportSenderInterceptor*>(list[3].get()));
  EXPECT_TRUE(dynamic_cast<interceptor::TwccReceiverInterceptor*>(list[4].get()));
}

TEST(DefaultInterceptors, BeforeAnyCodecOnlyTheExtensionIsRegistered) {
  webrtc::MediaEngine engine;
  interceptor::Registry registry;
  ASSERT_TRUE(webrtc::add_default_interceptors(registry, engine));
  EXPECT_TRUE(engine.video_codecs().empty());
  EXPECT_EQ(engine.header_extensions().size(), 1u);
  EXPECT_EQ(registry.size(), 5u);
}

TEST(DefaultInterceptors, NoFreeExtensionEndsItWithTheEnginesError) {
  webrtc::MediaEngine engine;
  // Filling all kMaxHeaderExtensions slots with distinct URIs leaves no id for the transport-cc
  // URI.
  for (size_t i = 0; i < webrtc::MediaEngine::kMaxHeaderExtensions; ++i)
    ASSERT_TRUE(engine.register_header_extension("urn:test:" + std::to_string(i), RTPCodecType::Video));
  interceptor::Registry registry;
  auto r = webrtc::add_default_interceptors(registry, engine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), webrtc::ErrorKind::ErrRegisterHeaderExtensionNoFreeID);
  // An empty registry shows that no builder was added once the extension registration failed.
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
