// The fake Google server's routes that the Drive client tests do not reach: resumable sessions and
// their probes, ranged media, empty-file creation and updates, scripted faults and the consent page.
#include "tests/support/fake_google.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>


using namespace quarn::testing;
namespace bhttp = boost::beast::http;

namespace {

struct Answer {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Gives each test its own fake server and a bearer token obtained from it, so a test starts
// already signed in and can call send() at once.
class FakeGoogleRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(google_.ok()) << google_.error();
    const auto grant = google_.add_grant();
    // bearer_ is still empty here, so send() leaves the Authorization header out of the token
    // request itself.
    const Answer t = send("POST", "/token", "grant_type=refresh_token&refresh_token=" + grant +
                                                "&client_id=fake-client.apps&client_secret=fake-secret",
                          {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(t.status, 200u) << t.body;
    // The searched text is 16 characters long, so `at` is the token's first character; the token
    // runs up to the next quote.
    const auto at = t.body.find("\"access_token\":\"") + 16;
    bearer_ = "Bearer " + t.body.substr(at, t.body.find('"', at) - at);
  }

  // Makes one blocking request on a connection of its own, so no connection state carries over
  // between calls. The target must be a path, not an absolute URL. `headers` is applied after the
  // bearer token, so an Authorization entry there would replace it.
  Answer send(const std::string& method, const std::string& target, const std::string& body = {},
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), google_.port()});
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    if (!bearer_.empty()) req.set(bhttp::field::authorization, bearer_);
    for (const auto& [n, v] : headers) req.set(n, v);
    req.body() = body;
    // Derives Content-Length from the body, so the body has to be assigned before this.
    req.prepare_payload();
    bhttp::write(s, req);
    boost::beast::flat_buffer buf;
    // Through a parser: a body cut short still shows what arrived.
    bhttp::response_parser<bhttp::string_body> parser;
    boost::system::error_code ec;
    // The error is kept in `ec` rather than thrown, because a response ended early is an expected
    // result for the stall test; the caller sees the shorter body.
    bhttp::read(s, buf, parser, ec);
    const auto& res = parser.get();
    Answer a{res.result_int(), res.body()};
    for (const auto& f : res) a.headers[std::string(f.name_string())] = std::string(f.value());
    return a;
  }

  FakeGoogle google_;
  std::string bearer_;
};

TEST_F(FakeGoogleRoutes, ResumableSessionsAnswerProbesAndFinish) {
  const auto folder = google_.add_folder("up");
  const Answer start = send("POST", "/upload/drive/v3/files?uploadType=resumable", R"({"name":"f.bin","parents":[")" + folder + "\"]}");
  ASSERT_EQ(start.status, 200u);
  const std::string location = start.headers.at("Location");
  // Keeps the path and query from "/upload/" on, since send() connects by itself and takes no
  // scheme or host.
  const std::string session = location.substr(location.find("/upload/"));

  EXPECT_EQ(send("PUT", session, "", {{"Content-Range", "bytes */10"}}).status, 308u);
  const Answer part = send("PUT", session, "hello", {{"Content-Range", "bytes 0-4/10"}});
  EXPECT_EQ(part.status, 308u);
  EXPECT_EQ(part.headers.at("Range"), "bytes=0-4");
  EXPECT_EQ(send("PUT", session, "", {{"Content-Range", "bytes */10"}}).headers.at("Range"), "bytes=0-4");
  const Answer done = send("PUT", session, "world", {{"Content-Range", "bytes 5-9/10"}});
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_NE(done.body.find("\"size\":\"10\""), std::string::npos) << done.body;
  EXPECT_EQ(send("PUT", session, "", {{"Content-Range", "bytes */10"}}).status, 200u);
  ASSERT_EQ(google_.children(folder).size(), 1u);
  EXPECT_EQ(google_.children(folder)[0].content, "helloworld");

  EXPECT_EQ(send("PUT", "/upload/drive/v3/files?uploadType=resumable&upload_id=nope", "", {{"Content-Range", "bytes */1"}}).status,
            404u);
  // The finished session answered this same probe with 200 above, so a 410 now can only come from
  // the scripted answer.
  google_.script("PUT", "/upload/drive/v3/files", {{410, "gone"}});
  EXPECT_EQ(send("PUT", session, "", {{"Content-Range", "bytes */10"}}).status, 410u);
}

TEST_F(FakeGoogleRoutes, MediaHonoursRangesUnlessToldNotTo) {
  const auto id = google_.add_file("m.bin", "root", "0123456789");
  const Answer ranged = send("GET", "/drive/v3/files/" + id + "?alt=media", "", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(ranged.status, 206u);
  EXPECT_EQ(ranged.body, "2345");
  // Both ends of a range are inclusive: 2-5 is four bytes, "2345", out of ten.
  EXPECT_EQ(ranged.headers.at("Content-Range"), "bytes 2-5/10");
  google_.set_ignore_ranges(true);
  const Answer whole = send("GET", "/drive/v3/files/" + id + "?alt=media", "", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, "0123456789");
  // The item made with `true` has no downloadable content: asking for its media is refused with
  // 403, and its metadata carries no size.
  const auto doc = google_.add_file("d", "root", "", true);
  EXPECT_EQ(send("GET", "/drive/v3/files/" + doc + "?alt=media").status, 403u);
  EXPECT_EQ(send("GET", "/drive/v3/files/" + doc).body.find("\"size\""), std::string::npos);
}

TEST_F(FakeGoogleRoutes, EmptyFilesAreCreatedAndUpdated) {
  const Answer made = send("POST", "/drive/v3/files?fields=id", R"({"name":"e.txt","parents":["root"]})");
  ASSERT_EQ(made.status, 200u);
  // Relies on the body being exactly {"id":"..."}: seven characters stand before the id and two
  // after it, hence the start at 7 and the length of size minus 9.
  const std::string id = made.body.substr(7, made.body.size() - 9);
  ASSERT_TRUE(google_.item(id)) << made.body;
  EXPECT_EQ(send("PATCH", "/upload/drive/v3/files/" + id + "?uploadType=media", "new").status, 200u);
  EXPECT_EQ(google_.item(id)->content, "new");
}

TEST_F(FakeGoogleRoutes, ScriptedFaultsComeFirstAndStallsHoldTheBody) {
  // Scripted answers are used up one per request, in order, so the third request reaches the real
  // route and gets 200.
  google_.script("GET", "/drive/v3/about", {{503, "a"}, {401, "b"}});
  EXPECT_EQ(send("GET", "/drive/v3/about").status, 503u);
  EXPECT_EQ(send("GET", "/drive/v3/about").status, 401u);
  EXPECT_EQ(send("GET", "/drive/v3/about").status, 200u);
  // The script is spent by now, so this 401 comes from the server's own token check.
  bearer_ = "Bearer not-a-token";
  EXPECT_EQ(send("GET", "/drive/v3/about").status, 401u);

  google_.script("GET", "/drive/v3/files", {{.status = 200, .body = "0123456789", .stall_after = 4}});
  // send() below blocks until the response ends, so the stall has to be released from another
  // thread. It waits for the request to be recorded first; this test has not asked for that path
  // before, so a non-empty list means the stalled request has arrived.
  std::thread release([&] {
    while (google_.requests("GET", "/drive/v3/files").empty()) std::this_thread::yield();
    google_.release_stalls();
  });
  const Answer cut = send("GET", "/drive/v3/files?q=x");
  release.join();
  EXPECT_EQ(cut.body.substr(0, 4), "0123");
  // The release ends the response without the remaining bytes: the four sent before the stall
  // arrive, but never all ten.
  EXPECT_LT(cut.body.size(), 10u);
}

}  // namespace

// The consent page agrees at once: the tab goes back to its loopback address with a code for its
// challenge and its own state, which the token endpoint then takes with the verifier.
TEST_F(FakeGoogleRoutes, TheConsentSendsTheTabBackWithACodeForItsChallenge) {
  const std::string verifier = "a-verifier-of-the-sign-in-0123456789-abcdefghij";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // A 32-byte digest encodes to 44 characters plus a terminating zero, which fits in 64.
  unsigned char b64[64];
  std::string challenge(reinterpret_cast<char*>(b64), EVP_EncodeBlock(b64, digest, sizeof digest));
  // Turns plain base64 into the URL-safe alphabet that an S256 challenge uses; the next line drops
  // the padding, leaving 43 of the 44 characters.
  for (char& c : challenge) c = c == '+' ? '-' : c == '/' ? '_' : c;
  challenge.erase(challenge.find_last_not_of('=') + 1);
  const std::string redirect = "http://127.0.0.1:4321/callback";
  // The state "s+t%2Fu" decodes to "s t/u" and is expected back as "s%20t%2Fu", so the check
  // covers decoding and encoding again, not a plain echo.
  const std::string query = "response_type=code&client_id=fake-client.apps&redirect_uri=http%3A%2F%2F127.0.0.1%3A4321%2Fcallback"
                            "&code_challenge=" + challenge + "&code_challenge_method=S256&state=s+t%2Fu";
  const Answer consent = send("GET", "/o/oauth2/v2/auth?" + query);
  ASSERT_EQ(consent.status, 302u) << consent.body;
  const std::string to = consent.headers.at("Location");
  ASSERT_TRUE(to.starts_with(redirect + "?code=")) << to;
  EXPECT_TRUE(to.ends_with("&state=s%20t%2Fu")) << to;
  // The 6 skips "?code=", and the code ends where "&state=" begins.
  const std::string code = to.substr(redirect.size() + 6, to.find("&state=") - redirect.size() - 6);
  // Sends the verifier itself, where the consent request carried only its hash, along with the
  // same redirect address.
  const Answer token = send("POST", "/token",
                            "grant_type=authorization_code&code=" + code + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4321%2Fcallback"
                            "&code_verifier=" + verifier + "&client_id=fake-client.apps&client_secret=fake-secret",
                            {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(token.status, 200u) << token.body;

  // Another client, a plain challenge or a redirect off this machine gets no code.
  for (const std::string bad : {"client_id=other.apps", "code_challenge_method=plain", "redirect_uri=https%3A%2F%2Fexample.com%2Fcb"}) {
    std::string q = query;
    const std::string key = bad.substr(0, bad.find('=') + 1);
    const auto at = q.find(key);
    // Swaps one parameter and leaves the rest valid, so the 400 is due to that parameter alone.
    // Each of the three is followed by another parameter in `query`, so the search for '&' finds
    // the end of its value.
    q.replace(at, q.find('&', at) - at, bad);
    EXPECT_EQ(send("GET", "/o/oauth2/v2/auth?" + q).status, 400u) << bad;
  }
}
