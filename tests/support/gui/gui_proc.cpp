/*
 * Starts the window program as a child process with prepared folders and environment, then talks
 * to it from outside. Most of the exchange goes through files in the debug folder: the test
 * renames a shot request into place, the program answers with images, items and frame numbers, and
 * wait_until watches the folder for changes. What the folder does not tell, such as the clipboard,
 * the window's id and its geometry, is asked of the X server through xclip and xdotool. Closing
 * the window and moving the pointer open a short-lived Xlib connection instead. Calls that need
 * the window go through window() first, and so may wait for it to appear.
 */
#include "tests/support/gui/gui_proc.hpp"

#include "core/json.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/x_client.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <png.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <regex>

namespace quarn::testing {
namespace {

// The permissions are set even when the folder exists already, but only on the last folder of the
// path; parents made on the way keep the default ones.
void make_dir(const std::string& path, std::filesystem::perms perms = std::filesystem::perms::owner_all) {
  std::filesystem::create_directories(path);
  std::filesystem::permissions(path, perms);
}

// Two digits make a byte: "0aff" gives 10 and 255. An odd last digit is dropped, and a pair that
// does not start with a hex digit makes stoi throw.
std::vector<unsigned char> hex_bytes(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

namespace {

// Those of Mesa's GLX and software driver that this machine has, as LD_PRELOAD takes them.
std::string mesa_preload() {
  std::string out;
  for (const char* lib :
       {"/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    // A library that is absent is left out, as the loader complains on stderr about each preload
    // it cannot find. With neither present the result is empty and the caller sets nothing.
    if (!std::filesystem::exists(lib)) continue;
    if (!out.empty()) out += ':';
    out += lib;
  }
  return out;
}

}  // namespace

std::string gui_asan_options() {
  // The libraries preloaded for the leak check come before the sanitizer's own runtime.
  return "verify_asan_link_order=0:detect_leaks=1:suppressions=" +
         source_path("tests/support/gui/lsan_suppressions.txt").string();
}

// `x` and `y` must lie inside the image; they are not checked. Rows are packed without padding, so
// in an image 10 wide the pixel at (3, 2) is number 23 and starts at byte 92.
std::array<int, 4> PngImage::at(int x, int y) const {
  const auto* p = &rgba[static_cast<std::size_t>(y * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

std::optional<PngImage> read_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // Set before the size is computed: PNG_IMAGE_SIZE depends on the format, and libpng converts
  // whatever the file holds to four 8-bit channels.
  image.format = PNG_FORMAT_RGBA;
  PngImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which is what PngImage::at counts on.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

namespace {

// The settings file of the signed-out profile with `level` chosen, unless it names one already.
void seed_security_level(const std::filesystem::path& file, const std::string& level) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  json::Object settings;
  // Without a file the object starts empty; with one, its other settings are kept and written back
  // beside the level.
  if (std::filesystem::exists(file)) {
    auto parsed = json::parse(read_file_text(file.string()));
    if (!parsed || !parsed->as_object()) return;  // the test's own text, left as it is
    settings = *parsed->as_object();
  }
  if (settings.contains("security_profile")) return;
  settings.set("security_profile", level);
  std::ofstream(file) << json::to_string(json::Value(std::move(settings)));
}

}  // namespace

// `display` is kept by reference and must outlive this object. Every file the program may look for
// at its start is written before the child is launched at the end.
GuiProc::GuiProc(const std::string& program, const XvfbDisplay& display, GuiOptions options) : display_(display) {
  // A home given by the test lies outside `dir_` and stays after this object. Two programs sharing
  // one also share its runtime folder, while each has a debug folder of its own.
  home_ = options.home.value_or(dir_.path() + "/home");
  debug_dir_ = dir_.path() + "/debug";
  runtime_dir_ = home_ + "/run";
  make_dir(home_);
  make_dir(debug_dir_);
  make_dir(runtime_dir_);
  // The empty file is all that is set up for the frame times; no argument or variable goes with
  // it.
  if (options.frame_times) std::ofstream(debug_dir_ + "/frame_times");
  if (options.window_size) {
    make_dir(home_ + "/.local/share/quarn");
    std::ofstream(home_ + "/.local/share/quarn/gui_window.ini")
        << "[Quarn][Window]\nPos=0,0\nSize=" << options.window_size->first << "," << options.window_size->second << "\n";
  }

  std::map<std::string, std::string> env = display.env();
  env["HOME"] = home_;
  env["XDG_CONFIG_HOME"] = home_ + "/.config";
  env["XDG_DATA_HOME"] = home_ + "/.local/share";
  env["XDG_CACHE_HOME"] = home_ + "/.cache";
  env["XDG_RUNTIME_DIR"] = runtime_dir_;
  env["QUARN_GUI_DEBUG_DIR"] = debug_dir_;
  env["DBUS_SESSION_BUS_ADDRESS"] = options.bus_address.value_or("unix:path=" + dir_.path() + "/no-bus");
  env["QUARN_WORKER_THREADS"] = "2";
  // Laid over the folders and the bus address above, so a test can replace any of them; the
  // ASAN_OPTIONS set next still win over the test's.
  for (auto& [k, v] : options.env) env[k] = v;
  // The window is checked for leaks at its exit like every other program; a test's environment
  // (made for the command line beside it) does not turn that off.
  env["ASAN_OPTIONS"] = gui_asan_options();
  // Mesa's GLX and its software driver are loaded by the GL dispatch and unloaded again before the
  // exit's leak check, which then cannot name their frames: loaded first, they stay to the end.
  if (const std::string mesa = mesa_preload(); !mesa.empty() && !env.contains("LD_PRELOAD")) env["LD_PRELOAD"] = mesa;
  if (options.security_level) {
    // A test that moves the configuration root gets the level seeded there, otherwise it goes
    // below the fresh or shared home.
    const auto root = options.env.contains("QUARN_CONFIG_ROOT") ? options.env["QUARN_CONFIG_ROOT"]
                                                                : home_ + "/.config/quarn/quarn/config";
    seed_security_level(std::filesystem::path(root) / "gui_settings.json", *options.security_level);
  }

  // A clean environment: only what a desktop session would give, plus the sanitizers' settings;
  // the test's own values (a PATH with a stand-in program first) win.
  std::vector<std::string> base;
  // A name already in `env` is skipped here, so the value inherited from the test process never
  // competes with the chosen one.
  for (const char* name : {"PATH", "UBSAN_OPTIONS", "LANG"})
    if (const char* v = std::getenv(name); v && !env.contains(name)) base.push_back(std::string(name) + "=" + v);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  const ExecPlan plan(argv, base, env);
  // Descriptor 3 is an unused pipe: the program says nothing there.
  child_ = PipedChild(plan, 3, dir_.path() + "/gui.log");
}

GuiProc::~GuiProc() {
  // Stopped first, so the program writes nothing more while its log is read. The temporary folder
  // goes only after this body, with the members.
  child_.stop();
  // A test that failed shows the window's last presses and releases: a click that did nothing is
  // then seen landing on no item, another window, or while another item held the pointer.
  if (::testing::Test::HasFailure()) {
    const std::string presses = read_file_text(debug_dir_ + "/input.log");
    if (presses.empty()) return;
    std::size_t from = presses.size();
    // Walks back to the 41st newline from the end: the last one closes the final line, so 41 of
    // them enclose 40 whole lines. `from` then stands on that newline and the text starts one past
    // it; with fewer lines it reaches 0 and all of the text is printed.
    for (int lines = 0; from > 0 && lines <= 40; --from)
      if (presses[from - 1] == '\n') ++lines;
    std::fprintf(stderr, "[window presses, last 40]\n%s", presses.substr(from == 0 ? 0 : from + 1).c_str());
  }
}

std::vector<FrameTime> read_frame_times(const std::string& debug_dir) {
  std::vector<FrameTime> out;
  std::ifstream in(debug_dir + "/frame_times");
  // Stops at the first line without two numbers, so a last line holding just the first is dropped.
  // A missing file gives an empty list.
  for (FrameTime t; in >> t.wall_us >> t.swapped_us;) out.push_back(t);
  return out;
}

std::string GuiProc::log() const { return read_file_text(dir_.path() + "/gui.log"); }

// `ready` is asked at least once, even with a timeout of zero, and is never interrupted, so a slow
// one can overrun the timeout.
bool GuiProc::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The watch is in place before the first look, so a change between looking and polling still
  // wakes the poll.
  if (fd >= 0) inotify_add_watch(fd, debug_dir_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool met = false;
  while (true) {
    // Asked before the exit check, so a program that did its work and then ended still counts as
    // ready.
    if (ready()) {
      met = true;
      break;
    }
    if (child_.wait_exit(std::chrono::milliseconds(0))) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    // The cap of 250 ms is for conditions the folder does not show, such as the clipboard or the
    // program's end. Without inotify no descriptor is passed and the poll is a plain sleep.
    poll(&pfd, fd >= 0 ? 1 : 0, static_cast<int>(std::min<long>(left.count(), 250)));
    char buf[4096];
    // Empties the queue, or the next poll would return at once for old events. The descriptor is
    // non-blocking, so the read ends when nothing is left.
    while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
    }
  }
  if (fd >= 0) close(fd);
  return met;
}

std::optional<PngImage> GuiProc::shot(const std::string& name, std::chrono::milliseconds timeout) {
  const std::string out = debug_dir_ + "/" + name;
  // An image left from an earlier shot of the same name would otherwise end the wait at once and
  // be taken for the new one.
  std::filesystem::remove(out);
  {
    // Written under another name in a scope of its own: the stream is flushed and closed before
    // the rename, so the program finds the request complete or not at all.
    std::ofstream req(debug_dir_ + "/shot.tmp");
    req << name;
  }
  std::filesystem::rename(debug_dir_ + "/shot.tmp", debug_dir_ + "/shot");
  if (!wait_until([&] { return std::filesystem::exists(out); }, timeout)) return std::nullopt;
  return read_png(out);
}

std::string GuiProc::items_text() const { return read_file_text(debug_dir_ + "/items.json"); }

std::optional<ShownItem> GuiProc::item(const std::string& id) const {
  // The file is replaced whole, so a read sees one frame's text or the one before.
  const auto parsed = json::parse(items_text());
  if (!parsed || !parsed->as_object()) return std::nullopt;
  const json::Value* items = parsed->as_object()->find("items");
  if (!items || !items->as_array()) return std::nullopt;
  // A JSON number may be held as a double, an unsigned or a signed integer, so each is tried;
  // anything else counts as 0.
  const auto number = [](const json::Value& v) -> float {
    if (const auto* d = v.as_double()) return static_cast<float>(*d);
    if (const auto* u = v.as_uint()) return static_cast<float>(*u);
    if (const auto* i = v.as_int()) return static_cast<float>(*i);
    return 0;
  };
  for (const json::Value& entry : *items->as_array()) {
    const json::Object* o = entry.as_object();
    if (!o) continue;
    const json::Value* item_id = o->find("id");
    if (!item_id || !item_id->as_string() || *item_id->as_string() != id) continue;
    ShownItem shown;
    if (const json::Value* label = o->find("label"); label && label->as_string()) shown.label = *label->as_string();
    // Without a rectangle of four entries the item is still returned, with its place and size at
    // 0.
    if (const json::Value* rect = o->find("rect"); rect && rect->as_array() && rect->as_array()->size() == 4) {
      const auto& r = *rect->as_array();
      // Builds the whole item anew, which carries the label over and puts `enabled` back to true;
      // that is why `enabled` is read after it.
      shown = ShownItem{shown.label, number(r[0]), number(r[1]), number(r[2]), number(r[3])};
    }
    if (const json::Value* enabled = o->find("enabled"); enabled && enabled->as_bool()) shown.enabled = *enabled->as_bool();
    return shown;
  }
  return std::nullopt;
}

std::optional<std::pair<int, int>> GuiProc::item_centre(const std::string& id) const {
  const auto shown = item(id);
  if (!shown) return std::nullopt;
  return shown->centre();
}

std::optional<long> GuiProc::frame_number() const {
  const std::string text = read_file_text(debug_dir_ + "/frame");
  // The closing newline marks a complete number: a file caught halfway with "12" of "123" is
  // refused, not read as 12.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  try {
    return std::stol(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> GuiProc::copied_room_code(std::chrono::milliseconds timeout) {
  std::string code;
  const bool copied = wait_until(
      [&] {
        const auto clip = display_.run({"xclip", "-selection", "clipboard", "-o"});
        code = clip.exit_code == 0 ? clip.output : "";
        // The length is the only test, so a text of 26 or more bytes already on the clipboard is
        // returned at once. A failing xclip counts as an empty clipboard.
        return code.size() >= 26;
      },
      timeout);
  if (!copied) return std::nullopt;
  return code;
}

std::optional<unsigned long> GuiProc::window(std::chrono::milliseconds timeout) {
  std::optional<unsigned long> id;
  wait_until(
      [&] {
        const auto r = display_.run({"xdotool", "search", "--pid", std::to_string(child_.pid())});
        if (r.exit_code != 0) return false;
        // xdotool prints one id per line; when several windows match, the first is taken.
        const auto first = r.output.substr(0, r.output.find('\n'));
        if (first.empty()) return false;
        id = std::stoul(first);
        return true;
      },
      timeout);
  return id;
}

std::optional<GuiProc::Geometry> GuiProc::window_geometry() {
  const auto w = window();
  if (!w) return std::nullopt;
  const auto r = display_.run({"xdotool", "getwindowgeometry", std::to_string(*w)});
  std::smatch m;
  // Matches text such as "Position: 10,20 (screen: 0)" followed by "Geometry: 1280x940", which
  // gives 10, 20, 1280 and 940. The position may be negative for a window partly off the screen.
  static const std::regex geometry("Position: (-?[0-9]+),(-?[0-9]+)[^\\n]*\\n *Geometry: ([0-9]+)x([0-9]+)");
  if (!std::regex_search(r.output, m, geometry)) return std::nullopt;
  return Geometry{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

// The cookie is Xlib's for the whole process and read when a connection opens: it is unset again
// at once, so later displays (and forked children) read their own XAUTHORITY.
Display* open_x_client(const XvfbDisplay& display) {
  auto cookie = hex_bytes(display.cookie_hex());
  static char method[] = "MIT-MAGIC-COOKIE-1";
  // The length leaves out the terminating zero: 18 characters. The caller owns the connection
  // returned and closes it; null means it could not be opened.
  XSetAuthorization(method, static_cast<int>(sizeof method - 1), reinterpret_cast<char*>(cookie.data()),
                    static_cast<int>(cookie.size()));
  Display* dpy = XOpenDisplay(display.display().c_str());
  XSetAuthorization(nullptr, 0, nullptr, 0);
  return dpy;
}

// True says the request was sent, not that the window closed; wait_exit tells when the program has
// ended.
bool GuiProc::request_close() {
  const auto w = window();
  if (!w) return false;
  Display* dpy = open_x_client(display_);
  if (!dpy) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = *w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever that client selected.
  const Status sent = XSendEvent(dpy, *w, False, NoEventMask, &ev);
  XFlush(dpy);
  XCloseDisplay(dpy);
  return sent != 0;
}

std::optional<std::chrono::steady_clock::time_point> GuiProc::move_pointer(std::pair<int, int> at) {
  const auto w = window();
  if (!w) return std::nullopt;
  Display* dpy = open_x_client(display_);
  if (!dpy) return std::nullopt;
  // With the window as destination and no source, `at` counts from the window's own corner,
  // wherever the pointer was before.
  XWarpPointer(dpy, None, *w, 0, 0, 0, 0, at.first, at.second);
  // Taken while the move still waits in Xlib's buffer, just before the flush, so the time is never
  // later than the server's receipt and leaves out opening the connection.
  const auto sent = std::chrono::steady_clock::now();
  XFlush(dpy);
  XCloseDisplay(dpy);
  return sent;
}

std::optional<int> GuiProc::wait_exit(std::chrono::milliseconds timeout) { return child_.wait_exit(timeout); }

}  // namespace quarn::testing
