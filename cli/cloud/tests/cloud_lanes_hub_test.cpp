// `quarn cloud up` and `down` of a file large enough for parallel parts over the lanes besides
// plain HTTP/1.1: h2-adaptive through a TLS front (nghttpx) before the hub program, and the hub's
// QUIC upload plane; the stored object and the downloaded file both equal the local one.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cli/cloud/tests/cloud_hub_suite.hpp"
#include "core/tests/notice_capture.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::cli::testing {
namespace {

namespace fs = std::filesystem;

class CloudLanesHubTest : public CloudHubSuite {};

TEST_F(CloudLanesHubTest, FortyMebibytesComeBackByteForByteOverH2AdaptiveAndQuic) {
  start({{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}});
  become("lanes-user");
  quarn::testing::Nghttpx front(*hub_->port);
  if (!front.ok()) GTEST_SKIP() << front.error();
  http::StreamClientOptions options;
  options.extra_root_pems = {front.ca_pem()};
  set_cloud_lane_options(options);
  // The dispatch says which lane carried each upload.
  quarn::testing::ScopedEnv debug("QUARN_CLOUD_QUIC_DEBUG", "1");

  const std::string fronted = fmt::format("wss://127.0.0.1:{}/ws", front.port());
  struct Row {
    std::string what, signal;
    std::vector<std::string> switches;
    std::string lane_line;  // among the upload's notices
  };
  const std::vector<Row> rows = {
      {"h2-adaptive", fronted, {"--http-mode", "h2-adaptive"}, "dispatch: QUIC not tried (enabled=false"},
      {"http1 through the front", fronted, {"--http-mode", "http1"}, "dispatch: QUIC not tried (enabled=false"},
      {"quic", hub_->signal_url(), {"--quic"}, "dispatch: QUIC done"},
  };
  unsigned seed = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = fmt::format("big{}.bin", seed);
    const std::string bytes = seeded_bytes(40u << 20, seed++);
    write_local_file(local("src/" + name), bytes);

    std::vector<std::string> up = row.switches;
    up.insert(up.end(), {"up", local("src/" + name).string(), "lanes"});
    quarn::test::NoticeCapture notices;
    auto sent = cloud(up, false, row.signal);
    const std::string lanes = notices.take();
    ASSERT_TRUE(sent.ok()) << sent.error() << "\n" << sent.err << lanes;
    EXPECT_NE(lanes.find(row.lane_line), std::string::npos) << lanes;
    EXPECT_EQ(file_blake3(at_store("lanes/" + name)), blake3_hex(bytes));

    std::vector<std::string> down = row.switches;
    down.insert(down.end(), {"down", "lanes/" + name, "--to", local("got").string()});
    auto fetched = cloud(down, false, row.signal);
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_EQ(file_blake3(local("got/" + name)), blake3_hex(bytes));
    EXPECT_FALSE(fs::exists(local("got/" + name + ".partial")));
  }

  // The front answered the adaptive lane over HTTP/2.
  auto status = cloud({"--http-mode", "h2-adaptive", "status"}, false, fronted);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_NE(status.out.find("HTTP/2 [h2-adaptive]"), std::string::npos) << status.out;
  EXPECT_TRUE(hub_->hub->running());
}

}  // namespace
}  // namespace quarn::cli::testing
