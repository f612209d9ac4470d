// Finding and opening a saved integration, and reading the secret of a new one: the lookup's
// order and exactness, the refusals a user meets when opening, and where the secret comes from.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "cli/storage/integrations.hpp"
#include "cli/storage/tests/storage_fixture.hpp"
#include "core/sealed.hpp"

namespace quarn::cli::testing {
namespace {

class Integrations : public StorageCommandTest {};

TEST_F(Integrations, FindTakesTheFirstExactNameOrIdInSavedOrder) {
  sign_in_without_key();
  // The text "X" is the id of the first profile and the name of the second. A search through the
  // names first would give "s3-2"; going through the list in saved order and trying both on each
  // entry gives "X".
  save({{profile("X", "b", "minio"), "s1"}, {profile("s3-2", "X", "minio"), "s2"},
        {profile("s3-3", "work", "minio"), "s3"}});
  struct Case {
    std::string lookup;
    std::string id;  // empty: no match
  };
  // A different case or a blank on either side finds nothing, and neither does an empty lookup.
  const Case cases[] = {{"X", "X"}, {"b", "X"}, {"s3-2", "s3-2"}, {"work", "s3-3"},
                        {"Work", ""}, {" work", ""}, {"work ", ""}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lookup);
    auto found = find_integration(c.lookup);
    if (!c.id.empty()) {
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(found->id, c.id);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().kind, ErrorKind::NotFound);
      EXPECT_EQ(found.error().message, "no integration named '" + c.lookup + "' (see `quarn s3 ls`)");
    }
  }
}

TEST_F(Integrations, OpeningRefusesWithTheTextAUserCanActOn) {
  sign_in_without_key();
  quarn::testing::TempDir dir("quarn-open");
  // A plain file stands where a parent folder would be needed, so creating "below" under it has to
  // fail.
  const std::string file = dir.path() + "/plain-file";
  std::ofstream(file) << "x";
  // With a client configured, the Drive profile gets past the availability check and meets the
  // refusal for its missing sign-in.
  ScopedEnv drive_id("QUARN_GDRIVE_CLIENT_ID", "id.apps");
  ScopedEnv drive_secret("QUARN_GDRIVE_CLIENT_SECRET", "cs");
  save({{profile("s3-1", "planned", "dropbox"), "k"},
        {profile("s3-2", "unknown", "no-such-provider"), "k"},
        {profile("s3-3", "drive", "google-drive", "Google Drive"), ""},
        {profile("s3-4", "folder", "local-mount", file + "/below"), ""}});
  // A profile whose secret was never stored.
  auto list = saved();
  // The list is written directly, without the secret that save() takes beside each profile, so the
  // entry exists and its secret does not.
  list.push_back(profile("s3-5", "secretless", "minio"));
  ASSERT_TRUE(quarn::s3::save_s3_profiles(list));

  struct Case {
    std::string name;
    std::string message;  // the whole text, or its beginning when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"planned",
       "the Other backend is not implemented yet — pick an S3-compatible, Azure, GCS, Google Drive, or local/mounted "
       "provider"},
      {"unknown", "unknown provider 'no-such-provider'"},
      {"drive", "this integration has no Google sign-in yet — edit it and sign in"},
      {"folder", "create folder " + file + "/below: ", true},
      {"secretless", "could not read the saved secret: OS keychain: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = run_async(open_integration(c.name));
    ASSERT_FALSE(opened);
    // The texts marked as a prefix end in a reason from the system, which can differ between
    // machines.
    if (c.prefix)
      EXPECT_TRUE(opened.error().message.starts_with(c.message)) << opened.error().message;
    else
      EXPECT_EQ(opened.error().message, c.message);
  }

  // Sealed with the key, then the key gone: the list itself is locked.
  sign_in_with_key();
  save({{profile("s3-6", "sealed", "minio"), "k"}});
  sign_in_without_key();
  auto locked = run_async(open_integration("sealed"));
  ASSERT_FALSE(locked);
  // The kind has to be Locked and not NotFound: the saved list could not be read, which is
  // different from a name that is not in it.
  EXPECT_EQ(locked.error().kind, ErrorKind::Locked);
  EXPECT_EQ(locked.error().message, PROFILE_LOCKED_TEXT);
}

TEST_F(Integrations, TheSecretComesFromTheOptionThenTheVariableThenThePrompt) {
  struct Case {
    std::string option;
    std::optional<std::string> variable;
    std::string typed;  // what the prompt reads before the end of input
    std::string secret;
    bool prompted;
  };
  // The option and the variable are taken with their blanks. An empty variable, or one that is not
  // valid UTF-8, counts as unset and leads to the prompt. The typed answer ends at the first line
  // break and is trimmed, no-break space included; a blank line or the end of input gives an empty
  // secret.
  const Case cases[] = {
      {"opt ", "var", "typed\n", "opt ", false},
      {"", " var ", "typed\n", " var ", false},
      {"", "", "typed\n", "typed", true},
      {"", "\xff", "typed\n", "typed", true},
      {"", std::nullopt, " \t spaced key \u00a0\n", "spaced key", true},
      {"", std::nullopt, "   \n", "", true},
      {"", std::nullopt, "", "", true},
      {"", std::nullopt, "first\nsecond\n", "first", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + "|" + c.variable.value_or("(unset)") + "|" + c.typed);
    ScopedEnv variable("QUARN_S3_SECRET", c.variable);
    answer_prompt(c.typed);
    ::testing::internal::CaptureStderr();
    const std::string secret = read_s3_secret(c.option, prompt_fd_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(secret, c.secret);
    // No line break follows the prompt here because the descriptor is not a terminal; the next
    // test expects one.
    EXPECT_EQ(err, c.prompted ? "Secret access key: " : "");
  }
}

TEST_F(Integrations, OnATerminalTheAnswerIsHiddenAndALineBreakFollowsIt) {
  // A pseudo-terminal pair: the test types and looks at the screen through the master, while the
  // code under test reads the slave as its terminal. O_NOCTTY keeps it from becoming the
  // controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // Reads the flag from the terminal itself, so a change made by the reading thread is visible
  // here.
  auto echo_on = [&] {
    termios t{};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  };
  ::testing::internal::CaptureStderr();
  std::string secret;
  // The read blocks until a line arrives, so it runs on a thread of its own while this one types.
  std::thread reader([&] { secret = read_s3_secret("", slave); });
  // Typing has to wait until echo is off, or the terminal would show the secret through no fault
  // of the reader. The wait ends after 2000 steps of 5 ms, about ten seconds, so the test does not
  // hang.
  for (int i = 0; i < 2000 && echo_on(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string typed = " key typed \n";
  (void)!::write(master, typed.data(), typed.size());
  reader.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(secret, "key typed");
  EXPECT_EQ(err, "Secret access key: \n");
  // The terminal has to be left as it was found, or the user's shell would stay without echo.
  EXPECT_TRUE(echo_on());
  // The terminal echoes in order: a shown secret would come before what is typed next.
  (void)!::write(master, "after\n", 6);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string shown;
  for (int i = 0; i < 2000 && shown.find("after") == std::string::npos; ++i) {
    char buf[256];
    // The master does not block at this point: a result of zero or less means nothing has been
    // read yet, and the loop sleeps and tries again.
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0)
      shown.append(buf, static_cast<std::size_t>(n));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // This has to hold for the next check to mean anything: if "after" never came back, a missing
  // secret would prove nothing.
  EXPECT_NE(shown.find("after"), std::string::npos);
  EXPECT_EQ(shown.find("key typed"), std::string::npos) << shown;
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace quarn::cli::testing
