// The restarter's bus watcher and its playing check.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "fakes/fake_pipeline.h"
#include "fakes/fake_thread_launcher.h"
#include "fakes/fake_time.h"
#include "fakes/memory_logger.h"
#include "kelvo/gst_ptr.h"
#include "kelvo/restarter.h"

namespace kelvo {
namespace {

using testing::FakeClock;
using testing::FakeFactory;
using testing::FakePipeline;
using testing::FakeRandom;
using testing::FakeSleeper;
using testing::FakeThreadLauncher;
using testing::MemoryLogger;

constexpr char kPrefix[] = "kelvo: watcher stream_id 7 ";

// A logger whose plain lines fail, to make the pipeline state's status change throw.
class FailingLogger final : public Logger {
 public:
  void log(LogLevel, const std::string&) override { throw std::runtime_error("log failed"); }
  void log_exception(const std::string&, std::exception_ptr) override {
    throw std::runtime_error("log failed");
  }
};

GstMessagePtr error_message(const char* text, const char* debug) {
  GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text);
  GstMessagePtr message(gst_message_new_error(nullptr, error, debug));
  g_error_free(error);
  return message;
}

class WatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    state_->set_factory(factory_);
    state_->build();
    logger_->clear();
    state_->new_status_event()->clear();
  }

  gboolean watch(GstMessage* message) { return restarter_->watcher(nullptr, message, nullptr); }

  std::shared_ptr<MemoryLogger> logger_ = std::make_shared<MemoryLogger>();
  FakeClock clock_;
  FakeSleeper sleeper_;
  FakeRandom random_;
  FakeThreadLauncher launcher_;
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>("f");
  std::shared_ptr<PipelineState> state_ = std::make_shared<PipelineState>(7, logger_, clock_);
  std::shared_ptr<PipelineRestarter> restarter_ =
      std::make_shared<PipelineRestarter>(7, 30.0, BackoffSettings{}, state_, logger_, launcher_,
                                          TimeSources{&clock_, &sleeper_, &random_});
};

TEST_F(WatcherTest, EndOfStreamRequestsARestart) {
  GstMessagePtr eos(gst_message_new_eos(nullptr));
  EXPECT_EQ(watch(eos.get()), TRUE);
  EXPECT_EQ(logger_->texts(LogLevel::kWarning),
            std::vector<std::string>{std::string(kPrefix) + "EOS received, restarting pipeline"});
  EXPECT_EQ(logger_->texts(),
            (std::vector<std::string>{
                std::string(kPrefix) + "EOS received, restarting pipeline",
                "last status StreamStatus.STREAMING, new status StreamStatus.HALTED"}));
  EXPECT_EQ(state_->status(), StreamStatus::kHalted);
  EXPECT_EQ(restarter_->last_error(), "EOS received");
}

TEST_F(WatcherTest, ErrorLineMasksPasswords) {
  GstMessagePtr message = error_message("Could not open rtsp://user:secret@cam/1",
                                        "rtspsrc.c(42): rtsp://user:secret@cam/1 refused");
  EXPECT_EQ(watch(message.get()), TRUE);
  const std::string reason =
      "Could not open rtsp://user:***@cam/1 (debug: rtspsrc.c(42): rtsp://user:***@cam/1 refused)";
  EXPECT_EQ(logger_->texts(LogLevel::kError),
            std::vector<std::string>{std::string(kPrefix) + "pipeline error: " + reason});
  EXPECT_EQ(logger_->count_containing("secret"), 0);
  EXPECT_EQ(state_->status(), StreamStatus::kHalted);
  EXPECT_EQ(restarter_->last_error(), reason);
}

TEST_F(WatcherTest, ErrorWithoutDebugTextWritesNone) {
  GstMessagePtr message = error_message("Internal data stream error.", nullptr);
  EXPECT_EQ(watch(message.get()), TRUE);
  EXPECT_EQ(logger_->texts(LogLevel::kError),
            std::vector<std::string>{std::string(kPrefix) +
                                     "pipeline error: Internal data stream error. (debug: None)"});
}

TEST_F(WatcherTest, TwoErrorsLogTwiceAndHaltOnce) {
  GstMessagePtr first = error_message("first", "d1");
  GstMessagePtr second = error_message("second", "d2");
  watch(first.get());
  watch(second.get());
  EXPECT_EQ(logger_->texts(LogLevel::kError).size(), 2u);
  EXPECT_EQ(logger_->count_containing("new status StreamStatus.HALTED"), 1);
  // The error that halted the stream stays its reason; the second is a consequence.
  EXPECT_EQ(restarter_->last_error(), "first (debug: d1)");
}

TEST_F(WatcherTest, AfterCloseTheLineIsWrittenAndTheStatusStays) {
  state_->close();
  logger_->clear();
  GstMessagePtr eos(gst_message_new_eos(nullptr));
  EXPECT_EQ(watch(eos.get()), TRUE);
  EXPECT_EQ(logger_->texts(),
            std::vector<std::string>{std::string(kPrefix) + "EOS received, restarting pipeline"});
  EXPECT_EQ(state_->status(), StreamStatus::kClosed);
}

// Other messages: no line, no status change, the watch stays.
class WatcherIgnoresTest : public WatcherTest,
                           public ::testing::WithParamInterface<GstMessage* (*)()> {};

TEST_P(WatcherIgnoresTest, OtherMessages) {
  GstMessagePtr message(GetParam()());
  EXPECT_EQ(watch(message.get()), TRUE);
  EXPECT_TRUE(logger_->lines().empty());
  EXPECT_EQ(state_->status(), StreamStatus::kStreaming);
  EXPECT_FALSE(state_->new_status_event()->is_set());
  EXPECT_EQ(restarter_->last_error(), std::nullopt);
}

GstMessage* state_changed() {
  return gst_message_new_state_changed(nullptr, GST_STATE_PAUSED, GST_STATE_PLAYING,
                                       GST_STATE_VOID_PENDING);
}
GstMessage* warning() {
  GError* error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "late buffers");
  GstMessage* message = gst_message_new_warning(nullptr, error, "debug");
  g_error_free(error);
  return message;
}
GstMessage* buffering() { return gst_message_new_buffering(nullptr, 50); }
GstMessage* stream_start() { return gst_message_new_stream_start(nullptr); }

INSTANTIATE_TEST_SUITE_P(Messages, WatcherIgnoresTest,
                         ::testing::Values(&state_changed, &warning, &buffering, &stream_start));

TEST_F(WatcherTest, FailuresStayOnOurSideOfGStreamer) {
  // The state's status line goes to a failing logger after the status lock is released: the
  // request still takes effect.
  auto state = std::make_shared<PipelineState>(7, std::make_shared<FailingLogger>(), clock_);
  auto restarter =
      std::make_shared<PipelineRestarter>(7, 30.0, BackoffSettings{}, state, logger_, launcher_,
                                          TimeSources{&clock_, &sleeper_, &random_});
  GstMessagePtr eos(gst_message_new_eos(nullptr));
  EXPECT_EQ(restarter->watcher(nullptr, eos.get(), nullptr), TRUE);
  EXPECT_EQ(state->status(), StreamStatus::kHalted);
  EXPECT_EQ(logger_->lines().size(), 1u);

  // Even the restarter's own logger failing reaches no further than the watcher.
  auto silent = std::make_shared<PipelineRestarter>(7, 30.0, BackoffSettings{}, state_,
                                                    std::make_shared<FailingLogger>(), launcher_,
                                                    TimeSources{&clock_, &sleeper_, &random_});
  EXPECT_EQ(silent->watcher(nullptr, eos.get(), nullptr), TRUE);
}

TEST_F(WatcherTest, BoundWatcherLetsGoWhenTheRestarterIsGone) {
  PipelineWatcher watcher = restarter_->bus_watcher();
  GstMessagePtr eos(gst_message_new_eos(nullptr));
  EXPECT_EQ(watcher(nullptr, eos.get(), nullptr), TRUE);
  EXPECT_EQ(state_->status(), StreamStatus::kHalted);
  restarter_.reset();
  EXPECT_EQ(watcher(nullptr, eos.get(), nullptr), FALSE);
  restarter_ =
      std::make_shared<PipelineRestarter>(7, 30.0, BackoffSettings{}, state_, logger_, launcher_,
                                          TimeSources{&clock_, &sleeper_, &random_});
}

struct PlayingCase {
  GstState state;
  std::optional<double> frame_age;  // none: no frame yet
  bool playing;
};

class PlayingCheckTest : public WatcherTest, public ::testing::WithParamInterface<PlayingCase> {};

TEST_P(PlayingCheckTest, PlayingMeansPlayingWithARecentFrame) {
  const PlayingCase& c = GetParam();
  const std::shared_ptr<FakePipeline> pipeline = factory_->pipeline(1);
  pipeline->set_current_state(c.state);
  const double now = 5000.0;
  state_->set_last_frame_timestamp(c.frame_age ? std::optional<double>(now - *c.frame_age)
                                               : std::nullopt);

  const PlayingCheck check = restarter_->gst_state_playing(now);

  EXPECT_EQ(check.is_gst_playing, c.playing);
  EXPECT_EQ(check.gst_state, c.state);
  EXPECT_EQ(check.recent_frame, c.frame_age);
  EXPECT_EQ(restarter_->last_gst_state(), c.state);
  EXPECT_EQ(pipeline->get_state_timeouts(), std::vector<GstClockTime>{0});
}

INSTANTIATE_TEST_SUITE_P(Boundaries, PlayingCheckTest,
                         ::testing::Values(PlayingCase{GST_STATE_PLAYING, std::nullopt, false},
                                           PlayingCase{GST_STATE_PLAYING, 0.0, true},
                                           PlayingCase{GST_STATE_PLAYING, 120.0, true},
                                           PlayingCase{GST_STATE_PLAYING, 120.5, false},
                                           PlayingCase{GST_STATE_PAUSED, 1.0, false},
                                           PlayingCase{GST_STATE_READY, std::nullopt, false}));

TEST_F(WatcherTest, PlayingCheckWithoutPipelineReportsNull) {
  state_->set_last_frame_timestamp(90.0);
  state_->shutdown();
  const PlayingCheck check = restarter_->gst_state_playing(100.0);
  EXPECT_FALSE(check.is_gst_playing);
  EXPECT_EQ(check.gst_state, GST_STATE_NULL);
  EXPECT_EQ(check.recent_frame, 10.0);
  EXPECT_EQ(restarter_->last_gst_state(), GST_STATE_NULL);
}

}  // namespace
}  // namespace kelvo
