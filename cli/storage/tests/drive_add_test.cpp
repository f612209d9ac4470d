// `s3 add --provider google-drive` against the fake Google server, with a browser played by a
// thread: the consent address it is given, the loopback redirect's outcomes, and what is saved.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <fmt/core.h>

#include "cli/storage/tests/storage_fixture.hpp"
#include "core/http.hpp"
#include "s3/gdrive_helpers.hpp"
#include "tests/support/fake_google.hpp"

namespace quarn::cli::testing {
namespace {

using std::chrono::milliseconds;

// What the listener answers to `request`, read until it closes the connection.
std::string browse(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Thirty seconds without data ends the read, so a listener that never closes makes the test fail
  // on its answer instead of hanging.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    // No reply the tests look for matches this text, so a refused connection shows up in the
    // failed assertion.
    return "<no connection>";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

std::string get(const std::string& target) { return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target); }

// The consent address's query, decoded, in order.
http::FormPairs query_of(const std::string& url) {
  const auto q = url.find('?');
  return q == std::string::npos ? http::FormPairs{} : http::form_decode(std::string_view(url).substr(q + 1));
}

std::string param(const http::FormPairs& pairs, const std::string& name) {
  // The first match wins and a missing name gives the empty string, so a missing parameter fails
  // the comparison rather than the lookup.
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return {};
}

std::uint16_t port_of(const std::string& redirect_uri) {
  // The last colon is the one before the port: from ":43121/callback" stoi reads 43121 and stops
  // at "/".
  const auto colon = redirect_uri.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(colon + 1)));
}

class DriveAdd : public StorageCommandTest {
 public:
  // Public because the case table's lambdas call it through a DriveAdd reference, from outside the
  // class. The code is issued for this request's challenge and redirect address, so each sign-in
  // asks for its own.
  std::string code_for(const http::FormPairs& pairs) {
    return google_.issue_code(param(pairs, "code_challenge"), param(pairs, "redirect_uri"));
  }

 protected:
  void SetUp() override {
    StorageCommandTest::SetUp();
    // The fake server has to be up before its address goes into the environment.
    ASSERT_TRUE(google_.ok()) << google_.error();
    env_.set("QUARN_GOOGLE_API_BASE", google_.base_url());
    env_.set("QUARN_GDRIVE_CLIENT_ID", "fake-client.apps");
    env_.set("QUARN_GDRIVE_CLIENT_SECRET", "fake-secret");
    sign_in_without_key();
  }

  // Runs `add` with a browser that, given the consent address, does `act` on a thread of its own.
  S3Run add_with_browser(std::function<void(const std::string& url)> act, milliseconds deadline = milliseconds(60000)) {
    // Starts from a copy of the services already installed, so the settings not changed here are
    // kept.
    StorageServices s = storage_services();
    s.sign_in_limits.deadline = deadline;
    s.sign_in_limits.silent = milliseconds(2000);
    s.open_browser = [this, act](const std::string& url) {
      urls_.push_back(url);
      // The browser needs a thread of its own: act waits for the listener's answer, and the
      // sign-in waits for the redirect only after this callback has returned.
      browser_ = std::thread([act, url] { act(url); });
    };
    set_storage_services(std::move(s));
    // The bucket and secret are decoys: Drive's own values have to replace them in what is saved.
    auto r = s3({"add", "--name", "Drive", "--provider", "google-drive", "--bucket", "ignored", "--secret", "ignored"});
    // Joined before anything is read, because the thread writes favicon_ and page_; there is no
    // thread to join when add fails before the browser step.
    if (browser_.joinable()) browser_.join();
    return r;
  }

  // The redirect a consenting user's browser makes, with the query `extra` after the code.
  std::function<void(const std::string&)> redirect(std::function<std::string(const http::FormPairs&)> query) {
    return [this, query](const std::string& url) {
      const auto pairs = query_of(url);
      const std::uint16_t port = port_of(param(pairs, "redirect_uri"));
      // A stray request comes first, as real browsers send one, to show that it gets an answer
      // without using up the wait for the redirect.
      favicon_ = browse(port, get("/favicon.ico"));
      page_ = browse(port, get("/callback?" + query(pairs)));
    };
  }
  quarn::testing::FakeGoogle google_;
  std::vector<std::string> urls_;
  std::thread browser_;
  std::string favicon_, page_;
};

TEST_F(DriveAdd, TheBrowsersRedirectSignsInAndTheRefreshTokenIsSavedUnseen) {
  auto r = add_with_browser(redirect([this](const http::FormPairs& p) {
    return "code=" + code_for(p) + "&state=" + param(p, "state");
  }));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(urls_.size(), 1u);
  const std::string& url = urls_[0];

  // The consent address: Google's endpoint (here the fake's), nine parameters in order, the
  // redirect address encoded and naming the listener's real port.
  EXPECT_TRUE(url.starts_with(google_.base_url() + "/o/oauth2/v2/auth?")) << url;
  const auto pairs = query_of(url);
  std::vector<std::string> names;
  for (const auto& [n, v] : pairs) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                             "code_challenge", "code_challenge_method", "access_type", "prompt"}));
  const std::string redirect_uri = param(pairs, "redirect_uri");
  const std::uint16_t port = port_of(redirect_uri);
  EXPECT_NE(port, 0);
  EXPECT_EQ(redirect_uri, fmt::format("http://127.0.0.1:{}/callback", port));
  // Looked for in the raw address, as the decoded pairs no longer show whether the value was
  // percent-encoded.
  EXPECT_NE(url.find(fmt::format("&redirect_uri=http%3A%2F%2F127.0.0.1%3A{}%2Fcallback&", port)), std::string::npos);
  EXPECT_EQ(param(pairs, "response_type"), "code");
  EXPECT_EQ(param(pairs, "client_id"), "fake-client.apps");
  EXPECT_EQ(param(pairs, "scope"), "https://www.googleapis.com/auth/drive.file");
  EXPECT_EQ(param(pairs, "state").size(), 22u);
  // S256 sends a 32-byte SHA-256 digest in base64url without padding: 256 bits at 6 bits a
  // character round up to 43.
  EXPECT_EQ(param(pairs, "code_challenge").size(), 43u);
  EXPECT_EQ(param(pairs, "code_challenge_method"), "S256");
  // Google issues a refresh token for offline access, and that token is what gets saved below.
  EXPECT_EQ(param(pairs, "access_type"), "offline");
  EXPECT_EQ(param(pairs, "prompt"), "consent");

  EXPECT_TRUE(favicon_.starts_with("HTTP/1.1 404 Not Found\r\n")) << favicon_;
  EXPECT_TRUE(favicon_.ends_with("\r\n\r\nnot found")) << favicon_;
  EXPECT_NE(page_.find("Google Drive is connected"), std::string::npos) << page_;

  const auto list = saved();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Drive");
  EXPECT_EQ(list[0].provider_id, "google-drive");
  EXPECT_EQ(list[0].bucket, "Google Drive");
  EXPECT_EQ(list[0].access_key, "user@example.com");
  const std::string token = quarn::s3::read_s3_secret_key(list[0].id).value();
  EXPECT_FALSE(token.empty());
  EXPECT_NE(token, "ignored");
  EXPECT_EQ(r.out, fmt::format("Saved integration 'Drive' ({}).\n", list[0].id));
  EXPECT_EQ(r.err, "Opening your browser for the Google sign-in…\nIf it doesn't open, visit:\n  " + url +
                       "\nSigned in as user@example.com.\n");
  EXPECT_EQ(r.out.find(token), std::string::npos);
  EXPECT_EQ(r.err.find(token), std::string::npos);

  // The saved token is the one the account's Drive answers to.
  EXPECT_TRUE(s3({"test", "Drive"}).ok);
}

// The cases share one fixture and one fake server, so what a run leaves behind is cleared at the
// top of the loop, and the request check at the end covers all of them.
TEST_F(DriveAdd, AFailedSignInEndsAddWithItsTextAndSavesNothing) {
  struct Case {
    std::string name;
    std::function<std::string(DriveAdd&, const http::FormPairs&)> query;  // none: the browser does nothing
    std::string error;
  };
  const std::vector<Case> cases = {
      {"denied",
       [](DriveAdd&, const http::FormPairs& p) {
         return "error=access_denied&error_description=the%20user%20said%20no%1B%5B2J&state=" + param(p, "state");
       },
       "Google authorization error: access_denied the user said no\\u{1b}[2J"},
      {"altered state",
       [](DriveAdd& t, const http::FormPairs& p) { return "code=" + t.code_for(p) + "&state=x" + param(p, "state"); },
       "state mismatch on the OAuth redirect (possible CSRF) — aborted"},
      {"no state", [](DriveAdd& t, const http::FormPairs& p) { return "code=" + t.code_for(p); },
       "no authorization code in the redirect"},
      {"no redirect", nullptr, "timed out waiting for the browser sign-in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    urls_.clear();
    page_.clear();
    S3Run r;
    // Without a query no redirect is ever made, so the deadline falls from 60000 to 300
    // milliseconds to keep the timeout case short.
    if (c.query)
      r = add_with_browser(redirect([this, q = c.query](const http::FormPairs& p) { return q(*this, p); }));
    else
      r = add_with_browser([](const std::string&) {}, milliseconds(300));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("Signed in as"), std::string::npos) << r.err;
    EXPECT_TRUE(saved().empty());
    // The timeout case has no page to look at, as its browser makes no request.
    if (c.query) {
      EXPECT_NE(page_.find("Authorization failed"), std::string::npos) << page_;
    }
  }
  // No case got as far as the code exchange, though two of them carried a freshly issued code: the
  // redirect's state is checked first.
  EXPECT_TRUE(google_.requests("POST", "/token").empty());
}

}  // namespace
}  // namespace quarn::cli::testing
