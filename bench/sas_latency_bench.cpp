// How soon the window shows a security-code question: from the push of a prompt by a transfer's
// confirmation on a runtime worker (the real handler behind agent's gate) to the end of the first
// headless frame that draws its code, median and p99 over 200 prompts; beside it, in the same run,
// the time from input to the end of the frame that takes it. Headless frames, no GL and no swap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/session/sas.hpp"
#include "tests/support/gui/gui_frames.hpp"

using namespace quarn::gui;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PROMPTS = 200;

void report(benchmark::State& state, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[static_cast<std::size_t>(us.size() * 0.99)];
}

void BM_PromptToFrame(benchmark::State& state) {
  testing::GuiFrames frames;
  frames.app().security_level = quarn::SecurityProfile::Standard;
  testing::RepaintRecorder recorder(frames.app().repaint);
  frames.settle();
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < PROMPTS; ++i) {
      const std::string code = std::to_string(10'000'000 + i);
      quarn::SasPrompt p;
      p.sas = code;
      p.peer_fingerprint = "fp-" + code;
      p.room_code = "t#bench-" + code;  // a person room always asks
      const std::uint64_t seen = recorder.posts();
      const auto start = Clock::now();
      auto answer = boost::asio::co_spawn(frames.app().runtime->executor(), quarn::confirm_sas(p), boost::asio::use_future);
      // The window's loop: a frame whenever the application asks for one, until one shows the code.
      std::uint64_t posts = seen;
      for (;;) {
        recorder.wait_for_post_after(posts, std::chrono::seconds(30));
        posts = recorder.posts();
        frames.run_frame();
        if (frames.app().items.has_text(code)) break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      frames.app().sas_prompts.with([](SasPrompts& q) {
        q.front().answer(true);
        q.pop_front();
      });
      answer.wait();
    }
  }
  report(state, us);
}

void BM_InputToFrame(benchmark::State& state) {
  testing::GuiFrames frames;
  frames.app().security_level = quarn::SecurityProfile::Standard;
  frames.settle();
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < PROMPTS; ++i) {
      frames.move_mouse(300.0f + static_cast<float>(i % 50), 300.0f);
      const auto start = Clock::now();
      frames.run_frame();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  report(state, us);
}

}  // namespace

BENCHMARK(BM_PromptToFrame)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InputToFrame)->Iterations(1)->Unit(benchmark::kMicrosecond);
