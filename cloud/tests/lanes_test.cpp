// The three lanes through a TLS front (nghttpx) before a backend: HTTP/1.1 spreads concurrent
// requests over connections of their own, the HTTP/2 lanes share one, and the protocol label
// names what was used.

#include <gtest/gtest.h>

#include <future>

#include "cloud/files.hpp"
#include "cloud/tests/cloud_fixture.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/nghttpx.hpp"

namespace quarn::cloud {
namespace {

namespace asio = boost::asio;
using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

class CloudLanesTest : public test::CloudTest {};

TEST_F(CloudLanesTest, EightConcurrentListingsPerLane) {
  // Slow answers keep the eight requests in flight at once.
  HttpStub backend([](const StubRequest& r) {
    if (r.path != "/storage/list") return StubResponse{404, R"({"error":"no route"})"};
    return StubResponse{200, R"({"entries":[{"name":"a","isDir":false,"size":1}]})", "application/json",
                        std::chrono::milliseconds(40)};
  });
  ASSERT_TRUE(backend.ok());
  testing::Nghttpx front(backend.port());
  if (!front.ok()) GTEST_SKIP() << front.error();

  for (const auto& row : test::LANE_ROWS) {
    http::StreamClientOptions roots;
    roots.extra_root_pems = {front.ca_pem()};
    auto c = client_for(front.base_url() + "/storage", roots, row.mode);
    std::vector<std::future<CloudResult<std::vector<Entry>>>> calls;
    for (int i = 0; i < 8; ++i)
      calls.push_back(asio::co_spawn(rt_.executor(), cloud_list(c, fmt::format("dir{}", i)), asio::use_future));
    for (auto& call : calls) {
      auto r = call.get();
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_EQ(r->size(), 1u);
    }
    EXPECT_EQ(c.http->connections_opened(), row.connections) << row.label;
    EXPECT_EQ(last_protocol(c), row.label);
  }
  const auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 24u);
  for (const auto& r : seen) EXPECT_EQ(r.headers.at("authorization"), fmt::format("Bearer {}", test::TEST_TOKEN));
}

}  // namespace
}  // namespace quarn::cloud
