#pragma once
// The Cloud page's frames against a hub that stores on s3rver behind a logging nghttpx front, with
// one user's sign-in stored: what the page's operation and job tests over a real store share.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "cloud/tests/signed_in_hub.hpp"
#include "core/auth/token_store.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui::testing {

class CloudPageOnS3 : public cloud::test::CloudHubTest {
 protected:
  void TearDown() override {
    const bool signed_in = frames_.has_value();
    frames_.reset();
    if (signed_in) {
      EXPECT_TRUE(auth::sign_out());
    }
    CloudHubTest::TearDown();
  }
  GuiApp& app() { return frames_->app(); }
  CloudTab& tab() { return frames_->app().cloud; }

  // s3rver with `bucket`, the hub on it, the logging front, `user`'s stored sign-in and the page's
  // frames pointed at the front; the page is not drawn yet.
  void start_world(const std::string& bucket, const std::string& user) {
    s3_.emplace(bucket);
    ASSERT_TRUE(s3_->ok()) << s3_->error();
    hub_.emplace(url(), std::map<std::string, std::string>{{"QUARN_CLOUD_DIR", ""},
                                                           {"QUARN_CLOUD_S3_ENDPOINT", s3_->endpoint()},
                                                           {"QUARN_CLOUD_S3_KEY", quarn::testing::S3rver::access_key},
                                                           {"QUARN_CLOUD_S3_SECRET", quarn::testing::S3rver::secret_key},
                                                           {"QUARN_CLOUD_S3_BUCKET", s3_->bucket()}});
    ASSERT_TRUE(hub_->port) << hub_->err;
    quarn::testing::NghttpxOptions front_options;
    front_options.access_log = true;
    front_.emplace(*hub_->port, std::vector<std::string>{"localhost", "127.0.0.1"}, front_options);
    ASSERT_TRUE(front_->ok()) << front_->error();
    user_ = user;
    ASSERT_TRUE(quarn::testing::store_sign_in(hub_->token(user), hub_->issuer));
    frames_.emplace();
    set_language("en");
    app().signal_url = fmt::format("wss://127.0.0.1:{}/ws", front_->port());
    tab().lane_options.extra_root_pems = {front_->ca_pem()};
  }

  void frame() {
    frames_->run_frame_with([](GuiApp& a, Frame&) {
      a.items.clear();
      const ImGuiViewport* vp = ImGui::GetMainViewport();
      ImGui::SetNextWindowPos(vp->WorkPos);
      ImGui::SetNextWindowSize(vp->WorkSize);
      ImGui::Begin("cloud-page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      (void)draw_cloud_tab(a.cloud, a, true);
      ImGui::End();
    });
  }
  void key(int glfw_key) {
    frame();
    frames_->press(glfw_key);
    frame();
  }
  bool frames_until(const std::function<bool()>& done) {
    return frames_until_posted(app().repaint, [&] { frame(); }, done, std::chrono::seconds(90));
  }
  std::optional<std::size_t> row(const std::string& name) {
    for (std::size_t i = 0; i < tab().entries.size(); ++i)
      if (tab().entries[i].name == name) return i;
    return std::nullopt;
  }
  bool lists(const std::string& name) { return row(name).has_value(); }

  // The user's object keys in s3rver that hold `part`, below the user's own prefix.
  std::vector<std::string> keys_holding(const std::string& part) {
    std::vector<std::string> keys;
    const std::filesystem::path root = std::filesystem::path(s3_->data_dir()) / s3_->bucket() / "users" / user_;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string rel = std::filesystem::relative(it->path(), root, ec).string();
      if (rel.ends_with("._S3rver_object") && rel.find(part) != std::string::npos) keys.push_back(rel);
    }
    return keys;
  }
  // The front's access log lines that start with `line_start`.
  std::size_t log_count(const std::string& line_start) {
    const std::string log = front_->access_log();
    std::size_t n = 0;
    for (std::size_t at = log.find(line_start); at != std::string::npos; at = log.find(line_start, at + 1))
      if (at == 0 || log[at - 1] == '\n') ++n;
    return n;
  }
  // The front writes its log line after the answer: a count read at once can miss the latest.
  bool logged_at_least(const std::string& line_start, std::size_t n) {
    return quarn::testing::eventually([&] { return log_count(line_start) >= n; }, std::chrono::seconds(10));
  }
  // The log holds exactly `n` such lines.
  bool logged(const std::string& line_start, std::size_t n) {
    return quarn::testing::eventually([&] { return log_count(line_start) == n; }, std::chrono::seconds(10)) ||
           log_count(line_start) == n;
  }

  quarn::testing::TempDir dir_{"quarn-cloud-page-s3"};
  quarn::testing::ScopedEnv no_wait_{"QUARN_CLOUD_BUSY_RETRY_SECS", "0"};
  quarn::testing::ScopedEnv config_{"QUARN_CONFIG_ROOT", dir_.path() + "/config"};
  std::optional<quarn::testing::S3rver> s3_;
  std::optional<cloud::test::SignedInHub> hub_;
  std::optional<quarn::testing::Nghttpx> front_;
  std::optional<GuiFrames> frames_;
  std::string user_;
};

}  // namespace quarn::gui::testing
