#include "tests/support/gui/goldens.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <utility>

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
  return ok ? shot : std::nullopt;
}

std::optional<PngImage> sized_shot(GuiProc& gui, const std::string& name, int width, int height) {
  std::optional<PngImage> shot;
  const bool ok = gui.wait_until([&] {
    shot = gui.shot(name);
    return in_portal_palette(gui) && shot && shot->width == width && shot->height == height;
  });
  return ok ? shot : std::nullopt;
}

bool palette_drawn(const GuiProc& gui, bool dark) {
  std::ifstream in(gui.debug_dir() + "/items.json");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  return text.find(dark ? R"("palette":"dark")" : R"("palette":"light")") != std::string::npos;
}

std::string golden_mismatch(const std::string& got, const std::string& goldens_dir, const std::string& name,
                            std::optional<long> allowed) {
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
  return std::to_string(differing) + " pixels differ, more than " + std::to_string(*allowed) + " (shot kept at " +
         got + "; if the change is meant, run scripts/update_gui_goldens)";
}

}  // namespace quarn::testing
