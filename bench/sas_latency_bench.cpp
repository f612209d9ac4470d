// How soon the window shows a security-code question: from the push of a prompt by a transfer's
// confirmation on a runtime worker (the real handler behind agent's gate) to the first frame that
// draws its code, median and p99 over 200 prompts; beside it, in the same run, the time from input
// to the frame that takes it. Twice: in headless frames (no GL, no swap: to the end of the frame),
// and in the real window under a private X server (to the swap of the frame), where the program
// times its own questions and the bench moves the pointer through Xlib.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/session/sas.hpp"
#include "gui/app/security_code.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"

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
  GuiApp& app = frames.app();
  const quarn::SasHandler window = security_code_handler({app.sas_prompts, app.transfer_peer, app.repaint});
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
      auto answer = boost::asio::co_spawn(app.runtime->executor(), quarn::confirm_sas_via(p, app.security(), window),
                                          boost::asio::use_future);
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

std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  for (double v; in >> v;) out.push_back(v);
  return out;
}

// The window's figures, both from one program: its 200 questions first, then the pointer moved to
// and fro between two sidebar entries (each move changes the hover, so each frame is swapped).
void BM_WindowPromptAndInputToSwap(benchmark::State& state) {
  quarn::testing::XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  quarn::testing::GuiOptions options;
  options.env["QUARN_GUI_SCENE"] = "sas-latency";
  quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
  const std::string debug = gui.debug_dir();
  for (auto _ : state) {
    if (!gui.wait_until([&] { return std::filesystem::exists(debug + "/input_ready"); }, std::chrono::minutes(5)))
      return state.SkipWithError("the questions did not all show");
    const std::vector<double> prompts = numbers(quarn::testing::read_file_text(debug + "/sas_latency"));
    if (prompts.size() != PROMPTS) return state.SkipWithError("not every question was timed");
    report(state, prompts);
    state.counters["prompt_median_us"] = state.counters["median_us"];
    state.counters["prompt_p99_us"] = state.counters["p99_us"];

    const auto a = gui.item_centre("nav.start"), b = gui.item_centre("nav.contacts");
    if (!a || !b) return state.SkipWithError("no sidebar entries");
    std::vector<double> us;
    for (int i = 0; i < PROMPTS; ++i) {
      const std::size_t before = numbers(quarn::testing::read_file_text(debug + "/swaps")).size();
      const auto sent = gui.move_pointer(i % 2 ? *a : *b);
      if (!sent) return state.SkipWithError("the pointer did not move");
      std::vector<double> swaps;
      if (!gui.wait_until([&] {
            swaps = numbers(quarn::testing::read_file_text(debug + "/swaps"));
            return swaps.size() > before;
          }, std::chrono::seconds(30)))
        return state.SkipWithError("no frame after a move");
      const double sent_ns = std::chrono::duration<double, std::nano>(sent->time_since_epoch()).count();
      us.push_back((swaps[before] - sent_ns) / 1000.0);
      // Its settling frame draws the same lists and is not swapped; wait a little so it is past.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    report(state, us);
    state.counters["input_median_us"] = state.counters["median_us"];
    state.counters["input_p99_us"] = state.counters["p99_us"];
    state.counters.erase("median_us");
    state.counters.erase("p99_us");
  }
}

}  // namespace

BENCHMARK(BM_WindowPromptAndInputToSwap)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PromptToFrame)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InputToFrame)->Iterations(1)->Unit(benchmark::kMicrosecond);
