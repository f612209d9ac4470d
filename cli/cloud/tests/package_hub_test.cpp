// The package verbs against the hub program with PostgreSQL and a folder store: packages sent
// through the portal's public routes as a sender's page sends them, then listed (one portal's, every
// portal's, and since a cursor) and deleted with or without their folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cli/cloud/tests/cloud_fixture.hpp"
#include "core/json.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::cli::testing {
namespace {

// Runs the hub as a child process on a fresh database, plays the sender over raw HTTP and the
// portal's owner through the command line, and compares what the two sides see. The fixture's
// SetUp must finish first, since each later call goes through the hub it starts. A portal token
// from the `portal create` output feeds send(), whose package ids then key what listed() parses
// from a --json run. The single test goes in order from empty portal to two packages to none, each
// step relying on the records the earlier ones left.
struct Reply {
  int status = 0;
  std::string body;
};

class PackageHubTest : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    // A skip raised in the base SetUp only returns from that function, so without this check the
    // database and hub would be started anyway.
    if (IsSkipped()) return;
    create_database("packagecli");
    // The hub is built from url(), so the database has to be created first.
    hub_.emplace(url());
    ASSERT_TRUE(hub_->port) << hub_->err;
    *state_.token = hub_->token(OWNER, "basic");
  }

  CloudRun cloud(std::vector<std::string> args, bool json = false) {
    // The hub's address goes in front of the verb, so callers pass only the verb and its own
    // arguments.
    args.insert(args.begin(), {"--signal", hub_->signal_url()});
    return run_cloud(std::move(args), json);
  }

  // One request to the hub as a sender's browser makes it.
  Reply call(const std::string& method, const std::string& target, const std::string& body) {
    const std::string raw = hub::testing::http_request(
        *hub_->port, fmt::format("{} {} HTTP/1.1\r\nHost: hub\r\nConnection: close\r\nContent-Type: application/json"
                                 "\r\nContent-Length: {}\r\n\r\n{}",
                                 method, target, body.size(), body));
    Reply r;
    // In "HTTP/1.1 200 OK" the code takes characters 9 to 11. A reply too short to hold them
    // leaves status at 0, which fails the callers' check for 200.
    if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
    const auto at = raw.find("\r\n\r\n");
    if (at != std::string::npos) r.body = raw.substr(at + 4);
    return r;
  }
  // Gives "" for text that doesn't parse, a missing key or a value that isn't a string, so a bad
  // reply shows up as a failed expectation and not as a null dereference.
  static std::string field(const std::string& body, std::string_view key) {
    const auto v = json::parse(body);
    if (!v || !v->as_object() || !v->as_object()->find(key) || !v->as_object()->find(key)->as_string()) return "";
    return *v->as_object()->find(key)->as_string();
  }
  // A package of one file sent through the portal; completed unless asked otherwise. Its id.
  std::string send(const std::string& token, const std::string& sender, bool complete = true) {
    // The declared size of 5 is the length of "hello", the body stored below; the listing's byte
    // count is checked against the same 5.
    const Reply made = call("POST", "/storage/p/" + token + "/package",
                            R"({"files":[{"path":"a.txt","size":5}],"senderName":")" + sender + R"("})");
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string id = field(made.body, "packageId");
    const std::string grant = field(made.body, "grant");
    const Reply stored =
        call("PUT", fmt::format("/storage/p/{}/file?pkg={}&grant={}&path=a.txt", token, id, grant), "hello");
    EXPECT_EQ(stored.status, 200) << stored.body;
    // Without this last call the file is stored but the package stays "uploading", even at 1/1
    // files.
    if (complete) {
      const Reply done = call("POST", fmt::format("/storage/p/{}/package/{}/complete", token, id),
                              R"({"grant":")" + grant + R"("})");
      EXPECT_EQ(done.status, 200) << done.body;
    }
    return id;
  }
  // The `package` events of a --json run by id, and its `packagesNow`.
  struct Listed {
    // Keyed by id, so an id listed twice counts once in size().
    std::map<std::string, json::Object> packages;
    std::optional<std::int64_t> now;
  };
  Listed listed(const CloudRun& r) {
    Listed out;
    std::size_t start = 0;
    while (start < r.out.size()) {
      const std::size_t end = r.out.find('\n', start);
      // On a last line with no newline, `end` is npos and the oversized length is cut to the rest
      // of the text.
      auto v = json::parse(r.out.substr(start, end - start));
      EXPECT_TRUE(v && v->as_object()) << r.out;
      if (v && v->as_object()) {
        const json::Object& o = *v->as_object();
        if (*o.find("event")->as_string() == "package") out.packages[*o.find("id")->as_string()] = o;
        if (*o.find("event")->as_string() == "packagesNow") out.now = number(o, "now");
      }
      // After a final newline `start` equals the size: with 10 characters and the newline at 9 it
      // becomes 10, and no empty line is parsed.
      start = end == std::string::npos ? r.out.size() : end + 1;
    }
    return out;
  }
  // Accepts an integer held as signed or unsigned; -1 stands for a missing or non-integer field.
  static std::int64_t number(const json::Object& o, std::string_view key) {
    const auto* v = o.find(key);
    if (v && v->as_int()) return *v->as_int();
    if (v && v->as_uint()) return static_cast<std::int64_t>(*v->as_uint());
    return -1;
  }
  // The marker keeps a missing field distinct from one that is present but empty.
  static std::string text(const json::Object& o, std::string_view key) {
    const auto* v = o.find(key);
    return v && v->as_string() ? *v->as_string() : std::string("<none>");
  }
  // `path` is relative to the owner's own folder in the store, the form the listing reports.
  bool on_disk(const std::string& path) {
    return std::filesystem::exists(hub_->store.path() + "/users/" + OWNER + "/" + path);
  }

  static constexpr const char* OWNER = "package-owner";
  CloudCliState state_;
  // Optional because the hub can only start once SetUp has made the database.
  std::optional<CloudHub> hub_;
};

TEST_F(PackageHubTest, PackagesSentThroughAPortalAreListedPolledAndDeleted) {
  auto created = cloud({"portal", "create", "Invoices", "--optional-email"}, true);
  ASSERT_TRUE(created.ok()) << created.error();
  const std::string token = field(created.out, "token");
  ASSERT_FALSE(token.empty()) << created.out;
  EXPECT_EQ(cloud({"portal", "packages", token}).out, "(no packages)\n");

  const std::string done = send(token, "Ann");
  const std::string open = send(token, "Bob", false);

  const auto all = cloud({"portal", "packages"}, true);
  ASSERT_TRUE(all.ok()) << all.error();
  const Listed fed = listed(all);
  // Fatal, since the at() lookups below throw on a missing id.
  ASSERT_EQ(fed.packages.size(), 2u) << all.out;
  ASSERT_TRUE(fed.now) << all.out;
  const json::Object& ann = fed.packages.at(done);
  EXPECT_EQ(text(ann, "status"), "complete");
  EXPECT_EQ(text(ann, "senderName"), "Ann");
  EXPECT_EQ(text(ann, "portalName"), "Invoices");
  EXPECT_EQ(number(ann, "files"), 1);
  EXPECT_EQ(number(ann, "bytes"), 5);
  EXPECT_EQ(text(fed.packages.at(open), "status"), "uploading");
  const std::string path = text(ann, "path");
  ASSERT_TRUE(path.starts_with("Requests/Invoices/")) << path;
  // Also gives meaning to the later check that the folder is gone: the same path is shown to exist
  // first.
  EXPECT_TRUE(on_disk(path + "/a.txt"));
  const std::int64_t created_at = number(ann, "createdAt");
  const std::int64_t completed_at = number(ann, "completedAt");

  // One portal's packages in the human form: the same two, and no cursor.
  const auto human = cloud({"portal", "packages", token});
  ASSERT_TRUE(human.ok()) << human.error();
  EXPECT_NE(human.out.find(fmt::format("{}  complete  Ann  -  1/1 file(s)  5 B  @{}\n  Invoices \u2192 {}\n", done,
                                       created_at, path)),
            std::string::npos)
      << human.out;
  EXPECT_NE(human.out.find(open + "  uploading  Bob  -  1/1 file(s)  5 B  @"), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find("(next time"), std::string::npos) << human.out;

  // A cursor at the last completion lists nothing newer; one before the creations lists both.
  const std::int64_t latest = std::max(completed_at, number(fed.packages.at(open), "createdAt"));
  const auto quiet = cloud({"portal", "packages", "--since", std::to_string(latest)});
  ASSERT_TRUE(quiet.ok()) << quiet.error();
  // Only the start is compared, as the cursor printed after --since differs from run to run.
  EXPECT_TRUE(quiet.out.starts_with("(no packages)\n(next time: --since ")) << quiet.out;
  // One less than Ann's creation, because a package exactly at the cursor is not listed: with
  // creation at 1000 the cursor is 999.
  const auto earlier = cloud({"portal", "packages", "--since", std::to_string(created_at - 1)}, true);
  EXPECT_EQ(listed(earlier).packages.size(), 2u) << earlier.out;

  // The record only: the files stay. Then the record with its folder.
  const auto kept = cloud({"portal", "delete-package", open, "--keep-files"});
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept.out, fmt::format("Deleted the record of package {}\n", open));
  const auto removed = cloud({"portal", "delete-package", done});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(removed.out, fmt::format("Deleted package {} and its folder {}\n", done, path));
  EXPECT_FALSE(on_disk(path));
  // Empty again, so --keep-files removed Bob's record as well.
  EXPECT_EQ(cloud({"portal", "packages", token}).out, "(no packages)\n");

  // Deleting the same id twice is an error and not a silent success.
  const auto again = cloud({"portal", "delete-package", done});
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "404: no such package");
}

}  // namespace
}  // namespace quarn::cli::testing
