// A resumable upload's session address comes from the service's reply, and every chunk sent to it
// carries the access token: an address of another origin is refused before any chunk goes out.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "s3/gcs_store.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;

TEST(GcsSession, ASessionAddressOfAnotherOriginIsRefused) {
  Runtime rt(1);
  testing::RecordingServer elsewhere([](const testing::RecordedRequest&) { return testing::RecordedReply{308}; });
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
  const std::string foreign = fmt::format("http://127.0.0.1:{}/upload?upload_id=x", elsewhere.port());
  testing::RecordingServer service([&](const testing::RecordedRequest&) {
    return testing::RecordedReply{200, {{"Location", foreign}}, ""};
  });
  ASSERT_TRUE(service.ok()) << service.error();
  testing::ScopedEnv base("QUARN_GOOGLE_API_BASE", fmt::format("http://127.0.0.1:{}", service.port()).c_str());
  auto client = http::StreamClient::create();
  ASSERT_TRUE(client);
  auto store = open_gcs_store({"bk", "", google_endpoints()}, *client);
  ASSERT_TRUE(store) << store.error().message;
  auto writer = asio::co_spawn(rt.executor(), (*store)->start_multipart("k", 1), asio::use_future).get();
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().kind, ErrorKind::Invalid);
  EXPECT_EQ(writer.error().message, "start upload of k: the reply gives no session address of the service");
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/upload/storage/v1/b/bk/o?uploadType=resumable&name=k");
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace quarn::s3
