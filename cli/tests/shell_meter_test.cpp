// The meter as a person sees it: frames rendered at virtual instants and terminal widths, written
// through the terminal line into a small screen model, with log lines and a prompt in between.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/report/progress.hpp"
#include "cli/shell/diagnostics_hooks.hpp"
#include "cli/shell/printer.hpp"
#include "cli/shell/progress_line.hpp"
#include "cli/shell/terminal_line.hpp"
#include "core/text.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A terminal of `width` columns that wraps at the right margin: carriage return, line feed, erase to
// the end of the line and printable text. It remembers whether any write ever wrapped.
class Screen {
 public:
  explicit Screen(std::size_t width) : width_(width), rows_(1) {}

  void write(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (text.substr(i).starts_with("\x1b[K")) {
        rows_[row_].resize(std::min(rows_[row_].size(), col_));
        i += 3;
        continue;
      }
      const char c = text[i];
      if (c == '\r') {
        col_ = 0;
        ++i;
        continue;
      }
      if (c == '\n') {
        next_row();
        ++i;
        continue;
      }
      std::size_t at = i;
      if (next_code_point(text, at) < 0) at = i + 1;
      const std::string glyph(text.substr(i, at - i));
      const std::size_t w = display_columns(glyph);
      if (col_ + w > width_) {
        wrapped_ = true;
        next_row();
      }
      auto& r = rows_[row_];
      if (r.size() < col_ + 1) r.resize(col_ + 1, " ");
      r[col_] = glyph;
      for (std::size_t k = 1; k < w; ++k) {
        if (r.size() < col_ + k + 1) r.resize(col_ + k + 1, "");
        r[col_ + k] = "";
      }
      col_ += w;
      i = at;
    }
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : rows_) {
      std::string s;
      for (const auto& g : r) s += g;
      out.push_back(s);
    }
    return out;
  }
  bool wrapped() const { return wrapped_; }

 private:
  void next_row() {
    ++row_;
    col_ = 0;
    if (rows_.size() <= row_) rows_.resize(row_ + 1);
  }

  std::size_t width_;
  std::vector<std::vector<std::string>> rows_;
  std::size_t row_ = 0, col_ = 0;
  bool wrapped_ = false;
};

class AlwaysDisk final : public TransferDiagnostics {
 public:
  void set_ledger_enabled(bool) override {}
  void set_hw_baseline(const std::optional<json::Value>&) override {}
  std::optional<Bottleneck> bottleneck_verdict(const ProgressMeter&, double, Role) override {
    return Bottleneck::SenderOrNetwork;
  }
};

class Meter : public ::testing::Test {
 protected:
  void SetUp() override { set_transfer_diagnostics(std::make_shared<AlwaysDisk>()); }
  void TearDown() override { set_transfer_diagnostics(nullptr); }

  std::shared_ptr<ProgressMeter> meter_ = std::make_shared<ProgressMeter>();
  Clock::time_point t0_ = Clock::now();
};

// A 1 GiB transfer with a long label, from the first byte to the verdict and past it: every frame
// at 80 and 160 columns fits in one line and the screen never wraps.
TEST_F(Meter, FramesFitTheWidthThroughAWholeTransfer) {
  for (const std::size_t width : {80u, 160u}) {
    for (const std::string label : {"big.bin", "a-very-long-folder-name/with-a-longer-file-name-inside-it.tar.zst",
                                    "写真アルバム二〇二六年夏の旅行と家族の記録です.jpg"}) {
      SCOPED_TRACE(::testing::Message() << width << " " << label);
      meter_->total_chunks = 1024;
      meter_->total_bytes = 1ull << 30;
      meter_->done_bytes = 0;
      store_label(*meter_, label);
      ProgressPrinter p(meter_, "Receiving", Role::Receiver, t0_, false);
      Screen screen(width);
      TerminalLine line([&screen](std::string_view t) { screen.write(t); });
      for (int tick = 1; tick <= 60; ++tick) {
        meter_->done_bytes = std::min<std::uint64_t>(meter_->total_bytes, static_cast<std::uint64_t>(tick) * (19ull << 20));
        auto out = p.tick(t0_ + tick * 200ms, width);
        ASSERT_TRUE(out.text);
        EXPECT_LT(display_columns(*out.text), width) << *out.text;
        EXPECT_EQ(out.text->find('\r'), std::string::npos);
        line.draw(*out.text);
      }
      line.finish();
      EXPECT_FALSE(screen.wrapped());
      EXPECT_EQ(screen.lines(), std::vector<std::string>{""});
    }
  }
}

TEST(MeterFrame, ShrinksTheLabelFirstThenDropsParts) {
  const std::string label = "a-very-long-folder-name-holding-the-file.bin";
  const auto verdict = Bottleneck::SenderOrNetwork;
  const std::string full = human_progress_line("Receiving", 1048576.0, 512 << 20, 1 << 30, label, verdict);
  EXPECT_EQ(fitted_progress_line("Receiving", 1048576.0, 512 << 20, 1 << 30, label, verdict, 160), full);

  const std::string at80 = fitted_progress_line("Receiving", 1048576.0, 512 << 20, 1 << 30, label, verdict, 80);
  EXPECT_LE(display_columns(at80), 79u);
  EXPECT_TRUE(at80.starts_with("Receiving:  50% (536.9 MB / 1.1 GB) · 1.0 MB/s · ETA 8:32 · …")) << at80;
  EXPECT_TRUE(at80.ends_with("-the-file.bin")) << at80;
  const std::string at100 = fitted_progress_line("Receiving", 1048576.0, 512 << 20, 1 << 30, label, verdict, 100);
  EXPECT_EQ(display_columns(at100), 99u);
  EXPECT_TRUE(at100.ends_with("-the-file.bin · sender-or-network")) << at100;

  // Too narrow for a useful part of the label: it goes with the verdict, then the remaining time.
  const std::string at60 = fitted_progress_line("Receiving", 1048576.0, 512 << 20, 1 << 30, label, verdict, 60);
  EXPECT_EQ(at60, "Receiving:  50% (536.9 MB / 1.1 GB) · 1.0 MB/s · ETA 8:32");
  const std::string at40 = fitted_progress_line("Receiving", 1048576.0, 512 << 20, 1 << 30, label, verdict, 40);
  EXPECT_EQ(display_columns(at40), 39u);
  EXPECT_TRUE(at40.starts_with("Receiving:  50% (536.9 MB / 1.1 GB)")) << at40;
}

// A log line written while the meter shows lands above it; the meter is drawn again below, whole,
// and a shorter frame leaves nothing of a longer one behind.
TEST(TerminalLineScreen, LogLineLeavesTheMeterIntactBelowIt) {
  Screen screen(80);
  TerminalLine line([&screen](std::string_view t) { screen.write(t); });
  line.draw("Receiving:  47% (481.0 MB / 1.0 GB) · 96.2 MB/s · ETA 0:05 · big.bin");
  line.write_foreign("[direct-upgrade] accepted a real-UDP subflow\n");
  EXPECT_EQ(screen.lines(), (std::vector<std::string>{"[direct-upgrade] accepted a real-UDP subflow",
                                                      "Receiving:  47% (481.0 MB / 1.0 GB) · 96.2 MB/s · ETA 0:05 · big.bin"}));
  line.draw("Receiving:  48% (491.0 MB / 1.0 GB) · 9.6 MB/s · big.bin");
  line.write_own("reconnecting (attempt 2)…\n");
  EXPECT_EQ(screen.lines(), (std::vector<std::string>{"[direct-upgrade] accepted a real-UDP subflow",
                                                      "reconnecting (attempt 2)…",
                                                      "Receiving:  48% (491.0 MB / 1.0 GB) · 9.6 MB/s · big.bin"}));
  line.finish();
  EXPECT_EQ(screen.lines().back(), "");
  line.write_own("receive complete (1 file(s)):\n");
  EXPECT_EQ(screen.lines()[2], "receive complete (1 file(s)):");
  EXPECT_FALSE(screen.wrapped());
}

// While the security-code question waits for its answer, log lines wait behind it, and the meter
// stays away; they follow once the answer has been read.
TEST(TerminalLineScreen, PromptKeepsItsLineUntilAnswered) {
  Screen screen(80);
  TerminalLine line([&screen](std::string_view t) { screen.write(t); });
  line.draw("Sending:   0% (0 B / 1.0 GB) · 0 B/s · big.bin");
  line.write_own("  Do the codes match? [y/N] ");
  line.write_foreign("[direct-upgrade] accepted a real-UDP subflow\n");
  line.draw("Sending:   1% (10.0 MB / 1.0 GB) · 0 B/s · big.bin");
  EXPECT_EQ(screen.lines(), std::vector<std::string>{"  Do the codes match? [y/N] "});
  screen.write("y\n");  // the terminal's echo of the answer
  line.end_prompt();
  EXPECT_EQ(screen.lines(), (std::vector<std::string>{"  Do the codes match? [y/N] y",
                                                      "[direct-upgrade] accepted a real-UDP subflow",
                                                      "Sending:   1% (10.0 MB / 1.0 GB) · 0 B/s · big.bin"}));
}

// The engine's own lines (a subflow joining, written by another task) wait behind the question as
// foreign ones do; a question left unanswered ends its line before what waited, whether the run
// fails (abandoned) or the terminal is given back (finished).
TEST(TerminalLineScreen, OwnLinesWaitBehindTheQuestionAndFollowItWhenItIsLeft) {
  const std::string question = "  Do the codes match? [y/N] ";
  const std::string joined = "[direct-upgrade] bonded a real-UDP subflow";
  {
    Screen screen(80);
    TerminalLine line([&screen](std::string_view t) { screen.write(t); });
    EXPECT_FALSE(line.write_own(question));
    EXPECT_TRUE(line.write_own(joined + "\n"));
    EXPECT_EQ(screen.lines(), std::vector<std::string>{question});
    screen.write("y\n");
    line.end_prompt();
    EXPECT_FALSE(line.write_own("  ✓ Security code confirmed — starting transfer.\n"));
    EXPECT_EQ(screen.lines(), (std::vector<std::string>{question + "y", joined,
                                                        "  ✓ Security code confirmed — starting transfer.", ""}));
  }
  for (const bool abandoned : {true, false}) {
    SCOPED_TRACE(abandoned ? "abandoned" : "finished");
    Screen screen(80);
    TerminalLine line([&screen](std::string_view t) { screen.write(t); });
    line.write_own(question);
    line.write_own(joined + "\n");
    if (abandoned) line.abandon_prompt();
    else line.finish();
    line.write_own("quarn: error: the connection ended before the security code was confirmed\n");
    EXPECT_EQ(screen.lines(), (std::vector<std::string>{
                                  question, joined,
                                  "quarn: error: the connection ended before the security code was confirmed", ""}));
  }
}

TEST(TerminalLineScreen, NothingIsWrittenForAMeterNeverDrawn) {
  std::string written;
  TerminalLine line([&written](std::string_view t) { written += t; });
  line.write_foreign("[ice] gathering\n");
  line.finish();
  EXPECT_EQ(written, "[ice] gathering\n");
}

}  // namespace
}  // namespace quarn::cli
