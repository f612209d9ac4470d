#pragma once
// The uploader page in headless Chromium against the hub in-process (PostgreSQL, the folder store)
// with every portal route the page calls: portals written straight into the tables, a scratch
// folder the browser picks files from, and the script's result judged as texts by name.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/branding/branding_routes.hpp"
#include "signal-server/tests/page_text.hpp"
#include "signal-server/tests/portal_package_fixture.hpp"
#include "signal-server/tests/share_page_browser.hpp"
#include "signal-server/pages/page_style.hpp"

namespace quarn::hub::testing {

class PortalPageBrowser : public PortalUpload {
 protected:
  void SetUp() override {
    QUARN_NEED_BROWSER();
    PortalUpload::SetUp();
    if (IsSkipped()) return;
    serve();
  }

  // The hub with the page and every route it calls; `env` adds QUARN_CLOUD_* settings.
  void serve(std::map<std::string, std::string> env = {}, std::string listen = "127.0.0.1:0") {
    CloudHubOptions options;
    options.env = std::move(env);
    options.listen = std::move(listen);
    options.routes = ServedRows{page_style_routes(), portal_upload_routes(), portal_single_upload_routes(), portal_finish_routes(), portal_public_routes(), branding_routes()};
    PortalUploaderFixture::start(std::move(options));
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string page_url(const std::string& token) const { return origin() + "/storage/p/" + token; }
  std::string route_of(const std::string& line, const std::string& token) const {
    const std::string prefix = " " + origin() + "/storage/p/" + token;
    const auto at = line.find(prefix);
    if (at == std::string::npos) return "";
    const auto rest = line.substr(at + prefix.size());
    return line.substr(0, at) + " " + rest.substr(0, rest.find(' '));
  }

  // A file of `size` bytes of a pattern under the scratch folder; its path.
  std::string make_file(const std::string& relative, std::size_t size, char seed = 'a') {
    const std::filesystem::path path = std::filesystem::path(scratch.path()) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << pattern(size, seed);
    return path.string();
  }
  std::string scratch_path(const std::string& relative) const { return scratch.path() + "/" + relative; }

  // The script's config: the page, a profile of the test's own, and `extra` members (",\"key\":value").
  std::string config(const std::string& url, const std::string& extra = {}) const {
    return "{\"url\":" + json::quote(url) + ",\"sync\":" + json::quote(scratch.path() + "/sync") +
           ",\"profile\":" + json::quote(scratch.path() + "/profile") + extra + "}";
  }
  std::future<std::map<std::string, std::string>> start_script(const std::string& script, const std::string& config) {
    std::filesystem::create_directories(scratch.path() + "/sync");
    return std::async(std::launch::async, [script, config] { return PageBrowser::run(script, config); });
  }
  bool reached(const std::string& name, const std::future<std::map<std::string, std::string>>& running) {
    while (!std::filesystem::exists(scratch.path() + "/sync/" + name + ".ready"))
      if (running.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return false;
    return true;
  }
  void go(const std::string& name) { std::ofstream(scratch.path() + "/sync/" + name + ".go").put('\n'); }

  // Every request stayed on the page's origin, and the page saw no policy violation and opened no
  // dialog.
  void expect_clean(const std::map<std::string, std::string>& out) {
    for (const std::string& line : page_lines(out.at("requests")))
      EXPECT_THAT(line, ::testing::HasSubstr(" " + origin() + "/")) << line;
    EXPECT_EQ(out.at("violations"), "");
    EXPECT_EQ(out.at("dialogs"), "");
  }

  // The one package of the portal: its id, folder and status.
  std::vector<std::string> package_row(const std::string& token) {
    const auto r = sql("SELECT id, coalesce(folder, '-'), status, coalesce(error, '-') FROM cloud_packages "
                       "WHERE portal_token = '" + token + "' ORDER BY created_at, id");
    std::vector<std::string> out;
    for (const auto& row : r)
      out.push_back(row[0].as<std::string>() + "|" + row[1].as<std::string>() + "|" + row[2].as<std::string>() + "|" +
                    row[3].as<std::string>());
    return out;
  }

  quarn::testing::TempDir scratch{"quarn-portal-page"};
};

}  // namespace quarn::hub::testing
