#include "kelvo/url.h"

#include <gtest/gtest.h>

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

TEST(MaskPassword, HidesEveryPassword) {
  EXPECT_EQ(mask_password("rtsp://user:secret@10.0.0.5/stream1"),
            "rtsp://user:***@10.0.0.5/stream1");
  EXPECT_EQ(mask_password("rtsp://user:se:cr@et@cam:554/x?y=1"), "rtsp://user:***@cam:554/x?y=1");
  EXPECT_EQ(mask_password("Could not open resource for reading: \"rtsp://a:b@cam/x\" (debug)"),
            "Could not open resource for reading: \"rtsp://a:***@cam/x\" (debug)");
  EXPECT_EQ(mask_password("two: http://u:p@a/ and rtsp://v:q@b"),
            "two: http://u:***@a/ and rtsp://v:***@b");
}

TEST(MaskPassword, LeavesTextWithoutPasswordAlone) {
  EXPECT_EQ(mask_password("rtsp://user@cam/x"), "rtsp://user@cam/x");
  EXPECT_EQ(mask_password("rtsp://cam:554/x@y"), "rtsp://cam:554/x@y");
  EXPECT_EQ(mask_password("no url here: a:b@c"), "no url here: a:b@c");
  EXPECT_EQ(mask_password(""), "");
  EXPECT_EQ(mask_password("http://"), "http://");
}

}  // namespace
}  // namespace kelvo
