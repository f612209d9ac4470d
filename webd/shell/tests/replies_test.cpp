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

// set_event_error accepts this local type, so it must be a template that works on the event's
// fields and not on one fixed event class.
struct FakeEvent {
  std::string error;
  std::string error_code;
  std::string error_kind;
};

TEST(Replies, EventErrorCodeAndKindFollowTheWireKind) {
  FakeEvent e;
  // The wire kind wins over the local one: ErrorKind::Invalid goes in, yet the event reports
  // VersionMismatch and the code that belongs to it.
  set_event_error(e, Error(ErrorKind::Invalid, WireErrorKind::VersionMismatch, "peer speaks revision 9"));
  EXPECT_EQ(e.error, "peer speaks revision 9");
  EXPECT_EQ(e.error_code, "upgradeRequired");
  EXPECT_EQ(e.error_kind, "VersionMismatch");
  // The text alone decides nothing.
  set_event_error(e, Error(ErrorKind::Other, "version mismatch: upgrade required"));
  // The event is reused, so an empty code also proves that the earlier "upgradeRequired" was
  // overwritten and not left standing.
  EXPECT_EQ(e.error_code, "");
  EXPECT_EQ(e.error_kind, "Unknown");
  struct Row {
    Error error;
    std::string kind;
  };
  // Without a wire kind the local kind supplies the name, as Timeout does. The last two rows share
  // ErrorKind::Cancelled and differ by the wire kind alone.
  const Row rows[] = {
      {Error(ErrorKind::Invalid, WireErrorKind::BadCatalog, "bad catalog: files[1] \"a.bin\": same path as files[0]"),
       "BadCatalog"},
      {Error(ErrorKind::Timeout, "hello wait"), "Timeout"},
      {Error(ErrorKind::Cancelled, "cancelled by the sender"), "Cancelled"},
      {Error(ErrorKind::Cancelled, WireErrorKind::PeerGone, "peer gone"), "PeerGone"},
  };
  for (const Row& r : rows) {
    set_event_error(e, r.error);
    EXPECT_EQ(e.error_kind, r.kind) << r.error.message;
  }
}

}  // namespace
}  // namespace quarn::webd
