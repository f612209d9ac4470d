// Share links of hosted storage end to end: `cloud share` of a folder with a password, an expiry
// and a download cap, opened in Chromium through the front; the password lockout; the owner's
// listing, edits and revocation; and a download ticket used without any sign-in.

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/cloud/hub_calls.hpp"
#include "tests/e2e/cloud/world.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using quarn::hub::testing::PageBrowser;

class CloudSharesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    world_ = std::make_unique<CloudWorld>();
    ASSERT_EQ(world_->error(), "");
    carol_ = &world_->signed_in("carol+premium");
    ASSERT_FALSE(HasFailure());
    calls_ = std::make_unique<HubCalls>(*world_);
    // docs/readme.txt and docs/reports/q1.bin, uploaded as the folder docs.
    local_ = carol_->home() + "/docs";
    write_random_file(local_ + "/readme.txt", 1500, 11);
    write_random_file(local_ + "/reports/q1.bin", 70000, 12);
    const Ran up = cloud({"up", local_});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
  }

  Ran cloud(std::vector<std::string> args) const {
    args.insert(args.begin(), {"cloud", "--signal", world_->signal_url()});
    return carol_->run(args);
  }
  // The link `cloud share` printed, checked to name the front's share page.
  std::string share(std::vector<std::string> args) {
    args.insert(args.begin(), "share");
    const Ran made = cloud(args);
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    const std::string token = link_token(made.out);
    EXPECT_EQ(made.out, world_->base_url() + "/storage/s/" + token + "\n");
    return token;
  }
  std::string row(const std::string& columns, const std::string& token) const {
    return world_->sql("select " + columns + " from cloud_shares where token = '" + token + "'");
  }
  std::string page(const std::string& token, const std::string& route = {}) const {
    return "/storage/s/" + token + route;
  }

  std::unique_ptr<CloudWorld> world_;
  CloudUser* carol_ = nullptr;
  std::unique_ptr<HubCalls> calls_;
  std::string local_;
};

TEST_F(CloudSharesTest, AProtectedFolderShareOpensInTheBrowserDownloadsAndThenStopsNewVisitorsAtItsCap) {
  QUARN_NEED_BROWSER();
  const std::int64_t before = std::time(nullptr);
  const std::string token = share({"docs", "--dir", "--password", "pw", "--expires-hours", "2", "--max-downloads", "1"});
  const std::int64_t after = std::time(nullptr);
  EXPECT_EQ(row("is_dir, path, max_downloads, downloads, pass_hash is not null, revoked", token), "t|docs|1|0|t|f");
  // Two hours from the moment the hub took the request.
  const std::int64_t expires_at = std::stoll("0" + row("expires_at", token));
  EXPECT_GE(expires_at, before + 7200);
  EXPECT_LE(expires_at, after + 7200);

  auto out = calls_->browse("share_page_folder.js", world_->base_url() + page(token),
                            R"(,"password":"pw","sub":"reports")");
  ASSERT_FALSE(out.contains("error")) << out["error"] << "\nthe page got:\n"
                                      << quarn::testing::read_file_text(calls_->scratch() + "/sync/responses.log")
                                      << "the front saw:\n" << world_->access_log();
  // The page asks for the password first and refuses a wrong one.
  EXPECT_EQ(out["gate"], "true");
  EXPECT_EQ(out["wrongError"], "Wrong password.");
  // The right one lists the folder and its sub-folder.
  EXPECT_EQ(out["content"], "true");
  EXPECT_THAT(out["rootListing"], HasSubstr("readme.txt|"));
  EXPECT_THAT(out["rootListing"], HasSubstr("reports|Folder"));
  EXPECT_THAT(out["subListing"], HasSubstr("q1.bin|"));
  // The file and the sub-folder's archive hold the uploaded bytes.
  ASSERT_EQ(fs::path(out["file"]).filename(), "q1.bin");
  EXPECT_EQ(file_blake3(out["file"]), file_blake3(local_ + "/reports/q1.bin"));
  ASSERT_EQ(fs::path(out["zip"]).filename(), "reports.zip");
  const std::string unpacked = calls_->scratch() + "/unpacked";
  ASSERT_EQ(unpack(out["zip"], unpacked), "");
  EXPECT_EQ(compare_trees(local_ + "/reports", unpacked), "");
  EXPECT_THAT(log_lines(*world_, "GET " + page(token, "/zip")), ::testing::Contains(HasSubstr(" 200 ")));
  // Served from the front's origin, the page keeps to its own policy and raises no dialog.
  EXPECT_EQ(out["violations"], "");
  EXPECT_EQ(out["dialogs"], "");

  // One visitor fetching a folder is one download, which reaches the cap: the browser's visitor
  // goes on, a new one (this side of the veth) is turned away.
  EXPECT_EQ(row("downloads", token), "1");
  const std::vector<std::string> pass{"-H", "x-quarn-share-pass: pw"};
  EXPECT_EQ(calls_->fetch_as_browser(pass, page(token, "/meta")).status, 200);
  for (const std::string route : {"/meta", "/zip", "/dl?path=readme.txt"}) {
    const Fetched refused = calls_->fetch(pass, page(token, route));
    EXPECT_EQ(refused.status, 410) << route << ": " << refused.body << refused.error;
    EXPECT_EQ(refused.json().value("error", ""), "this share reached its download limit") << route;
  }
  EXPECT_EQ(row("downloads", token), "1");

  // Past its expiry the link is closed to the visitor that had it open as well.
  world_->sql("update cloud_shares set expires_at = created_at - 1 where token = '" + token + "'");
  const Fetched expired = calls_->fetch_as_browser(pass, page(token, "/meta"));
  EXPECT_EQ(expired.status, 410) << expired.body;
  EXPECT_EQ(expired.json().value("error", ""), "this share has expired");
}

TEST_F(CloudSharesTest, TwentyWrongPasswordsLockTheRightOneOutOfThatVisitorWithRetryAfter) {
  const std::string token = share({"docs/readme.txt", "--password", "right"});
  const std::vector<std::string> wrong{"-H", "x-quarn-share-pass: wrong"};
  for (int attempt = 1; attempt <= 20; ++attempt) {
    const Fetched refused = calls_->fetch(wrong, page(token, "/meta"));
    ASSERT_EQ(refused.status, 401) << "attempt " << attempt << ": " << refused.body << refused.error;
    EXPECT_EQ(refused.json().value("error", ""), "wrong password");
  }
  const std::vector<std::string> right{"-H", "x-quarn-share-pass: right"};
  const Fetched locked = calls_->fetch(right, page(token, "/meta"));
  EXPECT_EQ(locked.status, 429) << locked.body << locked.error;
  EXPECT_EQ(locked.json().value("error", ""), "too many password attempts; try again later");
  const std::string wait = locked.header("retry-after");
  ASSERT_FALSE(wait.empty()) << locked.headers;
  // What is left of the lockout's quarter of an hour.
  EXPECT_GE(std::stoll(wait), 1) << wait;
  EXPECT_LE(std::stoll(wait), 900) << wait;
  // Through the query as well, and the file itself.
  EXPECT_EQ(calls_->fetch({}, page(token, "/dl?p=right")).status, 429);

  // The lockout belongs to that visitor: another address gets in with the right password.
  SecondVisitor other(*world_);
  ASSERT_EQ(other.error(), "");
  std::vector<std::string> from_other = other.from();
  from_other.insert(from_other.end(), right.begin(), right.end());
  const Fetched file = calls_->fetch(from_other, page(token, "/dl"));
  ASSERT_EQ(file.status, 200) << file.body << file.error;
  EXPECT_EQ(file.body, quarn::testing::read_file_text(local_ + "/readme.txt"));
}

TEST_F(CloudSharesTest, TheOwnerListsEditsAndRevokesLinksAndATicketDownloadsWithoutSignIn) {
  const std::string token = share({"docs/readme.txt"});
  Ran listed = cloud({"shares"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, token + "  readme.txt  [0 downloads]\n  docs/readme.txt\n  " + world_->base_url() +
                            "/storage/s/" + token + "\n");

  const Ran edited = cloud({"edit-share", token, "--password", "s3cret", "--max-downloads", "3", "--name", "Quarterly",
                            "--message", "for the board"});
  ASSERT_EQ(edited.status, 0) << edited.out << edited.err;
  EXPECT_EQ(edited.out, "share updated\n");
  EXPECT_EQ(row("max_downloads, name, message, pass_hash is not null", token), "3|Quarterly|for the board|t");
  listed = cloud({"shares"});
  EXPECT_THAT(listed.out, HasSubstr(token + "  Quarterly  [password, 0/3 downloads]\n"));
  EXPECT_THAT(listed.out, HasSubstr("  note: for the board\n"));
  // The new password is the one the link asks for now.
  EXPECT_EQ(calls_->fetch({}, page(token, "/meta")).status, 401);
  const Fetched file = calls_->fetch({"-H", "x-quarn-share-pass: s3cret"}, page(token, "/dl"));
  ASSERT_EQ(file.status, 200) << file.body << file.error;
  EXPECT_EQ(file.body, quarn::testing::read_file_text(local_ + "/readme.txt"));
  EXPECT_EQ(row("downloads", token), "1");

  const Ran revoked = cloud({"unshare", token});
  ASSERT_EQ(revoked.status, 0) << revoked.out << revoked.err;
  EXPECT_EQ(revoked.out, "Revoked " + token + "\n");
  EXPECT_EQ(row("revoked", token), "t");
  listed = cloud({"shares"});
  EXPECT_THAT(listed.out, HasSubstr(token + "  Quarterly  [password, 1/3 downloads, REVOKED]\n"));
  // A revoked link is no longer the owner's to edit, and a token never issued is nobody's: the hub
  // refuses both, and the program says what it answered.
  struct Refused {
    std::vector<std::string> args;
    std::string request;
  };
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  for (const Refused& c : std::vector<Refused>{{{"edit-share", token, "--max-downloads", "9"}, "PATCH /storage/share/" + token},
                                               {{"unshare", unknown}, "DELETE /storage/share/" + unknown}}) {
    const Ran refused = cloud(c.args);
    EXPECT_EQ(refused.status, 1) << c.args[0] << ": " << refused.out << refused.err;
    EXPECT_EQ(refused.out, "") << c.args[0];
    EXPECT_EQ(refused.err, "quarn: error: 404: no such share\n") << c.args[0];
    EXPECT_THAT(log_lines(*world_, c.request + " "), ::testing::Contains(HasSubstr(" 404 "))) << c.args[0];
  }
  EXPECT_EQ(row("max_downloads", token), "3");
  for (const std::string route : {"/meta", "/dl"}) {
    const Fetched gone = calls_->fetch({"-H", "x-quarn-share-pass: s3cret"}, page(token, route));
    EXPECT_EQ(gone.status, 410) << route << ": " << gone.body;
    EXPECT_EQ(gone.json().value("error", ""), "this share was revoked") << route;
  }

  // A ticket is asked for with the owner's token and fetched with none, for a file and a folder.
  std::string why;
  const std::string bearer = calls_->access_token(carol_->login(), why);
  ASSERT_FALSE(bearer.empty()) << why;
  struct Case {
    std::string body, name;
  };
  for (const Case& c : std::vector<Case>{{R"({"path":"docs/readme.txt"})", "readme.txt"},
                                        {R"({"path":"docs/reports","dir":true})", "reports.zip"}}) {
    const Fetched ticket = calls_->post_json(bearer, "POST", "/storage/dl-ticket", c.body);
    ASSERT_EQ(ticket.status, 200) << ticket.body << ticket.error;
    const auto reply = ticket.json();
    const std::string url = reply.value("url", "");
    EXPECT_EQ(reply.value("expiresIn", 0), 300);
    ASSERT_TRUE(url.starts_with(world_->base_url() + "/storage/dl/")) << url;
    const Fetched got = calls_->fetch({}, url);
    ASSERT_EQ(got.status, 200) << c.name << ": " << got.body << got.error;
    EXPECT_THAT(got.header("content-disposition"), HasSubstr(c.name));
    EXPECT_EQ(got.header("cache-control"), "no-store");
    if (c.name == "readme.txt") {
      EXPECT_EQ(got.body, quarn::testing::read_file_text(local_ + "/readme.txt"));
    } else {
      const std::string zip = calls_->scratch() + "/ticket.zip", unpacked = calls_->scratch() + "/ticket";
      std::ofstream(zip, std::ios::binary) << got.body;
      ASSERT_EQ(unpack(zip, unpacked), "");
      EXPECT_EQ(compare_trees(local_ + "/reports", unpacked), "");
    }
  }
  // Without a token there is no ticket.
  EXPECT_EQ(calls_->fetch({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                           R"({"path":"docs/readme.txt"})"},
                          "/storage/dl-ticket")
                .status,
            401);
}

}  // namespace
}  // namespace quarn::e2e
