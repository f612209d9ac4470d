// The QUIC upload's own rules: the stream header's bytes, the verdicts, the plane information
// answers that leave the plane unavailable after the one HTTPS request, and the reply's limit.

#include "cloud/quic_upload.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/tests/cloud_fixture.hpp"
#include "tests/support/http_stub.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tls_identity.hpp"

namespace quarn::cloud {
namespace {

namespace asio = boost::asio;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;

// Checks the encoder and the verdict on fixed text first, then runs whole uploads against stubs.
// An upload asks an HTTPS stub for the plane's address and certificate fingerprint, and goes on to
// QUIC only if that answer is usable. The last test supplies a real QUIC plane on loopback, whose
// port and fingerprint the stub hands out. Two kinds of result are kept apart throughout: an
// outcome such as Unavailable or Failed is a value, while being signed out is an error. The header
// here is 4 bytes of big-endian length, 0x26 or 38, and 38 bytes of JSON, 42 in all.
TEST(QuicUploadHeader, ALengthPrefixThenPathSizeAndToken) {
  const std::string h = encode_quic_stream_header("a/b.c", 10, "T");
  ASSERT_EQ(h.size(), 42u);
  EXPECT_EQ(h.substr(0, 4), std::string("\x00\x00\x00\x26", 4));
  EXPECT_EQ(h.substr(4), R"({"path":"a/b.c","size":10,"token":"T"})");
}

TEST(QuicUploadVerdict, OnlyOkTrueSucceedsAndTheStatusPicksTheError) {
  // The status picks the message: 507 is storage and 429 is traffic, or egress when the kind says
  // so. Missing amounts count as 0. Sizes use steps of 1000, so 2048 shows as 2.0 KB and 4096 as
  // 4.1 KB. Other statuses show the error text, and an empty, missing or non-text error falls back
  // to "upload failed". The string "true" is not the boolean and does not succeed.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"ok":false,"status":507,"error":"full"})", "storage quota exceeded (0 B of 0 B used)"},
      {R"({"ok":false,"status":429,"error":"slow down"})", "monthly traffic limit exceeded (0 B of 0 B)"},
      {R"({"ok":false,"status":507,"error":"full","used":2048,"limit":4096})", "storage quota exceeded (2.0 KB of 4.1 KB used)"},
      {R"({"ok":false,"status":429,"error":"x","kind":"egress","used":5,"limit":9})", "monthly egress limit exceeded (5 B of 9 B)"},
      {R"({"ok":false,"status":401,"error":"T"})", "not signed in: T"},
      {R"({"ok":false,"status":403,"error":"no such folder"})", "no such folder"},
      {R"({"ok":"true"})", "upload failed"},
      {"{}", "upload failed"},
      {"null", "upload failed"},
      {R"({"status":-1,"error":5})", "upload failed"},
      {R"({"ok":false,"status":500,"error":""})", "upload failed"},
  };
  for (const auto& [reply, text] : rows) {
    auto v = quic_verdict(json::parse(reply).value());
    ASSERT_FALSE(v) << reply;
    EXPECT_EQ(v.error().display(), text) << reply;
  }
  // The boolean alone is enough; no status is needed.
  EXPECT_TRUE(quic_verdict(json::parse(R"({"ok":true})").value()));
}

class QuicUploadInfoTest : public test::CloudTest {};

TEST_F(QuicUploadInfoTest, AnswersWithoutAUsablePlaneLeaveItUnavailable) {
  struct Row {
    const char* what;
    StubResponse info;
    // Chooses the failing resolver below; the other rows pass an empty one.
    bool resolver_fails;
  };
  // Each row spoils one thing: the switch, the fingerprint, the address, the shape, the status,
  // or, with a complete answer, the name lookup. The malformed row lacks only its "enabled" field,
  // which must not be taken as true.
  const Row rows[] = {
      {"disabled", {200, R"({"enabled":false})"}, false},
      {"no fingerprint", {200, R"({"enabled":true,"addr":"127.0.0.1:9","certSha256":""})"}, false},
      {"no address", {200, R"({"enabled":true,"addr":"","certSha256":"ab"})"}, false},
      {"malformed", {200, R"({"addr":"127.0.0.1:9","certSha256":"ab"})"}, false},
      {"refused", {503, R"({"error":"cloud storage is off"})"}, false},
      {"no route", {200, R"({"enabled":true,"addr":"[::1]:9","certSha256":"ab"})"}, true},
  };
  for (const auto& row : rows) {
    // A stub for each row, so the request count below belongs to that row alone.
    HttpStub stub([&row](const StubRequest&) { return row.info; });
    ASSERT_TRUE(stub.ok());
    auto c = client_for(stub.base_url() + "/storage");
    std::string resolved;
    // Records what it was asked and then fails, which shows that the lookup was reached and what
    // it received.
    QuicResolve resolve = [&resolved](std::string addr) -> asio::awaitable<Result<SocketAddress>> {
      resolved = addr;
      co_return fail(ErrorKind::Unreachable, "no such host");
    };
    UploadSource nothing;
    auto r = run(quic_upload(c, nothing, "a/b.c", 10, nullptr, row.resolver_fails ? resolve : QuicResolve{}));
    // An unusable plane is no error: the call succeeds and reports Unavailable, which leaves the
    // caller free to choose another way.
    ASSERT_TRUE(r) << row.what << ": " << r.error().display();
    EXPECT_EQ(*r, QuicUploadOutcome::Unavailable) << row.what;
    // The plane information is asked for once, with no retry and no other request, even after the
    // 503.
    EXPECT_EQ(stub.requests().size(), 1u) << row.what;
    EXPECT_EQ(stub.requests().front().path, "/storage/quic-info") << row.what;
    if (row.resolver_fails) {
      // The address arrives as the hub gave it, with brackets and port.
      EXPECT_EQ(resolved, "[::1]:9");
    }
  }
  // Not signed in: a refusal before anything is sent.
  HttpStub silent([](const StubRequest&) { return StubResponse{200, "{}"}; });
  auto c = client_for(silent.base_url() + "/storage");
  c.token = test::no_token;
  auto r = run(quic_upload(c, UploadSource{}, "a", 1));
  // Unlike an unusable plane this is an error, because another way of uploading would lack a token
  // too.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant, CloudError::Variant::NotSignedIn);
  EXPECT_TRUE(silent.requests().empty());
}

// A plane that takes the whole body and answers with a reply of a chosen length: a verdict up to
// the 64 KiB limit counts, one byte more leaves the plane unavailable however it reads.
TEST_F(QuicUploadInfoTest, AReplyPastItsLimitLeavesThePlaneUnavailable) {
  auto id = make_self_signed_cert();
  ASSERT_TRUE(id) << id.error().message;
  auto config = quic_server_config(*id, "", build_crypto_provider(CipherPolicy{}));
  ASSERT_TRUE(config) << config.error().message;
  (*config)->alpn = "quarn-cloud/1";
  (*config)->require_client_certificate = false;
  const auto at = *SocketAddress::parse("127.0.0.1", 0);
  // The socket has to be non-blocking, since it is handed to the asynchronous endpoint.
  UdpSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(socket.fd(), at.data(), at.size()), 0);
  auto plane = prepare_udp_socket(rt_.executor(), std::move(socket), *config);
  ASSERT_TRUE(plane) << plane.error().message;
  // Bound to port 0, so the real port is known only after the bind and is read back from the
  // endpoint.
  const std::string addr = fmt::format("127.0.0.1:{}", (*plane)->local_address().port());
  // Gives out the fingerprint of the very certificate the plane uses; with another one the client
  // would refuse the connection.
  HttpStub info([&](const StubRequest&) {
    return StubResponse{200, R"({"enabled":true,"addr":")" + addr + R"(","certSha256":")" + id->fingerprint + R"("})"};
  });
  ASSERT_TRUE(info.ok());

  // Reads the header and body to their end, then answers `reply` and waits for the client to go.
  const auto serve_one = [plane = *plane](std::string reply) -> asio::awaitable<std::uint64_t> {
    auto conn = co_await plane->accept();
    if (!conn) co_return 0;
    auto stream = co_await (*conn)->accept_bi();
    if (!stream) co_return 0;
    std::uint64_t received = 0;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto got = co_await stream->recv->read(buf);
      // Zero bytes mean that the client has finished its side; an error also ends the count.
      if (!got || *got == 0) break;
      received += *got;
    }
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    // A write may take only part of the bytes, so the rest is offered again until nothing is left.
    while (!rest.empty()) {
      auto wrote = co_await stream->send->write(rest);
      if (!wrote || *wrote == 0) co_return received;
      rest = rest.subspan(*wrote);
    }
    (void)co_await stream->send->finish();
    // Keeps the connection alive until the client closes it; dropping it sooner could cut off the
    // reply.
    co_await (*conn)->closed();
    co_return received;
  };
  const std::string ok = R"({"ok":true,"pad":")";
  struct Row {
    std::size_t length;
    QuicUploadOutcome outcome;
  };
  // At the limit the verdict is read and gives Done; one byte more gives Failed, although the text
  // itself says ok.
  for (const Row row : {Row{QUIC_REPLY_LIMIT, QuicUploadOutcome::Done}, Row{QUIC_REPLY_LIMIT + 1, QuicUploadOutcome::Failed}}) {
    SCOPED_TRACE(row.length);
    // The opening is 18 characters and the closing 2, so a reply of 65536 carries 65516 of
    // padding. Both replies are valid JSON with ok true, which leaves length as the only
    // difference.
    const std::string reply = ok + std::string(row.length - ok.size() - 2, 'x') + R"("})";
    ASSERT_EQ(reply.size(), row.length);
    // The server side is started first, so it is there to accept when the upload connects.
    auto served = asio::co_spawn(rt_.executor(), serve_one(reply), asio::use_future);
    auto c = client_for(info.base_url() + "/storage");
    // Fills whatever range is asked for, so the body needs no file and no offset falls past its
    // end.
    const auto zeros = std::make_shared<const PositionalRead>([](std::uint64_t, std::span<char> out) -> Result<std::size_t> {
      std::fill(out.begin(), out.end(), '\0');
      return out.size();
    });
    UploadSource source{zeros, std::make_shared<const std::string>("zeros"), ""};
    // 300000 bytes are more than four of the server's 65536-byte buffers, so the body takes
    // several reads.
    auto r = run(quic_upload(c, source, "q/r.bin", 300000));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, row.outcome);
    const std::string header = encode_quic_stream_header("q/r.bin", 300000, test::TEST_TOKEN);
    // The plane received the header and the whole body in both cases, so the Failed outcome comes
    // from the reply and not from a broken upload.
    EXPECT_EQ(served.get(), header.size() + 300000);
  }
  (*plane)->close();
}

}  // namespace
}  // namespace quarn::cloud
