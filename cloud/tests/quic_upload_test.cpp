// The QUIC upload's own rules: the stream header's bytes, the verdicts, and the plane information
// answers that leave the plane unavailable after the one HTTPS request.

#include "cloud/quic_upload.hpp"

#include <gtest/gtest.h>

#include "cloud/tests/cloud_fixture.hpp"
#include "tests/support/http_stub.hpp"

namespace quarn::cloud {
namespace {

namespace asio = boost::asio;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;

TEST(QuicUploadHeader, ALengthPrefixThenPathSizeAndToken) {
  const std::string h = encode_quic_stream_header("a/b.c", 10, "T");
  ASSERT_EQ(h.size(), 42u);
  EXPECT_EQ(h.substr(0, 4), std::string("\x00\x00\x00\x26", 4));
  EXPECT_EQ(h.substr(4), R"({"path":"a/b.c","size":10,"token":"T"})");
}

TEST(QuicUploadVerdict, OnlyOkTrueSucceedsAndTheStatusPicksTheError) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({"ok":false,"status":507,"error":"full"})", "storage quota exceeded (0 B of 0 B used)"},
      {R"({"ok":false,"status":429,"error":"slow down"})", "monthly traffic limit exceeded (0 B of 0 B)"},
      {R"({"ok":false,"status":401,"error":"T"})", "not signed in: T"},
      {R"({"ok":false,"status":403,"error":"no such folder"})", "no such folder"},
      {R"({"ok":"true"})", "upload failed"},
      {"{}", "upload failed"},
      {"null", "upload failed"},
      {R"({"status":-1,"error":5})", "upload failed"},
  };
  for (const auto& [reply, text] : rows) {
    auto v = quic_verdict(json::parse(reply).value());
    ASSERT_FALSE(v) << reply;
    EXPECT_EQ(v.error().display(), text) << reply;
  }
  EXPECT_TRUE(quic_verdict(json::parse(R"({"ok":true})").value()));
}

class QuicUploadInfoTest : public test::CloudTest {};

TEST_F(QuicUploadInfoTest, AnswersWithoutAUsablePlaneLeaveItUnavailable) {
  struct Row {
    const char* what;
    StubResponse info;
    bool resolver_fails;
  };
  const Row rows[] = {
      {"disabled", {200, R"({"enabled":false})"}, false},
      {"no fingerprint", {200, R"({"enabled":true,"addr":"127.0.0.1:9","certSha256":""})"}, false},
      {"no address", {200, R"({"enabled":true,"addr":"","certSha256":"ab"})"}, false},
      {"malformed", {200, R"({"addr":"127.0.0.1:9","certSha256":"ab"})"}, false},
      {"refused", {503, R"({"error":"cloud storage is off"})"}, false},
      {"no route", {200, R"({"enabled":true,"addr":"[::1]:9","certSha256":"ab"})"}, true},
  };
  for (const auto& row : rows) {
    HttpStub stub([&row](const StubRequest&) { return row.info; });
    ASSERT_TRUE(stub.ok());
    auto c = client_for(stub.base_url() + "/storage");
    std::string resolved;
    QuicResolve resolve = [&resolved](std::string addr) -> asio::awaitable<Result<SocketAddress>> {
      resolved = addr;
      co_return fail(ErrorKind::Unreachable, "no such host");
    };
    UploadSource nothing;
    auto r = run(quic_upload(c, nothing, "a/b.c", 10, nullptr, row.resolver_fails ? resolve : QuicResolve{}));
    ASSERT_TRUE(r) << row.what << ": " << r.error().display();
    EXPECT_EQ(*r, QuicUploadOutcome::Unavailable) << row.what;
    EXPECT_EQ(stub.requests().size(), 1u) << row.what;
    EXPECT_EQ(stub.requests().front().path, "/storage/quic-info") << row.what;
    if (row.resolver_fails) EXPECT_EQ(resolved, "[::1]:9");
  }
  // Not signed in: a refusal before anything is sent.
  HttpStub silent([](const StubRequest&) { return StubResponse{200, "{}"}; });
  auto c = client_for(silent.base_url() + "/storage");
  c.token = test::no_token;
  auto r = run(quic_upload(c, UploadSource{}, "a", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant, CloudError::Variant::NotSignedIn);
  EXPECT_TRUE(silent.requests().empty());
}

}  // namespace
}  // namespace quarn::cloud
