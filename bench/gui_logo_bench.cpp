// The logo import's costs: reading and decoding a chosen photo with its 1024-pixel preview, and the
// 512-pixel logo encoded from its largest square, for a 6000 × 4000 JPEG and a 4000 × 4000 PNG with
// alpha; beside ImageMagick's convert doing the same preview and the same square's resize and encode
// in one run each; and the Branding section's frame with the crop tool open (the goal is 4 ms).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <imgui.h>

#include "gui/app/branding_results.hpp"
#include "gui/image/encode_image.hpp"
#include "gui/image/logo_crop.hpp"
#include "gui/pages/logo_card.hpp"
#include "gui/pages/page_bodies.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

using namespace quarn::gui;

namespace {

DecodedImage bench_photo(int width, int height, bool alpha) {
  DecodedImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4), alpha};
  std::uint32_t x = 2463534242u;
  for (int y = 0; y < height; ++y)
    for (int c = 0; c < width; ++c) {
      std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * width + c) * 4];
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      // Gradients with a little grain, as a photo has.
      p[0] = static_cast<std::uint8_t>(c * 255 / width + (x & 15));
      p[1] = static_cast<std::uint8_t>(y * 255 / height + ((x >> 4) & 15));
      p[2] = static_cast<std::uint8_t>(((c + y) & 255) / 2 + ((x >> 8) & 15));
      p[3] = alpha ? static_cast<std::uint8_t>(128 + ((c / 50) & 127)) : 255;
    }
  return image;
}

struct BenchFiles {
  quarn::testing::TempDir dir{"quarn-logo-bench"};
  std::string jpeg = dir.path() + "/photo.jpg";
  std::string png = dir.path() + "/alpha.png";
  BenchFiles() {
    std::ofstream(jpeg, std::ios::binary) << *encode_jpeg(bench_photo(6000, 4000, false), 90);
    std::ofstream(png, std::ios::binary) << *encode_png(bench_photo(4000, 4000, true));
  }
};

BenchFiles& files() {
  static BenchFiles f;
  return f;
}

void BM_ImportAndPreview(benchmark::State& state) {
  const std::string path = state.range(0) == 0 ? files().jpeg : files().png;
  for (auto _ : state) {
    auto imported = read_logo_file(path, 1);
    if (!imported.source) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(imported);
  }
}

void BM_Encode512(benchmark::State& state) {
  const std::string path = state.range(0) == 0 ? files().jpeg : files().png;
  auto imported = read_logo_file(path, 1);
  const DecodedImage& source = **imported.source;
  const CropSquare crop = initial_crop(static_cast<std::uint32_t>(source.width), static_cast<std::uint32_t>(source.height));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto logo = encode_brand_logo(source, crop);
    if (!logo) state.SkipWithError("encode failed");
    bytes = logo->bytes.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// convert: the same read, the 1024 preview, the largest square cut, resized to 512 by Lanczos
// and written as PNG, in one run.
void BM_ConvertSame(benchmark::State& state) {
  const bool jpeg = state.range(0) == 0;
  const std::string in = jpeg ? files().jpeg : files().png;
  const std::string square = jpeg ? "4000x4000+1000+0" : "4000x4000+0+0";
  const std::string dir = files().dir.path();
  for (auto _ : state) {
    const auto r = quarn::testing::run_command(
        {"convert", in, "(", "+clone", "-filter", "Triangle", "-resize", "1024x1024", "-write", dir + "/preview.png",
         "+delete", ")", "-crop", square, "+repage", "-filter", "Lanczos", "-resize", "512x512!", "-define",
         "png:compression-level=1", dir + "/logo.png"});
    if (r.exit_code != 0) state.SkipWithError(r.output.c_str());
  }
}

void BM_CropToolFrame(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  GuiApp& app = frames.app();
  quarn::records::Branding r;
  r.allowed = true;
  r.name = "Acme";
  app.brand.record = r;
  app.brand.load_requested = true;
  auto photo = std::make_shared<const DecodedImage>(bench_photo(1024, 683, false));
  app.brand.work_tx.push(logo_work::Imported{++app.brand.import_generation, photo, *photo});
  auto frame = [&] {
    frames.run_frame_with([](GuiApp& a, quarn::gui::Frame& f) {
      take_branding_results(a, f);
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1280, 940));
      ImGui::Begin("branding", nullptr, ImGuiWindowFlags_NoDecoration);
      draw_branding_editor(a);
      ImGui::End();
    });
  };
  frame();
  frame();
  if (!app.brand.crop) state.SkipWithError("the crop tool did not open");
  for (auto _ : state) frame();
}

}  // namespace

// 0: the 6000 × 4000 JPEG; 1: the 4000 × 4000 PNG with alpha.
BENCHMARK(BM_ImportAndPreview)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Encode512)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ConvertSame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CropToolFrame)->Unit(benchmark::kMicrosecond);
