#pragma once
// A portal's public side in the world, as a sender meets it: the requests a sender's program
// makes through the front, and the uploader page in Chromium (portals_page.js beside this file).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "signal-server/tests/share_page_browser.hpp"
#include "tests/e2e/cloud/world.hpp"
#include "tests/support/process.hpp"

namespace quarn::e2e {

// A public request of a portal through the front, as a sender's program makes it.
struct Reply {
  int status = 0;
  std::string body;
};
inline Reply public_call(const CloudWorld& world, std::vector<std::string> args, const std::string& path) {
  args.insert(args.end(), {"-w", "\n%{http_code}"});
  const auto r = world.curl(args, path);
  const auto cut = r.output.rfind('\n');
  if (r.exit_code != 0 || cut == std::string::npos) return {0, r.output};
  return {std::atoi(r.output.c_str() + cut + 1), r.output.substr(0, cut)};
}

struct Package {
  std::string id, grant;
};

// A package declared at the portal `token` with `files` (path and size), as the uploader page
// starts one; `sender` holds the sender's fields.
inline Package declare_package(const CloudWorld& world, const std::string& token, const nlohmann::json& files,
                               nlohmann::json sender = {{"senderName", "Eve"}}) {
  sender["files"] = files;
  const Reply r = public_call(world, {"-X", "POST", "-H", "content-type: application/json", "--data", sender.dump()},
                              "/storage/p/" + token + "/package");
  EXPECT_EQ(r.status, 200) << r.body;
  const auto reply = nlohmann::json::parse(r.body, nullptr, false);
  if (reply.is_discarded()) return {};
  return {reply.value("packageId", ""), reply.value("grant", "")};
}

// One file of a package in a single request: the bytes of the file `body` sent, `declared` announced.
inline Reply send_file(const CloudWorld& world, const std::string& token, const Package& package,
                       const std::string& path, const std::string& body, std::uint64_t declared) {
  return public_call(world,
                     {"-X", "PUT", "-H", fmt::format("x-quarn-size: {}", declared), "--data-binary", "@" + body},
                     fmt::format("/storage/p/{}/file?pkg={}&grant={}&path={}", token, package.id, package.grant, path));
}

// The store's keys inside the folder `folder` (a path below any user's root).
inline std::set<std::string> keys_in_folder(const CloudWorld& world, const std::string& folder) {
  std::set<std::string> out;
  for (const std::string& key : world.s3_keys())
    if (key.find("/" + folder + "/") != std::string::npos) out.insert(key);
  return out;
}

// The uploader page at `url` with `extra` added to the script's config (with `files` and `fields`
// a package is sent), in a profile of its own under `scratch`; the script's observations by name.
inline std::map<std::string, std::string> open_portal_page(const CloudWorld& world, const std::string& url,
                                                           const quarn::testing::TempDir& scratch,
                                                           nlohmann::json extra = {}) {
  nlohmann::json config = extra.is_object() ? extra : nlohmann::json::object();
  config["url"] = url;
  config["sync"] = scratch.path() + "/sync";
  config["profile"] = scratch.path() + "/profile";
  config["spki"] = world.front_spki();
  std::filesystem::create_directories(scratch.path() + "/sync");
  // The hub tests' runner takes scripts beside its own; this one lives with the hosted suite.
  return quarn::hub::testing::PageBrowser::run("../../tests/e2e/cloud/portals_page.js", config.dump());
}

// The sender "Dana Sender" sends the file `file` through the page of the portal `token`; the
// page's observations, or a failure that says what the page showed.
inline ::testing::AssertionResult send_through_portal_page(const CloudWorld& world, const std::string& token,
                                                           const std::string& file,
                                                           const quarn::testing::TempDir& scratch) {
  auto page = open_portal_page(
      world, world.base_url() + "/storage/p/" + token, scratch,
      {{"files", {file}}, {"fields", {{"name", "Dana Sender"}, {"email", "dana@example.com"}, {"pkg", "March"}}}});
  if (page.contains("error")) return ::testing::AssertionFailure() << page["error"];
  if (page["rows"] != "Done")
    return ::testing::AssertionFailure() << "rows: " << page["rows"] << "\nshown: " << page["view"]
                                         << "\nform: " << page["formErr"] << "\nprogress: " << page["progErr"]
                                         << "\nrequests:\n" << page["requests"];
  return ::testing::AssertionSuccess();
}

}  // namespace quarn::e2e
