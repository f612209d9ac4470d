// The account's share of a frame and the picture decoder. The frame prologue (account and key
// refresh, the fetch start, the window fit, the benchmark slot and the toast) with a signed-in,
// unlocked account, beside the whole empty frame, in one run (goal: the prologue under 2 % of
// 4 ms); and decode_image of a 4096 x 4096 PNG and JPEG beside ImageMagick's convert to raw RGBA
// of the same files (each run of convert includes its start).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "gui/app/frame_start.hpp"
#include "gui/app/frame_update.hpp"
#include "gui/image/decode_image.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

using namespace quarn::gui;

namespace {

constexpr int SIDE = 4096;

// Signed in with the profile's key in memory, as after a successful unlock.
void signed_in(GuiApp& app) {
  quarn::set_active_account("bench-sub");
  quarn::ProfileKeyMaterial material;
  material.material.bytes.fill(0x5a);
  material.generation = 1;
  material.account = "bench-sub";
  quarn::derive_profile_key(std::move(material));
  app.sign_in.with([](SignInState& s) {
    s.account_id = "bench-sub";
    s.name = "bench <bench@example.test>";
    s.plan = "premium";
  });
  app.account_id = "bench-sub";
  app.profile_unlocked = true;
  app.profile_key_fetch.set(ProfileKeyFetch{.phase = ProfileKeyFetch::Phase::Done});
}

void BM_EmptyFrame(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  frames.settle();
  for (auto _ : state) frames.run_frame();
}

void BM_Prologue(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  signed_in(frames.app());
  frames.frame().monitor_size = ScreenSize{1920, 1200};
  frames.frame().work_area = ScreenRect{{0, 0}, {1920, 1160}};
  frames.frame().inner = ScreenRect{{100, 100}, {1280, 940}};
  frames.frame().outer = frames.frame().inner;
  const auto prologue = [](GuiApp& app, Frame& frame) {
    refresh_account(app, frame);
    start_profile_key_fetch(app, frame);
    fit_window(app, frame);
    take_bench_result(app, frame);
    draw_toast(app, frame);
  };
  frames.run_frame_with(prologue);
  frames.run_frame_with(prologue);
  if (!frames.app().profile_unlocked || frames.app().account_id != "bench-sub") {
    state.SkipWithError("the account is not signed in and unlocked");
    return;
  }
  for (auto _ : state) frames.run_frame_with(prologue);
  quarn::derive_profile_key(std::nullopt);
  quarn::set_active_account(std::nullopt);
}

// A 4096 x 4096 picture written once by ImageMagick (a gradient with noise, so neither file is
// trivially small); its path.
std::string picture_path(const std::string& ext) {
  static quarn::testing::TempDir dir("quarn-account-bench");
  const std::string path = dir.path() + "/picture." + ext;
  if (!std::filesystem::exists(path)) {
    const auto made = quarn::testing::run_command(
        {"/usr/bin/convert", "-size", "4096x4096", "gradient:red-blue", "+noise", "Gaussian", "-quality", "90", path}, {},
        std::chrono::seconds(300));
    if (made.exit_code != 0) std::fprintf(stderr, "convert failed: %s\n", made.output.c_str());
  }
  return path;
}

std::vector<std::uint8_t> picture(const std::string& ext) {
  std::ifstream in(picture_path(ext), std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void BM_Decode(benchmark::State& state, const std::string& ext) {
  const std::vector<std::uint8_t> bytes = picture(ext);
  for (auto _ : state) {
    auto image = decode_image(bytes, SIDE);
    if (!image) {
      state.SkipWithError(image.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(image->rgba.data());
  }
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
}

// The same file to raw 8-bit RGBA by ImageMagick, the program's start included.
void BM_Convert(benchmark::State& state, const std::string& ext) {
  const std::string path = picture_path(ext);
  for (auto _ : state) {
    const auto r = quarn::testing::run_command({"/usr/bin/convert", path, "-depth", "8", "RGBA:/dev/null"}, {},
                                               std::chrono::seconds(300));
    if (r.exit_code != 0) {
      state.SkipWithError(r.output.c_str());
      return;
    }
  }
}

}  // namespace

BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Prologue)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decode, png, std::string("png"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, jpeg, std::string("jpg"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Convert, png, std::string("png"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Convert, jpeg, std::string("jpg"))->Unit(benchmark::kMillisecond)->UseRealTime();
