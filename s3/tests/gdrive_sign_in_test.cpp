// The Drive browser sign-in with a plain socket client playing the browser against the loopback
// listener, and the fake Google server answering the code exchange and about.get.

#include "s3/gdrive_sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/env.hpp"
#include "core/http.hpp"
#include "core/runtime.hpp"
#include "s3/gdrive_endpoints.hpp"
#include "s3/gdrive_helpers.hpp"
#include "tests/support/fake_google.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using testing::FakeGoogle;

// The test thread plays the browser with blocking sockets while drive_sign_in runs on the
// fixture's runtime. A test calls start, which binds a listener and sets port_ and redirect_uri_,
// then browses to that port, and finally takes the outcome from the future. The code must be
// issued after start, because it is tied to the redirect address and that contains the port. Pages
// are compared byte for byte, so the texts here must match those of the listener exactly.
constexpr std::string_view CONNECTED = "Google Drive is connected — you can close this tab and return to quarn.";
constexpr std::string_view RETRY = "Authorization failed — return to quarn and try again.";

std::string page(std::string_view message) {
  return fmt::format(
      "<!doctype html><meta charset=utf-8><title>quarn</title><body style=\"font-family:system-ui,sans-serif;"
      "max-width:32rem;margin:4rem auto;text-align:center\"><h2>quarn</h2><p>{}</p></body>",
      message);
}

// The length is in bytes, not characters: the dash in the two page texts above takes three bytes
// in UTF-8.
std::string answer(std::string_view status, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, body.size(), body);
}

// What a browser gets back for `request` (sent as is; nothing sent when empty, the write side
// closed when `hang_up`), read until the listener closes the connection.
std::string browse(std::uint16_t port, std::string_view request, bool hang_up = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each read to 30 seconds, so a listener that never closes the connection makes the
  // comparison fail instead of hanging the test.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    // A marker no HTTP answer can equal, which lets a test assert that nothing listens any more.
    return "<no connection>";
  }
  // MSG_NOSIGNAL makes a send to a closed connection return an error; without it SIGPIPE could end
  // the whole test process.
  if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Closes only the sending half: the listener sees the end of the request, and its answer can
  // still be read.
  if (hang_up) ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  // recv gives 0 when the listener closes and -1 on a timeout or error. Both end the loop, and
  // what had arrived by then is returned.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

std::string get(std::string_view target) { return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target); }

class DriveSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(google_.ok()) << google_.error();
    env_.set("QUARN_GOOGLE_API_BASE", google_.base_url());
    // Fresh values for each test, 43 characters for the verifier and 22 for the state. Both are
    // URL-safe, so they go into a query without escaping.
    verifier_ = random_urlsafe(32).value();
    state_ = random_urlsafe(16).value();
  }

  // Starts a sign-in on a fresh listener; its port is in port_.
  std::future<Result<DriveSignIn>> start(DriveSignInLimits limits = {.silent = milliseconds(200)}) {
    // Binding is itself a coroutine, so it is run to its end on the runtime before the sign-in
    // starts. The optional carries a failed bind out as "no listener".
    auto bind = []() -> asio::awaitable<std::optional<auth::LoopbackListener>> {
      auto l = co_await auth::LoopbackListener::bind();
      if (!l) co_return std::nullopt;
      co_return std::move(*l);
    };
    auto bound = asio::co_spawn(rt_.executor(), bind(), asio::use_future).get();
    EXPECT_TRUE(bound.has_value());
    // The port must be read before the listener is moved into drive_sign_in below, and the
    // redirect address is built from it.
    port_ = bound->port();
    redirect_uri_ = fmt::format("http://127.0.0.1:{}/callback", port_);
    // Returns without waiting: the sign-in stays pending on the runtime until the test browses to
    // it or the deadline passes.
    return asio::co_spawn(rt_.executor(),
                          drive_sign_in(std::move(*bound), redirect_uri_, state_, verifier_, "fake-client.apps",
                                        "fake-secret", limits),
                          asio::use_future);
  }

  // Ties the code to the challenge of verifier_ and to the current redirect address, so call it
  // after start().
  std::string code() { return google_.issue_code(pkce_challenge(verifier_), redirect_uri_); }

  // The runtime is declared after the server and so destroyed before it.
  FakeGoogle google_;
  EnvOverride env_;
  Runtime rt_{2};
  std::string verifier_, state_, redirect_uri_;
  std::uint16_t port_ = 0;
};

TEST_F(DriveSignInTest, OtherRequestsGet404UntilTheRedirectThenTheExchangeRuns) {
  auto signing_in = start();
  // None of these ends the sign-in: another path, a connection closed without a request, one that
  // stays open and silent until the 200 ms limit, and text that isn't HTTP. Each gets the same 404
  // and the listener goes on to the next connection.
  EXPECT_EQ(browse(port_, get("/favicon.ico")), answer("404 Not Found", "not found"));
  EXPECT_EQ(browse(port_, "", true), answer("404 Not Found", "not found"));
  EXPECT_EQ(browse(port_, ""), answer("404 Not Found", "not found"));  // silent: let go
  EXPECT_EQ(browse(port_, "garbage"), answer("404 Not Found", "not found"));

  const std::string c = code();
  // The path only has to begin with /callback to count as the redirect.
  const std::string got = browse(port_, get("/callbackXYZ?code=" + c + "&state=" + state_));
  EXPECT_EQ(got, answer("200 OK", page(CONNECTED)));
  EXPECT_NE(got.find(fmt::format("Content-Length: {}\r\n", page(CONNECTED).size())), std::string::npos);

  // The page says connected only after the exchange and the account lookup have succeeded, so the
  // result is due as soon as the browser has its answer.
  const auto done = signing_in.get();
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->email, "user@example.com");
  EXPECT_FALSE(done->refresh_token.empty());

  const auto exchange = google_.requests("POST", "/token");
  ASSERT_EQ(exchange.size(), 1u);
  // Compared as encoded text, so the order of the pairs counts as well as their values. The
  // redirect address must be the one the code was issued for.
  const http::FormPairs form{{"grant_type", "authorization_code"}, {"code", c},
                             {"redirect_uri", redirect_uri_},      {"client_id", "fake-client.apps"},
                             {"client_secret", "fake-secret"},     {"code_verifier", verifier_}};
  EXPECT_EQ(exchange[0].body, http::form_encode(form));
  const auto about = google_.requests("GET", "/drive/v3/about");
  ASSERT_EQ(about.size(), 1u);
  EXPECT_EQ(about[0].target, "/drive/v3/about?fields=user(emailAddress)");
  EXPECT_EQ(browse(port_, get("/callback")), "<no connection>");  // the listener is closed
}

TEST_F(DriveSignInTest, TheRedirectDecidesThePageAndTheOutcome) {
  struct Case {
    std::string query;  // after "/callback?"; {code} and {state} filled in
    std::string error;  // empty: connected
    std::string_view message;
  };
  // Upper-casing the state gives a value that differs only in case and must still be refused. A
  // state with no lower-case letters would come out unchanged; its first character then becomes a
  // lower-case x, which can't equal the original.
  std::string upper = state_;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper == state_) upper[0] = 'x';
  // An error from Google is reported first, even beside a wrong state, with the description
  // appended and its plus decoded to a blank. A missing code and a missing state give the same
  // message. When state appears twice the last one counts, so wrong followed by right connects.
  const Case cases[] = {
      {"error=access_denied", "Google authorization error: access_denied", "Authorization failed."},
      {"error=access_denied&error_description=User+denied&state=wrong",
       "Google authorization error: access_denied User denied", "Authorization failed."},
      {"code={code}", "no authorization code in the redirect", RETRY},
      {"state={state}", "no authorization code in the redirect", RETRY},
      {"code={code}&state=" + upper, "state mismatch on the OAuth redirect (possible CSRF) — aborted", RETRY},
      {"state=wrong&code={code}&state={state}", "", CONNECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto signing_in = start();
    // code() needs the redirect address set by start() above. The state spliced into one of the
    // queries is base64url and so can't contain braces that fmt would take for a placeholder.
    const std::string query = fmt::format(fmt::runtime(c.query), fmt::arg("code", code()), fmt::arg("state", state_));
    EXPECT_EQ(browse(port_, get("/callback?" + query)), answer("200 OK", page(c.message)));
    const auto done = signing_in.get();
    if (c.error.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error().message;
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().message, c.error);
    }
  }
}

TEST_F(DriveSignInTest, FailuresAfterTheRedirectShowTheFailurePage) {
  struct Case {
    std::function<void()> arrange;
    std::string error_start;
    bool right_verifier = true;
  };
  // The failures follow the order of the work after the redirect: no refresh token, the account
  // lookup failing, the lookup answering without an address. The last case fails earlier, at the
  // exchange itself.
  const Case cases[] = {
      {[&] { google_.set_code_gives_refresh_token(false); },
       "Google returned no refresh token — expected with access_type=offline&prompt=consent"},
      {[&] { google_.script("GET", "/drive/v3/about", {{500, "boom"}}); }, "about.get: HTTP 500 Internal Server Error boom"},
      {[&] { google_.script("GET", "/drive/v3/about", {{200, R"({"user":{}})"}}); },
       "about.get parse: missing field `emailAddress`"},
      {[] {}, "Google token exchange: HTTP 400 Bad Request {", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_start);
    // Undoes the first case, which would otherwise make the later ones fail for want of a refresh
    // token.
    google_.set_code_gives_refresh_token(true);
    c.arrange();
    auto signing_in = start();
    // A code issued for another verifier's challenge makes the server refuse the exchange with
    // 400, since the sign-in still sends verifier_.
    const std::string issued = c.right_verifier ? code() : google_.issue_code(pkce_challenge("another verifier"), redirect_uri_);
    EXPECT_EQ(browse(port_, get("/callback?code=" + issued + "&state=" + state_)), answer("200 OK", page(RETRY)));
    const auto done = signing_in.get();
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().message.starts_with(c.error_start)) << done.error().message;
    // The error text quotes the server's answer, so this checks that neither the client secret nor
    // the verifier gets into it.
    EXPECT_EQ(done.error().message.find("fake-secret"), std::string::npos);
    EXPECT_EQ(done.error().message.find(verifier_), std::string::npos);
  }
}

TEST_F(DriveSignInTest, NoRedirectBeforeTheDeadlineEndsTheWait) {
  // The silent limit is kept below the deadline. A request for another page is answered in the
  // meantime but doesn't count as the redirect, so the wait still ends in a timeout.
  auto signing_in = start({.deadline = milliseconds(400), .silent = milliseconds(100)});
  EXPECT_EQ(browse(port_, get("/favicon.ico")), answer("404 Not Found", "not found"));
  const auto done = signing_in.get();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "timed out waiting for the browser sign-in");
  EXPECT_EQ(done.error().kind, ErrorKind::Timeout);
}

TEST(DriveAuthorizationUrl, CarriesThePairsInOrder) {
  // Unsets the variable for this test, so the published address is expected whatever the
  // surrounding environment holds.
  EnvOverride env{{"QUARN_GOOGLE_API_BASE", std::nullopt}};
  // The redirect address and the scope are percent-encoded, ":" as %3A and "/" as %2F, so they
  // stay single values inside the query.
  EXPECT_EQ(drive_authorization_url("id.apps", "http://127.0.0.1:5/callback", "st", "ch"),
            "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=id.apps&redirect_uri=http%3A%2F%2F"
            "127.0.0.1%3A5%2Fcallback&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file&state=st&"
            "code_challenge=ch&code_challenge_method=S256&access_type=offline&prompt=consent");
}

}  // namespace
}  // namespace quarn::s3
