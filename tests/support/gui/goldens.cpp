#include "tests/support/gui/goldens.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <utility>

#include "tests/support/build_paths.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/process.hpp"

namespace quarn::testing {

namespace {

// A scripted portal's colour scheme reaches the window a moment after it opens: until the frame is
// in that palette, a shot may still be of the other one.
bool in_portal_palette(const GuiProc& gui) {
  const std::optional<bool> dark = portal_prefers_dark();
  return !dark || palette_drawn(gui, *dark);
}

// Where a mismatched shot and its difference picture are kept: `keep_dir`, else a folder under
// build/artefacts named after the goldens' folder in the tree.
std::filesystem::path kept_dir(const std::string& goldens_dir, const std::string& keep_dir) {
  namespace fs = std::filesystem;
  if (!keep_dir.empty()) return keep_dir;
  const fs::path root = quarn::testing::source_path();
  fs::path below = fs::path(goldens_dir).lexically_relative(root);
  if (below.empty() || *below.begin() == "..") below = fs::path(goldens_dir).relative_path();
  return root / "build" / "artefacts" / "gui" / "goldens" / below;
}

}  // namespace

namespace {

// Why no shot would do, for the test's output: what the last one was.
void say_why_no_shot(const GuiProc& gui, const std::string& name, const std::optional<PngImage>& shot, int width,
                     int height, const char* wanted) {
  if (shot)
    std::fprintf(stderr, "[shot %s] the last was %dx%d (wanted %dx%d%s), palette %s\n", name.c_str(), shot->width,
                 shot->height, width, height, wanted, in_portal_palette(gui) ? "as the portal says" : "not yet the portal's");
  else
    std::fprintf(stderr, "[shot %s] the window gave no shot at all\n", name.c_str());
}

}  // namespace

std::optional<PngImage> steady_shot(GuiProc& gui, const std::string& name, int width, int height,
                                    const std::function<bool(const PngImage&)>& also) {
  std::optional<PngImage> shot, last;
  const bool ok = gui.wait_until([&] {
    last = std::exchange(shot, gui.shot(name));
    if (!in_portal_palette(gui)) return false;
    return shot && shot->width == width && shot->height == height && (!also || also(*shot)) && last &&
           last->rgba == shot->rgba;
  });
  if (!ok) say_why_no_shot(gui, name, shot, width, height, ", two in a row alike");
  return ok ? shot : std::nullopt;
}

std::optional<PngImage> sized_shot(GuiProc& gui, const std::string& name, int width, int height) {
  // The second shot in a row at the size: the first frame a window draws at a new size still lays
  // out its scroll bars for the old one (a busy machine's first shot may be that frame).
  std::optional<PngImage> shot;
  int at_size = 0;
  const bool ok = gui.wait_until([&] {
    shot = gui.shot(name);
    if (!in_portal_palette(gui) || !shot || shot->width != width || shot->height != height) {
      at_size = 0;
      return false;
    }
    return ++at_size >= 2;
  });
  if (!ok) say_why_no_shot(gui, name, shot, width, height, ", two in a row at the size");
  return ok ? shot : std::nullopt;
}

bool palette_drawn(const GuiProc& gui, bool dark) {
  std::ifstream in(gui.debug_dir() + "/items.json");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  return text.find(dark ? R"("palette":"dark")" : R"("palette":"light")") != std::string::npos;
}

std::string golden_mismatch(const std::string& got, const std::string& goldens_dir, const std::string& name,
                            std::optional<long> allowed, const std::string& keep_dir) {
  namespace fs = std::filesystem;
  const std::string golden = goldens_dir + name;
  if (std::getenv("QUARN_UPDATE_GUI_GOLDENS") != nullptr) {
    std::error_code ec;
    fs::create_directories(goldens_dir, ec);
    fs::copy_file(got, golden, fs::copy_options::overwrite_existing, ec);
    return ec ? "cannot write " + golden + ": " + ec.message() : "";
  }
  if (!fs::exists(golden)) return golden + " is missing: run scripts/update_gui_goldens";
  if (!allowed) {
    const auto image = read_png(got);
    if (!image) return "cannot read the shot " + got;
    allowed = static_cast<long>(image->width) * image->height / 500;
  }
  const auto r = run_command({"compare", "-metric", "AE", "-fuzz", "2%", got, golden, "null:"});
  std::smatch m;
  static const std::regex number("^\\s*([0-9.eE+]+)");
  if (r.exit_code > 1 || !std::regex_search(r.output, m, number)) return "compare failed: " + r.output;
  const auto differing = static_cast<long>(std::stod(m[1]));
  if (differing <= *allowed) return "";
  const fs::path keep = kept_dir(goldens_dir, keep_dir);
  std::error_code ec;
  fs::create_directories(keep, ec);
  const fs::path shot = keep / name;
  const fs::path diff = keep / (fs::path(name).stem().string() + "-diff.png");
  if (fs::absolute(got, ec) != fs::absolute(shot, ec)) fs::copy_file(got, shot, fs::copy_options::overwrite_existing, ec);
  (void)run_command({"compare", "-metric", "AE", "-fuzz", "2%", got, golden, diff.string()});
  return std::to_string(differing) + " pixels differ, more than " + std::to_string(*allowed) + " (shot kept at " +
         shot.string() + ", the difference at " + diff.string() +
         "; if the change is meant, run scripts/update_gui_goldens)";
}

}  // namespace quarn::testing
