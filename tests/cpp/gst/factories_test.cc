// Factory rules that need no server: custom descriptions, unreachable URLs.
#include "kelvo/factories.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fakes/memory_logger.h"
#include "kelvo/errors.h"

namespace kelvo {
namespace {

class FactoriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  void TearDown() override {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

struct BadDescription {
  const char* name;
  const char* description;
  const char* message_part;
};

class BadDescriptionTest : public FactoriesTest,
                           public ::testing::WithParamInterface<BadDescription> {};

TEST_P(BadDescriptionTest, BuildRaisesWithGStreamersWords) {
  const BadDescription& bad = GetParam();
  int completed = 0;
  CustomPipelineFactory factory(bad.description, "rtsp://user:secret@camera/x", nullptr,
                                [&](const std::shared_ptr<Pipeline>&) { ++completed; });
  try {
    factory.build();
    FAIL() << "no error";
  } catch (const StreamSetupError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(bad.message_part), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
  EXPECT_EQ(completed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadDescriptionTest,
    ::testing::Values(
        BadDescription{"NoAppsink", "videotestsrc ! fakesink", "exactly one appsink, not 0"},
        BadDescription{"TwoAppsinks",
                       "videotestsrc ! tee name=t t. ! queue ! appsink t. ! queue ! appsink",
                       "exactly one appsink, not 2"},
        BadDescription{"NoSuchElement", "videotestsrc ! kelvonosuchelement ! appsink",
                       "no element \"kelvonosuchelement\""},
        BadDescription{"SyntaxError", "videotestsrc ! ! appsink", "Cannot parse"},
        BadDescription{"PasswordMasked", "rtspsrc location=rtsp://user:secret@camera/x ! fakesink",
                       "rtsp://user:***@camera/x"}),
    [](const auto& info) { return std::string(info.param.name); });

// An unreachable camera must fail the playing wait at once, not after the whole time-out.
class UnreachableTest : public FactoriesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnreachableTest, WaitUntilPlayingFailsFast) {
  const std::string scheme = GetParam();
  // Port 1 on loopback: nothing listens there, the connection is refused at once.
  const std::string url = scheme + "://user:secret@127.0.0.1:1/stream";
  testing::MemoryLogger logger;
  std::shared_ptr<PipelineFactory> factory;
  if (scheme == "rtsp") {
    factory = std::make_shared<RtspPipelineFactory>(url, 100, nullptr, true, nullptr, &logger);
  } else {
    factory = std::make_shared<HttpPipelineFactory>(url, nullptr, nullptr, &logger);
  }
  std::shared_ptr<Pipeline> pipeline = factory->build();
  const auto start = std::chrono::steady_clock::now();
  try {
    pipeline->wait_until_playing(9, 30.0);
    FAIL() << "no error";
  } catch (const StreamSetupError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Stream 9"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  pipeline->set_state(GST_STATE_NULL);
  pipeline->wait_until_null(9, 10.0);
  pipeline->release_resources();
}

INSTANTIATE_TEST_SUITE_P(Schemes, UnreachableTest, ::testing::Values("rtsp", "http"));

}  // namespace
}  // namespace kelvo
