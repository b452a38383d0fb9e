#include "kelvo/stream_reader.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <random>
#include <thread>
#include <mutex>

#include "fakes/eventually.h"
#include "fakes/fake_thread_launcher.h"
#include "fakes/fake_time.h"
#include "fakes/memory_logger.h"
#include "kelvo/errors.h"

namespace kelvo {
namespace {

using testing::eventually;
using testing::FakeClock;
using testing::FakeRandom;
using testing::FakeSleeper;
using testing::FakeThreadLauncher;
using testing::MemoryLogger;

// A pipeline whose appsink hands out the samples the test feeds it.
class ScriptedPipeline final : public Pipeline {
 public:
  void feed(int width) {
    GstCapsPtr caps(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, nullptr));
    GstBufferPtr buffer(gst_buffer_new());
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.emplace_back(gst_sample_new(buffer.get(), caps.get(), nullptr, nullptr));
    cond_.notify_all();
  }
  void fail_next_pull() {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_next_pull_ = true;
    cond_.notify_all();
  }
  void set_current(GstState state) { current_.store(state); }
  void set_fail_playing(bool fail) { fail_playing_ = fail; }
  bool released() const { return released_.load(); }
  int get_state_calls() const { return get_state_calls_.load(); }

  GstStateChangeReturn set_state(GstState state) override {
    if (state == GST_STATE_NULL) current_.store(GST_STATE_NULL);
    return GST_STATE_CHANGE_SUCCESS;
  }
  PipelineStateQuery get_state(GstClockTime) override {
    get_state_calls_.fetch_add(1);
    return {GST_STATE_CHANGE_SUCCESS, current_.load(), GST_STATE_VOID_PENDING};
  }
  void wait_until_playing(int64_t stream_id, double) override {
    if (fail_playing_) throw StreamSetupError("stream " + std::to_string(stream_id) + " never played");
  }
  void wait_until_null(int64_t, double) override {}
  void release_resources() override {
    released_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    cond_.notify_all();
  }
  void add_destructor(std::function<void()>) override {}
  GstElement* appsink() const override { return nullptr; }
  GstElementPtr get_by_name(const char*) override { return nullptr; }
  GstPadPtr buffer_src_pad() override { return nullptr; }

  GstSamplePtr try_pull_sample(GstClockTime timeout) override {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, std::chrono::nanoseconds(timeout),
                   [&] { return !samples_.empty() || fail_next_pull_ || released_.load(); });
    if (fail_next_pull_) {
      fail_next_pull_ = false;
      throw std::runtime_error("appsink vanished");
    }
    if (samples_.empty() || released_.load()) return nullptr;
    GstSamplePtr sample = std::move(samples_.front());
    samples_.pop_front();
    return sample;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<GstSamplePtr> samples_;  // with mutex_
  bool fail_next_pull_ = false;       // with mutex_
  std::atomic<GstState> current_{GST_STATE_PLAYING};
  std::atomic<bool> fail_playing_{false};
  std::atomic<bool> released_{false};
  std::atomic<int> get_state_calls_{0};
};

class ScriptedFactory final : public PipelineFactory {
 public:
  std::shared_ptr<Pipeline> build() override {
    auto pipeline = std::make_shared<ScriptedPipeline>();
    pipeline->set_fail_playing(fail_playing_);
    std::lock_guard<std::mutex> lock(mutex_);
    pipelines_.push_back(pipeline);
    return pipeline;
  }
  std::shared_ptr<ScriptedPipeline> last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pipelines_.back();
  }
  int builds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(pipelines_.size());
  }
  bool fail_playing_ = false;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptedPipeline>> pipelines_;
};

// A frame per sample, sized by the caps' width; a width of 0 converts to nothing, a negative
// width fails to convert (-1: SampleConversionError, -2: another error).
std::shared_ptr<Frame> convert(const PulledSample& pulled) {
  GstSample* sample = pulled.gst.get();
  int width = 0;
  gst_structure_get_int(gst_caps_get_structure(gst_sample_get_caps(sample), 0), "width", &width);
  if (width == -1) throw SampleConversionError("cannot convert this sample");
  if (width == -2) throw std::logic_error("bug in conversion");
  if (width == 0) return nullptr;
  auto frame = std::make_shared<Frame>();
  frame->width = width;
  frame->height = 1;
  frame->channels = 3;
  return frame;
}

class StreamReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  std::shared_ptr<GstStreamReader> make(ReaderSettings settings = {},
                                        std::shared_ptr<Logger> logger = nullptr) {
    if (settings.url.empty()) settings.url = "rtsp://user:secret@camera/stream";
    if (settings.id == 0) settings.id = 1;
    settings.backoff = {0.0, 0.0, 0.0};
    ReaderDeps deps;
    deps.logger = logger ? logger : logger_;
    deps.launcher = &launcher_;
    deps.time = {&clock_, &sleeper_, &random_};
    deps.make_factory = [this](const FactoryRequest& request) {
      std::lock_guard<std::mutex> lock(requests_mutex_);
      requests_.push_back(request);
      return factory_;
    };
    deps.convert = convert;
    deps.state_change_timeout = state_change_timeout_;
    auto reader = GstStreamReader::create(settings, deps);
    readers_.push_back(reader);
    return reader;
  }

  void TearDown() override {
    for (auto& reader : readers_) {
      reader->wait_until_closed();
      EXPECT_TRUE(eventually([&] { return reader->pulling_finished(); }));
    }
  }

  // Waits until `reader` has published a frame of `width`.
  bool published(const std::shared_ptr<GstStreamReader>& reader, int width) {
    return eventually([&] {
      auto latest = reader->latest_frame();
      return latest->frame && latest->frame->width == width;
    });
  }

  std::shared_ptr<MemoryLogger> logger_ = std::make_shared<MemoryLogger>();
  FakeClock clock_;
  FakeSleeper sleeper_;
  FakeRandom random_;
  std::shared_ptr<ScriptedFactory> factory_ = std::make_shared<ScriptedFactory>();
  std::mutex requests_mutex_;
  std::vector<FactoryRequest> requests_;  // with requests_mutex_
  double state_change_timeout_ = kStateChangeTimeout;
  // Declared last: its destructor joins the threads after the readers have closed them.
  FakeThreadLauncher launcher_;
  std::vector<std::shared_ptr<GstStreamReader>> readers_;
};

TEST_F(StreamReaderTest, ChoosesTheFactoryByScheme) {
  ReaderSettings rtsp;
  rtsp.url = "RTSP://cam/x";
  rtsp.proxied = true;
  rtsp.latency = 350;
  make(rtsp);
  ReaderSettings http;
  http.url = "https://cam/x.mjpg";
  make(http);
  ReaderSettings custom;
  custom.url = "file:///anything";
  custom.pipeline_str = "videotestsrc ! appsink";
  make(custom);
  ASSERT_EQ(requests_.size(), 3u);
  EXPECT_EQ(requests_[0].kind, FactoryRequest::Kind::kRtsp);
  EXPECT_TRUE(requests_[0].force_tcp);
  EXPECT_EQ(requests_[0].latency, 350);
  EXPECT_EQ(requests_[1].kind, FactoryRequest::Kind::kHttp);
  EXPECT_EQ(requests_[2].kind, FactoryRequest::Kind::kCustom);
  EXPECT_EQ(requests_[2].pipeline_str, "videotestsrc ! appsink");
  EXPECT_EQ(requests_[2].url, "file:///anything");
}

TEST_F(StreamReaderTest, UnsupportedSchemeMasksThePasswordAndStartsNothing) {
  ReaderSettings settings;
  settings.url = "file://user:secret@host/x";
  try {
    make(settings);
    FAIL() << "no error";
  } catch (const StreamSetupError& e) {
    EXPECT_STREQ(e.what(),
                 "Unsupported scheme 'file'. Is the provided URL in a valid HTTP or RTSP "
                 "format? Stream URL: file://user:***@host/x");
  }
  EXPECT_TRUE(launcher_.names().empty());
  EXPECT_EQ(factory_->builds(), 0);
}

TEST_F(StreamReaderTest, RefusesSettingsAndStatusesThatCannotWork) {
  ReaderSettings settings;
  settings.url = "http://user:secret@:-5/x";
  EXPECT_THROW(make(settings), StreamSetupError);
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(launcher_.names().empty());
  auto reader = make();
  EXPECT_THROW(reader->set_status(static_cast<StreamStatus>(5)), std::invalid_argument);
  EXPECT_EQ(reader->status(), StreamStatus::kStreaming);
}

TEST_F(StreamReaderTest, StartsTheRestarterThenThePullingThread) {
  auto reader = make();
  EXPECT_EQ(launcher_.names(),
            (std::vector<std::string>{"PipelineRestarterThread", "SamplePullingThread"}));
  EXPECT_EQ(reader->status(), StreamStatus::kStreaming);
  EXPECT_EQ(reader->latest_frame()->frame, nullptr);
}

TEST_F(StreamReaderTest, PublishesEveryFrameInOrderAndResetsTheRestartCount) {
  auto reader = make();
  auto pipeline = factory_->last();
  for (int width = 1; width <= 3; ++width) {
    clock_.advance(1);
    pipeline->feed(width);
    ASSERT_TRUE(published(reader, width));
  }
  auto latest = reader->latest_frame();
  EXPECT_EQ(latest->timestamp, clock_.now());
  EXPECT_TRUE(reader->latest_frame_event()->is_set());
  EXPECT_TRUE(reader->new_frame_event()->is_set());
  EXPECT_EQ(reader->pipeline_state().last_frame_timestamp(), clock_.now());
  EXPECT_EQ(reader->stats().frames_published, 3u);
  EXPECT_EQ(reader->stats().width, 3);
}

TEST_F(StreamReaderTest, SampleWithoutFrameIsSkippedSilently) {
  auto reader = make();
  factory_->last()->feed(0);
  factory_->last()->feed(5);
  ASSERT_TRUE(published(reader, 5));
  EXPECT_EQ(reader->stats().frames_published, 1u);
  EXPECT_EQ(reader->status(), StreamStatus::kStreaming);
}

TEST_F(StreamReaderTest, ConversionErrorsAreLoggedAndRequestARestart) {
  auto reader = make();
  auto first = factory_->last();
  first->feed(4);
  ASSERT_TRUE(published(reader, 4));
  first->feed(-1);
  ASSERT_TRUE(eventually([&] { return factory_->builds() == 2; }));
  EXPECT_EQ(logger_->texts(LogLevel::kError).at(0), "cannot convert this sample");
  EXPECT_EQ(reader->latest_frame()->frame->width, 4);  // the old frame stays published
  EXPECT_TRUE(first->released());

  auto second = factory_->last();
  ASSERT_TRUE(eventually([&] { return reader->status() == StreamStatus::kStreaming; }));
  second->feed(-2);
  ASSERT_TRUE(eventually([&] { return factory_->builds() == 3; }));
  bool found = false;
  for (const auto& line : logger_->lines()) {
    if (line.text ==
        "kelvo: _pull_samples stream_id 1 unexpected error converting sample, requesting "
        "pipeline restart") {
      found = line.with_exception && line.exception.find("bug in conversion") != std::string::npos;
    }
  }
  EXPECT_TRUE(found);
  // Frames reset the back-off count, not the number of restarts a reader reports.
  second = factory_->last();
  ASSERT_TRUE(eventually([&] { return reader->status() == StreamStatus::kStreaming; }));
  second->feed(6);
  ASSERT_TRUE(published(reader, 6));
  EXPECT_EQ(reader->stats().restarts, 2);
  EXPECT_EQ(reader->restarter().restart_count(), 0);
}

TEST_F(StreamReaderTest, WatchdogRestartsAStalledStreamStrictlyAfterTheTimeout) {
  auto reader = make();
  auto pipeline = factory_->last();
  pipeline->set_current(GST_STATE_PAUSED);
  const double started = reader->pipeline_state().start_pipeline_timestamp();
  clock_.set(started + 120.0);
  const int calls = pipeline->get_state_calls();
  ASSERT_TRUE(eventually([&] { return pipeline->get_state_calls() > calls + 3; }));
  EXPECT_EQ(factory_->builds(), 1);
  EXPECT_EQ(logger_->count_containing("watchdog"), 0);

  clock_.set(started + 120.5);
  ASSERT_TRUE(eventually([&] { return factory_->builds() == 2; }));
  EXPECT_EQ(logger_->count_containing(
                "kelvo: watchdog stream_id 1 gst_state PAUSED no frame for 120.5s, restarting "
                "pipeline"),
            1);
  EXPECT_EQ(reader->stats().last_error, "watchdog: gst_state PAUSED no frame for 120.5s");
}

TEST_F(StreamReaderTest, PlayingPipelineIsNeverRestartedByTheWatchdog) {
  auto reader = make();
  auto pipeline = factory_->last();
  pipeline->feed(2);
  ASSERT_TRUE(published(reader, 2));
  clock_.advance(100);  // 100 s since the last frame, still PLAYING
  const int calls = pipeline->get_state_calls();
  ASSERT_TRUE(eventually([&] { return pipeline->get_state_calls() > calls + 3; }));
  EXPECT_EQ(factory_->builds(), 1);
}

TEST_F(StreamReaderTest, WaitingForAPipelineWarnsOnEveryTimeOut) {
  state_change_timeout_ = 0.02;
  auto reader = make();
  reader->set_status(StreamStatus::kInitializing);
  ASSERT_TRUE(eventually([&] {
    return logger_->count_containing(
               "kelvo: _pull_sample stream_id 1 StreamStatus.INITIALIZING pipeline timeout") >= 2;
  }));
  reader->set_status(StreamStatus::kStreaming);
  factory_->last()->feed(7);
  EXPECT_TRUE(published(reader, 7));
}

TEST_F(StreamReaderTest, CloseAlwaysEndsWithANoneFrame) {
  for (int i = 0; i < 20; ++i) {
    auto reader = make();
    factory_->last()->feed(9);
    ASSERT_TRUE(published(reader, 9));
    reader->close();
    EXPECT_TRUE(reader->latest_frame_event()->is_set());
    reader->wait_until_closed();
    ASSERT_TRUE(eventually([&] { return reader->pulling_finished(); }));
    EXPECT_EQ(reader->latest_frame()->frame, nullptr);
    EXPECT_EQ(reader->status(), StreamStatus::kClosed);
    EXPECT_EQ(reader->pipeline_state().pipeline(), nullptr);
  }
}

TEST_F(StreamReaderTest, AnUnexpectedErrorEndingThePullingThreadIsReportedAndPublishesNone) {
  auto reader = make();
  factory_->last()->feed(3);
  ASSERT_TRUE(published(reader, 3));
  factory_->last()->fail_next_pull();
  ASSERT_TRUE(eventually([&] { return reader->pulling_finished(); }));
  EXPECT_EQ(reader->latest_frame()->frame, nullptr);
  EXPECT_TRUE(reader->latest_frame_event()->is_set());
  EXPECT_EQ(logger_->count_containing("pulling thread ended on an unexpected error"), 1);
  ASSERT_EQ(launcher_.errors().size(), 1u);
}

TEST_F(StreamReaderTest, FailedConstructionReleasesThePipelineAndLeavesNoThread) {
  factory_->fail_playing_ = true;
  ReaderSettings settings;
  settings.must_play = true;
  EXPECT_THROW(make(settings), StreamSetupError);
  ASSERT_EQ(factory_->builds(), 1);
  EXPECT_TRUE(factory_->last()->released());
  // Only the short-lived thread that stopped the pipeline was started.
  EXPECT_EQ(launcher_.names(), std::vector<std::string>{kTeardownThreadName});
}

// A logger that needs the host's lock to write, as a Python logger needs the GIL.
class HostLockLogger final : public Logger {
 public:
  explicit HostLockLogger(std::mutex& host_lock) : host_lock_(host_lock) {}
  void log(LogLevel, const std::string&) override {
    std::lock_guard<std::mutex> lock(host_lock_);
    lines_.fetch_add(1);
  }
  void log_exception(const std::string& text, std::exception_ptr) override {
    log(LogLevel::kError, text);
  }
  int lines() const { return lines_.load(); }

 private:
  std::mutex& host_lock_;
  std::atomic<int> lines_{0};
};

// Host threads hammer every operation while readers restart all the time. The calls that a
// binding makes while it holds the host's lock (the GIL) hold it here too, and every core line
// needs it: a core thread that logs while holding a lock such a call waits for freezes the
// test, which the watchdog then ends.
TEST_F(StreamReaderTest, HostCallsAndRestartsNeverFreezeTogether) {
  std::mutex host_lock;
  auto logger = std::make_shared<HostLockLogger>(host_lock);
  std::vector<std::shared_ptr<GstStreamReader>> readers;
  for (int id = 1; id <= 4; ++id) {
    ReaderSettings settings;
    settings.id = id;
    settings.keyframes_only = id % 2 == 0;
    readers.push_back(make(settings, logger));
  }
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!done.load()) {
      std::fprintf(stderr, "frozen: host calls and core threads wait for each other\n");
      std::abort();
    }
  });

  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto running = [&] { return std::chrono::steady_clock::now() < stop; };
  std::vector<std::thread> threads;
  // The camera side: frames and frames that fail to convert (a restart each).
  threads.emplace_back([&] {
    for (int n = 1; running(); ++n) {
      factory_->last()->feed(n % 7 == 0 ? -1 : 1 + n % 5);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int seed = 0; seed < 3; ++seed) {
    threads.emplace_back([&, seed] {
      std::mt19937 rng(seed);
      for (int n = 0; running(); ++n) {
        GstStreamReader& r = *readers[rng() % readers.size()];
        switch (rng() % 8) {
          case 0: {  // read under the host lock, as the bindings do
            std::lock_guard<std::mutex> lock(host_lock);
            r.stats();
            (void)r.status();
            (void)r.latest_frame();
            (void)r.keyframes_only();
            (void)r.new_frame_event()->is_set();
            break;
          }
          case 1:
            r.set_keyframes_only(rng() % 2 == 0);
            break;
          case 2:
            r.set_status(rng() % 2 ? StreamStatus::kHalted : StreamStatus::kStreaming);
            break;
          case 3:
            r.latest_frame_event()->wait(0.001);
            r.latest_frame_event()->clear();
            break;
          case 4:
            r.new_status_event()->wait(0.001);
            r.new_status_event()->clear();
            break;
          case 5:
            if (rng() % 200 == 0) r.close_without_waiting();
            break;
          case 6:
            if (rng() % 400 == 0) r.close();
            break;
          default:
            r.pipeline_state().request_restart();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int64_t restarts = 0;
  for (auto& reader : readers) {
    restarts += reader->stats().restarts;
    reader->wait_until_closed();
    EXPECT_TRUE(eventually([&] { return reader->pulling_finished(); }));
    EXPECT_EQ(reader->status(), StreamStatus::kClosed);
  }
  done.store(true);
  watchdog.join();
  EXPECT_GT(restarts, 10);
  EXPECT_GT(logger->lines(), 0);
}

}  // namespace
}  // namespace kelvo
