// The desktop program's updater as a person meets it, against an update site of the test's own on
// this machine (TLS under a throw-away authority the window trusts beside the world's, manifests
// signed with the build's test key). With automatic checks turned on in Settings, the next start
// finds the newer release and says so in a notice; Download update stages the package, and what
// lands is the signed bytes, read-only in a private folder. Later releases the window refuses, each
// with its line and leaving nothing of it: a package altered on the site ("checksum mismatch"), an
// older release and a package on another origin (nothing to install), and a manifest signed by a
// key nobody trusts or changed after signing (the signature does not verify).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.hpp"
#include "gui/update/updater.hpp"
#include "tests/e2e/gui/gui_world.hpp"
#include "tests/support/range_server.hpp"
#include "tests/support/release_signing.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::RangeReply;
using quarn::testing::RangeRequest;
using quarn::testing::RangeServer;
using quarn::testing::ReleaseSigner;
using quarn::testing::ShownItem;

// A package's bytes, different for each seed.
std::string package_bytes(unsigned seed) {
  std::string bytes;
  for (std::uint32_t i = 0; i < 200'000; ++i) bytes.push_back(static_cast<char>((i * 7919u + seed * 31u) % 251));
  return bytes;
}

// The update site: the manifest, its signature and packages by path, each changeable mid-test.
class UpdateSite {
 public:
  UpdateSite() : server_("", [this](const RangeRequest& r) { return answer(r); }, {"127.0.0.1"}) {}

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
  const std::string& ca_pem() const { return server_.ca_pem(); }
  bool ok() const { return server_.ok(); }

  // Offers `version` whose package `package_site` (this site unless given) serves as `served`,
  // while the manifest, signed by `signer`, names the digest of `signed_bytes`.
  void publish(const ReleaseSigner& signer, const std::string& version, const std::string& signed_bytes,
               const std::string& served, UpdateSite* package_site = nullptr) {
    UpdateSite& at = package_site ? *package_site : *this;
    const std::string path = package_path(version);
    const std::string manifest = R"({"version":")" + version + R"(","notes_url":")" + origin() +
                                 R"(/notes","assets":[{"platform":")" + std::string(quarn::gui::UPDATE_PLATFORM) +
                                 R"(","kind":"deb","file":"quarn_)" + version + R"(_amd64.deb","url":")" +
                                 at.origin() + path + R"(","sha256":")" + sha256_hex(signed_bytes) + R"("}]})";
    {
      std::lock_guard lock(mutex_);
      routes_["/api/latest"] = manifest;
      routes_["/api/latest.sig"] = signer.sign(manifest);
    }
    std::lock_guard lock(at.mutex_);
    at.routes_[path] = served;
  }
  // Changes the served manifest's first `from` to `to` after it was signed.
  void alter_manifest(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    std::string& manifest = routes_["/api/latest"];
    manifest.replace(manifest.find(from), from.size(), to);
  }
  static std::string package_path(const std::string& version) { return "/pkg/quarn_" + version + "_amd64.deb"; }
  // How often `target` was asked for.
  std::size_t asked(const std::string& target) const {
    std::size_t n = 0;
    for (const RangeRequest& r : server_.requests()) n += r.target == target;
    return n;
  }

 private:
  std::optional<RangeReply> answer(const RangeRequest& r) {
    std::lock_guard lock(mutex_);
    const auto it = routes_.find(r.target);
    if (it == routes_.end()) return RangeReply{404, "not here"};
    return RangeReply{200, it->second};
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> routes_;
  RangeServer server_;
};

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What lies below `folder` (nothing when it does not exist).
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_directory()) out.push_back(it->path().string());
  return out;
}

// Every settings file of the window below `home`, one after another.
std::string saved_settings(const std::string& home) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == "gui_settings.json") out += file_bytes(it->path()) + "\n";
  return out;
}

class GuiUpdates : public GuiSuite {};

TEST_F(GuiUpdates, ASignedReleaseIsNoticedAndStagedWhileEachRefusedReleaseSaysWhyAndStagesNothing) {
  const auto test_key = ReleaseSigner::test_key();
  if (!test_key) GTEST_SKIP() << "this build trusts no test release key";
  UpdateSite site;
  ASSERT_TRUE(site.ok());
  UpdateSite elsewhere;  // another origin, trusted as the site is: a package there is refused for its place
  ASSERT_TRUE(elsewhere.ok());
  GuiUser& alice = gui_user("alice");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(configure(alice, {{"signal", world_->signal_url()}, {"security_profile", "standard"}}));
  // The window trusts the world's front and the update site, as a machine trusts its authorities.
  const std::string roots = alice.home() + "/roots.pem";
  std::ofstream(roots) << world_->ca_pem() << "\n" << site.ca_pem() << "\n" << elsewhere.ca_pem() << "\n";
  alice.env()["SSL_CERT_FILE"] = roots;
  alice.env()["QUARN_SITE_URL"] = site.origin();
  const fs::path updates = fs::path(alice.home()) / ".local/share/quarn/updates";

  const std::string first = package_bytes(1);
  site.publish(*test_key, "0.29.0", first, first);

  // Automatic checks are off until the person turns them on.
  ASSERT_NO_FATAL_FAILURE(open_window(alice));
  ASSERT_TRUE(alice.click("settings.title")) << alice.gui().items_text();
  ASSERT_TRUE(alice.click("settings.section.5")) << alice.gui().items_text();
  // The choice is kept in the account's settings file (sealed, so only its change is seen here;
  // the next start shows what it holds).
  const std::string before = saved_settings(alice.home());
  ASSERT_TRUE(alice.click("settings.auto_update")) << alice.gui().items_text();
  ASSERT_TRUE(alice.gui().wait_until([&] { return saved_settings(alice.home()) != before; }));
  EXPECT_EQ(site.asked("/api/latest"), 0u) << "a check ran before it was asked for";
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "automatic-on"));
  alice.stop_gui();

  // The next start checks by itself and says what it found over the Send page (the Start page
  // the window opens on carries no notices).
  ASSERT_NO_FATAL_FAILURE(open_window(alice));
  ASSERT_TRUE(alice.click("lan.send")) << alice.gui().items_text();
  ASSERT_TRUE(alice.gui().wait_until(
      [&] { return alice.shows("Quarn 0.29.0 is available. Open Settings \u2192 Update.", true); }, 120s))
      << "manifest asked " << site.asked("/api/latest") << " times\n"
      << alice.gui().items_text() << alice.gui().log();
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "notice"));
  ASSERT_TRUE(alice.click("settings.title")) << alice.gui().items_text();
  ASSERT_TRUE(alice.click("settings.section.5")) << alice.gui().items_text();
  ASSERT_TRUE(alice.wait_item("update.install")) << alice.gui().items_text();
  EXPECT_TRUE(alice.shows("Quarn 0.29.0 is available."));
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "available"));
  ASSERT_TRUE(alice.click("update.install"));
  ASSERT_TRUE(alice.gui().wait_until([&] { return alice.shows("Quarn 0.29.0 is ready to install."); }, 120s))
      << alice.gui().items_text() << alice.gui().log();
  EXPECT_TRUE(alice.gui().item("update.install_now_linux"));
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "staged"));
  const fs::path staged = updates / "0.29.0" / "quarn-0.29.0-setup.deb";
  EXPECT_EQ(file_bytes(staged), first);
  struct stat file{}, folder{};
  ASSERT_EQ(::stat(staged.c_str(), &file), 0);
  ASSERT_EQ(::stat(updates.c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 07777, 0400u);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  // Releases the window refuses, each with the line it shows: none stages anything, and the package
  // staged before stays as it was. Neighbouring rows show different lines, so a line left from the
  // row before is never taken for a row's own.
  struct Refusal {
    const char* what;
    std::string version;
    std::function<void(const std::string& version)> publish;
    std::string line;        // the update section's line (in part)
    bool offered = false;    // the check offers it and the download refuses it
    UpdateSite* package_at;  // the site its package lies on
  };
  const std::vector<Refusal> refusals = {
      {"a package altered on the site", "0.30.0",
       [&](const std::string& v) {
         const std::string bytes = package_bytes(2);
         std::string altered = bytes;
         altered[1000] = static_cast<char>(altered[1000] ^ 0x20);
         site.publish(*test_key, v, bytes, altered);
       },
       "Update failed: checksum mismatch", true, &site},
      {"an older release", "0.27.0", [&](const std::string& v) { site.publish(*test_key, v, first, first); },
       "You have the latest version.", false, &site},
      {"a manifest signed by a key this build does not trust", "0.31.0",
       [&](const std::string& v) { site.publish(ReleaseSigner::fresh(), v, package_bytes(3), package_bytes(3)); },
       "Update failed: manifest signature does not verify", false, &site},
      {"a package on another origin", "0.32.0",
       [&](const std::string& v) { site.publish(*test_key, v, package_bytes(4), package_bytes(4), &elsewhere); },
       "You have the latest version.", false, &elsewhere},
      {"a manifest changed after it was signed", "0.33.0",
       [&](const std::string& v) {
         site.publish(*test_key, v, package_bytes(5), package_bytes(5));
         site.alter_manifest("\"deb\"", "\"deb\" ");
       },
       "Update failed: manifest signature does not verify", false, &site},
  };
  std::string previous_line;
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    ASSERT_NE(r.line, previous_line) << "neighbouring rows must show different lines";
    previous_line = r.line;
    r.publish(r.version);
    const std::string package = UpdateSite::package_path(r.version);
    ASSERT_TRUE(alice.click("settings.check_now")) << alice.gui().items_text();
    if (r.offered) {
      ASSERT_TRUE(alice.gui().wait_until([&] { return alice.shows("Quarn " + r.version + " is available."); }, 120s))
          << alice.gui().items_text();
      ASSERT_TRUE(alice.click("update.install"));
    }
    ASSERT_TRUE(alice.gui().wait_until([&] { return alice.shows(r.line, true); }, 120s))
        << alice.gui().items_text() << alice.gui().log();
    ASSERT_NO_FATAL_FAILURE(shoot(alice, "refused-" + r.version));
    EXPECT_EQ(r.package_at->asked(package), r.offered ? 1u : 0u);
    if (!r.offered) {
      EXPECT_FALSE(alice.gui().item("update.install"));
      EXPECT_FALSE(alice.shows("Quarn " + r.version, true)) << alice.gui().items_text();
    }
    EXPECT_FALSE(alice.gui().item("update.install_now_linux"));
    EXPECT_EQ(files_below(updates / r.version), std::vector<std::string>{});
    EXPECT_EQ(file_bytes(staged), first) << "the package staged before was touched";
  }
}

}  // namespace
}  // namespace quarn::e2e
