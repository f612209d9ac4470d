// The updater against a real update site on loopback: a TLS server (its own throw-away authority
// trusted through the updater's seam) serves the manifest, its signature and the package. Each
// case is signed with the build's test key or a stranger's key, and each bad one must end in its
// message and leave no file behind.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "gui/update/release_manifest.hpp"
#include "gui/update/updater.hpp"
#include "gui/update/version_text.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/range_server.hpp"
#include "tests/support/release_signing.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::ProcessEnv;
using quarn::testing::RangeReply;
using quarn::testing::RangeRequest;
using quarn::testing::RangeServer;
using quarn::testing::ReleaseSigner;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

const std::string PACKAGE = [] {
  std::string bytes;
  for (std::uint32_t i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>((i * 7919u) % 251));
  return bytes;
}();

std::string manifest_json(std::string_view version, std::string_view url, std::string_view sha256,
                          std::string_view notes = "", std::string_view asset_version = "") {
  std::string asset = R"({"platform":")" + std::string(UPDATE_PLATFORM) + R"(","kind":"deb","file":"quarn.deb","url":")" +
                      std::string(url) + R"(","sha256":")" + std::string(sha256) + "\"";
  if (!asset_version.empty()) asset += R"(,"version":")" + std::string(asset_version) + "\"";
  asset += "}";
  std::string out = R"({"version":")" + std::string(version) + "\"";
  if (!notes.empty()) out += R"(,"notes_url":")" + std::string(notes) + "\"";
  return out + R"(,"assets":[)" + asset + "]}";
}

// An update site: routes by target, a stall that holds an answer until the site goes, and a home
// of the test's own whose data folder receives the staged packages.
struct UpdateSite {
  TempDir home{"quarn-update-home"};
  std::string data = home.path() + "/data";
  ProcessEnv data_home{"XDG_DATA_HOME", data.c_str()};
  std::mutex mutex;
  std::condition_variable released;
  bool stop = false;
  std::map<std::string, RangeReply> routes;
  std::set<std::string> stalled;
  RangeServer server{"", [this](const RangeRequest& r) { return answer(r); }, {"127.0.0.1"}};
  std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
  ScopedEnv site{"QUARN_SITE_URL", origin.c_str()};
  UpdaterOptions before = set_updater_options({{server.ca_pem()}, 30s});
  Runtime runtime{2};
  Shared<UpdateState> state;
  std::optional<ReleaseSigner> signer = ReleaseSigner::test_key();

  UpdateSite() {
    ::signal(SIGPIPE, SIG_IGN);  // a client that gave up on a stalled answer has closed
    fs::create_directories(data);
    forget_staged_update();
    serve("/pkg/quarn.deb", PACKAGE);
  }
  ~UpdateSite() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    released.notify_all();
    set_updater_options(before);
    forget_staged_update();
  }

  std::optional<RangeReply> answer(const RangeRequest& r) {
    std::unique_lock lock(mutex);
    if (stalled.contains(r.target)) released.wait(lock, [&] { return stop; });
    auto it = routes.find(r.target);
    if (it == routes.end()) return RangeReply{404, "not here"};
    return it->second;
  }
  void serve(const std::string& target, std::string body, unsigned status = 200,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mutex);
    routes[target] = RangeReply{status, std::move(body), std::move(headers)};
  }
  void unserve(const std::string& target) {
    std::lock_guard lock(mutex);
    routes.erase(target);
  }
  void stall(const std::string& target) {
    std::lock_guard lock(mutex);
    stalled.insert(target);
  }
  std::string package_url() const { return origin + "/pkg/quarn.deb"; }
  // The manifest and its signature by the test key.
  void publish(const std::string& manifest) {
    serve("/api/latest", manifest);
    serve("/api/latest.sig", signer->sign(manifest));
  }
  void publish_good(std::string_view version = "0.29.0") {
    publish(manifest_json(version, package_url(), sha256_hex(PACKAGE), origin + "/notes/0.29"));
  }

  UpdateState check() {
    boost::asio::co_spawn(runtime.executor(), check_for_update(state), boost::asio::use_future).get();
    return state.copy();
  }
  UpdateState stage(std::string version, ReleaseAsset asset) {
    state.set(UpdateDownloading{});
    boost::asio::co_spawn(runtime.executor(), stage_update(std::move(version), std::move(asset), state),
                          boost::asio::use_future)
        .get();
    return state.copy();
  }
  UpdateState check_and_stage() {
    const UpdateState offered = check();
    const auto* a = std::get_if<UpdateAvailable>(&offered);
    if (!a) return offered;
    return stage(a->version, a->asset);
  }
  // Every file under the data folder (staged packages, and anything a failure left).
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(data))
      if (!e.is_directory()) out.push_back(e.path().string());
    return out;
  }
};

std::string failure(const UpdateState& s) {
  const auto* f = std::get_if<UpdateFailed>(&s);
  return f ? f->error : "(state " + std::to_string(s.index()) + ")";
}

#define REQUIRE_TEST_KEY(site)                                                     \
  if (!(site).signer) GTEST_SKIP() << "this build trusts no test release key"

TEST(UpdateSite, ASignedManifestOffersTheUpdateAndStagingVerifiesIt) {
  UpdateSite site;
  REQUIRE_TEST_KEY(site);
  site.publish_good();
  const UpdateState offered = site.check();
  const auto* a = std::get_if<UpdateAvailable>(&offered);
  ASSERT_NE(a, nullptr) << failure(offered);
  EXPECT_EQ(a->version, "0.29.0");
  EXPECT_EQ(a->notes_url, site.origin + "/notes/0.29");
  EXPECT_EQ(a->asset.url, site.package_url());

  const UpdateState staged = site.stage(a->version, a->asset);
  const auto* ready = std::get_if<UpdateReady>(&staged);
  ASSERT_NE(ready, nullptr) << failure(staged);
  EXPECT_EQ(ready->version, "0.29.0");
  const fs::path path = ready->installer;
  EXPECT_EQ(path, fs::path(site.data) / "quarn" / "updates" / "0.29.0" / "quarn-0.29.0-setup.deb");
  struct stat file{}, folder{}, updates{};
  ASSERT_EQ(::lstat(path.c_str(), &file), 0);
  ASSERT_EQ(::lstat(path.parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::lstat(path.parent_path().parent_path().c_str(), &updates), 0);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0400u);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(updates.st_mode & 07777, 0700u);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), PACKAGE);
  const auto record = staged_installer();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->path, path);
  EXPECT_EQ(record->sha256, sha256_hex(PACKAGE));

  // A newer release staged later removes the older folder.
  site.publish(manifest_json("0.30.1", site.package_url(), sha256_hex(PACKAGE)));
  const UpdateState second = site.check_and_stage();
  ASSERT_TRUE(std::holds_alternative<UpdateReady>(second)) << failure(second);
  EXPECT_EQ(site.files(), std::vector<std::string>{(fs::path(site.data) / "quarn/updates/0.30.1/quarn-0.30.1-setup.deb").string()});
}

TEST(UpdateSite, UpperCaseDigestsWithWhiteSpaceAndAForeignNotesLink) {
  UpdateSite site;
  REQUIRE_TEST_KEY(site);
  std::string upper = sha256_hex(PACKAGE);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  site.publish(manifest_json("0.29.0", site.package_url(), " " + upper + "\\n", "https://elsewhere.example/notes"));
  const UpdateState offered = site.check();
  const auto* a = std::get_if<UpdateAvailable>(&offered);
  ASSERT_NE(a, nullptr) << failure(offered);
  EXPECT_EQ(a->notes_url, "");
  const UpdateState staged = site.stage(a->version, a->asset);
  EXPECT_TRUE(std::holds_alternative<UpdateReady>(staged)) << failure(staged);
}

// Each way the manifest can be wrong, and what the check says; none stages anything.
TEST(UpdateSite, BadManifestsNeverOffer) {
  struct Case {
    const char* name;
    std::function<void(UpdateSite&)> arrange;
    std::string expected;  // the failure's text, or "" for UpToDate
  };
  const auto good = [](UpdateSite& s) { return manifest_json("0.29.0", s.package_url(), sha256_hex(PACKAGE)); };
  const std::vector<Case> cases = {
      {"byte changed after signing",
       [&](UpdateSite& s) {
         std::string m = good(s);
         s.publish(m);
         m[m.find("quarn.deb")] = 'Q';
         s.serve("/api/latest", m);
       },
       "manifest signature does not verify"},
      {"version raised after signing",
       [&](UpdateSite& s) {
         s.publish(good(s));
         s.serve("/api/latest", manifest_json("9.29.0", s.package_url(), sha256_hex(PACKAGE)));
       },
       "manifest signature does not verify"},
      {"signature missing",
       [&](UpdateSite& s) {
         s.publish(good(s));
         s.unserve("/api/latest.sig");
       },
       "manifest signature missing"},
      {"signature empty",
       [&](UpdateSite& s) {
         s.publish(good(s));
         s.serve("/api/latest.sig", " \n");
       },
       "manifest signature missing"},
      {"signature 63 bytes",
       [&](UpdateSite& s) {
         s.publish(good(s));
         const unsigned char short_sig[63] = {1, 2, 3};
         s.serve("/api/latest.sig", ReleaseSigner::base64(short_sig, sizeof short_sig));
       },
       "bad manifest signature"},
      {"signature over 1 KiB",
       [&](UpdateSite& s) {
         s.publish(good(s));
         s.serve("/api/latest.sig", std::string(2000, 'A'));
       },
       "bad manifest signature"},
      {"signed by another key",
       [&](UpdateSite& s) {
         const std::string m = good(s);
         s.serve("/api/latest", m);
         s.serve("/api/latest.sig", ReleaseSigner::fresh().sign(m));
       },
       "manifest signature does not verify"},
      {"error page instead of the manifest",
       [&](UpdateSite& s) {
         s.publish(good(s));
         s.serve("/api/latest", "<h1>oops</h1>", 500);
       },
       "release manifest: HTTP 500 Internal Server Error"},
      {"redirect to another host",
       [&](UpdateSite& s) {
         s.publish(good(s));
         s.serve("/api/latest", "", 302, {{"Location", "https://evil.example/api/latest"}});
       },
       "release manifest: HTTP 302 Found"},
      {"manifest over 1 MiB",
       [&](UpdateSite& s) {
         std::string m = good(s);
         m.insert(m.size() - 1, ",\"pad\":\"" + std::string(MANIFEST_MAX_BYTES, 'x') + "\"");
         s.publish(m);
       },
       "release manifest over 1048576 bytes"},
      {"signed but not JSON",
       [&](UpdateSite& s) { s.publish("{\"version\":"); },
       "bad manifest: "},
      {"signed downgrade",
       [&](UpdateSite& s) { s.publish(manifest_json("0.28.0", s.package_url(), sha256_hex(PACKAGE))); }, ""},
      {"signed same version", [&](UpdateSite& s) { s.publish(manifest_json(APP_VERSION, s.package_url(), sha256_hex(PACKAGE))); },
       ""},
      {"newer manifest, older asset version",
       [&](UpdateSite& s) { s.publish(manifest_json("0.29.0", s.package_url(), sha256_hex(PACKAGE), "", "0.27")); }, ""},
      {"asset without a digest", [&](UpdateSite& s) { s.publish(manifest_json("0.29.0", s.package_url(), "")); }, ""},
      {"asset on another loopback port",
       [&](UpdateSite& s) {
         s.publish(manifest_json("0.29.0", "https://127.0.0.1:1/pkg/quarn.deb", sha256_hex(PACKAGE)));
       },
       ""},
      {"asset behind a user part",
       [&](UpdateSite& s) {
         s.publish(manifest_json("0.29.0", s.origin + "@evil.example/pkg/quarn.deb", sha256_hex(PACKAGE)));
       },
       ""},
      {"asset on a host that merely begins like the site",
       [&](UpdateSite& s) {
         s.publish(manifest_json("0.29.0", "https://site@evil/pkg/quarn.deb", sha256_hex(PACKAGE)));
       },
       ""},
      {"unusable version", [&](UpdateSite& s) { s.publish(manifest_json("v9", s.package_url(), sha256_hex(PACKAGE))); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSite site;
    REQUIRE_TEST_KEY(site);
    c.arrange(site);
    const UpdateState got = site.check();
    if (c.expected.empty()) {
      EXPECT_TRUE(std::holds_alternative<UpdateUpToDate>(got)) << failure(got);
    } else {
      EXPECT_TRUE(failure(got).starts_with(c.expected)) << failure(got);
    }
    EXPECT_TRUE(site.files().empty());
  }
}

TEST(UpdateSite, AStalledSiteFailsInsteadOfHanging) {
  UpdateSite site;
  REQUIRE_TEST_KEY(site);
  set_updater_options({{site.server.ca_pem()}, 300ms});
  site.publish_good();
  site.stall("/api/latest");
  EXPECT_EQ(failure(site.check()), "no data from the update site for 1 s");

  UpdateSite second;
  set_updater_options({{second.server.ca_pem()}, 300ms});
  second.publish_good();
  const UpdateState offered = second.check();
  const auto* a = std::get_if<UpdateAvailable>(&offered);
  ASSERT_NE(a, nullptr) << failure(offered);
  second.stall("/pkg/quarn.deb");
  EXPECT_EQ(failure(second.stage(a->version, a->asset)), "no data from the update site for 1 s");
  EXPECT_TRUE(second.files().empty());
}

// What staging refuses or fails on, after a good check offered the package.
TEST(UpdateSite, StagingTakesOnlyTheVerifiedPackage) {
  struct Case {
    const char* name;
    std::function<std::pair<std::string, ReleaseAsset>(UpdateSite&, const UpdateAvailable&)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"bytes changed on the site",
       [](UpdateSite& s, const UpdateAvailable& a) {
         std::string other = PACKAGE;
         other[1000] ^= 1;
         s.serve("/pkg/quarn.deb", other);
         return std::pair{a.version, a.asset};
       },
       "checksum mismatch: expected " + sha256_hex(PACKAGE) + ", got "},
      {"error page instead of the package",
       [](UpdateSite& s, const UpdateAvailable& a) {
         s.serve("/pkg/quarn.deb", "gone", 500);
         return std::pair{a.version, a.asset};
       },
       "download: HTTP 500 Internal Server Error"},
      {"redirect to another host",
       [](UpdateSite& s, const UpdateAvailable& a) {
         s.serve("/pkg/quarn.deb", "", 302, {{"Location", "https://evil.example/quarn.deb"}});
         return std::pair{a.version, a.asset};
       },
       "download: HTTP 302 Found"},
      {"another address on the same site",
       [](UpdateSite& s, const UpdateAvailable& a) {
         ReleaseAsset other = a.asset;
         other.url = s.origin + "/pkg/other.deb";
         s.serve("/pkg/other.deb", PACKAGE);
         return std::pair{a.version, other};
       },
       "release asset was not in the verified manifest"},
      {"another digest",
       [](UpdateSite&, const UpdateAvailable& a) {
         ReleaseAsset other = a.asset;
         other.sha256 = std::string(64, 'a');
         return std::pair{a.version, other};
       },
       "release asset was not in the verified manifest"},
      {"another version",
       [](UpdateSite&, const UpdateAvailable& a) { return std::pair{std::string("0.29.1"), a.asset}; },
       "release asset was not in the verified manifest"},
      {"another loopback port",
       [](UpdateSite&, const UpdateAvailable& a) {
         ReleaseAsset other = a.asset;
         other.url = "https://127.0.0.1:1/pkg/quarn.deb";
         return std::pair{a.version, other};
       },
       "release asset is not hosted on the official site"},
      {"a user part",
       [](UpdateSite& s, const UpdateAvailable& a) {
         ReleaseAsset other = a.asset;
         other.url = s.origin + "@evil.example/pkg/quarn.deb";
         return std::pair{a.version, other};
       },
       "release asset is not hosted on the official site"},
      {"no digest",
       [](UpdateSite&, const UpdateAvailable& a) {
         ReleaseAsset other = a.asset;
         other.sha256 = " ";
         return std::pair{a.version, other};
       },
       "no checksum published for this release"},
      {"a version that would name another folder",
       [](UpdateSite&, const UpdateAvailable& a) { return std::pair{std::string("../0.29"), a.asset}; },
       "release manifest has an unusable version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSite site;
    REQUIRE_TEST_KEY(site);
    site.publish_good();
    const UpdateState offered = site.check();
    const auto* a = std::get_if<UpdateAvailable>(&offered);
    ASSERT_NE(a, nullptr) << failure(offered);
    auto [version, asset] = c.arrange(site, *a);
    const UpdateState got = site.stage(version, asset);
    EXPECT_TRUE(failure(got).starts_with(c.expected)) << failure(got);
    EXPECT_TRUE(site.files().empty());
    EXPECT_FALSE(staged_installer());
  }

  // A check that failed afterwards leaves nothing verified to stage.
  UpdateSite site;
  REQUIRE_TEST_KEY(site);
  site.publish_good();
  const UpdateState offered = site.check();
  const auto* a = std::get_if<UpdateAvailable>(&offered);
  ASSERT_NE(a, nullptr) << failure(offered);
  const UpdateAvailable kept = *a;
  site.serve("/api/latest", "down", 503);
  EXPECT_FALSE(failure(site.check()).empty());
  EXPECT_EQ(failure(site.stage(kept.version, kept.asset)), "release asset was not in the verified manifest");
}

TEST(UpdateSite, WithoutAPrivateFolderStagingFails) {
  UpdateSite site;
  REQUIRE_TEST_KEY(site);
  site.publish_good();
  ProcessEnv no_data{"XDG_DATA_HOME", (site.home.path() + "/missing").c_str()};
  ProcessEnv no_home{"HOME", (site.home.path() + "/missing").c_str()};
  ScopedEnv no_runtime{"XDG_RUNTIME_DIR", nullptr};
  const UpdateState got = site.check_and_stage();
  EXPECT_EQ(failure(got), "no private folder to stage the update in");

  // The runtime folder stands in when there is no data folder.
  const std::string runtime_dir = site.home.path() + "/run";
  fs::create_directories(runtime_dir);
  ScopedEnv runtime{"XDG_RUNTIME_DIR", runtime_dir.c_str()};
  const UpdateState staged = site.check_and_stage();
  const auto* ready = std::get_if<UpdateReady>(&staged);
  ASSERT_NE(ready, nullptr) << failure(staged);
  EXPECT_EQ(fs::path(ready->installer), fs::path(runtime_dir) / "quarn-updates" / "0.29.0" / "quarn-0.29.0-setup.deb");
}

// The install action with a recording opener in place of the desktop's package installer.
struct Recorder {
  std::vector<std::string> opened;
  PackageOpener before = set_package_opener([this](const std::string& p) {
    opened.push_back(p);
    return true;
  });
  ~Recorder() { set_package_opener(before); }
};

TEST(UpdateInstall, HandsOverExactlyTheStagedFileAndClosesTheWindow) {
  UpdateSite site;
  REQUIRE_TEST_KEY(site);
  site.publish_good();
  const UpdateState staged = site.check_and_stage();
  const auto* ready = std::get_if<UpdateReady>(&staged);
  ASSERT_NE(ready, nullptr) << failure(staged);
  Recorder recorder;
  Shared<bool> close;
  install_staged_update(site.state, *ready, close, {});
  blocking_pool().wait_idle();
  EXPECT_EQ(recorder.opened, std::vector<std::string>{ready->installer});
  EXPECT_TRUE(close.copy());
  EXPECT_TRUE(std::holds_alternative<UpdateReady>(site.state.copy()));
}

TEST(UpdateInstall, RefusesWhatThisRunDidNotVerify) {
  struct Case {
    const char* name;
    std::function<UpdateReady(UpdateSite&, const UpdateReady&)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"replaced on disk",
       [](UpdateSite&, const UpdateReady& r) {
         fs::remove(r.installer);
         std::ofstream(r.installer, std::ios::binary) << PACKAGE;
         fs::permissions(r.installer, fs::perms::owner_read);
         return r;
       },
       "staged installer changed after it was verified"},
      {"written through",
       [](UpdateSite&, const UpdateReady& r) {
         fs::permissions(r.installer, fs::perms::owner_read | fs::perms::owner_write);
         std::fstream(r.installer, std::ios::in | std::ios::out | std::ios::binary).seekp(10).put('!');
         fs::permissions(r.installer, fs::perms::owner_read);
         return r;
       },
       "staged installer changed after it was verified"},
      {"made writable",
       [](UpdateSite&, const UpdateReady& r) {
         fs::permissions(r.installer, fs::perms::owner_read | fs::perms::owner_write);
         return r;
       },
       "staged installer changed after it was verified"},
      {"another path",
       [](UpdateSite&, const UpdateReady& r) {
         UpdateReady other = r;
         other.installer = fs::path(r.installer).parent_path() / "other.deb";
         fs::copy_file(r.installer, other.installer);
         return other;
       },
       "installer was not staged by this session"},
      {"staged by an earlier process",
       [](UpdateSite&, const UpdateReady& r) {
         forget_staged_update();
         return r;
       },
       "installer was not staged by this session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSite site;
    REQUIRE_TEST_KEY(site);
    site.publish_good();
    const UpdateState staged = site.check_and_stage();
    const auto* ready = std::get_if<UpdateReady>(&staged);
    ASSERT_NE(ready, nullptr) << failure(staged);
    const UpdateReady asked = c.arrange(site, *ready);
    Recorder recorder;
    Shared<bool> close;
    install_staged_update(site.state, asked, close, {});
    blocking_pool().wait_idle();
    EXPECT_EQ(failure(site.state.copy()), c.expected);
    EXPECT_TRUE(recorder.opened.empty());
    EXPECT_FALSE(close.copy());
  }
}

// --- The pieces on their own ---

TEST(VersionText, NewerThanTheRunningVersion) {
  const std::pair<const char*, bool> cases[] = {
      {"0.28.2", true},  {"0.29", true},   {"1", true},          {"0.28.1.1", true}, {"0.28.10", true},
      {"+0.+29", true},  {"0.28.1", false}, {"0.28.1-beta", false}, {"0.28.0.9", false}, {"0.28", false},
      {"0.9.99", false}, {"abc", false},  {"", false},          {"0.0.0", false},   {"0.28.x", false},
      {"99999999999999999999999.1", false},
  };
  for (const auto& [text, newer] : cases) EXPECT_EQ(is_newer_version(text), newer) << text;
  EXPECT_EQ(std::string(APP_VERSION), "0.28.1");
}

TEST(VersionText, UsableLabels) {
  const std::pair<std::string, bool> cases[] = {
      {"0.28.1", true},   {"1.0.0-rc1", true}, {"2", true},  {"v1.0", false}, {"1.0.", false},
      {"1.0 beta", false}, {"", false},        {std::string(33, '1'), false}, {std::string(32, '1'), true},
      {"1/2", false},     {"1-", false},       {"..", false},
      {"2..1", false},    {"1.x.2", false},    {"1.2.3-beta.1", true}, {"7", true},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(valid_version_text(text), ok) << text;
}

TEST(ReleaseManifestRecord, StrictDecoding) {
  const std::string asset = R"({"platform":"p","kind":"k","file":"f","url":"u")";
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"version":"1","assets":[)" + asset + R"(,"size":12,"extra":{"x":[1]}}]})", ""},
      {R"({"version":"1","assets":[)" + asset + "}]}", ""},
      {R"({"version":"1"})", ""},
      {R"({"version":"1","assets":[)" + asset + R"(,"url":"v"}]})", "duplicate field `url`"},
      {R"({"version":"1","assets":[{"kind":"k","file":"f","url":"u"}]})", "missing field `platform`"},
      {R"({"version":"1","assets":[{"platform":"p","kind":"k","file":"f"}]})", "missing field `url`"},
      {R"({"notes_url":"x"})", "missing field `version`"},
      {R"({"version":1})", "invalid type"},
      {R"({"version":"1","assets":[)" + asset + R"(,"sha256":null}]})", "invalid type"},
      {R"({"version":"1","assets":[["p","k","f","u"]]})", "invalid type"},
      {R"({"version":"1","assets":{}})", "invalid type"},
      {R"(["1"])", "invalid type"},
      {R"({"version":"1","version":"2"})", "duplicate field `version`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto m = decode_release_manifest(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().text();
    } else {
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().text().find(c.error), std::string::npos) << m.error().text();
    }
  }
  const auto m = decode_release_manifest(R"({"version":"1","assets":[)" + asset + "}," + asset + R"(,"sha256":"s","version":"2"}]})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->assets.size(), 2u);
  EXPECT_EQ(m->assets[0], (ReleaseAsset{"p", "k", "f", "u", "", ""}));
  EXPECT_EQ(m->assets[1], (ReleaseAsset{"p", "k", "f", "u", "s", "2"}));
  EXPECT_TRUE(decode_release_manifest(R"({"version":"1"})")->assets.empty());
}

TEST(ReleaseSignature, OnlyAnExactSignatureByATrustedKeyVerifies) {
  const ReleaseSigner ours = ReleaseSigner::fresh(), theirs = ReleaseSigner::fresh();
  ReleaseKey key{};
  std::copy(ours.public_key().begin(), ours.public_key().end(), key.begin());
  const std::vector<ReleaseKey> keys = {key};
  const std::string body = R"({"version":"9"})";
  const std::string good = ours.sign(body);
  const unsigned char sixty_three[63] = {};
  const std::pair<std::string, std::string> cases[] = {
      {good, ""},
      {"  " + good + "\r\n", ""},
      {"", "manifest signature missing"},
      {" \t\n", "manifest signature missing"},
      {ReleaseSigner::base64(sixty_three, 63), "bad manifest signature"},
      {good.substr(0, good.size() - 2), "bad manifest signature"},
      {"not base64 at all!", "bad manifest signature"},
      {theirs.sign(body), "manifest signature does not verify"},
      {ours.sign(body + " "), "manifest signature does not verify"},
  };
  for (const auto& [signature, expected] : cases) {
    const auto r = verify_manifest_signature(body, signature, keys);
    EXPECT_EQ(r ? std::string() : r.error().message, expected) << signature;
  }
  // The body alone, without the context line, is not what is signed.
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  crypto_sign_keypair(pk.data(), sk.data());
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(body.data()), body.size(), sk.data());
  ReleaseKey plain{};
  std::copy(pk.begin(), pk.end(), plain.begin());
  EXPECT_FALSE(verify_manifest_signature(body, ReleaseSigner::base64(sig, sizeof sig), std::vector{plain}));
  EXPECT_EQ(verify_manifest_signature(body, good, {}).error().message, "this build has no release signing key");
}

TEST(ReleaseKeys, KeyFilesAndWhereTheTestKeyCounts) {
  const ReleaseSigner a = ReleaseSigner::fresh();
  std::string hex;
  for (unsigned char b : a.public_key()) hex += fmt::format("{:02X}", b);
  const std::string file = "# release keys\n\n  " + hex + "  # the 2027 key\n" + std::string(64, 'g') + "\n" +
                           hex.substr(2) + "\n" + std::string(64, '0').replace(0, 2, "02") + "\n";
  const auto keys = parse_release_keys(file);
  ASSERT_EQ(keys.size(), 1u);  // bad digits, a short line and a point off the curve are left out
  EXPECT_TRUE(std::equal(keys[0].begin(), keys[0].end(), a.public_key().begin()));

  // Every compiled-in key is a valid point; the test key only towards this machine.
  std::ifstream in(quarn::testing::source_path("data/release-keys/release.pub"));
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(project_release_keys().size(), parse_release_keys(text).size());
  const std::size_t project = project_release_keys().size();
  EXPECT_EQ(trusted_release_keys("https://quarn.app").size(), project);
  EXPECT_EQ(trusted_release_keys("https://127.0.0.1:9").size(), project + test_release_keys().size());
  EXPECT_EQ(test_release_keys().empty(), !ReleaseSigner::test_key().has_value());
}

// The maintainers' signing tool. Its signature of a manifest file, served beside the file by the
// site, passes the updater's whole check; a seed file another user could read or that is not a
// seed is refused with its reason, and nothing that could pass for a signature is printed.
struct SigningTool {
  TempDir dir{"quarn-sign-tool"};
  std::string tool = quarn::testing::program_path("sign_release_manifest");
  std::string test_seed = quarn::testing::program_path("test-release.seed");

  std::string write(const std::string& name, std::string_view bytes, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, mode);
    return path;
  }
  quarn::testing::CommandResult sign(const std::string& seed, const std::string& manifest_path) const {
    return quarn::testing::run_command({tool, seed, manifest_path});
  }
};

TEST(SigningTool, ItsSignatureVerifiesThroughTheUpdatersCheck) {
  UpdateSite site;
  REQUIRE_TEST_KEY(site);
  SigningTool t;
  const std::string manifest = manifest_json("0.29.0", site.package_url(), sha256_hex(PACKAGE));
  const auto signed_by_tool = t.sign(t.test_seed, t.write("latest.json", manifest));
  ASSERT_EQ(signed_by_tool.exit_code, 0) << signed_by_tool.output;
  // The signature file's text: one line of standard padded base64 (64 bytes: 88 characters).
  EXPECT_EQ(signed_by_tool.output.size(), 89u) << signed_by_tool.output;
  EXPECT_EQ(signed_by_tool.output.back(), '\n');
  site.serve("/api/latest", manifest);
  site.serve("/api/latest.sig", signed_by_tool.output);
  const UpdateState offered = site.check();
  const auto* a = std::get_if<UpdateAvailable>(&offered);
  ASSERT_NE(a, nullptr) << failure(offered);
  EXPECT_EQ(a->version, "0.29.0");
  const UpdateState staged = site.stage(a->version, a->asset);
  EXPECT_TRUE(std::holds_alternative<UpdateReady>(staged)) << failure(staged);

  // The same signature over a manifest served with one byte more, and a well-formed seed of a
  // key nobody trusts, both fail the check.
  site.serve("/api/latest", manifest + " ");
  EXPECT_EQ(failure(site.check()), "manifest signature does not verify");
  const auto stranger = t.sign(t.write("stranger.seed", std::string(64, '7') + "\n"), t.dir.path() + "/latest.json");
  ASSERT_EQ(stranger.exit_code, 0) << stranger.output;
  site.serve("/api/latest", manifest);
  site.serve("/api/latest.sig", stranger.output);
  EXPECT_EQ(failure(site.check()), "manifest signature does not verify");
}

TEST(SigningTool, RefusesSeedFilesOthersCouldReadAndBadSeeds) {
  if (!ReleaseSigner::test_key()) GTEST_SKIP() << "this build trusts no test release key";
  SigningTool t;
  const std::string manifest_path = t.write("m.json", R"({"version":"0.29.0","assets":[]})");
  std::ifstream seed_in(t.test_seed);
  const std::string good_seed(std::istreambuf_iterator<char>(seed_in), {});
  ASSERT_GE(good_seed.size(), 64u);
  using P = fs::perms;
  const P rw = P::owner_read | P::owner_write;
  const std::string wide = "the seed file must be a regular file of yours with mode 0600";
  const std::string form = "a seed is 64 hex digits";
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the seed file's path
    std::string expected;               // in the tool's error output
  };
  const std::vector<Case> cases = {
      {"group may read", [&] { return t.write("g.seed", good_seed, rw | P::group_read); }, wide},
      {"others may read", [&] { return t.write("o.seed", good_seed, rw | P::others_read); }, wide},
      {"group may write", [&] { return t.write("gw.seed", good_seed, rw | P::group_write); }, wide},
      {"0644", [&] { return t.write("w.seed", good_seed, rw | P::group_read | P::others_read); }, wide},
      {"a folder", [&] {
         fs::create_directory(t.dir.path() + "/folder.seed");
         fs::permissions(t.dir.path() + "/folder.seed", P::owner_all);
         return t.dir.path() + "/folder.seed";
       }, wide},
      {"a symbolic link to the good seed", [&] {
         fs::create_symlink(t.test_seed, t.dir.path() + "/link.seed");
         return t.dir.path() + "/link.seed";
       }, "symbolic links"},
      {"missing", [&] { return t.dir.path() + "/missing.seed"; }, "No such file"},
      {"empty", [&] { return t.write("empty.seed", ""); }, form},
      {"63 digits", [&] { return t.write("short.seed", good_seed.substr(0, 63) + "\n"); }, form},
      {"65 digits", [&] { return t.write("long.seed", good_seed.substr(0, 64) + "a\n"); }, form},
      {"not hex", [&] { return t.write("g-hex.seed", "g" + good_seed.substr(1)); }, form},
      {"two seeds", [&] { return t.write("two.seed", good_seed.substr(0, 64) + "\n" + good_seed.substr(0, 64) + "\n"); }, form},
      {"a seed after a long run of blanks", [&] {
         return t.write("blank.seed", good_seed.substr(0, 64) + std::string(64, ' ') + "\n" + std::string(100, 'z'));
       }, form},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = t.sign(c.make(), manifest_path);
    EXPECT_EQ(refused.exit_code, 1) << refused.output;
    EXPECT_NE(refused.output.find(c.expected), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("=="), std::string::npos) << refused.output;  // no signature printed
  }
  // A missing manifest and a wrong call are refused too.
  const auto no_manifest = t.sign(t.test_seed, t.dir.path() + "/none.json");
  EXPECT_EQ(no_manifest.exit_code, 1);
  EXPECT_NE(no_manifest.output.find("No such file"), std::string::npos) << no_manifest.output;
  const auto usage = quarn::testing::run_command({t.tool, t.test_seed});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.output.find("usage: sign_release_manifest"), std::string::npos) << usage.output;
}

TEST(UpdateSite, TheTestKeyIsRefusedForASiteElsewhere) {
  // With a project key the built-in site would be asked, and no test goes beyond this machine.
  if (!project_release_keys().empty()) GTEST_SKIP() << "this build has a project key";
  UpdateSite site;
  REQUIRE_TEST_KEY(site);
  site.publish_good();
  // A site override that is not this machine is ignored; the built-in site then has no key that
  // the test key could stand for, and nothing is fetched.
  ScopedEnv elsewhere{"QUARN_SITE_URL", "https://updates.example.org"};
  const UpdateState got = site.check();
  EXPECT_EQ(failure(got), "this build has no release signing key");
  EXPECT_EQ(site.server.requests().size(), 0u);
}

// A key handed in through the options (the staging benchmark's own) is trusted for a site on this
// machine, in any build; for a site elsewhere it is not, and nothing is asked.
TEST(UpdateSite, KeysOfTheOptionsCountOnlyForASiteOnThisMachine) {
  UpdateSite site;
  site.signer = ReleaseSigner::fresh();
  set_updater_options({{site.server.ca_pem()}, 30s, {site.signer->public_key()}});
  site.publish_good();
  const UpdateState staged = site.check_and_stage();
  EXPECT_TRUE(std::holds_alternative<UpdateReady>(staged)) << failure(staged);
  if (!project_release_keys().empty()) GTEST_SKIP() << "this build has a project key";
  const std::size_t asked = site.server.requests().size();
  ScopedEnv elsewhere{"QUARN_SITE_URL", "https://updates.example.org"};
  EXPECT_EQ(failure(site.check()), "this build has no release signing key");
  EXPECT_EQ(site.server.requests().size(), asked);
}

TEST(ReleaseAssetChoice, SameOriginAndTheBuildsPackage) {
  const std::string o = "https://127.0.0.1:8443";
  const std::pair<std::string, bool> urls[] = {
      {o + "/pkg/a.deb", true},
      {"https://127.0.0.1:8443/", true},
      {"HTTPS://127.0.0.1:8443/x", false},  // the prefix rule is exact
      {"https://127.0.0.1:8444/pkg/a.deb", false},
      {"http://127.0.0.1:8443/pkg/a.deb", false},
      {"https://127.0.0.1:8443@evil/pkg", false},
      {"https://127.0.0.1:84430/pkg", false},
      {"https://127.0.0.1:8443", false},
      {"https://127.0.0.1:8443\\@evil/", false},
      {"", false},
  };
  for (const auto& [url, ok] : urls) EXPECT_EQ(on_site_origin(url, o), ok) << url;
  const std::string digest(64, 'f');
  const std::vector<ReleaseAsset> assets = {
      {"linux-other", "deb", "a", o + "/a", digest, ""},
      {std::string(UPDATE_PLATFORM), "rpm", "b", o + "/b", digest, ""},
      {std::string(UPDATE_PLATFORM), "deb", "c", o + "/c", digest.substr(1), ""},
      {std::string(UPDATE_PLATFORM), "deb", "d", "https://elsewhere/d", digest, ""},
      {std::string(UPDATE_PLATFORM), "deb", "e", o + "/e", " " + digest + "\n", ""},
      {std::string(UPDATE_PLATFORM), "deb", "f", o + "/f", digest, ""},
  };
  const auto chosen = choose_release_asset(assets, o);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->file, "e");
}

}  // namespace
}  // namespace quarn::gui
