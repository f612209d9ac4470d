// The command line's encoder of job events: a job's progress samples, file starts and connection
// events, encoded, are byte for byte the --json lines, the progress line and the status lines the
// command prints today for the same transfer.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/jobs/progress_sampler.hpp"
#include "agent/report/progress.hpp"
#include "cli/shell/diagnostics_hooks.hpp"
#include "cli/shell/printer.hpp"
#include "cli/shell/progress_line.hpp"
#include "core/json.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Feeds one scripted transfer to two producers of output, the ProgressPrinter and a
// ProgressSampler followed by the event encoder, and requires identical strings from both. They
// share one ProgressMeter and one start time, and each tick updates the meter before either reads
// it. The diagnostics here answer DestDisk at every call, so whether a golden line shows a
// bottleneck depends on the code under test. A last test encodes hand-made connection events
// without any meter.
class DiskBound final : public TransferDiagnostics {
 public:
  void set_ledger_enabled(bool) override {}
  void set_hw_baseline(const std::optional<json::Value>&) override {}
  std::optional<Bottleneck> bottleneck_verdict(const ProgressMeter&, double, Role) override {
    return Bottleneck::DestDisk;
  }
};

// One transfer's record at each tick: what moved and which file it was.
struct Tick {
  std::chrono::milliseconds at;
  std::uint64_t done;
  std::string label;
};

class JobEncoder : public ::testing::Test {
 protected:
  void SetUp() override { set_transfer_diagnostics(std::make_shared<DiskBound>()); }
  // The hook is set through a free function and outlives the fixture, so it is cleared here;
  // otherwise a later test in this program would still get the DestDisk verdict.
  void TearDown() override { set_transfer_diagnostics(nullptr); }

  // The printer's output and the job's events through the encoder, tick by tick, for one mode.
  void expect_same(bool json_mode, const std::vector<std::string>& golden) {
    auto meter = std::make_shared<ProgressMeter>();
    // 200 chunks of 1 MiB each, which is why done_chunks below is simply the byte count shifted
    // right by 20.
    meter->total_chunks = 200;
    meter->total_bytes = 200ull << 20;
    const Clock::time_point t0 = Clock::now();
    // Printer and sampler get the same t0, and later the same t0 + at, so elapsed time and rate
    // come out exact without sleeping.
    ProgressPrinter printer(meter, "Receiving", Role::Receiver, t0, json_mode);
    // The job's sampler, with the verdict the command line asks its diagnostics for.
    ProgressSampler job(meter, t0, [](const ProgressMeter& m, double rate) -> std::optional<std::string> {
      auto v = transfer_diagnostics()->bottleneck_verdict(m, rate, Role::Receiver);
      return v ? std::optional<std::string>(bottleneck_label(*v)) : std::nullopt;
    });
    std::vector<std::string> printed, encoded;
    for (const Tick& t : ticks_) {
      // The label goes in before both readers run: a tick that brings a new name must yield the
      // file event and a progress record already carrying that name.
      store_label(*meter, t.label);
      meter->done_bytes = t.done;
      meter->done_chunks = t.done >> 20;
      auto out = printer.tick(t0 + t.at, 120);
      for (const auto& e : out.events) printed.push_back(json::to_string(e));
      if (out.text) printed.push_back(*out.text);

      std::vector<jobs::JobEvent> events;
      // Started files are taken before the sample because the printer emits the file event ahead
      // of the progress line, and the vectors are compared in order.
      for (auto& f : job.started_files()) events.emplace_back(f);
      if (auto p = job.sample(t0 + t.at)) events.emplace_back(*p);
      for (const auto& e : events) {
        if (const auto* f = std::get_if<jobs::FileStarted>(&e)) {
          // In text mode a file start adds no line; the name shows up at the end of the progress
          // line instead.
          if (json_mode) encoded.push_back(json::to_string(file_event_json(*f)));
        } else if (const auto* p = std::get_if<jobs::Progress>(&e)) {
          encoded.push_back(json_mode ? json::to_string(progress_event_json(*p))
                                      : progress_event_text("Receiving", *p, 120));
        }
      }
    }
    // Two comparisons, because encoder and printer could agree with each other and still both have
    // drifted from the golden text.
    EXPECT_EQ(encoded, printed);
    EXPECT_EQ(printed, golden);
  }

  // The repeated "a.bin" checks that an unchanged label starts no second file event; the jump to
  // 70 MiB changes the name and the rate together.
  std::vector<Tick> ticks_ = {{200ms, 1 << 20, "a.bin"}, {400ms, 3 << 20, "a.bin"}, {600ms, 70ull << 20, "b.bin"}};
};

TEST_F(JobEncoder, ProgressLinesMatchTheJsonLinesOfToday) {
  expect_same(true, {
                        R"({"event":"file","name":"a.bin"})",
                        R"({"bottleneck":null,"bytes":1048576,"bytesPerSec":5242880.0,"doneChunks":1,"elapsedMs":200,"event":"progress","file":"a.bin","totalBytes":209715200,"totalChunks":200})",
                        R"({"bottleneck":null,"bytes":3145728,"bytesPerSec":7864320.0,"doneChunks":3,"elapsedMs":400,"event":"progress","file":"a.bin","totalBytes":209715200,"totalChunks":200})",
                        R"({"event":"file","name":"b.bin"})",
                        R"({"bottleneck":"dest-disk","bytes":73400320,"bytesPerSec":122333866.66666667,"doneChunks":70,"elapsedMs":600,"event":"progress","file":"b.bin","totalBytes":209715200,"totalChunks":200})",
                    });
}

TEST_F(JobEncoder, ProgressLineMatchesTheLineOfToday) {
  // The rate is the average since t0: 3145728 bytes in 0.4 s is 7.9 MB/s, in decimal megabytes.
  // Percent and ETA are cut, not rounded: 1.5% shows as 1%, and 39.8 s left on the first line
  // shows as 0:39.
  expect_same(false, {
                         "Receiving:   0% (1.0 MB / 209.7 MB) · 5.2 MB/s · ETA 0:39 · a.bin",
                         "Receiving:   1% (3.1 MB / 209.7 MB) · 7.9 MB/s · ETA 0:26 · a.bin",
                         "Receiving:  35% (73.4 MB / 209.7 MB) · 122.3 MB/s · ETA 0:01 · b.bin · dest-disk",
                     });
}

TEST(JobEncoderStatus, ConnectionEventsOfAJobAreTheStatusLinesAndTheConnectedEvent) {
  const jobs::RouteReached reached{jobs::RouteTransport::Https, true, false, true, "12345678"};
  EXPECT_EQ(connection_status_text(reached),
            "connected via HTTPS relay (TCP) over IPv6\nverification code (SAS): 12345678  — compare it with the peer\n");
  // The verification code appears in the status text above but is absent from the JSON event.
  EXPECT_EQ(json::to_string(connected_event(reached)),
            R"({"event":"connected","ipv6":true,"reconnected":false,"relayed":true,"transport":"https"})");
  // With the code and hub pair present, the text is built from that pair. The doubled "code code"
  // is the fixed word followed by the pair's first string.
  jobs::ConnectionLost lost{1, "no peer", 2.0, false, std::pair<std::string, std::string>("code", "ws://hub/ws")};
  EXPECT_EQ(connection_status_text(lost), "no peer joined code code on hub ws://hub/ws yet\nretrying in 2s…\n");
  EXPECT_EQ(connection_status_text(jobs::Connecting{2}), "reconnecting (attempt 2)…\n");
}

}  // namespace
}  // namespace quarn::cli
