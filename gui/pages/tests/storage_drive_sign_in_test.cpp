// The editor's Google sign-in against the fake Google, opened the way the program opens any address
// (xdg-open, which hands it to BROWSER: here a script that notes the address and, once the test
// has played the user's consent, follows Google's redirect back with curl): the consent address,
// the checks on the way back, a reply for an editor that is gone, and the saved connection.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/httpd/query.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/pages/tests/storage_world_fixture.hpp"
#include "s3/profile_store.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::ProcessEnv;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The name=value pairs of a query or form body, values decoded, in order; `raw` keeps them as sent.
Pairs pairs_of(std::string_view text, bool raw = false) {
  Pairs out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    const auto eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    out.emplace_back(std::move(name), raw ? value : httpd::percent_decode(value, true));
  }
  return out;
}

std::string value_of(const Pairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return {};
}

bool base64url(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

// The user's browser: notes each address it is handed, waits for the test's "go" (the redirect to
// follow), follows it and ends. The folder going away ends it too.
class ConsentBrowser {
 public:
  ConsentBrowser() {
    std::ofstream(command_) << fmt::format(
        "#!/bin/sh\n"
        "printf '%s\\n' \"$1\" >> '{opened}'\n"
        "while [ ! -e '{go}' ]; do [ -d '{dir}' ] || exit 1; sleep 0.05; done\n"
        "exec curl -s -o /dev/null \"$(cat '{go}')\"\n",
        fmt::arg("opened", opened_), fmt::arg("go", go_), fmt::arg("dir", dir_.path()));
    ::chmod(command_.c_str(), 0755);
    fs::create_directories(no_desktop_);
  }
  const std::string& command() const { return command_; }
  const std::string& no_desktop() const { return no_desktop_; }
  // The addresses handed over so far.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::ifstream in(opened_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Until `n` addresses were handed over, looked at every 50 ms for at most two minutes.
  bool wait_opened(std::size_t n) const {
    const auto until = std::chrono::steady_clock::now() + 2min;
    while (opened().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return opened().size() >= n;
  }
  // The address the waiting script follows next; written whole, then renamed into place.
  void follow(const std::string& url) {
    std::ofstream(go_ + ".tmp") << url;
    fs::rename(go_ + ".tmp", go_);
  }
  void reset() { fs::remove(go_); }

 private:
  quarn::testing::TempDir dir_{"quarn-consent-browser"};
  std::string command_ = dir_.path() + "/browser";
  std::string opened_ = dir_.path() + "/opened";
  std::string go_ = dir_.path() + "/go";
  std::string no_desktop_ = dir_.path() + "/no-desktop";
};

class DriveSignInTest : public StorageWorldTest {
 protected:
  void TearDown() override {
    set_drive_sign_in_limits({});
    StorageWorldTest::TearDown();
  }
  void new_drive_form() {
    run_storage_action(v(), sa::NewConnection{}, site());
    ASSERT_TRUE(v().editor_form);
    v().editor_form->name = "my drive";
    v().editor_form->provider_id = "google-drive";
    run_storage_action(v(), sa::ProviderChanged{}, site());
  }
  void sign_in() {
    run_storage_action(v(), sa::DriveSignIn{}, site());
    ASSERT_TRUE(v().editor_form && v().editor_form->drive_waiting);
  }
  bool signed_in() {
    return frames_until([&] { return !v().editor_form || !v().editor_form->drive_waiting; });
  }
  // The consent the user gives in the browser: Google's redirect with a code for the address's
  // challenge and the state it carries (or `state`).
  std::string consent(const std::string& address, std::optional<std::string> state = std::nullopt) {
    const Pairs q = pairs_of(address.substr(address.find('?') + 1));
    const std::string redirect = value_of(q, "redirect_uri");
    const std::string code = world.google().issue_code(value_of(q, "code_challenge"), redirect);
    return fmt::format("{}?code={}&state={}", redirect, code, state.value_or(value_of(q, "state")));
  }
  std::string config_root() const { return (fs::path(world.scratch()).parent_path() / "config").string(); }

  // xdg-open runs with the process's environment, set here before the application's runtime starts
  // its threads and put back after they are gone.
  ConsentBrowser browser;
  ProcessEnv browser_env{"BROWSER", browser.command().c_str()};
  ProcessEnv data_dirs{"XDG_DATA_DIRS", browser.no_desktop().c_str()};
  ProcessEnv config_dirs{"XDG_CONFIG_DIRS", browser.no_desktop().c_str()};
};

TEST_F(DriveSignInTest, WithoutTheGoogleClientNothingOpens) {
  new_drive_form();
  quarn::testing::ScopedEnv no_client("QUARN_GDRIVE_CLIENT_ID", std::nullopt);
  sign_in();
  ASSERT_TRUE(signed_in());
  ASSERT_TRUE(v().editor_form);
  EXPECT_EQ(v().editor_form->message.value_or(""),
            "Google Drive is not configured in this build: set QUARN_GDRIVE_CLIENT_ID and "
            "QUARN_GDRIVE_CLIENT_SECRET (a Google OAuth \"Desktop app\" client \u2014 see docs/GDRIVE.md) and restart.");
  EXPECT_TRUE(browser.opened().empty());
}

TEST_F(DriveSignInTest, TheConsentAddressLeadsToASavedConnectionThatLists) {
  world.google().add_file("report \xC3\xA4.txt", "root", "drive bytes");
  new_drive_form();
  sign_in();
  ASSERT_TRUE(browser.wait_opened(1));
  const std::string address = browser.opened()[0];
  EXPECT_TRUE(address.starts_with(world.google().base_url() + "/o/oauth2/v2/auth?")) << address;
  const std::string query = address.substr(address.find('?') + 1);
  const Pairs raw = pairs_of(query, true);
  std::vector<std::string> names;
  for (const auto& [n, value] : raw) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                             "code_challenge", "code_challenge_method", "access_type", "prompt"}));
  const Pairs q = pairs_of(query);
  EXPECT_EQ(value_of(q, "response_type"), "code");
  EXPECT_EQ(value_of(q, "client_id"), "fake-client.apps");
  EXPECT_TRUE(value_of(raw, "redirect_uri").starts_with("http%3A%2F%2F127.0.0.1%3A")) << value_of(raw, "redirect_uri");
  EXPECT_TRUE(value_of(raw, "redirect_uri").ends_with("%2Fcallback")) << value_of(raw, "redirect_uri");
  EXPECT_EQ(value_of(raw, "scope"), "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file");
  EXPECT_EQ(value_of(q, "code_challenge_method"), "S256");
  EXPECT_EQ(value_of(q, "access_type"), "offline");
  EXPECT_EQ(value_of(q, "prompt"), "consent");
  const std::string state = value_of(q, "state");
  EXPECT_EQ(state.size(), 22u);
  EXPECT_TRUE(base64url(state)) << state;

  browser.follow(consent(address));
  ASSERT_TRUE(signed_in());
  ASSERT_TRUE(v().editor_form);
  const ConnectionForm& f = *v().editor_form;
  ASSERT_FALSE(f.message) << *f.message;
  const std::string token = f.secret;
  EXPECT_FALSE(token.empty());
  EXPECT_TRUE(f.secret_entered);
  // The verifier the exchange proved, drawn as the address's challenge promised.
  const auto exchanges = world.google().requests("POST", "/token");
  ASSERT_FALSE(exchanges.empty());
  const std::string verifier = value_of(pairs_of(exchanges.back().body), "code_verifier");
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_TRUE(base64url(verifier)) << verifier;

  frames->run_frame();
  EXPECT_TRUE(app().items.has_text("Connected as " + f.access_key)) << f.access_key;
  EXPECT_NE(app().items.find("s3.gdrive_reconnect"), nullptr);
  for (const std::string& t : app().items.texts()) EXPECT_EQ(t.find(token), std::string::npos) << t;

  run_storage_action(v(), sa::SaveConnection{}, site());
  frames->run_frame();
  ASSERT_FALSE(v().editor_form) << v().editor_form->message.value_or("");
  const s3::Profile* saved = nullptr;
  for (const s3::Profile& p : v().saved_connections)
    if (p.name == "my drive") saved = &p;
  ASSERT_NE(saved, nullptr);
  const std::string id = saved->id;
  EXPECT_EQ(s3::read_s3_secret_key(id).value_or(""), token);
  for (const auto& e : fs::recursive_directory_iterator(config_root())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(quarn::testing::read_file_text(e.path().string()).find(token), std::string::npos) << e.path();
    }
  }

  run_storage_action(v(), sa::Connect{position(id)}, site());
  ASSERT_TRUE(frames_until([&] { return !v().connect_busy && !v().listing_busy; }));
  ASSERT_EQ(v().connected_id, id) << v().error_message.value_or("");
  ASSERT_EQ(v().listing.size(), 1u);
  EXPECT_EQ(v().listing[0].name, "report \xC3\xA4.txt");
}

TEST_F(DriveSignInTest, AWrongStateOrNoReturnFailsWithItsText) {
  struct Case {
    const char* what;
    bool follow;
    std::optional<std::string> state;
    const char* error;
  };
  const Case cases[] = {
      {"another state", true, "another-state", "state mismatch on the OAuth redirect (possible CSRF) \u2014 aborted"},
      {"no return", false, std::nullopt, "timed out waiting for the browser sign-in"},
  };
  new_drive_form();
  s3::DriveSignInLimits limits;
  limits.deadline = 2s;
  set_drive_sign_in_limits(limits);
  std::size_t opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    browser.reset();
    sign_in();
    ASSERT_TRUE(browser.wait_opened(++opened));
    if (c.follow) browser.follow(consent(browser.opened().back(), c.state));
    ASSERT_TRUE(signed_in());
    ASSERT_TRUE(v().editor_form);
    EXPECT_EQ(v().editor_form->message.value_or(""), c.error);
    EXPECT_TRUE(v().editor_form->secret.empty());
    EXPECT_FALSE(v().editor_form->secret_entered);
  }
}

TEST_F(DriveSignInTest, AReplyForAClosedEditorChangesNothing) {
  new_drive_form();
  sign_in();
  ASSERT_TRUE(browser.wait_opened(1));
  run_storage_action(v(), sa::DiscardChanges{}, site());
  run_storage_action(v(), sa::EditConnection{position(StorageWorld::DRIVE_ID)}, site());
  ASSERT_TRUE(v().editor_form);
  const ConnectionForm before = *v().editor_form;
  const auto seen = recorder->posts();
  browser.follow(consent(browser.opened()[0]));
  // The first sign-in's reply, taken off the channel here and applied as a frame would.
  std::optional<StorageReply> reply;
  for (auto last = seen; !reply && recorder->wait_for_post_after(last, 60s); last = recorder->posts())
    reply = v().reply_rx->try_next();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(std::holds_alternative<storage_reply::DriveSignedIn>(*reply));
  EXPECT_TRUE(std::get<storage_reply::DriveSignedIn>(*reply).result);
  apply_storage_reply(v(), std::move(*reply), site());
  ASSERT_TRUE(v().editor_form);
  EXPECT_EQ(v().editor_form->secret, before.secret);
  EXPECT_EQ(v().editor_form->access_key, before.access_key);
  EXPECT_EQ(v().editor_form->secret_entered, before.secret_entered);
  EXPECT_FALSE(v().editor_form->dirty);
}

}  // namespace
}  // namespace quarn::gui
