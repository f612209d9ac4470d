// `quarn profile-reset`: the lock test, the warning, what is removed and what is listed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cli/commands/profile_reset.hpp"
#include "cli/tests/command_output.hpp"
#include "core/tests/local_state_fixture.hpp"

namespace fs = std::filesystem;

namespace quarn::cli {
namespace {

using Outcome = testing::CommandOutput;

class ProfileResetCmd : public quarn::test::LocalStateTest {
 protected:
  Outcome run(bool confirm, const ProfileRemover& remove = default_profile_remover()) {
    return testing::capture_command([&] { return run_profile_reset(confirm, remove); });
  }
  // An active account with a seal marker and no key in this process.
  void lock() {
    set_active_account("alice");
    fs::create_directories(account_dir());
    put(".sealed");
  }
  void put(const std::string& name) { quarn::test::write_bytes(account_dir() / name, "x"); }
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(account_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

constexpr std::string_view NOT_LOCKED =
    "this profile is not locked — nothing to reset.\nIf you want to clear local state anyway, sign out and remove "
    "the\nprofile directory printed by `quarn config path`.";

TEST_F(ProfileResetCmd, AProfileThatIsNotLockedIsRefused) {
  EXPECT_EQ(run(true).result.error().message, NOT_LOCKED);  // signed out
  set_active_account("alice");
  fs::create_directories(account_dir());
  put("gui_settings.json");
  EXPECT_EQ(run(true).result.error().message, NOT_LOCKED);  // never sealed
  sign_in("alice");
  put(".sealed");
  EXPECT_EQ(run(true).result.error().message, NOT_LOCKED);  // sealed, key at hand
  EXPECT_EQ(left(), (std::vector<std::string>{".sealed", "gui_settings.json"}));
}

TEST_F(ProfileResetCmd, WithoutConfirmOnlyTheWarningIsWritten) {
  lock();
  put("gui_settings.json");
  auto o = run(false);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "This deletes THIS ACCOUNT'S local state on this machine: settings,\nthe Storages list and their saved "
            "secrets, quarntag pins and chat\npreferences. They are encrypted with a key this machine can no\nlonger "
            "obtain, so they are unrecoverable either way. Nothing stored\non the server is touched.\n\nRe-run with "
            "--confirm to proceed.\n");
  EXPECT_EQ(left(), (std::vector<std::string>{".sealed", "gui_settings.json"}));
}

TEST_F(ProfileResetCmd, ConfirmRemovesListedFilesAndLeftoversAndKeepsTheRest) {
  lock();
  put("gui_settings.json");
  fs::create_directories(account_dir() / "diagnostics" / "deep");
  put("diagnostics/deep/ledger-1.qrp");
  put("a.tmp");
  put("b.qrtmp");
  put("notes.txt");
  // A link inside a removed folder goes, what it points at stays.
  fs::create_directories(root() / "elsewhere");
  quarn::test::write_bytes(root() / "elsewhere" / "keep.txt", "keep");
  fs::create_directory_symlink(root() / "elsewhere", account_dir() / "diagnostics" / "link");
  auto o = run(true);
  ASSERT_TRUE(o.result) << o.result.error().message;
  EXPECT_EQ(o.out,
            "Removed: gui_settings.json, .sealed, diagnostics\nThe profile will be rebuilt the next time the key "
            "service answers.\n");
  EXPECT_EQ(left(), (std::vector<std::string>{"notes.txt"}));
  EXPECT_TRUE(fs::exists(root() / "elsewhere" / "keep.txt"));
}

TEST_F(ProfileResetCmd, AFailedRemovalStopsAndKeepsWhatWasRemovedBefore) {
  lock();
  put("gui_settings.json");
  put("tag_pins.json");
  put("profile.meta.json");
  auto failing = [inner = default_profile_remover()](const fs::path& p, bool folder, std::error_code& ec) {
    if (p.filename() == ".sealed") {
      ec = std::make_error_code(std::errc::permission_denied);
      return false;
    }
    return inner(p, folder, ec);
  };
  auto o = run(true, failing);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message, "remove " + (account_dir() / ".sealed").string() + ": Permission denied");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(left(), (std::vector<std::string>{".sealed", "profile.meta.json"}));
}

TEST_F(ProfileResetCmd, AnUndeletableEntryStopsTheResetBeforeTheSealedFilesAndTheMarker) {
  lock();
  for (const char* name : {"gui_settings.json", "chat_prefs.json", "secrets.json.enc", "profile.meta.json"}) put(name);
  // tag_pins.json is missing; cloud_uploads.json is a folder that holds something.
  fs::create_directories(account_dir() / "cloud_uploads.json");
  put("cloud_uploads.json/held");
  auto r = reset_locked_profile(default_profile_remover());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_TRUE(r.error().message.starts_with("remove " + (account_dir() / "cloud_uploads.json").string() + ": "))
      << r.error().message;
  EXPECT_EQ(left(), (std::vector<std::string>{".sealed", "cloud_uploads.json", "profile.meta.json", "secrets.json.enc"}));
}

TEST_F(ProfileResetCmd, ALinkedDiagnosticsFolderLosesOnlyTheLink) {
  lock();
  put("gui_settings.json");  // tag_pins.json and the rest missing: no error
  fs::create_directories(root() / "elsewhere");
  quarn::test::write_bytes(root() / "elsewhere" / "ledger-1.qrp", "keep");
  fs::create_directory_symlink(root() / "elsewhere", account_dir() / "diagnostics");
  auto r = reset_locked_profile(default_profile_remover());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<std::string>{"gui_settings.json", ".sealed", "diagnostics"}));
  EXPECT_TRUE(left().empty());
  EXPECT_EQ(quarn::testing::read_file_text((root() / "elsewhere" / "ledger-1.qrp").string()), "keep");
}

TEST_F(ProfileResetCmd, ASecondCheckRefusesOnceTheKeyIsBack) {
  lock();
  sign_in("alice");  // the key arrived since the command was started
  auto r = reset_locked_profile(default_profile_remover());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the profile is not locked — nothing to reset");
}

}  // namespace
}  // namespace quarn::cli
