// Daemon to daemon through the hub program, both ways: the real program (its security level at
// paranoid, so both sides must confirm) and a daemon in this process each host a picked folder the
// other joins; each page is asked the security code, both see the same code and accept it through
// /api/confirm-sas, and the joining page's selection arrives byte-equal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "webd/api/sessions/tests/session_harness.hpp"
#include "webd/events/tests/page_socket.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using quarn::testing::DaemonClient;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonProc;

// A missing key and a value that is not a string both give "", so the predicates below can compare
// directly and a record without the field simply does not match.
std::string text_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->as_string() ? *v->as_string() : std::string();
}

// The first Progress record of the program's page that `pred` takes; none past the bound.
template <class Pred>
std::optional<json::Object> remote_record(PageSocket& page, Pred pred, std::chrono::seconds bound = 180s) {
  // Stays empty when the bound passes without a match, which the callers assert on.
  std::optional<json::Object> found;
  page.wait_for(
      [&](const std::string& m) {
        // Messages that do not parse, or are of another kind, are passed over and the wait goes
        // on.
        auto v = json::parse(m);
        if (!v || !v->as_object() || text_of(*v->as_object(), "kind") != "Progress") return false;
        if (!pred(*v->as_object())) return false;
        // Copied out because `v` ends with this call.
        found = *v->as_object();
        return true;
      },
      bound);
  return found;
}

// Builds the inside of the "indices" array for /api/download: files with index 0 and 1 give "0,1".
// A catalog without a files array gives "", and an entry without an index is skipped.
std::string indices_of(const json::Object& catalog) {
  std::string out;
  const json::Value* files = catalog.find("files");
  if (!files || !files->as_array()) return out;
  for (const json::Value& f : *files->as_array()) {
    const json::Value* i = f.as_object() ? f.as_object()->find("index") : nullptr;
    if (i) out += (out.empty() ? "" : ",") + json::to_string(*i);
  }
  return out;
}

class DaemonPair : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure anywhere in SetUp keeps gtest from running the test body, so the tests use
    // the pointers set here without checking them.
    ASSERT_TRUE(hub_.ok()) << hub_.proc().err();
    home_ = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
    ASSERT_TRUE(home_->ok()) << home_->error();
    // The chooser's output and the paths in the later requests are both built from this one
    // resolved spelling.
    root_ = fs::canonical(home_->root()).string();
    // The program's chooser gives its own folder for either kind.
    fs::create_directories(root_ + "/granted/src");
    const std::string script = root_ + "/chooser";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and before the program can run it.
    std::ofstream(script) << "#!/bin/sh\necho '" + root_ + "/granted'\n";
    fs::permissions(script, fs::perms::owner_all);
    remote_ = std::make_unique<DaemonProc>(
        home_, quarn::testing::DaemonOptions{.args = {"--no-open"}, .env = {{"QUARN_WEBD_PICKER", script}}});
    ASSERT_TRUE(remote_->ok()) << remote_->error();
    client_ = std::make_unique<DaemonClient>("127.0.0.1", remote_->port(), remote_->token());
    ASSERT_TRUE(client_->fetch_csrf());
    ASSERT_EQ(client_->post("/api/settings", R"({"security_profile":"paranoid"})").status, 200);
    // This pick yields root_/granted, the path the first test names as its offer and the second as
    // its destination.
    ASSERT_EQ(client_->post("/api/pick", R"({"kind":"folders"})").status, 200);
    // Opened before either test starts a session, so it is already listening when the first
    // session records go out.
    page_ = std::make_unique<PageSocket>(remote_->port(), PageSocketOptions{.token = remote_->token()});
    ASSERT_TRUE(page_->open()) << page_->status();
  }

  // Both pages are asked; both see one code and accept it.
  void confirm_both(PageView& local_page) {
    // Matched by state alone, which is enough because each test runs a single session on the
    // program.
    auto remote_question = remote_record(*page_, [](const json::Object& o) { return text_of(o, "state") == "sasConfirm"; });
    ASSERT_TRUE(remote_question) << ::testing::PrintToString(page_->messages());
    // The question's record goes under its confirm id.
    auto asked = local_page.wait_any(local_.rt(), [](const ProgressEvent& e) { return e.state == "sasConfirm"; });
    // A fatal failure here leaves only this helper; the calling test continues with its catalog
    // wait.
    ASSERT_TRUE(asked) << ::testing::PrintToString(local_page.seen());
    EXPECT_EQ(asked->sas, text_of(*remote_question, "sas"));
    EXPECT_EQ(asked->sas.size(), 8u) << asked->sas;
    auto local_client = local_.daemon().client();
    // Each daemon is answered through its own client and with the confirm id from its own record;
    // the ids are not interchangeable, only the code is shared.
    EXPECT_EQ(
        local_client.post("/api/confirm-sas", R"({"confirmId":")" + asked->confirm_id + R"(","accept":true})").status,
        200);
    EXPECT_EQ(client_->post("/api/confirm-sas",
                            R"({"confirmId":")" + text_of(*remote_question, "confirmId") + R"(","accept":true})")
                  .status,
              200);
  }

  // Members are destroyed in reverse order: the page socket and client go before the program they
  // talk to, and the hub goes last, after both daemons.
  e2e::Hub hub_;
  SessionDaemon local_;
  std::shared_ptr<DaemonHome> home_;
  std::string root_;
  std::unique_ptr<DaemonProc> remote_;
  std::unique_ptr<DaemonClient> client_;
  std::unique_ptr<PageSocket> page_;
};

TEST_F(DaemonPair, TheProgramHostsAndThisDaemonJoins) {
  const std::string src = root_ + "/granted/src";
  e2e::write_random_file(src + "/a.bin", 800'000, 1);
  e2e::write_random_file(src + "/nested/b.bin", 300'001, 2);
  const std::string code = e2e::fresh_code();
  auto hosted = client_->post("/api/host", R"({"code":")" + code + R"(","paths":[")" + root_ +
                                               R"(/granted"],"signalUrl":")" + hub_.url() + R"("})");
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  // The join starts only once the hub has logged a sender, so the receiver does not arrive ahead
  // of the host.
  ASSERT_TRUE(hub_.proc().wait_for_err("\"role\":\"sender\"", 120s)) << hub_.proc().err();

  PageView page(local_.state());
  auto local_client = local_.daemon().client();
  auto joined = local_client.post("/api/join", R"({"code":")" + code + R"(","dest":")" + local_.granted() +
                                                   R"(","signalUrl":")" + hub_.url() + R"("})");
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string id = member(joined.body, "transferId");
  confirm_both(page);
  auto catalog = page.wait_state(local_.rt(), id, "catalog");
  ASSERT_TRUE(catalog) << ::testing::PrintToString(page.seen());
  std::string all;
  // Selects every file the catalog lists; the comma is added only once something stands before it,
  // so indices 0 and 1 give "0,1".
  for (const auto& f : catalog->files) all += (all.empty() ? "" : ",") + std::to_string(f.index);
  ASSERT_EQ(local_client.post("/api/download", R"({"transferId":")" + id + R"(","indices":[)" + all + "]}").status,
            200);
  // The hosting daemon keeps serving: the receive stays until the page ends it.
  std::string differs;
  // The event itself is ignored: each record of this transfer just prompts another comparison on
  // disk. A half-written tree differs and the wait goes on; an empty result means equal, and the
  // last difference is kept for the failure message.
  auto arrived = page.wait_for(local_.rt(), id, [&](const ProgressEvent&) {
    differs = e2e::compare_trees(root_ + "/granted", local_.granted() + "/granted");
    return differs.empty();
  });
  EXPECT_TRUE(arrived) << differs << ::testing::PrintToString(page.seen());
  // Ends the joining side only; the program's hosting session is left to the fixture's teardown.
  EXPECT_EQ(local_client.post("/api/disconnect", R"({"transferId":")" + id + R"("})").status, 200);
}

TEST_F(DaemonPair, ThisDaemonHostsAndTheProgramJoins) {
  const std::string src = local_.work() + "/offer";
  e2e::write_random_file(src + "/c.bin", 900'000, 3);
  // An empty file has no content to send, so the tree comparison is what shows that it was still
  // created.
  e2e::write_random_file(src + "/zero.bin", 0, 4);
  local_.pick({src});
  const std::string code = e2e::fresh_code();
  PageView page(local_.state());
  auto local_client = local_.daemon().client();
  auto hosted = local_client.post("/api/host", R"({"code":")" + code + R"(","paths":[")" + src +
                                                   R"("],"signalUrl":")" + hub_.url() + R"("})");
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  const std::string host = member(hosted.body, "transferId");
  // The host's own record is the signal to go on here, where the other test reads the hub's log.
  ASSERT_TRUE(page.wait_state(local_.rt(), host, "hosting"));

  auto joined = client_->post("/api/join", R"({"code":")" + code + R"(","dest":")" + root_ +
                                               R"(/granted","signalUrl":")" + hub_.url() + R"("})");
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string id = member(joined.body, "transferId");
  confirm_both(page);
  // The id is checked as well as the state, since this socket carries whatever the program sends
  // to its page.
  auto catalog = remote_record(*page_, [&](const json::Object& o) {
    return text_of(o, "transferId") == id && text_of(o, "state") == "catalog";
  });
  ASSERT_TRUE(catalog) << ::testing::PrintToString(page_->messages());
  ASSERT_EQ(client_->post("/api/download", R"({"transferId":")" + id + R"(","indices":[)" + indices_of(*catalog) + "]}")
                .status,
            200);
  std::string differs;
  auto arrived = remote_record(*page_, [&](const json::Object& o) {
    if (text_of(o, "transferId") != id) return false;
    // The offered folder lands under its own name inside the destination. Only that subfolder is
    // compared, because SetUp already put a "src" folder in granted.
    differs = e2e::compare_trees(src, root_ + "/granted/offer");
    return differs.empty();
  });
  EXPECT_TRUE(arrived) << differs << ::testing::PrintToString(page_->messages());
  // Both sessions belong to this test's requests, so both are ended, the receiver first and then
  // the host.
  EXPECT_EQ(client_->post("/api/disconnect", R"({"transferId":")" + id + R"("})").status, 200);
  EXPECT_EQ(local_client.post("/api/disconnect", R"({"transferId":")" + host + R"("})").status, 200);
}

}  // namespace
}  // namespace quarn::webd
