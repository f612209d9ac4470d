// A client given no roots of its own trusts the system's, loaded when its first TLS connection
// needs them and again when the environment names others, with the system's roots pointed at a
// file of the test's choosing. The first case runs in fresh processes, before anything was loaded.

#include "core/tls_roots.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/http.hpp"
#include "core/http_stream.hpp"
#include "core/runtime.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using testing::RecordedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

// 0: both clients were answered; 1: the streaming client failed, 2: the plain one.
int fetch_both(const RecordingServer& server) {
  Runtime rt{1};
  http::StreamClientOptions options;
  options.pin = http::PinnedHost{"b.h", {{"127.0.0.1", server.port()}}};
  auto streaming = http::StreamClient::create(std::move(options));
  if (!streaming) return 1;
  const std::string url = fmt::format("https://b.h:{}/x", server.port());
  auto answer = asio::co_spawn(
                    rt.executor(),
                    [&]() -> asio::awaitable<Result<std::string>> {
                      http::StreamRequest request{"GET", url};
                      auto sending = streaming->send(std::move(request));
                      auto res = co_await std::move(sending);
                      if (!res) co_return std::unexpected(res.error());
                      auto reading = res->read_all(1024);
                      co_return co_await std::move(reading);
                    }(),
                    asio::use_future)
                    .get();
  if (!answer || *answer != "hi") return 1;
  http::ClientOptions plain_options;
  plain_options.pin = http::PinnedHost{"b.h", {{"127.0.0.1", server.port()}}};
  auto plain = http::Client::create(plain_options);
  if (!plain) return 2;
  http::Request request;
  request.url = url;
  auto got = plain->send(request);
  return got && got->body == "hi" ? 0 : 2;
}

// fetch_both with the system's roots read from `roots` alone.
int fetch_trusting(const std::string& roots, const std::string& dir, const RecordingServer& server) {
  ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  return fetch_both(server);
}

TEST(TlsRootsDeathTest, AClientWithoutRootsOfItsOwnTrustsTheSystemsAtItsFirstConnection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RecordingServer server([](const RecordedRequest&) { return RecordedReply{200, {}, "hi"}; }, {"b.h"});
  ASSERT_TRUE(server.ok()) << server.error();
  testing::TempDir dir("quarn-tls-roots");
  const std::string ours = dir.path() + "/ours.pem";
  std::ofstream(ours) << server.ca_pem();
  // Each case's process makes its own folder (it runs the test from its start) and removes it.
  const auto in_child = [&dir, &server](const std::string& roots) {
    const int code = fetch_trusting(roots, dir.path(), server);
    std::error_code ignored;
    std::filesystem::remove_all(dir.path(), ignored);
    std::_Exit(code);
  };
  EXPECT_EXIT(in_child(ours), ::testing::ExitedWithCode(0), "");
  // The same server's certificate is refused when the system's roots do not hold its authority.
  const std::string other = dir.path() + "/other.pem";
  RecordingServer unrelated([](const RecordedRequest&) { return RecordedReply{200, {}, ""}; }, {"b.h"});
  std::ofstream(other) << unrelated.ca_pem();
  EXPECT_EXIT(in_child(other), ::testing::ExitedWithCode(1), "");
}

TEST(TlsRoots, RootsNamedAnewByTheEnvironmentAreLoadedAnew) {
  RecordingServer server([](const RecordedRequest&) { return RecordedReply{200, {}, "hi"}; }, {"b.h"});
  RecordingServer unrelated([](const RecordedRequest&) { return RecordedReply{200, {}, ""}; }, {"b.h"});
  ASSERT_TRUE(server.ok() && unrelated.ok());
  testing::TempDir dir("quarn-tls-roots");
  const std::string ours = dir.path() + "/ours.pem", other = dir.path() + "/other.pem";
  std::ofstream(ours) << server.ca_pem();
  std::ofstream(other) << unrelated.ca_pem();
  testing::ProcessEnv keep_file("SSL_CERT_FILE", ours.c_str());
  testing::ProcessEnv keep_dir("SSL_CERT_DIR", dir.path().c_str());
  EXPECT_EQ(fetch_trusting(ours, dir.path(), server), 0);
  EXPECT_EQ(fetch_trusting(other, dir.path(), server), 1);
  EXPECT_EQ(fetch_trusting(ours, dir.path(), server), 0);
}

}  // namespace
}  // namespace quarn
