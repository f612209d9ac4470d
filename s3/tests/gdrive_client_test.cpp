// The Drive client against the fake Google server on loopback, with a virtual clock: token
// lifetimes and refreshes, the attempts of one call, query escaping, folder walks and creation,
// paging and the folder tree.

#include "s3/gdrive.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/env.hpp"
#include "core/runtime.hpp"
#include "s3/storage_config.hpp"
#include "tests/support/fake_google.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeGoogle;
using testing::FakeReply;

// Time stands still until a pause moves it; every pause is noted.
class VirtualClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point mono_now() override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  void sleep_for(milliseconds d) override {
    std::lock_guard lock(mutex_);
    mono_ += d;
    pauses_.push_back(d);
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mutex_);
    mono_ += d;
  }
  std::vector<milliseconds> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point mono_ = std::chrono::steady_clock::now();
  std::vector<milliseconds> pauses_;
};

class DriveClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(google_.ok()) << google_.error();
    env_.set("QUARN_GOOGLE_API_BASE", google_.base_url());
    refresh_token_ = google_.add_grant("owner@example.com");
    auto agent = storage_http_client();
    ASSERT_TRUE(agent.has_value());
    client_.emplace(make_drive_client("fake-client.apps", "fake-secret", refresh_token_, std::move(*agent)));
    client_->clock = &clock_;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  std::vector<testing::FakeRequest> lists() const { return google_.requests("GET", "/drive/v3/files"); }

  FakeGoogle google_;
  EnvOverride env_;
  VirtualClock clock_;
  Runtime rt_{4};
  std::string refresh_token_;
  std::optional<DriveClient> client_;
};

TEST_F(DriveClientTest, TokensLiveTwoMinutesLessThanGoogleSaysAndAtLeastOne) {
  struct Case {
    std::optional<std::uint64_t> expires_in;
    seconds lifetime;
  };
  for (const Case& c : {Case{3600, seconds(3480)}, Case{std::nullopt, seconds(3480)}, Case{100, seconds(60)},
                        Case{0, seconds(60)}}) {
    SCOPED_TRACE(c.expires_in.value_or(0));
    google_.set_expires_in(c.expires_in);
    client_->token->value.reset();
    const std::size_t before = google_.token_requests();
    const auto first = run(drive_access_token(*client_, false));
    ASSERT_TRUE(first.has_value()) << first.error().message;
    clock_.advance(c.lifetime - seconds(1));
    EXPECT_EQ(run(drive_access_token(*client_, false)).value(), *first);
    EXPECT_EQ(google_.token_requests(), before + 1);
    clock_.advance(seconds(1));
    const auto second = run(drive_access_token(*client_, false));
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *first);
    EXPECT_EQ(google_.token_requests(), before + 2);
  }
  const auto form = google_.requests("POST", "/token").front();
  EXPECT_EQ(form.body, "grant_type=refresh_token&refresh_token=" + http::form_encode(http::FormPairs{{"x", refresh_token_}}).substr(2) +
                           "&client_id=fake-client.apps&client_secret=fake-secret");
  EXPECT_EQ(form.headers.at("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(DriveClientTest, ConcurrentCallsShareOneRefresh) {
  google_.set_token_delay(milliseconds(100));
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(asio::co_spawn(rt_.executor(), drive_account_email(*client_), asio::use_future));
  for (auto& call : calls) {
    const auto email = call.get();
    ASSERT_TRUE(email.has_value()) << email.error().message;
    EXPECT_EQ(*email, "owner@example.com");
  }
  EXPECT_EQ(google_.token_requests(), 1u);
  EXPECT_EQ(google_.requests("GET", "/drive/v3/about").front().target, "/drive/v3/about?fields=user(emailAddress)");
}

TEST_F(DriveClientTest, ARefusedRefreshKeepsTheOldTokenAndTellsHowToSignInAgain) {
  constexpr std::string_view HINT = "\nIf the grant was revoked, edit the integration and sign in again.";
  google_.revoke_grant(refresh_token_);
  const auto refused = run(drive_list_folder(*client_, "root"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Auth);
  EXPECT_TRUE(refused.error().message.starts_with("Google token refresh: HTTP 400 Bad Request {")) << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(HINT)) << refused.error().message;
  for (const std::string& secret : {refresh_token_, std::string("fake-secret")})
    EXPECT_EQ(refused.error().message.find(secret), std::string::npos);
  EXPECT_TRUE(lists().empty());

  google_.script("POST", "/token", {FakeReply{200, R"({"token_type":"Bearer"})"}});
  const auto unreadable = run(drive_access_token(*client_, false));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message.starts_with("Google token refresh parse: missing field `access_token`"));
  EXPECT_TRUE(unreadable.error().message.ends_with(std::string(R"( {"token_type":"Bearer"})") + std::string(HINT)));
  EXPECT_FALSE(client_->token->value);
}

TEST_F(DriveClientTest, BusyAnswersAreTriedThreeTimesWithGrowingPauses) {
  google_.script("GET", "/drive/v3/files", {{503, "busy"}, {429, "slow down"}, {503, "still busy"}});
  const auto failed = run(drive_list_folder(*client_, "root"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "files.list: HTTP 503 Service Unavailable still busy");
  EXPECT_EQ(failed.error().kind, ErrorKind::Unreachable);
  EXPECT_EQ(lists().size(), 3u);
  EXPECT_EQ(clock_.pauses(), (std::vector<milliseconds>{seconds(1), seconds(2)}));

  google_.add_file("a.txt");
  google_.script("GET", "/drive/v3/files", {{503, "busy"}});
  const auto listed = run(drive_list_folder(*client_, "root"));
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(clock_.pauses().size(), 3u);
  EXPECT_EQ(clock_.pauses().back(), seconds(1));
}

TEST_F(DriveClientTest, ConnectionsThatBreakAreTriedThreeTimes) {
  google_.script("GET", "/drive/v3/files", std::vector<FakeReply>(6, FakeReply{.drop = true}));
  const auto failed = run(drive_list_folder(*client_, "root"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("files.list: ")) << failed.error().message;
  EXPECT_EQ(clock_.pauses(), (std::vector<milliseconds>{seconds(1), seconds(2)}));
}

TEST_F(DriveClientTest, CallsEndAtTheirTimeLimit) {
  client_->call_timeout = milliseconds(300);
  google_.script("GET", "/drive/v3/files", std::vector<FakeReply>(3, FakeReply{.silent = true}));
  const auto silent = run(drive_list_folder(*client_, "root"));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind, ErrorKind::Timeout);
  EXPECT_TRUE(silent.error().message.starts_with("files.list: ")) << silent.error().message;
  EXPECT_EQ(clock_.pauses(), (std::vector<milliseconds>{seconds(1), seconds(2)}));
  EXPECT_EQ(lists().size(), 3u);

  google_.script("GET", "/drive/v3/files", {{.status = 200, .body = R"({"files":[]})", .stall_after = 3}});
  const auto stalled = run(drive_list_folder(*client_, "root"));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().message.starts_with("files.list parse: ")) << stalled.error().message;
  google_.release_stalls();
}

TEST_F(DriveClientTest, A401IsRetriedOnceAtOnceWithAFreshToken) {
  google_.add_file("a.txt");
  ASSERT_TRUE(run(drive_access_token(*client_, false)).has_value());
  google_.expire_access_tokens();
  const auto listed = run(drive_list_folder(*client_, "root"));
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(google_.token_requests(), 2u);

  google_.script("GET", "/drive/v3/files", {{401, "no"}, {401, "still no"}});
  const auto refused = run(drive_list_folder(*client_, "root"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "files.list: HTTP 401 Unauthorized still no");
  EXPECT_EQ(refused.error().kind, ErrorKind::Auth);
  EXPECT_EQ(google_.token_requests(), 3u);
  EXPECT_TRUE(clock_.pauses().empty());
  const auto sent = lists();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(sent[2].headers.at("authorization"), sent[3].headers.at("authorization"));
}

TEST_F(DriveClientTest, NamesAreSentEscapedAndFoundByKind) {
  const std::string quoted = google_.add_file("it's");
  const std::string slashed = google_.add_folder("a\\b");
  struct Case {
    std::string name;
    ItemKind kind;
    std::optional<std::string> id;
    std::string q;
  };
  const Case cases[] = {
      {"it's", ItemKind::Any, quoted, "name = 'it\\'s' and 'root' in parents and trashed = false"},
      {"it's", ItemKind::File, quoted,
       "name = 'it\\'s' and 'root' in parents and trashed = false and mimeType != 'application/vnd.google-apps.folder'"},
      {"it's", ItemKind::Folder, std::nullopt,
       "name = 'it\\'s' and 'root' in parents and trashed = false and mimeType = 'application/vnd.google-apps.folder'"},
      {"a\\b", ItemKind::Folder, slashed,
       "name = 'a\\\\b' and 'root' in parents and trashed = false and mimeType = 'application/vnd.google-apps.folder'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    const auto found = run(drive_find_child(*client_, "root", c.name, c.kind));
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(found->has_value() ? std::optional((*found)->id) : std::nullopt, c.id);
    const auto sent = lists().back();
    EXPECT_EQ(sent.param("q"), c.q);
    EXPECT_EQ(sent.param("pageSize"), "2");
    EXPECT_EQ(sent.param("fields"), "files(id,name,mimeType,size,modifiedTime)");
  }
}

TEST_F(DriveClientTest, TheRootNeedsNoRequest) {
  for (const char* root : {"", "/", "///"}) {
    EXPECT_EQ(run(drive_folder_id(*client_, root, false)).value(), "root") << root;
    EXPECT_EQ(run(drive_folder_id(*client_, root, true)).value(), "root") << root;
    EXPECT_EQ(run(drive_resolve_path(*client_, root, ItemKind::Any)).value(), std::nullopt) << root;
  }
  EXPECT_TRUE(google_.requests().empty());
}

TEST_F(DriveClientTest, FolderPathsAreCreatedOnceAndCached) {
  const auto made = run(drive_folder_id(*client_, "a//b/", true));
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const auto top = google_.children("root");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].name, "a");
  EXPECT_EQ(top[0].mime_type, FakeGoogle::FOLDER_TYPE);
  const auto inner = google_.children(top[0].id);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].name, "b");
  EXPECT_EQ(**made, inner[0].id);
  EXPECT_EQ(lookup_drive_id(*client_->ids, "a", ItemKind::Folder), top[0].id);
  EXPECT_EQ(lookup_drive_id(*client_->ids, "a/b", ItemKind::Folder), inner[0].id);
  const auto creates = google_.requests("POST", "/drive/v3/files");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].target, "/drive/v3/files?fields=id");
  EXPECT_EQ(creates[1].body, R"({"name":"b","mimeType":"application/vnd.google-apps.folder","parents":[")" + top[0].id + "\"]}");

  const std::size_t sent = google_.requests().size();
  EXPECT_EQ(run(drive_folder_id(*client_, "/a/b", false)).value(), inner[0].id);
  EXPECT_EQ(run(drive_resolve_path(*client_, "a/b", ItemKind::Folder)).value(), inner[0].id);
  EXPECT_EQ(google_.requests().size(), sent);

  // Without `create` a missing component is none; an existing one is found and remembered.
  EXPECT_EQ(run(drive_folder_id(*client_, "a/missing", false)).value(), std::nullopt);
  const std::string file = google_.add_file("f.txt", inner[0].id, "12345");
  EXPECT_EQ(run(drive_resolve_path(*client_, "a/b/f.txt", ItemKind::File)).value(), file);
  EXPECT_EQ(lookup_drive_id(*client_->ids, "a/b/f.txt", ItemKind::File), file);
}

TEST_F(DriveClientTest, ConcurrentCreatesOfOnePathMakeOneFolder) {
  auto first = asio::co_spawn(rt_.executor(), drive_folder_id(*client_, "x/y", true), asio::use_future);
  auto second = asio::co_spawn(rt_.executor(), drive_folder_id(*client_, "x/y/", true), asio::use_future);
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(**a, **b);
  ASSERT_EQ(google_.children("root").size(), 1u);
  EXPECT_EQ(google_.children(google_.children("root")[0].id).size(), 1u);
}

TEST_F(DriveClientTest, PagingStopsAtAnEmptyPageToken) {
  google_.set_page_limit(2);
  google_.set_empty_last_page_token(true);
  for (const char* name : {"one", "two", "three"}) google_.add_file(name);
  const auto listed = run(drive_list_folder(*client_, "root"));
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  std::vector<std::string> names;
  for (const auto& m : *listed) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
  const auto sent = lists();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].param("pageSize"), "1000");
  EXPECT_EQ(sent[0].param("q"), "'root' in parents and trashed = false");
  EXPECT_EQ(sent[0].param("fields"), "nextPageToken,files(id,name,mimeType,size,modifiedTime)");
  EXPECT_EQ(sent[0].param("pageToken"), "");
  EXPECT_EQ(sent[1].param("pageToken"), "2");
}

TEST_F(DriveClientTest, TheTreeListsFilesOnlyWithPathsFromTheRoot) {
  const std::string top = google_.add_folder("top");
  google_.add_file("f1", top, "12345");
  google_.add_file("doc", top, "", true);
  const std::string s1 = google_.add_folder("s1", top);
  const std::string s2 = google_.add_folder("s2", top);
  google_.add_file("g", s1, "1");
  google_.add_file("h", s2, "12");
  google_.add_folder("empty", s2);
  google_.add_file("outside", "root", "x");

  using Tree = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(run(drive_list_tree(*client_, "/top/")).value(), (Tree{{"top/f1", 5}, {"top/doc", 0}, {"top/s2/h", 2}, {"top/s1/g", 1}}));
  EXPECT_EQ(lookup_drive_id(*client_->ids, "top/s2/empty", ItemKind::Folder).has_value(), true);
  EXPECT_EQ(lookup_drive_id(*client_->ids, "top/doc", ItemKind::File).has_value(), true);
  EXPECT_EQ(run(drive_list_tree(*client_, "")).value().size(), 5u);
  EXPECT_EQ(run(drive_list_tree(*client_, "nowhere/deeper")).value(), Tree{});
}

TEST_F(DriveClientTest, DeletesForGoodAndReportsAMissingItem) {
  const std::string id = google_.add_file("gone.txt");
  ASSERT_TRUE(run(drive_delete(*client_, id)).has_value());
  EXPECT_FALSE(google_.item(id));
  const auto again = run(drive_delete(*client_, id));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message.starts_with("files.delete: HTTP 404 Not Found {")) << again.error().message;
  EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace quarn::s3
