// Sends end to end over the hub's routes through the front: a Free account opens a send, fills it
// through the ordinary upload route, turns it into a link that anyone downloads, and deletes it,
// which takes its objects out of s3rver, its link out of PostgreSQL and its bytes off the usage;
// the hub's own sweep does the same for one that expired, and later drops its row.

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/cloud/hub_calls.hpp"
#include "tests/e2e/cloud/world.hpp"

namespace quarn::e2e {
namespace {

using ::testing::HasSubstr;

// The object keys of one send's folder in s3rver.
std::vector<std::string> send_objects(const CloudWorld& world, const std::string& id) {
  std::vector<std::string> keys;
  for (const std::string& key : world.s3_keys("users/"))
    if (key.find("/.send/" + id + "/") != std::string::npos) keys.push_back(key);
  return keys;
}

// Polls a query until it gives `want` (or a generous limit passes); the last answer.
std::string sql_until(const CloudWorld& world, const std::string& query, const std::string& want) {
  std::string got;
  for (int i = 0; i < 1200; ++i) {
    if ((got = world.sql(query)) == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return got;
}

TEST(CloudSendsTest, ASendIsFilledCompletedDownloadedByAnyoneAndPurgedByItsDeletion) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  CloudWorld world;
  ASSERT_EQ(world.error(), "");
  CloudUser& erin = world.user("erin");
  HubCalls calls(world);
  std::string why;
  const std::string bearer = calls.access_token(erin.login(), why);
  ASSERT_FALSE(bearer.empty()) << why;

  // Opened with a name, a note and a lifetime the Free plan allows.
  const Fetched opened = calls.post_json(bearer, "POST", "/storage/send",
                                         R"({"name":"  Holiday photos ","message":"from the lake","expiresSecs":7200})");
  ASSERT_EQ(opened.status, 200) << opened.body << opened.error;
  const auto created = opened.json();
  const std::string id = created.value("id", "");
  ASSERT_EQ(id.size(), 32u) << opened.body;
  EXPECT_EQ(created.value("path", ""), ".send/" + id);
  EXPECT_EQ(created.value("maxTtlSecs", 0), 86400);
  EXPECT_EQ(world.sql("select owner_sub, name, message, expires_at - created_at, share_token is null, purged_at is null"
                      " from cloud_sends where id = '" + id + "'"),
            "erin|Holiday photos|from the lake|7200|t|t");

  // Filled through the ordinary upload route, a file at its top and one in a sub-folder.
  const std::string local = erin.home() + "/send";
  write_random_file(local + "/a.bin", 200000, 21);
  write_random_file(local + "/pics/b.bin", 3000, 22);
  std::uint64_t total = 0;
  for (const std::string name : {"a.bin", "pics/b.bin"}) {
    const Fetched put = calls.as_owner(bearer, {"-T", local + "/" + name},
                                       "/storage/file?path=.send/" + id + "/" + name);
    ASSERT_EQ(put.status, 200) << name << ": " << put.body << put.error;
    total += std::filesystem::file_size(local + "/" + name);
  }
  EXPECT_EQ(send_objects(world, id).size(), 2u) << ::testing::PrintToString(world.s3_keys());
  EXPECT_EQ(world.sql("select bytes, objects from cloud_usage where user_sub = 'erin'"), fmt::format("{}|2", total));
  const Fetched listed = calls.as_owner(bearer, {}, "/storage/send");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto sends = listed.json();
  ASSERT_EQ(sends["sends"].size(), 1u) << listed.body;
  EXPECT_EQ(sends["sends"][0].value("files", 0), 2);
  EXPECT_EQ(sends["sends"][0].value("bytes", std::uint64_t{0}), total);
  EXPECT_EQ(sends["usage"].value("bytes", std::uint64_t{0}), total);

  // Completed into one link, twice with the same answer.
  const Fetched done = calls.post_json(bearer, "POST", "/storage/send/" + id + "/complete", R"({"maxDownloads":5})");
  ASSERT_EQ(done.status, 200) << done.body << done.error;
  const std::string token = done.json().value("token", "");
  const std::string url = done.json().value("url", "");
  EXPECT_EQ(url, world.base_url() + "/storage/s/" + token);
  EXPECT_EQ(calls.as_owner(bearer, {"-X", "POST"}, "/storage/send/" + id + "/complete").json().value("token", ""), token);
  EXPECT_EQ(world.sql("select owner_sub, path, is_dir, max_downloads, name, message, pass_hash is null from cloud_shares"
                      " where token = '" + token + "'"),
            "erin|.send/" + id + "|t|5|Holiday photos|from the lake|t");
  EXPECT_EQ(world.sql("select share_token, completed_at is not null from cloud_sends where id = '" + id + "'"),
            token + "|t");

  // Anyone downloads through the link: its listing, one file and the whole folder.
  const Fetched meta = calls.fetch({}, url + "/meta");
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_THAT(meta.body, HasSubstr("Holiday photos"));
  EXPECT_THAT(meta.body, HasSubstr("a.bin"));
  const Fetched file = calls.fetch({}, url + "/dl?path=a.bin");
  ASSERT_EQ(file.status, 200) << file.body << file.error;
  EXPECT_EQ(file.body, quarn::testing::read_file_text(local + "/a.bin"));
  const std::string zip = calls.scratch() + "/send.zip", unpacked = calls.scratch() + "/unpacked";
  const Fetched archive = calls.fetch({}, url + "/zip");
  ASSERT_EQ(archive.status, 200) << archive.body << archive.error;
  std::ofstream(zip, std::ios::binary) << archive.body;
  ASSERT_EQ(unpack(zip, unpacked), "");
  EXPECT_EQ(compare_trees(local, unpacked), "");
  EXPECT_THAT(log_lines(world, "GET /storage/s/" + token + "/zip"), ::testing::Contains(HasSubstr(" 200 ")));
  // The link expires with the send, and the visitor's folder download counts once.
  EXPECT_EQ(world.sql("select s.expires_at = d.expires_at, s.downloads from cloud_shares s join cloud_sends d"
                      " on d.share_token = s.token where d.id = '" + id + "'"),
            "t|1");

  // Deleted: the objects, the link and the usage go; the row stays, expired and purged, for the sweep.
  const Fetched deleted = calls.as_owner(bearer, {"-X", "DELETE"}, "/storage/send/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body << deleted.error;
  EXPECT_EQ(deleted.json(), nlohmann::json::parse(R"({"ok":true})"));
  EXPECT_EQ(send_objects(world, id), std::vector<std::string>{});
  EXPECT_EQ(world.sql("select count(*) from cloud_shares where owner_sub = 'erin'"), "0");
  EXPECT_EQ(world.sql("select bytes, objects from cloud_usage where user_sub = 'erin'"), "0|0");
  EXPECT_EQ(world.sql("select purged_at is not null, expires_at <= purged_at from cloud_sends where id = '" + id + "'"),
            "t|t");
  const Fetched gone = calls.fetch({}, url + "/meta");
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ(gone.json().value("error", ""), "no such share");
  const Fetched after = calls.as_owner(bearer, {}, "/storage/send");
  EXPECT_EQ(after.json()["sends"].size(), 0u) << after.body;
}

TEST(CloudSendsTest, TheHubsSweepPurgesAnExpiredSendAndLaterForgetsItsRow) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  CloudWorld world(WorldOptions{.hub_env = {{"QUARN_TEST_CLOUD_SWEEP_SECS", "1"}}});
  ASSERT_EQ(world.error(), "");
  CloudUser& finn = world.user("finn+premium");
  HubCalls calls(world);
  std::string why;
  const std::string bearer = calls.access_token(finn.login(), why);
  ASSERT_FALSE(bearer.empty()) << why;

  const Fetched opened = calls.post_json(bearer, "POST", "/storage/send", "{}");
  ASSERT_EQ(opened.status, 200) << opened.body << opened.error;
  const std::string id = opened.json().value("id", "");
  // A paid plan's default lifetime is a week.
  EXPECT_EQ(world.sql("select expires_at - created_at from cloud_sends where id = '" + id + "'"), "604800");
  const std::string local = finn.home() + "/one.bin";
  write_random_file(local, 5000, 31);
  const Fetched put = calls.as_owner(bearer, {"-T", local}, "/storage/file?path=.send/" + id + "/one.bin");
  ASSERT_EQ(put.status, 200) << put.body << put.error;
  const Fetched done = calls.as_owner(bearer, {"-X", "POST"}, "/storage/send/" + id + "/complete");
  ASSERT_EQ(done.status, 200) << done.body << done.error;
  const std::string url = done.json().value("url", "");
  ASSERT_EQ(calls.fetch({}, url + "/dl?path=one.bin").status, 200);
  ASSERT_EQ(send_objects(world, id).size(), 1u);

  // The week is over: the next pass purges what the send held and its link.
  world.sql("update cloud_sends set expires_at = created_at where id = '" + id + "'");
  // The link goes last, after the objects and the usage.
  EXPECT_EQ(sql_until(world, "select count(*) from cloud_shares where owner_sub = 'finn+premium'", "0"), "0");
  EXPECT_EQ(world.sql("select purged_at is not null from cloud_sends where id = '" + id + "'"), "t");
  EXPECT_EQ(send_objects(world, id), std::vector<std::string>{});
  EXPECT_EQ(world.sql("select bytes, objects from cloud_usage where user_sub = 'finn+premium'"), "0|0");
  EXPECT_EQ(calls.fetch({}, url + "/meta").status, 404);

  // Once the purge is old enough, a later pass removes the row itself.
  world.sql("update cloud_sends set purged_at = 1 where id = '" + id + "'");
  EXPECT_EQ(sql_until(world, "select count(*) from cloud_sends where id = '" + id + "'", "0"), "0");
}

}  // namespace
}  // namespace quarn::e2e
