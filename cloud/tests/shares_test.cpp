// A share link's token in the owner's edit and revoke requests: always one route segment, so a
// token holding "/", "?" or ".." can never turn the signed-in request onto another hub path, and a
// token that cannot be a segment is refused before anything is sent.

#include "cloud/shares.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "cloud/tests/cloud_fixture.hpp"
#include "tests/support/recording_server.hpp"

namespace quarn::cloud {
namespace {

using testing::RecordedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

class ShareTokenTest : public test::CloudTest {};

TEST_F(ShareTokenTest, EditAndRevokeSendTheTokenAsOneSegmentOrNothingAtAll) {
  RecordingServer server([](const RecordedRequest&) { return RecordedReply{200, {}, "{}"}; });
  ASSERT_TRUE(server.ok()) << server.error();
  const CloudClient c = client_for(fmt::format("http://127.0.0.1:{}/storage", server.port()));
  struct Case {
    std::string token;
    const char* segment;  // nullptr: refused before sending
  };
  const Case cases[] = {
      {"t0k", "t0k"},
      {"a/b?c", "a%2Fb%3Fc"},
      {"../usage", "..%2Fusage"},
      {"a#b&c=d", "a%23b%26c%3Dd"},
      {"a b", "a%20b"},
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.token);
    ShareUpdate update;
    update.max_downloads = 3;
    const std::size_t before = server.requests().size();
    const auto edited = run(update_share(c, k.token, update));
    const auto revoked = run(revoke_share(c, k.token));
    const std::vector<RecordedRequest> sent = server.requests();
    if (!k.segment) {
      ASSERT_FALSE(edited);
      ASSERT_FALSE(revoked);
      EXPECT_EQ(edited.error().kind, ErrorKind::Invalid);
      EXPECT_EQ(revoked.error().kind, ErrorKind::Invalid);
      EXPECT_EQ(sent.size(), before) << "nothing reached the hub";
      continue;
    }
    EXPECT_TRUE(edited) << edited.error().display();
    EXPECT_TRUE(revoked) << revoked.error().display();
    ASSERT_EQ(sent.size(), before + 2);
    const std::string target = std::string("/storage/share/") + k.segment;
    EXPECT_EQ(sent[before].method, "PATCH");
    EXPECT_EQ(sent[before].target, target);
    EXPECT_EQ(sent[before].body, R"({"maxDownloads":3})");
    EXPECT_EQ(sent[before + 1].method, "DELETE");
    EXPECT_EQ(sent[before + 1].target, target);
  }
}

}  // namespace
}  // namespace quarn::cloud
