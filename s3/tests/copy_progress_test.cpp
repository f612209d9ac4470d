// Copies that the service does not finish in one answer: an Azure copy reported pending is waited
// out through the target's properties (and one that fails says so), and a Cloud Storage rewrite is
// repeated with its token until it is done.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "s3/azure_store.hpp"
#include "s3/gcs_store.hpp"
#include "tests/support/fake_gcs.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;

// Each test blocks in run() while the runtime's two threads carry the copy through its polls or
// repeats.
class CopyProgress : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }
  Runtime rt_{2};
};

// The server plays both ends of the copy: it gives the source's size, accepts the PUT as pending,
// and then steps through the case's states as the target is polled.
TEST_F(CopyProgress, AzureWaitsOutAPendingCopyAndReportsOneThatFailed) {
  struct Case {
    std::vector<std::string> states;  // what the target's properties say, poll by poll
    bool copied;
  };
  const Case cases[] = {
      {{"pending", "pending", "success"}, true},
      {{"pending", "failed"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.states.back());
    std::atomic<std::size_t> polls{0};
    testing::RecordingServer server([&](const testing::RecordedRequest& r) {
      testing::RecordedReply reply;
      // The source's HEAD has to be told apart before the general HEAD branch below, or it would
      // use up one of the states and be counted as a poll.
      if (r.method == "HEAD" && r.target.ends_with("/from")) {
        reply.headers = {{"Content-Length", "5"}};
      } else if (r.method == "PUT") {
        reply.status = 202;
        reply.headers = {{"x-ms-copy-status", "pending"}};
      } else if (r.method == "HEAD") {
        // The index stops at the last state, so a surplus poll repeats it instead of reading past
        // the vector. The counter still rises, which lets the check on the number of polls catch
        // it.
        const std::size_t at = std::min(polls.fetch_add(1), c.states.size() - 1);
        reply.headers = {{"Content-Length", "5"}, {"x-ms-copy-status", c.states[at]}};
      }
      return reply;
    });
    ASSERT_TRUE(server.ok()) << server.error();
    // Each case has a server on a port of its own, so the variable is set anew per case, ahead of
    // the configuration that takes the address from it.
    testing::ScopedEnv moved("QUARN_AZURE_EMULATOR_URL", fmt::format("http://127.0.0.1:{}", server.port()).c_str());
    auto config = azure_emulator_config("box");
    ASSERT_TRUE(config) << config.error().message;
    auto client = http::StreamClient::create();
    ASSERT_TRUE(client);
    auto store = open_azure_store(*config, *client);
    ASSERT_TRUE(store) << store.error().message;
    auto copied = run((*store)->copy("from", "to"));
    EXPECT_EQ(copied.has_value(), c.copied);
    if (!c.copied) {
      EXPECT_EQ(copied.error().message, "copy from: the service reports it failed");
    }
    // Three polls in the first case and two in the second: polling has to end at the first state
    // that is not pending.
    EXPECT_EQ(polls.load(), c.states.size());
    for (const auto& r : server.requests())
      if (r.method == "PUT") {
        // Azure fetches the source itself, so the header must carry its full URL with account and
        // container, not just the blob's name.
        const auto source =
            std::find_if(r.fields.begin(), r.fields.end(), [](const auto& f) { return f.first == "x-ms-copy-source"; });
        ASSERT_NE(source, r.fields.end());
        EXPECT_EQ(source->second, fmt::format("http://127.0.0.1:{}/devstoreaccount1/box/from", server.port()));
      }
  }
}

TEST_F(CopyProgress, GcsRepeatsTheRewriteUntilItIsDone) {
  testing::FakeGcs gcs;
  ASSERT_TRUE(gcs.ok()) << gcs.error();
  testing::ScopedEnv base("QUARN_GOOGLE_API_BASE", gcs.base_url().c_str());
  auto client = http::StreamClient::create();
  ASSERT_TRUE(client);
  auto store = open_gcs_store({gcs.bucket(), gcs.key_json(), google_endpoints()}, *client);
  ASSERT_TRUE(store) << store.error().message;
  const std::string body(1 << 20, 'r');
  ASSERT_TRUE(run((*store)->put("big/src", body)));
  // The source is 1 MiB, or 1024 KiB. At 300 KiB a call, three calls move 900 KiB and a fourth the
  // remaining 124 KiB, hence the 4 rewrites expected below.
  gcs.set_rewrite_step(300 * 1024);
  auto copied = run((*store)->copy("big/src", "big/dst"));
  ASSERT_TRUE(copied) << copied.error().message;
  std::size_t rewrites = 0;
  // Adds 1 for each recorded path that holds the marker, since a bool counts as 0 or 1.
  for (const auto& r : gcs.requests()) rewrites += r.path.find("/rewriteTo/") != std::string::npos;
  EXPECT_EQ(rewrites, 4u);
  // The target's size shows that the last rewrite completed the object.
  auto head = run((*store)->head("big/dst"));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->size, body.size());
}

}  // namespace
}  // namespace quarn::s3
