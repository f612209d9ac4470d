// Files uploaded from the browser into the staging folder through the daemon's real router: whole
// uploads of 3 MiB and of nothing, a numbered sibling for a name staged twice, the refusals (a
// declared length the disk cannot hold, a disk that fills mid-body, a body cut short, names that
// are not one file name, a missing CSRF token) leaving nothing behind, and an uploaded file hosted to `quarn recv`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/env.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/process.hpp"
#include "webd/api/sessions/tests/session_harness.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using quarn::testing::DaemonReply;
using quarn::testing::IN_PROCESS_CSRF;
using quarn::testing::IN_PROCESS_TOKEN;

std::vector<std::string> staged(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A request written by hand, for bodies the client cannot send: a length it does not keep to, or
// chunks. Sends the head and `body` (then, with `cut`, ends its sending side), then reads the
// answer until the daemon closes (bounded).
DaemonReply raw_post(std::uint16_t port, const std::string& target, const std::string& framing,
                     const std::string& body, bool cut = false) {
  DaemonReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  timeval bound{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  const std::string host = fmt::format("127.0.0.1:{}", port);
  std::string text = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nOrigin: http://{}\r\nx-quarn-token: {}\r\nx-quarn-csrf: {}\r\n"
      "Content-Type: application/octet-stream\r\nConnection: close\r\n{}\r\n",
      target, host, host, IN_PROCESS_TOKEN, IN_PROCESS_CSRF, framing);
  text += body;
  // The daemon may answer before it has read the whole body, and stop reading: the answer is read
  // while the body is still being written.
  std::thread writer([fd, cut, text = std::move(text)] {
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (cut) ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  const auto head_end = got.find("\r\n\r\n");
  if (got.size() < 12 || head_end == std::string::npos) return reply;
  reply.status = std::stoi(got.substr(9, 3));
  reply.head = got.substr(0, head_end);
  reply.body = got.substr(head_end + 4);
  if (reply.head.find("chunked") != std::string::npos) {
    // One chunk is enough for a short plain-text answer.
    const auto size_end = reply.body.find("\r\n");
    if (size_end != std::string::npos) {
      const std::size_t n = std::stoul(reply.body.substr(0, size_end), nullptr, 16);
      reply.body = reply.body.substr(size_end + 2, n);
    }
  }
  return reply;
}

// `bytes` as chunks of 64 KiB and the last, empty one.
std::string chunked(const std::string& bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    const std::string part = bytes.substr(at, 65536);
    out += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

class Upload : public ::testing::Test {
 protected:
  quarn::testing::TempDir runtime_{"quarn-webd-upload"};
  EnvOverride env_{{"XDG_RUNTIME_DIR", runtime_.path()}};
  SessionDaemon d_;
  fs::path drop_ = fs::path(runtime_.path()) / "quarn-webd-drop";
};

TEST_F(Upload, WholeFilesLandAndASecondOfOneNameGetsASibling) {
  auto client = d_.daemon().client();
  struct Case {
    std::string query;
    std::string bytes;
    std::string staged_as;
  };
  std::string big(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const Case cases[] = {
      {"report.pdf", big, "report.pdf"},
      {"report.pdf", "second", "report (1).pdf"},
      {"empty", "", "empty"},
      {"%20a%3Ab%3F.txt%20", "x", "a_b_.txt"},  // made safe for the file system
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto reply = client.post("/api/host/upload?name=" + c.query, c.bytes, "application/octet-stream");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string path = (drop_ / c.staged_as).string();
    EXPECT_EQ(member(reply.body, "path"), path);
    EXPECT_EQ(member(reply.body, "name"), c.staged_as);
    auto v = json::parse(reply.body);
    ASSERT_TRUE(v && v->as_object() && v->as_object()->find("size"));
    EXPECT_EQ(json::to_string(*v->as_object()->find("size")), std::to_string(c.bytes.size()));
    EXPECT_EQ(quarn::testing::read_file_text(path), c.bytes);
  }
  // Staged files count as picked: hosting them is allowed.
  auto hosted = client.post("/api/host", R"({"code":"","paths":[")" + (drop_ / "report.pdf").string() +
                                             R"("],"signalUrl":"ws://127.0.0.1:9/ws"})");
  EXPECT_EQ(hosted.status, 200) << hosted.body;
}

TEST_F(Upload, RefusalsLeaveNothingStaged) {
  auto client = d_.daemon().client();
  struct Case {
    std::string query;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"?name=..%2Fx", 400, "a file name may not hold a path separator"},
      {"?name=a%2Fb", 400, "a file name may not hold a path separator"},
      {"?name=a%5Cb", 400, "a file name may not hold a path separator"},
      {"?name=", 400, "a file name is required"},
      {"?name=%20%20", 400, "a file name is required"},
      {"", 400, "Failed to deserialize query string: missing field `name`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto reply = client.post("/api/host/upload" + c.query, "bytes", "application/octet-stream");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body, c.text);
  }
  auto no_csrf = d_.daemon().client();
  no_csrf.csrf.reset();
  EXPECT_EQ(no_csrf.post("/api/host/upload?name=x", "bytes", "application/octet-stream").status, 403);
  EXPECT_EQ(staged(drop_), std::vector<std::string>{});

  // A declared tebibyte is refused before a byte is written.
  auto huge = raw_post(d_.daemon().port(), "/api/host/upload?name=huge.bin", "Content-Length: 1099511627776\r\n",
                       std::string(4096, 'h'));
  EXPECT_EQ(huge.status, 507) << huge.head << huge.body;
  EXPECT_TRUE(huge.body.starts_with("not enough free space for the upload: 1099511627776 bytes declared, "))
      << huge.body;
  EXPECT_EQ(staged(drop_), std::vector<std::string>{});
}

TEST_F(Upload, ABodyCutShortLeavesNoPartialFile) {
  // 3 MiB declared, 2 MiB sent: the bytes that came were being written as the body ended.
  auto cut = raw_post(d_.daemon().port(), "/api/host/upload?name=cut.bin", "Content-Length: 3145728\r\n",
                      std::string(2 * 1024 * 1024, 'c'), true);
  EXPECT_EQ(cut.status, 400) << cut.head << cut.body;
  EXPECT_TRUE(cut.body.starts_with("upload cut short: ")) << cut.body;
  EXPECT_TRUE(fs::is_directory(drop_));
  EXPECT_EQ(staged(drop_), std::vector<std::string>{});
}

TEST_F(Upload, ADiskThatFillsMidBodyLeavesNoPartialFile) {
  if (!quarn::testing::running_as_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  fs::create_directories(drop_);
  ::chmod(drop_.c_str(), 0700);
  if (::mount("tmpfs", drop_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{drop_};
  // No declared length: the disk fills while the body streams.
  auto full = raw_post(d_.daemon().port(), "/api/host/upload?name=big.bin", "Transfer-Encoding: chunked\r\n",
                       chunked(std::string(3 * 1024 * 1024, 'b')));
  EXPECT_EQ(full.status, 507) << full.head << full.body;
  EXPECT_TRUE(full.body.starts_with("upload failed: write " + (drop_ / "big.bin").string() + ": No space left on device"))
      << full.body;
  EXPECT_EQ(staged(drop_), std::vector<std::string>{});
}

TEST_F(Upload, AnUploadedFileHostedArrivesIntact) {
  e2e::Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  auto client = d_.daemon().client();
  std::string bytes(1'500'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 40503u) >> 7);
  auto uploaded = client.post("/api/host/upload?name=photo.jpg", bytes, "application/octet-stream");
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::string code = e2e::fresh_code();
  auto hosted = client.post("/api/host", R"({"code":")" + code + R"(","paths":[")" + member(uploaded.body, "path") +
                                             R"("],"signalUrl":")" + hub.url() + R"("})");
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  e2e::Peer peer;
  const std::string out = d_.work() + "/out";
  auto recv = peer.run({"--yes", "recv", "--signal", hub.url(), "--code", code, "--out", out});
  ASSERT_EQ(recv.wait(180s), 0) << recv.err();
  EXPECT_EQ(quarn::testing::read_file_text(out + "/photo.jpg"), bytes);
  EXPECT_EQ(client.post("/api/disconnect", R"({"transferId":")" + member(hosted.body, "transferId") + R"("})").status,
            200);
}

}  // namespace
}  // namespace quarn::webd
