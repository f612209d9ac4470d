// The CSRF guard of the storage routes: every POST of the family refuses a missing, shorter,
// longer or one-byte-different token with 403 and changes nothing, and a body that does not
// decode is refused as such before the token is looked at.

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "s3/profile_store.hpp"
#include "webd/api/s3api/s3api_transfers.hpp"
#include "webd/api/s3api/tests/s3api_fixture.hpp"
#include "webd/http/route_defs.hpp"

namespace quarn::webd {
namespace {

using namespace s3api_testing;

// Sends each POST route of the storage family four wrong CSRF tokens and then proves that the
// daemon's state is as it was. The test first sets up something to lose: two saved connections, an
// active connection, a waiting sign-in token and a running transfer. It takes the routes from the
// daemon's own route table rather than from a list, so a new route is covered as soon as it is
// registered. Snapshots are taken after the setup and compared after the last request.
class StorageGuard : public StorageApiTest {};

// Routes whose body reader is tested as well. A POST route of the family that is not listed here
// is tested for the token alone.
const std::set<std::string> BUILT_STORAGE_POSTS = {"/api/s3/save",           "/api/s3/delete",     "/api/s3/test",
                                                   "/api/s3/connect",        "/api/s3/disconnect", "/api/s3/create-bucket",
                                                   "/api/s3/connect-cancel", "/api/s3/list",
                                                   "/api/s3/rm",             "/api/s3/rename",     "/api/s3/mkdir",
                                                   "/api/s3/gdrive-start",   "/api/s3/upload",     "/api/s3/download",
                                                   "/api/s3/cancel",         "/api/s3/cancel-all"};

TEST_F(StorageGuard, EveryPostRefusesAWrongTokenAndChangesNothing) {
  quarn::testing::TempDir dir("quarn-guard");
  // The folder is never created by the test, so its existence at the end would mean that a
  // create-bucket request got through.
  const std::string folder = dir.path() + "/would-be-made";
  const std::string kept = save(s3_form("kept", "http://127.0.0.1:9", "bk", "sk-kept"));
  json::Object local;
  local.set("name", "folder");
  local.set("provider", "local-mount");
  local.set("bucket", folder);
  const std::string mount = save(json::to_string(json::Value(std::move(local))));
  // Only the profile id matters here; the client stays empty because no request may get as far as
  // using it.
  storage().connection.with([&](std::optional<StorageConnection>& c) { c = StorageConnection{kept, {}}; });
  storage().drive_signin.with([](DriveSignIn& d) { d.token = "waiting"; });
  const std::string file = (user_config_dir().value() / s3::PROFILES_FILE_NAME).string();
  // Read after both saves, which change the file themselves.
  const std::string file_before = quarn::testing::read_file_text(file);
  const auto generation = storage().generation.load();

  // Bodies that would change something if the guard let them through.
  const std::map<std::string, std::string> bodies = {
      {"/api/s3/save", s3_form("new", "http://127.0.0.1:9", "b", "sk-new")},
      {"/api/s3/delete", R"({"id":")" + kept + R"("})"},
      {"/api/s3/test", s3_form("t", "http://127.0.0.1:9", "b", "")},
      {"/api/s3/connect", R"({"id":")" + kept + R"("})"},
      {"/api/s3/create-bucket", R"({"id":")" + mount + R"("})"},
      {"/api/s3/rm", R"({"sub":"x","recursive":true})"},
      {"/api/s3/rename", R"({"from":"a","to":"b"})"},
      {"/api/s3/mkdir", R"({"sub":"x"})"},
      {"/api/s3/cancel", R"({"id":"t1"})"},
      {"/api/s3/download", R"({"key":"k","name":"k","destDir":")" + dir.path() + R"("})"},
  };
  // Registered before the requests, so that a cancel or cancel-all that slipped through would have
  // a transfer to stop.
  const std::string running = add_transfer(storage(), "Uploading kept", true).id;
  const std::string token(quarn::testing::IN_PROCESS_CSRF);
  std::string flipped = token;
  // The replacement always differs from the old character: an 'a' becomes 'b', anything else
  // becomes 'a'. The length stays the same, so only a comparison of the content can refuse it.
  flipped[17] = flipped[17] == 'a' ? 'b' : 'a';
  // No header at all, one character short, one too long, and one changed in the middle.
  const std::optional<std::string> wrong[] = {std::nullopt, token.substr(0, token.size() - 1), token + "0", flipped};
  int posts = 0;
  int built = 0;
  for (const WebRoute& row : root_route_defs()) {
    const std::string path(row.pattern);
    if (!path.starts_with("/api/s3/") || row.method != Method::Post) continue;
    ++posts;
    const auto found = bodies.find(path);
    // A route without an entry gets an empty object, which decodes, so its refusal can only come
    // from the token.
    const std::string body = found == bodies.end() ? "{}" : found->second;
    for (const auto& csrf : wrong) {
      SCOPED_TRACE(path + " with " + csrf.value_or("no header"));
      auto c = client();
      c.csrf = csrf;
      const auto reply = c.post(path, body);
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body, "missing or invalid CSRF token");
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
    // A built route's body that does not decode is the body reader's refusal, whatever the header.
    if (!BUILT_STORAGE_POSTS.contains(path)) continue;
    ++built;
    auto c = client();
    c.csrf.reset();
    // The body breaks off after the colon. With no token sent either, 400 instead of 403 shows
    // that decoding comes first.
    EXPECT_EQ(c.post(path, R"({"id":)").status, 400) << path;
  }
  // Exact counts keep the loop from passing on an empty or shortened table, and make whoever adds
  // a POST route look at this test.
  EXPECT_EQ(built, 16);
  EXPECT_EQ(posts, 18);
  EXPECT_EQ(quarn::testing::read_file_text(file), file_before);
  EXPECT_EQ(keyring_value(kept), "sk-kept");
  EXPECT_EQ(storage().generation.load(), generation);
  // Asserted before the next line dereferences the copy, which would be undefined on an empty
  // optional.
  ASSERT_TRUE(storage().connection.copy());
  EXPECT_EQ(storage().connection.copy()->profile_id, kept);
  EXPECT_EQ(storage().drive_signin.copy().token, "waiting");
  EXPECT_FALSE(std::filesystem::exists(folder));
  // The one transfer still runs, and no other was registered.
  const auto rows = storage().transfers.copy();
  // The size is asserted first because rows[0] is read next; an upload or download that got
  // through would show as a second row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, running);
  EXPECT_TRUE(rows[0].active);
}

}  // namespace
}  // namespace quarn::webd
