// The desktop program's chat preferences in a temporary configuration folder: what a save writes,
// that a file it could not read is never replaced, and that another program writing the same file
// under its lock keeps its chats (and the members this program does not know) through every save.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
  // Another program's change of the stored chats through the shared codec, in a child process.
  void other_program_updates(const std::function<void(tag::ChatPrefs&)>& change) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(tag::update_chat_prefs(change) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Another program's write of `key`: muted, with a member this program does not know.
  void other_program_writes(const std::string& key) {
    other_program_updates([&](tag::ChatPrefs& chats) {
      chats[key].muted = true;
      chats[key].others.push_back(json::Member{"theme", json::Value(std::string("blue"))});
    });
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

TEST_F(ChatPrefsStore, ASaveOverAFileWhoseChatFellBackKeepsItsBytesBesideIt) {
  const std::string partly = R"({"version":1,"chats":{"alice":{"pinned":true},"bob":{"muted":"yes"}}})";
  write_bytes(file(), partly);
  ChatState chat;
  load_chat_prefs(chat);
  EXPECT_FALSE(chat.prefs_unreadable);
  edit_chat_pref(chat, "carol").muted = true;
  save_all(chat);
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(file().parent_path()))
    if (e.path().filename().string().starts_with("chat_prefs.json.damaged-")) kept.push_back(read_bytes(e.path()));
  EXPECT_EQ(kept, std::vector<std::string>{partly});
  const tag::ChatPrefs now = tag::load_chat_prefs();
  EXPECT_TRUE(now.at("alice").pinned);
  EXPECT_TRUE(now.at("carol").muted);
  EXPECT_FALSE(now.contains("bob"));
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
  if (chat.prefs_unreadable) {
    EXPECT_EQ(tag::encode_prefs_file(after), tag::encode_prefs_file(first));
  }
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

// Merges look deleted ids up in a set kept between them; whichever way the chat's list changes,
// the next page hides exactly what the list names.
TEST_F(ChatPrefsStore, EveryChangeOfTheDeletedListReachesTheNextMerge) {
  ChatState chat;
  load_chat_prefs(chat);
  // The ids of a page listing `ids`, shown in a conversation of their own.
  const auto shown = [&](const std::vector<std::string>& ids) {
    std::vector<tag::ChatMessage> page;
    std::int64_t seq = 1000;
    for (const std::string& id : ids) page.push_back({id, seq--, false, "text", 0});
    chat.conversations.erase("bob");
    merge_history_page(chat, "bob", page);
    std::vector<std::string> out;
    for (const ChatLine& m : chat.conversations["bob"].messages) out.insert(out.begin(), m.id);
    return out;
  };
  using Ids = std::vector<std::string>;

  // Deleted here, over the kept 500: the oldest comes back, the newest stays hidden.
  for (int i = 0; i <= 500; ++i) remember_deleted(chat, "bob", fmt::format("d{}", i));
  EXPECT_EQ(shown({"d0", "d1", "d500", "kept"}), (Ids{"d0", "kept"}));
  remember_deleted(chat, "bob", "kept");
  EXPECT_EQ(shown({"d1", "d2", "kept"}), (Ids{"d1"})) << "d1 left the list for kept";
  EXPECT_EQ(shown({"d1", "d2", "kept"}), (Ids{"d1"})) << "the same again: the set is not spent";

  // Another program names one more and forgets one; this program's next save adopts its list.
  ASSERT_NO_FATAL_FAILURE(other_program_updates([](tag::ChatPrefs& chats) {
    std::erase(chats["bob"].deleted, "d300");
    chats["bob"].deleted.push_back("theirs");
  }));
  edit_chat_pref(chat, "carol").muted = true;
  save_chat_prefs(chat);
  ASSERT_TRUE(chat.prefs_changed.empty());
  EXPECT_EQ(shown({"theirs", "d300", "d301"}), (Ids{"d300"}));

  // A pending message deleted here and then confirmed: its hub id hides, its local id no longer.
  remember_deleted(chat, "bob", "tmp-1");
  EXPECT_FALSE(apply_send_result(chat, SendResult{"bob", "tmp-1", tag::SentMessage{"hub-1", 5}}));
  EXPECT_EQ(shown({"hub-1", "tmp-1"}), (Ids{"tmp-1"}));

  // Changed through edit_chat_pref; then read again after another program emptied the list.
  edit_chat_pref(chat, "bob").deleted.push_back("edited");
  EXPECT_EQ(shown({"edited", "d301"}), Ids{});
  save_chat_prefs(chat);
  ASSERT_NO_FATAL_FAILURE(other_program_updates([](tag::ChatPrefs& chats) { chats["bob"].deleted.clear(); }));
  load_chat_prefs(chat);
  EXPECT_EQ(shown({"edited", "d301"}), (Ids{"edited", "d301"}));

  // Live messages follow the same list.
  remember_deleted(chat, "bob", "live-gone");
  TagEvent e;
  e.kind = std::string(TAG_MESSAGE);
  e.from = "bob";
  e.body = "hi";
  for (const char* id : {"live-gone", "live-new"}) {
    e.id = id;
    EXPECT_EQ(add_live_message(chat, e, false), std::string_view(id) == "live-new") << id;
  }
}

}  // namespace
}  // namespace quarn::gui
