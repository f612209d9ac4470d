// The desktop program's chat preferences in a temporary configuration folder: what a save writes,
// that a file it could not read is never replaced, and that another program writing the same file
// under its lock keeps its chats (and the members this program does not know) through every save.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <filesystem>
#include <string>

#include "core/tests/local_state_fixture.hpp"
#include "gui/tags/chat_logic.hpp"
#include "tag/chat_prefs.hpp"
#include "tests/support/two_programs.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using quarn::test::read_bytes;
using quarn::test::write_bytes;

class ChatPrefsStore : public quarn::test::LocalStateTest {
 protected:
  fs::path file() const { return *tag::chat_prefs_path(); }
  // Saves until nothing is left to write (a save that found the lock taken leaves its change).
  void save_all(ChatState& chat) {
    for (int i = 0; i < 100 && !chat.prefs_changed.empty(); ++i) save_chat_prefs(chat);
    ASSERT_TRUE(chat.prefs_changed.empty());
  }
  // Another program's write of `key` through the shared codec, in a child process.
  void other_program_writes(const std::string& key) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto done = tag::update_chat_prefs([&](tag::ChatPrefs& chats) {
        chats[key].muted = true;
        chats[key].others.push_back(json::Member{"theme", json::Value(std::string("blue"))});
      });
      ::_exit(done ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

TEST_F(ChatPrefsStore, EverySaveWritesDeletedAndVersionOnePlainOrSealed) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    if (sealed) sign_in("alice");
    ChatState chat;
    load_chat_prefs(chat);
    EXPECT_FALSE(chat.prefs_unreadable) << "no file yet";
    edit_chat_pref(chat, "bob").muted = true;
    save_chat_prefs(chat);
    EXPECT_TRUE(chat.prefs_changed.empty());
    const std::string bytes = read_bytes(file());
    EXPECT_EQ(bytes.starts_with("QRP1"), sealed);
    auto text = read_sealed_file(file());
    ASSERT_TRUE(text && *text);
    EXPECT_EQ(**text, tag::encode_prefs_file(chat.chat_prefs));
    EXPECT_NE((*text)->find("\"version\": 1"), std::string::npos);
    EXPECT_NE((*text)->find("\"deleted\": []"), std::string::npos);
  }
}

TEST_F(ChatPrefsStore, AFileThatCannotBeReadIsNeverReplaced) {
  // A sealed profile whose key is gone: the read fails, nothing is written, the change stays.
  sign_in("alice");
  ChatState chat;
  load_chat_prefs(chat);
  edit_chat_pref(chat, "bob").pinned = true;
  save_chat_prefs(chat);
  const std::string stored = read_bytes(file());
  derive_profile_key(std::nullopt);
  ChatState locked;
  load_chat_prefs(locked);
  EXPECT_TRUE(locked.prefs_unreadable);
  EXPECT_TRUE(locked.chat_prefs.empty());
  edit_chat_pref(locked, "carol").muted = true;
  save_chat_prefs(locked);
  EXPECT_EQ(read_bytes(file()), stored);
  EXPECT_TRUE(locked.chat_prefs.at("carol").muted) << "kept in memory";
  EXPECT_TRUE(locked.prefs_changed.contains("carol"));

  // The key back: the next save reads the file again and keeps bob beside carol.
  sign_in("alice");
  save_chat_prefs(locked);
  EXPECT_FALSE(locked.prefs_unreadable);
  const tag::ChatPrefs both = tag::load_chat_prefs();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both.at("bob").pinned);
  EXPECT_TRUE(both.at("carol").muted);

  // Something that is no file at all at the path: nothing written, still there.
  set_active_account(std::nullopt);
  fs::create_directory(file());
  ChatState odd;
  load_chat_prefs(odd);
  EXPECT_TRUE(odd.prefs_unreadable);
  edit_chat_pref(odd, "dan");
  save_chat_prefs(odd);
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(ChatPrefsStore, AFileOfModeZeroKeepsTheOtherChats) {
  tag::ChatPrefs first;
  first["carol"].archived = true;
  write_bytes(file(), tag::encode_prefs_file(first));
  ::chmod(file().c_str(), 0);
  ChatState chat;
  load_chat_prefs(chat);
  edit_chat_pref(chat, "bob").muted = true;
  save_chat_prefs(chat);
  ::chmod(file().c_str(), 0600);
  // Whoever may read it (root reads any mode), carol is never lost.
  const tag::ChatPrefs after = tag::load_chat_prefs();
  ASSERT_TRUE(after.contains("carol"));
  EXPECT_TRUE(after.at("carol").archived);
  if (chat.prefs_unreadable) EXPECT_EQ(tag::encode_prefs_file(after), tag::encode_prefs_file(first));
}

TEST_F(ChatPrefsStore, AnotherProgramsChatAndUnknownMembersSurviveEverySave) {
  ChatState chat;
  load_chat_prefs(chat);
  edit_chat_pref(chat, "bob").cleared_seq = 4;
  save_chat_prefs(chat);
  other_program_writes("carol");
  edit_chat_pref(chat, "bob").cleared_seq = 9;
  save_chat_prefs(chat);
  const tag::ChatPrefs stored = tag::load_chat_prefs();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.at("bob").cleared_seq, 9);
  EXPECT_TRUE(stored.at("carol").muted);
  ASSERT_EQ(stored.at("carol").others.size(), 1u);
  EXPECT_EQ(chat.chat_prefs.at("carol").muted, true) << "adopted in memory";

  // This program's change of carol keeps her member it does not know.
  edit_chat_pref(chat, "carol").pinned = true;
  save_chat_prefs(chat);
  const tag::ChatPref carol = tag::load_chat_prefs().at("carol");
  EXPECT_TRUE(carol.pinned);
  ASSERT_EQ(carol.others.size(), 1u);
  EXPECT_EQ(carol.others[0].key, "theme");
}

TEST_F(ChatPrefsStore, InterleavedWritersLoseNothing) {
  constexpr int PER_WRITER = 25;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    for (int i = 0; i < PER_WRITER; ++i)
      if (!tag::update_chat_prefs([&](tag::ChatPrefs& c) { c[fmt::format("cli{:02}", i)].cleared_ts = i; })) ++failures;
    ::_exit(failures == 0 ? 0 : 1);
  }
  ChatState chat;
  load_chat_prefs(chat);
  for (int i = 0; i < PER_WRITER; ++i) {
    edit_chat_pref(chat, fmt::format("gui{:02}", i)).cleared_seq = i;
    save_chat_prefs(chat);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  save_all(chat);
  const tag::ChatPrefs stored = tag::load_chat_prefs();
  ASSERT_EQ(stored.size(), 2u * PER_WRITER);
  for (int i = 0; i < PER_WRITER; ++i) {
    EXPECT_EQ(stored.at(fmt::format("gui{:02}", i)).cleared_seq, i);
    EXPECT_EQ(stored.at(fmt::format("cli{:02}", i)).cleared_ts, i);
  }
}

TEST_F(ChatPrefsStore, LocalDeletesKeepTheNewestFiveHundredInTheFile) {
  ChatState chat;
  load_chat_prefs(chat);
  for (int i = 0; i <= 500; ++i) remember_deleted(chat, "bob", fmt::format("m{}", i));
  const std::vector<std::string> deleted = tag::load_chat_prefs().at("bob").deleted;
  ASSERT_EQ(deleted.size(), DELETED_IDS_KEPT);
  EXPECT_EQ(deleted.front(), "m1");
  EXPECT_EQ(deleted.back(), "m500");
}

}  // namespace
}  // namespace quarn::gui
