// The Google Drive sign-in routes with the Google stand-in and a plain socket playing the browser
// against the daemon's loopback listener.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/http.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/scoped_env.hpp"
#include "webd/api/s3api/tests/s3api_fixture.hpp"

namespace quarn::webd {
namespace {

using quarn::testing::FakeGoogle;
using quarn::testing::ScopedEnv;
using s3api_testing::member_of;

constexpr std::string_view IDLE = R"({"email":null,"error":null,"ready":false,"running":false})";

// What a browser gets for GET `target` on the port; "<no connection>" when nothing listens.
std::string browse(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Each receive waits at most 60 s, so a listener that accepts but never answers fails a test
  // instead of hanging it.
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection gets a text of its own, since the tests tell a closed listener from one
  // that answers with an error page or with nothing.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  // Reads until the peer closes (0) or a receive fails or times out (-1); whatever arrived by then
  // is returned, headers included.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

// What one start handed out. The pairs keep the order of the query, which a test compares, while
// the map serves lookups by name; the port stays 0 when the reply held no address.
struct Started {
  http::FormPairs pairs;
  std::map<std::string, std::string> by_name;
  std::uint16_t port = 0;
};

class DriveSignInRoutes : public s3api_testing::StorageApiTest {
 protected:
  void SetUp() override {
    StorageApiTest::SetUp();
    ASSERT_TRUE(google_.ok()) << google_.error();
  }
  std::string status() { return client().get("/api/s3/gdrive-status").body; }
  Started start() {
    const auto reply = client().post("/api/s3/gdrive-start", "{}");
    Started s;
    EXPECT_EQ(member_of(reply.body, "ok"), "true") << reply.body;
    // member_of gives JSON text, so a string still has its quotes and escapes; the second parse
    // removes them.
    auto url = json::parse(member_of(reply.body, "authUrl"));
    if (!url || !url->as_string()) return s;
    const std::string text = *url->as_string();
    EXPECT_TRUE(text.starts_with(google_.base_url() + "/o/oauth2/v2/auth?")) << text;
    s.pairs = http::form_decode(text.substr(text.find('?') + 1));
    for (const auto& [k, v] : s.pairs) s.by_name[k] = v;
    const std::string redirect = s.by_name["redirect_uri"];
    const auto colon = redirect.rfind(':');
    s.port = static_cast<std::uint16_t>(std::stoi(redirect.substr(colon + 1)));
    return s;
  }
  std::string callback(const Started& s, const std::string& query) { return browse(s.port, "/callback?" + query); }
  std::string code_for(Started& s) { return google_.issue_code(s.by_name["code_challenge"], s.by_name["redirect_uri"]); }
  // The status once the sign-in is no longer running (the page polls the same way).
  std::string settled() {
    // 6000 rounds of 20 ms give the sign-in at least two minutes. If it is still running then, the
    // last status is returned, and the caller's comparison fails with that text in view.
    for (int i = 0; i < 6000; ++i) {
      const std::string s = status();
      if (member_of(s, "running") == "false") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status();
  }

  // Whether the listener on `port` has gone (its task ended), waiting for it a while.
  static bool listener_gone(std::uint16_t port) {
    // Any answer, even to a path that is not the callback, means the port is still open; only a
    // refused connection counts as gone. The pauses add up to 60 s.
    for (int i = 0; i < 3000; ++i) {
      if (browse(port, "/other") == "<no connection>") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  FakeGoogle google_;
  ScopedEnv base_{"QUARN_GOOGLE_API_BASE", google_.base_url().c_str()};
  ScopedEnv id_{"QUARN_GDRIVE_CLIENT_ID", "fake-client.apps"};
  ScopedEnv secret_{"QUARN_GDRIVE_CLIENT_SECRET", "fake-secret"};
};

TEST_F(DriveSignInRoutes, AStartGivesTheConsentAddressAndTheRedirectCompletesIt) {
  EXPECT_EQ(status(), IDLE);
  Started first = start();
  // Started while the first still waits, to show that a newer sign-in replaces the older one.
  Started second = start();
  const std::vector<std::string> names = {"response_type", "client_id", "redirect_uri", "scope", "state",
                                          "code_challenge", "code_challenge_method", "access_type", "prompt"};
  for (Started* s : {&first, &second}) {
    std::vector<std::string> got;
    for (const auto& [k, v] : s->pairs) got.push_back(k);
    // Compares the names as a list, so a missing, extra, repeated or reordered parameter fails.
    EXPECT_EQ(got, names);
    EXPECT_EQ(s->by_name["state"].size(), 22u);
    // PKCE's S256 challenge is a SHA-256 digest in unpadded base64url: 32 bytes become 43
    // characters.
    EXPECT_EQ(s->by_name["code_challenge"].size(), 43u);
    EXPECT_EQ(s->by_name["client_id"], "fake-client.apps");
    EXPECT_EQ(s->by_name["redirect_uri"], fmt::format("http://127.0.0.1:{}/callback", s->port));
  }
  // State and challenge must be fresh for every start, otherwise a redirect meant for one sign-in
  // could complete another.
  EXPECT_NE(first.by_name["state"], second.by_name["state"]);
  EXPECT_NE(first.by_name["code_challenge"], second.by_name["code_challenge"]);
  EXPECT_EQ(member_of(status(), "running"), "true");

  // The first listener goes with its task; only the second completes.
  std::string gone;
  // Polled because the replaced task closes its listener some time after the second start has
  // answered.
  for (int i = 0; i < 3000 && gone != "<no connection>"; ++i) {
    gone = browse(first.port, "/other");
    if (gone != "<no connection>") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(gone, "<no connection>");
  const std::string page = callback(second, "code=" + code_for(second) + "&state=" + second.by_name["state"]);
  EXPECT_NE(page.find("200 OK"), std::string::npos) << page;
  EXPECT_EQ(settled(), R"({"email":"user@example.com","error":null,"ready":true,"running":false})");
  EXPECT_EQ(status().find(google_.base_url()), std::string::npos);

  // A new start forgets the ready sign-in at once.
  start();
  EXPECT_EQ(status(), R"({"email":null,"error":null,"ready":false,"running":true})");
  storage().cancel_current_job();
  // No polling here: cancelling must reset the status before it returns.
  EXPECT_EQ(status(), IDLE);
}

TEST_F(DriveSignInRoutes, FailuresAfterTheStartShowInTheStatus) {
  struct Case {
    std::string query;  // "{code}" and "{state}" are the start's; empty: the browser never comes back
    bool gives_refresh;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"code={code}&state=wrong", true, "state mismatch on the OAuth redirect (possible CSRF) — aborted"},
      {"error=access_denied&state={state}", true, "Google authorization error: "},
      {"code={code}&state={state}", false, "Google returned no refresh token"},
      {"", true, "timed out waiting for the browser sign-in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_start);
    // Set on every round, so that the case without a refresh token does not carry over into the
    // one after it.
    google_.set_code_gives_refresh_token(c.gives_refresh);
    // The wait for the browser, 300 s in use, lowered for the case that waits it out.
    storage().drive_signin_wait = c.query.empty() ? std::chrono::seconds(2) : std::chrono::seconds(300);
    // Comes after the wait has been set, as this start is to run under it. Each round uses the
    // same daemon, so a start must also work after the failure of the round before.
    Started s = start();
    std::string query = c.query;
    // The numbers are the lengths of the placeholders, 6 for "{code}" and 7 for "{state}". In the
    // first case only the code is filled in, so a valid code arrives with a wrong state.
    if (auto at = query.find("{code}"); at != std::string::npos) query.replace(at, 6, code_for(s));
    if (auto at = query.find("{state}"); at != std::string::npos) query.replace(at, 7, s.by_name["state"]);
    // With an empty query nothing calls the port, and settled() sees the 2 s wait run out.
    if (!query.empty()) callback(s, query);
    const std::string after = settled();
    EXPECT_EQ(member_of(after, "ready"), "false") << after;
    auto error = json::parse(member_of(after, "error"));
    ASSERT_TRUE(error && error->as_string()) << after;
    // Only the start of the text is fixed; the authorization error, for one, goes on after its
    // colon.
    EXPECT_TRUE(error->as_string()->starts_with(c.error_start)) << *error->as_string();
    // The sign-in took its listener with it.
    EXPECT_TRUE(listener_gone(s.port));
  }
}

TEST_F(DriveSignInRoutes, ALaterSaveTakesTheSignInsTokenAndConnectsWithIt) {
  Started s = start();
  callback(s, "code=" + code_for(s) + "&state=" + s.by_name["state"]);
  ASSERT_EQ(member_of(settled(), "ready"), "true");

  // The form names no access key and no secret: both have to come from the finished sign-in.
  const auto saved = client().post("/api/s3/save", R"({"name":"Drive","provider":"google-drive","bucket":""})");
  ASSERT_EQ(member_of(saved.body, "ok"), "true") << saved.body;
  auto id = json::parse(member_of(saved.body, "id"));
  ASSERT_TRUE(id && id->as_string()) << saved.body;
  // Taken once: the sign-in keeps its address but no longer offers a token.
  EXPECT_EQ(status(), R"({"email":"user@example.com","error":null,"ready":false,"running":false})");
  EXPECT_NE(client().get("/api/s3/profiles").body.find(R"("accessKey":"user@example.com")"), std::string::npos);

  // The stand-in refreshes only tokens it issued, so connecting proves the saved secret is the sign-in's.
  const auto refreshes = google_.token_requests();
  // The id is spliced into the JSON as it stands, which works as long as it needs no escaping.
  const auto connected = client().post("/api/s3/connect", R"({"id":")" + *id->as_string() + R"("})");
  EXPECT_EQ(connected.body, R"({"id":")" + *id->as_string() + R"(","ok":true})");
  EXPECT_GT(google_.token_requests(), refreshes);
  EXPECT_EQ(status().find(google_.base_url()), std::string::npos);
}

TEST_F(DriveSignInRoutes, WithoutAConfiguredClientNothingListensAndAnAccountChangeStopsAWait) {
  {
    // Two spaces must count as not configured, just like an unset variable. The override lasts for
    // this block only, since the start further down needs the fixture's value again.
    ScopedEnv blank{"QUARN_GDRIVE_CLIENT_SECRET", "  "};
    const auto reply = client().post("/api/s3/gdrive-start", "{}");
    auto error = json::parse(member_of(reply.body, "error"));
    ASSERT_TRUE(error && error->as_string()) << reply.body;
    EXPECT_TRUE(error->as_string()->starts_with(
        "Google Drive is not configured in this build: set QUARN_GDRIVE_CLIENT_ID and QUARN_GDRIVE_CLIENT_SECRET"))
        << *error->as_string();
    EXPECT_EQ(member_of(reply.body, "missing"), "false");
    EXPECT_EQ(status(), IDLE);
  }
  Started s = start();
  // Called on the state directly. The status is idle at once, but the listener closes only when
  // its task ends, hence the polling below.
  storage().cancel_current_job();
  EXPECT_EQ(status(), IDLE);
  std::string gone;
  for (int i = 0; i < 3000 && gone != "<no connection>"; ++i) {
    gone = browse(s.port, "/other");
    if (gone != "<no connection>") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(gone, "<no connection>");
  // Checked again after the task has ended, because the cancelled wait must not write a late error
  // or result into the status.
  EXPECT_EQ(status(), IDLE);
}

}  // namespace
}  // namespace quarn::webd
