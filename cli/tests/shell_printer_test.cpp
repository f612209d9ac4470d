// The progress printer: what each tick draws, and the task on a terminal and on a redirected stream.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/report/progress.hpp"
#include "cli/shell/diagnostics_hooks.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/printer.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "tests/support/process.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives a verdict whenever asked, and counts the questions.
class AlwaysNetwork final : public TransferDiagnostics {
 public:
  int asked = 0;
  void set_ledger_enabled(bool) override {}
  void set_hw_baseline(const std::optional<json::Value>&) override {}
  std::optional<Bottleneck> bottleneck_verdict(const ProgressMeter&, double, Role) override {
    ++asked;
    return Bottleneck::Network;
  }
};

class PrinterTick : public ::testing::Test {
 protected:
  void SetUp() override { set_transfer_diagnostics(diag_); }
  void TearDown() override { set_transfer_diagnostics(nullptr); }

  ProgressPrinter printer(bool json_mode) { return ProgressPrinter(meter_, "Receiving", Role::Receiver, t0_, json_mode); }

  std::shared_ptr<ProgressMeter> meter_ = std::make_shared<ProgressMeter>();
  std::shared_ptr<AlwaysNetwork> diag_ = std::make_shared<AlwaysNetwork>();
  Clock::time_point t0_ = Clock::now();
};

TEST_F(PrinterTick, DrawsNothingWhileTheTotalIsUnknown) {
  for (bool json_mode : {false, true}) {
    auto p = printer(json_mode);
    meter_->done_bytes = 10;
    meter_->total_bytes = 100;
    auto out = p.tick(t0_ + 200ms);
    EXPECT_TRUE(out.events.empty());
    EXPECT_FALSE(out.text);
  }
}

TEST_F(PrinterTick, HumanLineSmoothsTheRate) {
  auto p = printer(false);
  meter_->total_chunks = 4;
  meter_->total_bytes = 1 << 20;
  meter_->done_bytes = 1000;
  auto out = p.tick(t0_ + 1s);
  ASSERT_TRUE(out.text);
  EXPECT_EQ(*out.text, "Receiving:   0% (1.0 KB / 1.0 MB) · 1.0 KB/s · ETA 17:27");
  meter_->done_bytes = 3000;  // 2000 B in the next second: the window holds both seconds, 3000 B / 2 s
  store_label(*meter_, "photo.jpg");
  out = p.tick(t0_ + 2s);
  EXPECT_DOUBLE_EQ(p.smoothed_rate(), 1500);
  EXPECT_EQ(*out.text, "Receiving:   0% (3.0 KB / 1.0 MB) · 1.5 KB/s · ETA 11:37 · photo.jpg");
  meter_->done_bytes = 9000;  // the window is full: what came since the count at 2 s, over 3 s
  out = p.tick(t0_ + 5s);
  EXPECT_DOUBLE_EQ(p.smoothed_rate(), 2000);
  EXPECT_EQ(diag_->asked, 0);
}

TEST_F(PrinterTick, JsonEventsNameEachNewFileOnceAndAskForAVerdictFrom64MiB) {
  auto p = printer(true);
  meter_->total_chunks = 10;
  meter_->done_chunks = 1;
  meter_->total_bytes = 100ull << 20;
  meter_->done_bytes = 1 << 20;
  store_label(*meter_, "a.txt");
  auto out = p.tick(t0_ + 200ms);
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_EQ(json::to_string(out.events[0]), R"({"event":"file","name":"a.txt"})");
  EXPECT_EQ(json::to_string(out.events[1]),
            R"({"bottleneck":null,"bytes":1048576,"bytesPerSec":5242880.0,"doneChunks":1,"elapsedMs":200,)"
            R"("event":"progress","file":"a.txt","totalBytes":104857600,"totalChunks":10})");

  out = p.tick(t0_ + 400ms);  // same label: no second file event
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_TRUE(out.events[0].as_object()->find("bottleneck")->is_null());

  meter_->done_bytes = (64ull << 20) - 1;
  out = p.tick(t0_ + 600ms);
  EXPECT_TRUE(out.events.back().as_object()->find("bottleneck")->is_null());
  EXPECT_EQ(diag_->asked, 0);

  meter_->done_bytes = 64ull << 20;
  store_label(*meter_, "b.txt");
  out = p.tick(t0_ + 800ms);
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_EQ(json::to_string(out.events[0]), R"({"event":"file","name":"b.txt"})");
  EXPECT_EQ(*out.events[1].as_object()->find("bottleneck")->as_string(), "network");
  EXPECT_EQ(diag_->asked, 1);

  // 64 MiB counts from the baseline the transfer was reset to.
  reset_progress(*meter_, 60ull << 20);
  out = p.tick(t0_ + 1000ms);
  EXPECT_TRUE(out.events.back().as_object()->find("bottleneck")->is_null());
  store_label(*meter_, "");
  out = p.tick(t0_ + 1200ms);  // an empty label is no new file
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(*out.events[0].as_object()->find("file")->as_string(), "");
}

// Files that start and end between two ticks are each named once, in order; a resent file (the same
// name again, after a reconnect) is not named twice.
TEST_F(PrinterTick, JsonNamesEveryFileThatStartedSinceTheLastTick) {
  auto p = printer(true);
  meter_->total_chunks = 3;
  meter_->total_bytes = 3000;
  for (const char* name : {"d/1.txt", "d/2.txt", "d/2.txt", "d/3.txt"}) store_label(*meter_, name);
  auto out = p.tick(t0_ + 200ms);
  std::vector<std::string> texts;
  for (const auto& e : out.events) texts.push_back(json::to_string(e));
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_TRUE(texts.back().starts_with(R"({"bottleneck":null,)")) << texts.back();  // then the progress
  texts.pop_back();
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"event":"file","name":"d/1.txt"})",
                                             R"({"event":"file","name":"d/2.txt"})",
                                             R"({"event":"file","name":"d/3.txt"})"}));
  EXPECT_TRUE(p.file_events().empty());
  store_label(*meter_, "d/4.txt");
  ASSERT_EQ(p.file_events().size(), 1u);
  EXPECT_TRUE(printer(false).file_events().empty());  // human mode names no file
}

// Standard error pointed somewhere else for one test.
class StderrOn {
 public:
  explicit StderrOn(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrOn() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Reads from the descriptor until `needle` has arrived (or 60 s pass without it).
std::string read_until(int fd, const std::string& needle) {
  std::string got;
  const auto deadline = Clock::now() + 60s;
  while (got.find(needle) == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// On a pseudo-terminal: the frame is drawn in place, a line written straight to descriptor 2 by
// other code lands above the meter, which is drawn again, and the stop erases the meter's line.
TEST(PrinterTask, DrawsOnATerminalKeepsLogLinesAboveAndIsWipedWhenStopped) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto meter = std::make_shared<ProgressMeter>();
  meter->total_chunks = 1;
  meter->total_bytes = 2048;
  store_label(*meter, "f.bin");
  Runtime rt(2);
  std::string seen;
  const std::string frame = "\rSending:   0% (0 B / 2.0 KB) · 0 B/s · f.bin\x1b[K";
  {
    StderrOn redirect(slave);
    ASSERT_TRUE(stderr_is_terminal());
    auto handle = spawn_progress_printer(rt.executor(), Output(false), meter, "Sending", Role::Sender);
    ASSERT_TRUE(handle);
    seen = read_until(master, frame);
    std::fprintf(stderr, "[test] a log line\n");
    seen += read_until(master, "[test] a log line\r\n" + frame);
    stop_progress_printer(handle);
    EXPECT_FALSE(handle);
    std::fprintf(stderr, "after\n");
    seen += read_until(master, "after\r\n");
  }
  ::close(slave);
  ::close(master);
  EXPECT_NE(seen.find(frame), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\x1b[K[test] a log line\r\n" + frame), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\x1b[Kafter\r\n")) << seen;
  EXPECT_EQ(seen.find("     "), std::string::npos) << seen;  // no padding
}

// A file in a fresh folder, open for writing.
struct ScratchFile {
  quarn::testing::TempDir dir;
  std::string path = dir.path() + "/err";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ~ScratchFile() { ::close(fd); }
  std::string text() const { return quarn::testing::read_file_text(path); }
};

TEST(PrinterTask, HumanModeOnARedirectedStreamStartsNothing) {
  ScratchFile file;
  const int fd = file.fd;
  ASSERT_GE(fd, 0);
  Runtime rt(1);
  {
    StderrOn redirect(fd);
    auto meter = std::make_shared<ProgressMeter>();
    meter->total_chunks = 1;
    auto handle = spawn_progress_printer(rt.executor(), Output(false), meter, "Sending", Role::Sender);
    EXPECT_FALSE(handle);
    stop_progress_printer(handle);  // nothing to stop, nothing written
  }
  EXPECT_EQ(file.text(), "");
}

TEST(PrinterTask, JsonModeRunsWithARedirectedStream) {
  ScratchFile file;
  const int fd = file.fd;
  ASSERT_GE(fd, 0);
  Runtime rt(1);
  {
    StderrOn redirect(fd);
    ::testing::internal::CaptureStdout();
    auto handle =
        spawn_progress_printer(rt.executor(), Output(true), std::make_shared<ProgressMeter>(), "Sending", Role::Sender);
    EXPECT_TRUE(handle);
    stop_progress_printer(handle);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // the total was never known
  }
  EXPECT_EQ(file.text(), "");  // no carriage return, no padding on a stream that is no terminal
}

// A one-file transfer over before the first tick still has its file named, when the printer stops.
TEST(PrinterTask, TheStopNamesFilesNoTickNamed) {
  ScratchFile file;
  ASSERT_GE(file.fd, 0);
  Runtime rt(1);
  {
    StderrOn redirect(file.fd);
    ::testing::internal::CaptureStdout();
    auto meter = std::make_shared<ProgressMeter>();
    auto handle = spawn_progress_printer(rt.executor(), Output(true), meter, "Sending", Role::Sender);
    ASSERT_TRUE(handle);
    store_label(*meter, "only.bin");
    stop_progress_printer(handle);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\"event\":\"file\",\"name\":\"only.bin\"}\n");
  }
}

}  // namespace
}  // namespace quarn::cli
