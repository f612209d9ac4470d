// Saving the editor's form and removing saved connections, in a temporary configuration root and
// HOME with a private gnome-keyring: once with the secrets in the keyring (no profile key), once in
// the sealed store (the profile key cached).
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/sealed.hpp"
#include "core/secrets.hpp"
#include "core/userdirs.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "s3/profile_store.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using quarn::testing::KeyringSession;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

// The active account and the account in the key material both come from this one constant, so the
// cached key belongs to the account in use.
constexpr const char* ACCOUNT = "saved-user";

// Reads raw bytes, so comparing two results shows a rewrite even where the parsed profiles would
// be equal. A file that cannot be opened gives an empty string.
std::string saved_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bool parameter picks the store: true caches a profile key, so secrets go to the sealed
// store, and false leaves them in the keyring. The tests act through the StorageView, as the page
// does, then check three places against each other: the view's list, the profiles file and the
// stored secrets.
class SavedConnectionsTest : public ::testing::TestWithParam<bool> {
 protected:
  // A failed assertion here makes gtest skip the test body, so no test runs against a keyring that
  // did not start. TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(keyring_.ok()) << keyring_.error();
    set_active_account(std::string(ACCOUNT));
    if (sealed()) unlock();
  }
  // The key and the account are not held by the fixture, so they would carry over into the next
  // test of this process. TearDown runs before the members are destroyed, so both are cleared
  // while the temporary root and HOME are still set.
  void TearDown() override {
    derive_profile_key(std::nullopt);
    set_active_account(std::nullopt);
  }
  bool sealed() const { return GetParam(); }
  // A fixed fill pattern gives the same key on each run.
  static void unlock() {
    ProfileKeyMaterial m;
    m.material.bytes.fill(0x5a);
    m.generation = 1;
    m.account = ACCOUNT;
    derive_profile_key(std::move(m));
  }

  // The stored secret of `id` where this mode keeps it; none when nothing is stored.
  std::optional<std::string> stored(const std::string& id) {
    // Two layers are unpacked here: the outer result tells whether the store could be read, the
    // inner optional whether the entry exists. A read failure is reported as a test failure and
    // then returned as none.
    if (sealed()) {
      auto got = get_secret("s3:" + id);
      EXPECT_TRUE(got) << got.error().message;
      return got ? *got : std::nullopt;
    }
    // A separate secret-tool process does the lookup, so the check does not rest on the code under
    // test. Exit code 0 with no output gives an empty string, which stays distinct from the
    // nullopt of a missing entry.
    auto found = keyring_.secret_tool({"lookup", "service", "quarn.s3", "entry", id});
    if (found.exit_code != 0) return std::nullopt;
    return found.output;
  }
  // Whether any stored secret of this mode holds `text`.
  bool any_secret_holds(const std::string& text) {
    // For secrets whose entry id the test does not know. Here whole values are compared, while the
    // keyring branch looks for the text anywhere in the output of secret-tool.
    if (sealed()) {
      auto all = load_secrets_map();
      EXPECT_TRUE(all) << all.error().message;
      if (all)
        for (const auto& [name, value] : *all)
          if (value == text) return true;
      return false;
    }
    return keyring_.secret_tool({"search", "--all", "service", "quarn.s3"}).output.find(text) != std::string::npos;
  }
  std::filesystem::path profiles_file() { return *user_config_dir() / s3::PROFILES_FILE_NAME; }

  // Puts a connection in place without the editor: file and secret through add_s3_profile, then
  // the same profile at the end of the view's list. Calls therefore fix the positions, so the
  // second call's profile is at index 1 for remove_connection.
  s3::Profile saved(const char* id, const char* name, const char* secret) {
    s3::Profile p;
    p.id = id;
    p.name = name;
    p.provider_id = "minio";
    p.endpoint = "https://minio.example.com:9000";
    p.bucket = "archive";
    p.access_key = "AKIA";
    auto added = s3::add_s3_profile(p, secret);
    EXPECT_TRUE(added) << added.error().message;
    view_.saved_connections.push_back(p);
    return p;
  }
  // Leaves the id unset, so the save makes a new connection. The bucket and access key differ from
  // those of saved().
  ConnectionForm new_form(const char* name, const char* secret) {
    ConnectionForm f;
    f.name = name;
    f.provider_id = "minio";
    f.endpoint = "https://minio.example.com:9000";
    f.bucket = "photos";
    f.access_key = "AKIA2";
    f.secret = secret;
    // Marks the secret as typed. An edit without this mark keeps the stored secret.
    f.secret_entered = true;
    return f;
  }

  // Member order matters: the directory must exist before its path is used, and both variables
  // must be set before the keyring session starts. Destruction runs in reverse, so the session
  // ends before the environment is restored and the directory goes.
  TempDir dir_{"quarn-saved-connections"};
  ScopedEnv root_{"QUARN_CONFIG_ROOT", (dir_.path() + "/config").c_str()};
  ScopedEnv home_{"HOME", (dir_.path() + "/home").c_str()};
  KeyringSession keyring_;
  StorageView view_;
};

TEST_P(SavedConnectionsTest, ANewConnectionStoresItsSecretAndIsAppended) {
  saved("s3-first", "First", "first-secret");
  // The blanks around the name are deliberate: the saved profile must be called "Photos".
  view_.editor_form = new_form(" Photos ", "photo-secret");
  view_.unsaved_prompt = true;
  save_connection(view_);
  // A successful save clears the form. A failed one keeps it with a message, which is printed here
  // only when the assertion fails.
  ASSERT_FALSE(view_.editor_form) << view_.editor_form->message.value_or("");
  EXPECT_FALSE(view_.unsaved_prompt);
  EXPECT_EQ(view_.status_message, "Integration saved.");
  ASSERT_EQ(view_.saved_connections.size(), 2u);
  // A reference into the vector. The local folder saved further down makes the vector grow, so
  // this must not be read after that.
  const s3::Profile& added = view_.saved_connections[1];
  EXPECT_EQ(added.name, "Photos");
  EXPECT_EQ(view_.selected_id, added.id);
  EXPECT_EQ(stored(added.id), "photo-secret");
  EXPECT_EQ(stored("s3-first"), "first-secret");
  EXPECT_EQ(s3::load_s3_profiles(), view_.saved_connections);

  // A local folder needs no secret; an empty one is stored for it all the same.
  ConnectionForm local;
  local.name = "NAS";
  local.provider_id = "local-mount";
  // For a local folder the bucket field carries the path.
  local.bucket = dir_.path();
  view_.editor_form = local;
  save_connection(view_);
  ASSERT_FALSE(view_.editor_form) << view_.editor_form->message.value_or("");
  ASSERT_EQ(view_.saved_connections.size(), 3u);
  // An empty string, not nullopt: the entry has to exist.
  EXPECT_EQ(stored(view_.saved_connections[2].id), "");
}

TEST_P(SavedConnectionsTest, AnEditStoresASecretOnlyWhenOneWasTyped) {
  saved("s3-a", "A", "a-secret");
  const s3::Profile b = saved("s3-b", "B", "b-secret");
  view_.connected_id = "s3-b";
  view_.open_client = s3::StorageClient{};
  // The form takes the profile's id, which makes the save replace entry 1 instead of appending. No
  // secret is marked as typed, so "b-secret" has to survive the rename.
  ConnectionForm f = connection_form_from_profile(b);
  f.name = "B renamed";
  f.dirty = true;
  view_.editor_form = f;
  save_connection(view_);
  ASSERT_FALSE(view_.editor_form) << view_.editor_form->message.value_or("");
  EXPECT_EQ(stored("s3-b"), "b-secret");
  ASSERT_EQ(view_.saved_connections.size(), 2u);
  EXPECT_EQ(view_.saved_connections[1].id, "s3-b");
  EXPECT_EQ(view_.saved_connections[1].name, "B renamed");
  EXPECT_EQ(view_.selected_id, "s3-b");
  // It was open with the old settings.
  EXPECT_FALSE(view_.connected_id);
  EXPECT_FALSE(view_.open_client);

  // The first save cleared the editor, so the second edit starts again from the entry as saved,
  // this time with a typed secret.
  f = connection_form_from_profile(view_.saved_connections[1]);
  f.secret = "b-new";
  f.secret_entered = true;
  view_.editor_form = f;
  save_connection(view_);
  ASSERT_FALSE(view_.editor_form) << view_.editor_form->message.value_or("");
  EXPECT_EQ(stored("s3-b"), "b-new");
  EXPECT_EQ(stored("s3-a"), "a-secret");
}

TEST_P(SavedConnectionsTest, AnEditedConnectionThatVanishedLeavesTheFileAsItWas) {
  saved("s3-a", "A", "a-secret");
  const std::string before = saved_file_bytes(profiles_file());
  // Never passed to saved(), so neither the file nor the view's list knows this id.
  s3::Profile gone;
  gone.id = "s3-gone";
  gone.name = "Gone";
  gone.provider_id = "minio";
  gone.endpoint = "https://minio.example.com:9000";
  gone.bucket = "b";
  gone.access_key = "k";
  ConnectionForm f = connection_form_from_profile(gone);
  f.secret = "typed";
  f.secret_entered = true;
  view_.editor_form = f;
  save_connection(view_);
  ASSERT_TRUE(view_.editor_form);
  EXPECT_EQ(view_.editor_form->message, "no profile with id s3-gone");
  // The form stays open with what was typed, so the user does not have to enter the secret again.
  EXPECT_EQ(view_.editor_form->secret, "typed");
  EXPECT_EQ(saved_file_bytes(profiles_file()), before);
  EXPECT_EQ(stored("s3-gone"), std::nullopt);
  EXPECT_FALSE(view_.status_message);
}

TEST_P(SavedConnectionsTest, ANewConnectionWhoseFileCannotBeWrittenLeavesNoSecretBehind) {
  saved("s3-a", "A", "a-secret");
  const std::string before = saved_file_bytes(profiles_file());
  view_.editor_form = new_form("Photos", "orphan-secret");
  {
    // No file of this process may grow (the keyring daemon is another process).
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with an error that the save can report. The handler is put back only after the
    // limit is.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = old;
    // Only the soft limit drops to 0. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    // The results are checked after the block, because the limit would also stop test output that
    // is redirected to a file.
    save_connection(view_);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }
  ASSERT_TRUE(view_.editor_form);
  ASSERT_TRUE(view_.editor_form->message);
  EXPECT_EQ(view_.editor_form->message->find("orphan-secret"), std::string::npos);
  EXPECT_EQ(view_.saved_connections.size(), 1u);
  EXPECT_EQ(saved_file_bytes(profiles_file()), before);
  // The failed save gives the test no id to look up, so all entries are searched for the text.
  EXPECT_FALSE(any_secret_holds("orphan-secret"));
  EXPECT_EQ(stored("s3-a"), "a-secret");
}

TEST_P(SavedConnectionsTest, RemovingTheOpenConnectionClosesItAndSelectsTheFirstLeft) {
  saved("s3-a", "A", "a-secret");
  saved("s3-b", "Bravo", "b-secret");
  saved("s3-c", "C", "c-secret");
  view_.selected_id = "s3-b";
  view_.connected_id = "s3-b";
  view_.open_client = s3::StorageClient{};
  // The argument is a position in saved_connections, so 1 is "s3-b".
  remove_connection(view_, 1);
  EXPECT_FALSE(view_.connected_id);
  EXPECT_FALSE(view_.open_client);
  EXPECT_EQ(view_.selected_id, "s3-a");
  // The message uses the display name, which is why this profile's name differs clearly from its
  // id.
  EXPECT_EQ(view_.status_message, "Removed \u201CBravo\u201D.");
  EXPECT_FALSE(view_.error_message);
  ASSERT_EQ(view_.saved_connections.size(), 2u);
  EXPECT_EQ(view_.saved_connections[1].id, "s3-c");
  EXPECT_EQ(s3::load_s3_profiles(), view_.saved_connections);
  EXPECT_EQ(stored("s3-b"), std::nullopt);
  EXPECT_EQ(stored("s3-c"), "c-secret");

  // A position past the end changes nothing.
  remove_connection(view_, 2);
  // Two entries are left, at positions 0 and 1, so 2 is the first position past the end.
  EXPECT_EQ(view_.saved_connections.size(), 2u);

  // Removing another than the selected keeps the selection; the last leaves none.
  remove_connection(view_, 1);
  // With "s3-b" gone, position 1 was "s3-c", which was not selected.
  EXPECT_EQ(view_.selected_id, "s3-a");
  remove_connection(view_, 0);
  EXPECT_FALSE(view_.selected_id);
  EXPECT_TRUE(view_.saved_connections.empty());
  EXPECT_EQ(s3::load_s3_profiles(), std::vector<s3::Profile>{});
}

TEST_P(SavedConnectionsTest, WithoutAKeyringDaemonARemovalStillRemovesTheConnection) {
  saved("s3-a", "A", "a-secret");
  saved("s3-b", "B", "b-secret");
  {
    // No socket exists at this path, so connecting to the bus fails. The override ends with the
    // block.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_.path() + "/no-bus").c_str());
    remove_connection(view_, 0);
  }
  EXPECT_FALSE(view_.error_message) << *view_.error_message;
  EXPECT_EQ(view_.status_message, "Removed \u201CA\u201D.");
  ASSERT_EQ(view_.saved_connections.size(), 1u);
  EXPECT_EQ(view_.saved_connections[0].id, "s3-b");
  EXPECT_EQ(s3::load_s3_profiles(), view_.saved_connections);
  // The sealed store needs no daemon: there the secret went too.
  if (sealed()) {
    // Keyring mode checks nothing about the secret, since its daemon could not be reached during
    // the removal.
    EXPECT_EQ(stored("s3-a"), std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, SavedConnectionsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sealed" : "Keyring"; });

// Adds a profile while the key is cached, then drops the key but keeps the account active, which
// is the locked state. It has its own setup because it does not depend on the store parameter.
TEST(SavedConnectionsLocked, ALockedProfileShowsTheLockedTextAndLeavesTheFileUntouched) {
  TempDir dir{"quarn-saved-locked"};
  ScopedEnv root{"QUARN_CONFIG_ROOT", (dir.path() + "/config").c_str()};
  ScopedEnv home{"HOME", (dir.path() + "/home").c_str()};
  KeyringSession keyring;
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  set_active_account(std::string(ACCOUNT));
  ProfileKeyMaterial m;
  m.material.bytes.fill(0x5a);
  m.generation = 1;
  m.account = ACCOUNT;
  derive_profile_key(std::move(m));
  s3::Profile p;
  p.id = "s3-a";
  p.name = "A";
  p.provider_id = "minio";
  p.bucket = "b";
  ASSERT_TRUE(s3::add_s3_profile(p, "a-secret"));
  const auto file = *user_config_dir() / s3::PROFILES_FILE_NAME;
  const std::string before = saved_file_bytes(file);
  derive_profile_key(std::nullopt);

  StorageView view;
  view.saved_connections = {p};
  // The blank form has no id and takes the path of a new connection; the other carries "s3-a".
  // Both must be refused with the same text.
  for (bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "an edit" : "a new connection");
    ConnectionForm f = edit ? connection_form_from_profile(p) : ConnectionForm{};
    f.name = "Renamed";
    f.provider_id = "minio";
    f.endpoint = "https://minio.example.com:9000";
    f.bucket = "b";
    f.access_key = "k";
    f.secret = "typed";
    f.secret_entered = true;
    view.editor_form = f;
    save_connection(view);
    ASSERT_TRUE(view.editor_form);
    EXPECT_EQ(view.editor_form->message, std::string(PROFILE_LOCKED_TEXT));
    EXPECT_EQ(saved_file_bytes(file), before);
  }
  // A locked profile must not make the save fall back to the keyring.
  EXPECT_EQ(keyring.secret_tool({"search", "--all", "service", "quarn.s3"}).output.find("typed"), std::string::npos);
  // There is no fixture to do this here. The key was already cleared above.
  set_active_account(std::nullopt);
}

}  // namespace
}  // namespace quarn::gui
