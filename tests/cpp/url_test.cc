#include "kelvo/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

TEST(UrlScheme, FollowsUrlsplit) {
  EXPECT_EQ(url_scheme("rtsp://cam/stream"), "rtsp");
  EXPECT_EQ(url_scheme("RTSP://cam/stream"), "rtsp");
  EXPECT_EQ(url_scheme("https://cam/x.mjpg"), "https");
  EXPECT_EQ(url_scheme("file:///tmp/a.mp4"), "file");
  EXPECT_EQ(url_scheme("svn+ssh://host/x"), "svn+ssh");
  EXPECT_EQ(url_scheme("  \x01rtsp://cam"), "rtsp");
  EXPECT_EQ(url_scheme("rt\tsp://cam"), "rtsp");
  EXPECT_EQ(url_scheme("cam/stream"), "");
  EXPECT_EQ(url_scheme(""), "");
  EXPECT_EQ(url_scheme("://x"), "");
  EXPECT_EQ(url_scheme("1rtsp://cam"), "");
  EXPECT_EQ(url_scheme("rt_sp://cam"), "");
  EXPECT_EQ(url_scheme("localhost:8554"), "localhost");
}

struct UrlCase {
  const char* url;
  const char* location;
  const char* user;      // null: no user
  const char* password;  // null: no password
  const char* host;
  const char* port;  // null: no port
  bool host_valid;
};

class ParseUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTest, SplitsCredentialsHostAndPort) {
  const UrlCase& c = GetParam();
  const ParsedUrl url = parse_url(c.url);
  EXPECT_EQ(url.location, c.location);
  EXPECT_EQ(url.has_user, c.user != nullptr);
  EXPECT_EQ(url.user, c.user ? c.user : "");
  EXPECT_EQ(url.has_password, c.password != nullptr);
  EXPECT_EQ(url.password, c.password ? c.password : "");
  EXPECT_EQ(url.host, c.host);
  EXPECT_EQ(url.has_port, c.port != nullptr);
  EXPECT_EQ(url.port, c.port ? c.port : "");
  EXPECT_EQ(url.host_valid, c.host_valid);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseUrlTest,
    ::testing::Values(
        UrlCase{"rtsp://cam:554/live", "rtsp://cam:554/live", nullptr, nullptr, "cam", "554", true},
        UrlCase{"rtsp://admin:p%40ss@cam/live?ch=1&sub=0", "rtsp://cam/live?ch=1&sub=0", "admin",
                "p@ss", "cam", nullptr, true},
        UrlCase{"http://user@host/x.mjpg", "http://host/x.mjpg", "user", nullptr, "host", nullptr,
                true},
        UrlCase{"rtsp://a:b:c@h", "rtsp://h", "a", "b:c", "h", nullptr, true},
        UrlCase{"rtsp://host/path@x", "rtsp://host/path@x", nullptr, nullptr, "host", nullptr, true},
        UrlCase{"http://u:s3cr3tPW)x@127.0.0.1:1/x", "http://127.0.0.1:1/x", "u", "s3cr3tPW)x",
                "127.0.0.1", "1", true},
        UrlCase{"http://u:p#w?x y'@h?q#f", "http://h?q#f", "u", "p#w?x y'", "h", nullptr, true},
        UrlCase{"http://u:50%off%2F%00%4@h/", "http://h/", "u", "50%off/%00%4", "h", nullptr, true},
        UrlCase{"http://u:pa/ss@h:8080/x", "http://h:8080/x", "u", "pa/ss", "h", "8080", true},
        UrlCase{"  rtsp://cam/x", "rtsp://cam/x", nullptr, nullptr, "cam", nullptr, true},
        UrlCase{"rtsp://[::1]:8554/x", "rtsp://[::1]:8554/x", nullptr, nullptr, "[::1]", "8554",
                true},
        UrlCase{"rtsp://[::1:1/x", "rtsp://[::1:1/x", nullptr, nullptr, "[::1:1", nullptr, false},
        UrlCase{"rtsp://[]/x", "rtsp://[]/x", nullptr, nullptr, "[]", nullptr, false},
        UrlCase{"http://h:-5/x", "http://h:-5/x", nullptr, nullptr, "h", "-5", true},
        UrlCase{"http://u:p@/x", "http:///x", "u", "p", "", nullptr, true},
        UrlCase{"http://", "http://", nullptr, nullptr, "", nullptr, true},
        UrlCase{"rtsp:", "rtsp:", nullptr, nullptr, "", nullptr, true},
        UrlCase{"not a url", "not a url", nullptr, nullptr, "", nullptr, true}));

struct MaskCase {
  const char* text;
  const char* masked;
};

class MaskPasswordTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskPasswordTest, HidesSecretsAndNothingElse) {
  EXPECT_EQ(mask_password(GetParam().text), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MaskPasswordTest,
    ::testing::Values(
        MaskCase{"rtsp://user:secret@10.0.0.5/stream1", "rtsp://user:***@10.0.0.5/stream1"},
        MaskCase{"rtsp://user:se:cr@et@cam:554/x?y=1", "rtsp://user:***@cam:554/x?y=1"},
        MaskCase{"Could not open: \"rtsp://a:b@cam/x\" (debug)",
                 "Could not open: \"rtsp://a:***@cam/x\" (debug)"},
        MaskCase{"two: http://u:p@a/ and rtsp://v:q@b", "two: http://u:***@a/ and rtsp://v:***@b"},
        MaskCase{"(URL: http://u:p) w@h, then rtsp://v:q@b)",
                 "(URL: http://u:***@h, then rtsp://v:***@b)"},
        MaskCase{"http://u:pa/ss@h/x failed", "http://u:***@h/x failed"},
        MaskCase{"rtsp://user@cam/x", "rtsp://user@cam/x"},
        MaskCase{"rtsp://cam:554/x@y", "rtsp://cam:554/x@y"},
        MaskCase{"no url here: a:b@c", "no url here: a:b@c"}, MaskCase{"", ""},
        MaskCase{"http://", "http://"},
        MaskCase{"souphttpsrc user-pw=s3cret location=x ! appsink",
                 "souphttpsrc user-pw=*** location=x ! appsink"},
        MaskCase{"rtspsrc proxy-pw = \"a \\\" b\" ! x", "rtspsrc proxy-pw = \"***\" ! x"},
        MaskCase{"http://cam/snap.cgi?user=admin&pwd=s3cret&x=1",
                 "http://cam/snap.cgi?user=admin&pwd=***&x=1"},
        MaskCase{"x PassWord='a b' y", "x PassWord='***' y"},
        MaskCase{"x264enc key-int-max=10 bitrate=800", "x264enc key-int-max=10 bitrate=800"}));

// Every printable ASCII character and a few non-ASCII ones, alone in a password: the password
// reaches the source whole and no text shows it, wherever the URL stands.
TEST(MaskPassword, EveryCharacterInAPassword) {
  std::vector<std::string> odd;
  for (char c = 0x20; c < 0x7f; ++c) odd.emplace_back(1, c);
  for (const char* s : {"\xc3\xa4", "\xe5\xaf\x86", "\xf0\x9f\x94\x91"}) odd.emplace_back(s);
  for (const std::string& c : odd) {
    const std::string password = "S3" + c + "kr1t" + c;
    const std::string written = c == "/" ? "S3%2Fkr1t%2F" : password;
    for (const std::string& rest : {std::string("cam:554/x?y=1"), std::string("cam")}) {
      const std::string url = "rtsp://viewer:" + written + "@" + rest;
      const ParsedUrl parsed = parse_url(url);
      EXPECT_EQ(parsed.password, password) << url;
      EXPECT_EQ(parsed.location, "rtsp://" + rest) << url;
      const std::string masked = "rtsp://viewer:***@" + rest;
      for (const std::string& text :
           {url, "kelvo.stream." + url, "Could not open \"" + url + "\" (debug: x)",
            "(URL: " + url + ")", url + " then http://a:S3kr1t@b/ ok"}) {
        const std::string out = mask_password(text);
        EXPECT_EQ(out.find("kr1t"), std::string::npos) << text << " -> " << out;
        EXPECT_NE(out.find(masked), std::string::npos) << text << " -> " << out;
      }
    }
  }
}

}  // namespace
}  // namespace kelvo
