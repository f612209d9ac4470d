// The chat preference routes through the daemon's real server: what a post replaces and what it
// keeps of the stored file (the desktop program's members and changes included), the file's
// failures that refuse a post and leave the file alone, and many posts at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/sealed.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tag/chat_prefs.hpp"
#include "webd/tags/tests/tag_people_fixture.hpp"

namespace quarn::webd::tagtest {
namespace {

namespace fs = std::filesystem;
using quarn::test::read_bytes;
using quarn::test::write_bytes;

constexpr const char* DEFAULTS = R"({"pinned":false,"archived":false,"muted":false,"cleared_seq":0,"cleared_ts":0,)"
                                 R"("pinned_msg_id":"","pinned_msg_body":"","deleted":[]})";

class TagChatRoutes : public TagPeopleTest {
 protected:
  void SetUp() override {
    TagPeopleTest::SetUp();
    if (IsSkipped()) return;
    // No hub is needed: the stub is there to show that none is asked.
    start_scripted();
  }
  fs::path file() const { return tag::chat_prefs_path().value(); }
  std::string chats() {
    const auto reply = client().get("/api/tag/chat-prefs");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    return reply.body;
  }
  quarn::testing::DaemonReply post(const std::string& body) { return client().post("/api/tag/chat-prefs", body); }
};

TEST_F(TagChatRoutes, APostReplacesTheNamedChatsAndKeepsTheRest) {
  EXPECT_EQ(chats(), R"({"chats":{},"ok":true})");
  write_bytes(file(), R"({"version":7,"chats":{"bob":{"pinned":true,"muted":true,"deleted":["m1"],"gui_only":[1]},)"
                      R"("carl":[false,true]}})");
  auto reply = post(R"({"chats":{"bob":{"muted":true}}})");
  EXPECT_EQ(reply.status, 200);
  // Bob is no longer pinned; the list the post did not name and the member the daemon does not
  // know stay, and so does carl.
  const std::string bob = R"({"pinned":false,"archived":false,"muted":true,"cleared_seq":0,"cleared_ts":0,)"
                          R"("pinned_msg_id":"","pinned_msg_body":"","deleted":["m1"]})";
  const std::string carl = R"({"pinned":false,"archived":true,"muted":false,"cleared_seq":0,"cleared_ts":0,)"
                           R"("pinned_msg_id":"","pinned_msg_body":"","deleted":[]})";
  EXPECT_EQ(reply.body, R"({"chats":{"bob":)" + bob + R"(,"carl":)" + carl + R"(},"ok":true})");
  EXPECT_EQ(chats(), reply.body);
  const std::string text = read_bytes(file());
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"chats\": {\n    \"bob\": {\n      \"pinned\": false,")) << text;
  EXPECT_NE(text.find("\"gui_only\": [\n        1\n      ]"), std::string::npos) << text;

  // A posted `deleted` list replaces the stored one, the empty list too.
  reply = post(R"({"chats":{"bob":{"deleted":[]}}})");
  EXPECT_EQ(reply.body, R"({"chats":{"bob":)" + std::string(DEFAULTS) + R"(,"carl":)" + carl + R"(},"ok":true})");

  // One tag written two ways is one chat; a key that is no tag is kept as posted.
  reply = post(R"({"chats":{"@Bob":{"archived":true},"BOB":{"archived":true},"x":{"pinned":true},"@A b":{}}})");
  EXPECT_EQ(reply.status, 200);
  auto stored = tag::read_chat_prefs();
  ASSERT_TRUE(stored);
  std::vector<std::string> keys;
  for (const auto& [key, pref] : *stored) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"@A b", "bob", "carl", "x"}));
  EXPECT_TRUE(stored->at("bob").archived);
  EXPECT_TRUE(stored->at("x").pinned);
  EXPECT_EQ(hub_requests(), 0u);
}

TEST_F(TagChatRoutes, AnEmptyPostRewritesTheFileInItsLayout) {
  write_bytes(file(), R"([1,{"bob":[true]}])");
  auto reply = post("{}");
  EXPECT_EQ(reply.status, 200);
  tag::ChatPrefs expected;
  expected["bob"].pinned = true;
  EXPECT_EQ(read_bytes(file()), tag::encode_prefs_file(expected));
  fs::remove(file());
  EXPECT_EQ(post(R"({"other":1})").body, R"({"chats":{},"ok":true})");
  EXPECT_EQ(read_bytes(file()), "{\n  \"version\": 1,\n  \"chats\": {}\n}");
  // A file that does not decode reads as empty, is kept beside itself, and is replaced by what is
  // posted.
  write_bytes(file(), R"({"chats":{"bob":{})");
  EXPECT_EQ(chats(), R"({"chats":{},"ok":true})");
  EXPECT_EQ(post(R"({"chats":{"dan":{}}})").body, R"({"chats":{"dan":)" + std::string(DEFAULTS) + R"(},"ok":true})");
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(file().parent_path()))
    if (e.path().filename().string().starts_with("chat_prefs.json.damaged-")) kept.push_back(read_bytes(e.path()));
  EXPECT_EQ(kept, std::vector<std::string>{R"({"chats":{"bob":{})"});
}

TEST_F(TagChatRoutes, RefusedPostsLeaveTheFileAsItWas) {
  write_bytes(file(), R"({"version":1,"chats":{"bob":{"pinned":true}}})");
  const std::string before = read_bytes(file());
  auto reply = without_csrf().post("/api/tag/chat-prefs", R"({"chats":{"carl":{}}})");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "missing or invalid CSRF token");
  const struct {
    std::string body;
    int status;
    std::string text;
  } bodies[] = {
      {R"({"chats":{"bob":{"pinned":null}}})", 422,
       "Failed to deserialize the JSON body into the target type: chats.bob.pinned: invalid type: null, expected a "
       "boolean at line 1 column 31"},
      {R"({"chats":{"bob":{"deleted":["a",2]}}})", 422,
       "Failed to deserialize the JSON body into the target type: chats.bob.deleted: invalid type: integer `2`, "
       "expected a string at line 1 column 35"},
      {R"({"chats":[]})", 422,
       "Failed to deserialize the JSON body into the target type: chats: invalid type: sequence, expected a map at "
       "line 1 column 12"},
      {R"({"chats":{},"chats":{}})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `chats` at line 1 column 21"},
      {R"({"chats":{"bob":{}})", 400, ""},
      {R"({} x)", 400, ""},
  };
  for (const auto& b : bodies) {
    reply = without_csrf().post("/api/tag/chat-prefs", b.body);
    EXPECT_EQ(reply.status, b.status) << b.body;
    if (!b.text.empty()) {
      EXPECT_EQ(reply.body, b.text);
    }
    if (b.status == 400) {
      EXPECT_TRUE(reply.body.starts_with("Failed to parse the request body as JSON: ")) << reply.body;
    }
  }
  EXPECT_EQ(client().post("/api/tag/chat-prefs", "{}", "text/plain").status, 415);
  EXPECT_EQ(read_bytes(file()), before);
}

TEST_F(TagChatRoutes, AFileThatCannotBeReadRefusesThePost) {
  // Sealed with the account's key, then locked: nothing can be read or written.
  sign_in("alice");
  derive_profile_key(quarn::test::key_material("alice"));
  ASSERT_EQ(post(R"({"chats":{"bob":{"pinned":true}}})").status, 200);
  const std::string sealed = read_bytes(file());
  ASSERT_TRUE(sealed.starts_with("QRP1"));
  derive_profile_key(std::nullopt);
  auto reply = post(R"({"chats":{"carl":{}}})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":"profile is locked — sign in (or reconnect) to unlock","ok":false})");
  EXPECT_EQ(read_bytes(file()), sealed);
  EXPECT_EQ(chats(), R"({"chats":{},"ok":true})");
  derive_profile_key(quarn::test::key_material("alice"));
  EXPECT_EQ(tag::load_chat_prefs().size(), 1u);

  // A file the daemon cannot read: other chats must not be lost to a post made from nothing.
  test::sign_out();
  const fs::path plain = file();
  write_bytes(plain, R"({"version":1,"chats":{"bob":{"pinned":true}}})");
  const bool root = geteuid() == 0;
  if (root) {
    // Root reads through permission bits: a folder in the file's place cannot be read either.
    fs::remove(plain);
    fs::create_directory(plain);
  } else {
    fs::permissions(plain, fs::perms::none);
  }
  reply = post(R"({"chats":{"carl":{}}})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"read )")) << reply.body;
  EXPECT_EQ(chats(), R"({"chats":{},"ok":true})");
  if (root) {
    EXPECT_TRUE(fs::is_directory(plain));
  } else {
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_bytes(plain), R"({"version":1,"chats":{"bob":{"pinned":true}}})");
  }
}

TEST_F(TagChatRoutes, ConcurrentPostsAndAnotherProgramsWritesAreAllKept) {
  constexpr int POSTS = 50;
  std::vector<std::thread> posters;
  std::vector<int> statuses(POSTS, 0);
  for (int i = 0; i < POSTS; ++i)
    posters.emplace_back([&, i] {
      statuses[i] = post(fmt::format(R"({{"chats":{{"chat_{:02}":{{"cleared_seq":{}}}}}}})", i, i)).status;
    });
  for (auto& t : posters) t.join();
  for (int i = 0; i < POSTS; ++i) EXPECT_EQ(statuses[i], 200) << i;
  auto stored = tag::read_chat_prefs();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), static_cast<std::size_t>(POSTS));
  for (int i = 0; i < POSTS; ++i) EXPECT_EQ(stored->at(fmt::format("chat_{:02}", i)).cleared_seq, i);

  // Between two posts the desktop program rewrites the file with a chat of its own.
  tag::ChatPrefs theirs = *stored;
  theirs["from_gui"].muted = true;
  write_bytes(file(), tag::encode_prefs_file(theirs));
  ASSERT_EQ(post(R"({"chats":{"chat_00":{"pinned":true}}})").status, 200);
  stored = tag::read_chat_prefs();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), static_cast<std::size_t>(POSTS) + 1);
  EXPECT_TRUE(stored->at("from_gui").muted);
  EXPECT_TRUE(stored->at("chat_00").pinned);
}

}  // namespace
}  // namespace quarn::webd::tagtest
