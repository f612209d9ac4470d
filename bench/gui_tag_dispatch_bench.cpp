// The tag drain's cost in one frame: a reconnect's replay of 1,000 offers (each one looked for
// among the inbox's offers before it is kept) and 5,000 chat messages, all waiting on the tag
// channel when the frame starts, applied by the frame's drain; beside the empty frame of the same
// headless fixture. The goal is under 4 ms of processor time for the burst's frame.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "gui/app/frame_update.hpp"
#include "gui/pages/tag_events.hpp"
#include "tests/support/gui/gui_frames.hpp"

using namespace quarn::gui;

namespace {

constexpr int OFFERS = 1'000;
constexpr int MESSAGES = 5'000;

std::vector<quarn::TagEvent> burst() {
  std::vector<quarn::TagEvent> events;
  events.reserve(OFFERS + MESSAGES);
  for (int i = 0; i < OFFERS; ++i)
    events.push_back({.kind = "offer",
                      .id = "0123456789abcdef0123456789ab" + std::to_string(10'000 + i),
                      .from = "sender" + std::to_string(i % 40),
                      .files = {{"holiday.mp4", 734003200}, {"notes.txt", 1200}},
                      .total_bytes = 734004400,
                      .key = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=",
                      .expires_at = 1900604800,
                      .replay = true});
  for (int i = 0; i < MESSAGES; ++i)
    events.push_back({.kind = "message",
                      .id = "m" + std::to_string(i),
                      .from = "sender" + std::to_string(i % 40),
                      .body = "see you at the station at " + std::to_string(i % 24) + ":00",
                      .ts = 1800000000 + i,
                      .replay = true});
  return events;
}

void BM_EmptyFrame(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  frames.settle();
  for (auto _ : state) frames.run_frame();
}

// The drain's frame alone: the hand-over of what it applied, nothing drawn.
void BM_ReplayBurstFrame(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  GuiApp& app = frames.app();
  const std::vector<quarn::TagEvent> events = burst();
  std::size_t inbox = 0, messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_tag_state(app.tag_view);
    for (const quarn::TagEvent& e : events) app.tag_view.job_tx.push(tag_msg::HubEvent{app.tag_view.generation, e});
    state.ResumeTiming();
    frames.run_frame_with([](GuiApp& a, Frame& f) { handle_tag_events(a, f); });
    inbox = app.tag_view.inbox.size();
    messages = app.tag_view.message_events.size();
  }
  state.counters["inbox"] = static_cast<double>(inbox);
  state.counters["messages"] = static_cast<double>(messages);
}

// The whole frame update with the burst waiting: every step, its panels drawn, the queues the
// drain filled consumed by the steps after it.
void BM_ReplayBurstFullFrame(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  GuiApp& app = frames.app();
  frames.settle();
  const std::vector<quarn::TagEvent> events = burst();
  for (auto _ : state) {
    state.PauseTiming();
    reset_tag_state(app.tag_view);
    for (const quarn::TagEvent& e : events) app.tag_view.job_tx.push(tag_msg::HubEvent{app.tag_view.generation, e});
    state.ResumeTiming();
    frames.run_frame();
  }
}

}  // namespace

BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ReplayBurstFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ReplayBurstFullFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
