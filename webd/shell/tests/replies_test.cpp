// The shared answers: the no-store static reply and a session event's error code.

#include <gtest/gtest.h>

#include "core/error_class.hpp"
#include "core/proto.hpp"
#include "webd/shell/replies.hpp"

namespace quarn::webd {
namespace {

TEST(Replies, StaticNoStore) {
  const auto res = serve_static_no_store("text/css; charset=utf-8", "body{}");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[httpd::http::field::content_type], "text/css; charset=utf-8");
  EXPECT_EQ(res[httpd::http::field::cache_control], "no-store");
  EXPECT_EQ(res.body(), "body{}");
}

struct FakeEvent {
  std::string error;
  std::string error_code;
};

TEST(Replies, EventErrorCodeFollowsTheWireKind) {
  FakeEvent e;
  set_event_error(e, Error(ErrorKind::Invalid, WireErrorKind::VersionMismatch, "peer speaks revision 9"));
  EXPECT_EQ(e.error, "peer speaks revision 9");
  EXPECT_EQ(e.error_code, "upgradeRequired");
  // The text alone decides nothing.
  set_event_error(e, Error(ErrorKind::Other, "version mismatch: upgrade required"));
  EXPECT_EQ(e.error_code, "");
}

}  // namespace
}  // namespace quarn::webd
