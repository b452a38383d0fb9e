// Settings that cannot work are refused before anything is built, naming what is wrong.
#include "kelvo/settings_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "kelvo/errors.h"

namespace kelvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

enum class Refusal { kNone, kValue, kSetup };

struct SettingsCase {
  const char* name;
  std::function<void(ReaderSettings&)> change;
  Refusal refusal;
  const char* message;  // the whole text, or null when only the type matters
};

class SettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTest, RefusesWhatCannotWork) {
  const SettingsCase& c = GetParam();
  ReaderSettings settings;
  settings.url = "rtsp://user:secret@cam:554/x";
  c.change(settings);
  std::string text;
  Refusal refusal = Refusal::kNone;
  try {
    validate_reader_settings(settings);
  } catch (const StreamSetupError& e) {
    refusal = Refusal::kSetup;
    text = e.what();
  } catch (const std::invalid_argument& e) {
    refusal = Refusal::kValue;
    text = e.what();
  }
  EXPECT_EQ(refusal, c.refusal) << text;
  if (c.message != nullptr) {
    EXPECT_EQ(text, c.message);
  }
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

#define URL(u) [](ReaderSettings& s) { s.url = u; }
#define BACKOFF(field, value) [](ReaderSettings& s) { s.backoff.field = value; }

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsTest,
    ::testing::Values(
        SettingsCase{"Valid", [](ReaderSettings&) {}, Refusal::kNone, nullptr},
        SettingsCase{"ZeroBackoff", [](ReaderSettings& s) { s.backoff = {0, 0, 0}; },
                     Refusal::kNone, nullptr},
        SettingsCase{"V6WithPort", URL("rtsp://[::1]:8554/x"), Refusal::kNone, nullptr},
        SettingsCase{"EmptyPort", URL("http://cam:/x"), Refusal::kNone, nullptr},
        SettingsCase{"OtherScheme", URL("ftp://"), Refusal::kNone, nullptr},
        SettingsCase{"CustomPipelineUrlIsALabel",
                     [](ReaderSettings& s) {
                       s.url = "rtsp:";
                       s.pipeline_str = "videotestsrc ! appsink";
                     },
                     Refusal::kNone, nullptr},
        SettingsCase{"NulInUrl", [](ReaderSettings& s) { s.url = std::string("rtsp://cam/x\0y", 14); },
                     Refusal::kValue, "Argument 'url' must not contain a NUL character"},
        SettingsCase{"NulInPipeline",
                     [](ReaderSettings& s) {
                       s.pipeline_str = std::string("videotestsrc ! appsink\0 ! junk", 30);
                     },
                     Refusal::kValue, "Argument 'pipeline_str' must not contain a NUL character"},
        SettingsCase{"NaNBase", BACKOFF(base_seconds, kNaN), Refusal::kValue,
                     "Argument 'base_backoff_seconds' must be a finite number of seconds, 0 or "
                     "more, not nan"},
        SettingsCase{"InfiniteMax", BACKOFF(max_seconds, kInf), Refusal::kValue,
                     "Argument 'max_backoff_seconds' must be a finite number of seconds, 0 or "
                     "more, not inf"},
        SettingsCase{"NegativeRandomness", BACKOFF(randomness_seconds, -1.5), Refusal::kValue,
                     "Argument 'backoff_randomness_seconds' must be a finite number of seconds, 0 "
                     "or more, not -1.5"},
        SettingsCase{"NoAuthority", URL("rtsp:"), Refusal::kSetup,
                     "The stream URL has no host: rtsp:"},
        SettingsCase{"EmptyAuthority", URL("http://"), Refusal::kSetup,
                     "The stream URL has no host: http://"},
        SettingsCase{"OnlyCredentials", URL("https://user:secret@/x"), Refusal::kSetup,
                     "The stream URL has no host: https://user:***@/x"},
        SettingsCase{"UnclosedV6", URL("rtsp://[::1:1/x"), Refusal::kSetup,
                     "The stream URL has an invalid host: rtsp://[::1:1/x"},
        SettingsCase{"SpaceInHost", URL("rtsp://my cam/x"), Refusal::kSetup, nullptr},
        SettingsCase{"NegativePort", URL("http://h:-5/x"), Refusal::kSetup,
                     "The stream URL has an invalid port '-5' (a number from 1 to 65535 "
                     "expected): http://h:-5/x"},
        SettingsCase{"PortZero", URL("rtsp://user:secret@h:0/x"), Refusal::kSetup, nullptr},
        SettingsCase{"PortTooLarge", URL("rtsp://h:65536/x"), Refusal::kSetup, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckedStatus, RefusesValuesThatAreNoMember) {
  for (StreamStatus status : kAllStreamStatuses) EXPECT_EQ(checked_status(status), status);
  EXPECT_THROW(checked_status(static_cast<StreamStatus>(5)), std::invalid_argument);
  EXPECT_THROW(checked_status(static_cast<StreamStatus>(-1)), std::invalid_argument);
}

}  // namespace
}  // namespace kelvo
