/*
 * Runs the desktop program on a private X display and drives it with xdotool, guided by the items
 * the window describes. GuiUser holds one account's display, chooser script and program; start_gui
 * must have made the program before anything reads or clicks the window, since those calls use
 * gui_ unchecked. GuiSuite makes the world, signs users in, opens their windows and files numbered
 * shots in a folder named after the test.
 */
#include "tests/e2e/gui/gui_world.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/core.h>

#include "core/json.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gui/goldens.hpp"

namespace quarn::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::ShownItem;

namespace {

// Every label and text of the frame the window described last.
std::vector<std::string> labels_of(const std::string& items_text) {
  std::vector<std::string> out;
  const auto parsed = json::parse(items_text);
  // Text that does not parse or has no items array gives an empty list, even if it has texts.
  if (!parsed || !parsed->as_object()) return out;
  const json::Value* items = parsed->as_object()->find("items");
  if (!items || !items->as_array()) return out;
  for (const json::Value& entry : *items->as_array()) {
    const json::Object* o = entry.as_object();
    if (!o) continue;
    if (const json::Value* label = o->find("label"); label && label->as_string()) out.push_back(*label->as_string());
  }
  if (const json::Value* texts = parsed->as_object()->find("texts"); texts && texts->as_array())
    for (const json::Value& t : *texts->as_array())
      if (t.as_string()) out.push_back(*t.as_string());
  return out;
}

}  // namespace

// A failure is noted in error_ and ends construction early. Without a keyring display_ stays null,
// so the user is checked before a window is started.
GuiUser::GuiUser(std::string login, std::map<std::string, std::string> env, int width, int height)
    : CloudUser(std::move(login), std::move(env)), width_(width), height_(height) {
  if (!keyring().ok()) {
    error_ = keyring().error();
    return;
  }
  display_ = std::make_unique<quarn::testing::XvfbDisplay>(width, height);
  if (!display_->ok()) {
    error_ = display_->error();
    return;
  }
  // The chooser: it notes its arguments and prints the answer's paths joined by the separator the
  // program asked for (a path a line in the answer file).
  const std::string dir = chooser_dir_.path();
  // With /a and /b in the answer file and --separator=: the script prints /a:/b; without that
  // argument it joins them with a bar. A missing or empty answer ends it with status 1, as zenity
  // does on Cancel. The args file is rewritten by each call.
  std::ofstream(dir + "/zenity") << "#!/bin/sh\n"
                                 << "printf '%s\\n' \"$@\" > '" << dir << "/args'\n"
                                 << "sep='|'\n"
                                 << "for a in \"$@\"; do case \"$a\" in --separator=*) sep=\"${a#--separator=}\";; esac; done\n"
                                 << "[ -s '" << dir << "/answer' ] || exit 1\n"
                                 << "awk -v s=\"$sep\" 'NR>1{printf \"%s\", s} {printf \"%s\", $0} END{print \"\"}' '"
                                 << dir << "/answer'\n";
  fs::permissions(dir + "/zenity", fs::perms::owner_all);
}

// The body runs before the members are destroyed, so the program closes while its display and
// keyring still exist.
GuiUser::~GuiUser() { stop_gui(); }

// Replaces the former answer, which otherwise serves later choosers too. An empty list makes the
// next chooser act as cancelled.
void GuiUser::answer_chooser(const std::vector<std::string>& paths) const {
  std::ofstream out(chooser_dir_.path() + "/answer");
  for (const std::string& p : paths) out << p << "\n";
}

std::string GuiUser::chooser_args() const { return quarn::testing::read_file_text(chooser_dir_.path() + "/args"); }

// Returns an empty string once the window is open, otherwise the reason. If the window does not
// open, gui_ stays set and its log can still be read, but window_ is not updated.
std::string GuiUser::start_gui(const std::vector<std::string>& args) {
  GuiOptions options;
  options.args = args;
  options.home = home();
  options.bus_address = keyring().bus_address();
  // The level comes from the account's own settings (`quarn config set`), as a person chose it.
  options.security_level = std::nullopt;
  // These three are held back: home and bus go through their own options, and PATH is built from
  // the test process's own, not from env().
  for (const auto& [name, value] : env())
    if (name != "PATH" && name != "HOME" && name != "DBUS_SESSION_BUS_ADDRESS") options.env[name] = value;
  const char* path = std::getenv("PATH");
  // The chooser's folder comes first, so a search for zenity finds the script before an installed
  // one.
  options.env["PATH"] = chooser_dir_.path() + ":" + (path ? path : "/usr/bin:/bin");
  // No public-address lookup leaves the machine.
  if (!options.env.contains("QUARN_IP_ECHO_URL")) options.env["QUARN_IP_ECHO_URL"] = "http://127.0.0.1:9/";
  // Set without a check, so it replaces a value from env(), whereas an echo address set there is
  // kept.
  options.env["QUARN_STUN_URL"] = "stun:127.0.0.1:9";
  std::string program = quarn::testing::program_path("quarn_gui");
  if (!shown_home_.empty()) {
    // A fresh, empty /home in a mount namespace of the program's own, the home bound at its place
    // there; the shell and unshare exec in turn, so the window's pid is the child's.
    const fs::path shown(shown_home_);
    // Only /home itself is covered by the mount, so the place must lie directly in it: /home/dora
    // passes, /home/a/b does not.
    if (shown.parent_path() != "/home") return "a shown home is a folder of /home: " + shown_home_;
    const std::string stage = stage_dir_.path();
    // The mount point has to exist beforehand: once the stage's home covers /home, this folder
    // appears as /home/dora and can take the second bind.
    fs::create_directories(fs::path(stage) / "home" / shown.filename());
    const std::string wrapper = stage + "/quarn_gui";
    // The inner shell gets the staged /home as $1, the real home as $2 and the shown one as $3;
    // shift 3 leaves the program and its arguments. Private propagation keeps both binds out of
    // the machine's own mounts.
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << "exec unshare --mount --propagation private -- sh -c '"
                           << "mount --bind \"$1\" /home && mount --bind \"$2\" \"$3\" && export HOME=\"$3\" && "
                           << "shift 3 && exec \"$@\"' sh '" << stage << "/home' '" << home() << "' '" << shown_home_
                           << "' '" << program << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    program = wrapper;
  }
  gui_ = std::make_unique<GuiProc>(program, *display_, options);
  const auto w = gui_->window();
  if (!w) {
    // A zero wait only asks whether the program has already ended. Values below -1 stand for a
    // signal, so -11 reads as signal 11.
    const std::optional<int> ended = gui_->wait_exit(std::chrono::milliseconds(0));
    const std::string how = !ended ? "still running" : *ended < -1 ? fmt::format("ended by signal {}", -*ended)
                                                                   : fmt::format("exit status {}", *ended);
    return "the window did not open (" + how + "): " + gui_->log();
  }
  window_ = *w;
  return {};
}

// Does nothing when no window is open, so a test may call it before the destructor does. The exit
// is awaited only if the close request went through; gui_ is null afterwards until the next
// start_gui.
void GuiUser::stop_gui() {
  if (!gui_) return;
  if (gui_->request_close()) (void)gui_->wait_exit();
  gui_.reset();
}

// An empty also accepts any item with this id. On timeout the result is empty even if the item was
// there but failed also.
std::optional<ShownItem> GuiUser::wait_item(const std::string& id, const std::function<bool(const ShownItem&)>& also,
                                           std::chrono::milliseconds limit) {
  std::optional<ShownItem> found;
  const bool met = gui_->wait_until(
      [&] {
        found = gui_->item(id);
        return found && (!also || also(*found));
      },
      limit);
  if (!met) return std::nullopt;
  return found;
}

bool click_item(const quarn::testing::XvfbDisplay& display, quarn::testing::GuiProc& gui, unsigned long window,
                const std::string& id, std::chrono::milliseconds limit) {
  std::optional<ShownItem> shown;
  if (!gui.wait_until([&] { return (shown = gui.item(id)) && shown->enabled; }, limit)) return false;
  // As a hand does it: the pointer comes to rest on the item, the window draws it under the
  // pointer, then the button goes down and up. The first frame numbered after the move may have
  // begun before it and read the old pointer; the one after it has read the new one (the move's
  // own input draws it), so the press never reaches the frame that first finds the pointer there.
  // A dialog that has just appeared may still be settling its size (and so its place): the press
  // goes only once the frames after the move still show the item under the pointer.
  for (int tries = 0; tries < 5; ++tries) {
    const int x = shown->cx(), y = shown->cy();
    // If frame 41 is the last before the move, 42 may still have the old pointer, so the wait ends
    // at 43.
    const long before = gui.frame_number().value_or(0);
    if (display.run({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y)})
            .exit_code != 0)
      return false;
    (void)gui.wait_until([&] { return gui.frame_number().value_or(0) > before + 1; }, std::chrono::seconds(10));
    shown = gui.item(id);
    if (!shown || !shown->enabled) return false;
    // If an item spanning 100 to 180 was aimed at 140 and has moved to 150 to 230, the pointer
    // misses it and the next try aims at 190.
    if (x >= shown->x && x < shown->x + shown->width && y >= shown->y && y < shown->y + shown->height) break;
  }
  return display.run({"xdotool", "click", "1"}).exit_code == 0;
}

bool GuiUser::click(const std::string& id, std::chrono::milliseconds limit) {
  return click_item(*display_, *gui_, window_, id, limit);
}

// Looks once at the last described frame and does not wait.
bool GuiUser::shows(const std::string& label, bool part) const {
  for (const std::string& l : labels_of(gui_->items_text()))
    if (part ? l.find(label) != std::string::npos : l == label) return true;
  return false;
}

// One reading serves all the labels, which proves they stand in the same frame; separate shows()
// calls could each match a different one.
bool GuiUser::shows_together(const std::vector<std::pair<std::string, bool>>& labels) const {
  const std::vector<std::string> shown = labels_of(gui_->items_text());
  return std::ranges::all_of(labels, [&](const auto& wanted) {
    const auto& [label, part] = wanted;
    return std::ranges::any_of(shown, [&](const std::string& l) { return part ? l.find(label) != std::string::npos : l == label; });
  });
}

// Without --window the coordinates are the screen's: 1278, 938 on a display of 1280 by 940. This
// keeps a hover effect on the last clicked item out of the shots.
void GuiUser::park_pointer() {
  (void)display_->run({"xdotool", "mousemove", std::to_string(width_ - 2), std::to_string(height_ - 2)});
}

// A skip returns at once, so world_ is then never made.
void GuiSuite::SetUp() {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* program : {"Xvfb", "xdotool", "xclip"})
    if (!quarn::testing::have_program(program)) GTEST_SKIP() << program << " is not installed: run scripts/setup";
  std::error_code ec;
  // Removes an earlier run's shots, so the folder holds only this run's.
  fs::remove_all(shots_dir(), ec);
  world_ = std::make_unique<CloudWorld>(options_);
  ASSERT_EQ(world_->error(), "");
}

void GuiSuite::TearDown() { world_.reset(); }

// ASSERT macros cannot be used in a function that returns a reference, so failures are recorded
// with EXPECT and the caller has to check for them. The echo address is set before the daemon
// starts because a process takes its environment at launch.
DaemonUser& GuiSuite::page_user(const std::string& login, const std::vector<std::string>& more) {
  DaemonUser& u = world_->user_of<DaemonUser>(login);
  EXPECT_TRUE(u.ok()) << u.error();
  if (!u.ok()) return u;
  // Made for the first user and shared by later ones in the same test.
  if (!echo_) echo_ = public_address_echo();
  u.env()["QUARN_IP_ECHO_URL"] = echo_->base_url() + "/ip";
  EXPECT_EQ(world_->sign_in(u), "") << "sign-in of " << login;
  std::vector<std::string> args{"--no-open", "--signal", world_->signal_url()};
  args.insert(args.end(), more.begin(), more.end());
  EXPECT_EQ(u.start_daemon(args), "") << login;
  return u;
}

std::future<Outcome> GuiSuite::run_script(const std::string& script, json::Object config) const {
  config.set("shots", shots_dir());
  return steps_.run(quarn::testing::source_path() / "tests/e2e/gui" / script, std::move(config));
}

// Opens no window. The user is returned even when sign-in failed, so callers check HasFailure()
// before going on.
GuiUser& GuiSuite::gui_user(const std::string& login) {
  GuiUser& u = world_->user_of<GuiUser>(login);
  EXPECT_TRUE(u.ok()) << u.error();
  if (u.ok()) {
    const std::string why = world_->sign_in(u);
    EXPECT_EQ(why, "") << "sign-in of " << login;
  }
  return u;
}

// The account label beginning with the login shows that the window knows the sign-in. The handle
// dialog is expected at every opening, including a second one in the same test, and the step fails
// if it does not come.
void GuiSuite::open_window(GuiUser& user, const std::vector<std::string>& args) {
  ASSERT_EQ(user.start_gui(args), "");
  ASSERT_TRUE(user.wait_item("sidebar.account", [&](const ShownItem& i) { return i.label.starts_with(user.login()); }))
      << user.gui().items_text() << user.gui().log();
  ASSERT_TRUE(user.wait_item("tag.later")) << user.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(user, "signed-in"));
  ASSERT_TRUE(click_settled(user, "tag.later"));
  // Later clicks could land on the dialog while it is still up.
  ASSERT_TRUE(user.gui().wait_until([&] { return !user.gui().item("tag.later"); }))
      << user.gui().items_text() << user.gui().log() << user.gui().frame_number().value_or(-1);
}

// Reads the item's centre before and after taking a shot and clicks only if both agree; a centre
// that went from 300 to 312 means another round. The settle.png shot is not kept among the
// numbered ones.
bool GuiSuite::click_settled(GuiUser& user, const std::string& id) {
  std::optional<ShownItem> at;
  const bool settled = user.gui().wait_until([&] {
    const auto before = user.gui().item(id);
    if (!before || !user.gui().shot("settle.png")) return false;
    at = user.gui().item(id);
    return at && at->enabled && at->cx() == before->cx() && at->cy() == before->cy();
  });
  return settled && user.click(id);
}

// Stops at the first key refused, leaving the later ones unset.
void GuiSuite::configure(CloudUser& user, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    const Ran set = user.run({"config", "set", key, value});
    ASSERT_EQ(set.status, 0) << key << ": " << set.out << set.err;
  }
}

std::string GuiSuite::shots_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  // Parameterised tests have slashes in their names, which would make nested folders:
  // Sizes/Gui.Opens/0 becomes Sizes_Gui.Opens_0.
  for (char& c : name)
    if (c == '/') c = '_';
  return (quarn::testing::source_path() / "build" / "artefacts" / "gui" / "e2e" / name).string();
}

// The shot counter rises only here, after the shot was taken, so a failed shot uses up no number.
void GuiSuite::keep_shot(GuiUser& user, const std::string& name, const std::string& step) {
  fs::create_directories(shots_dir());
  fs::copy_file(fs::path(user.gui().debug_dir()) / name, fs::path(shots_dir()) / fmt::format("{:02}-{}", ++shots_, step),
                fs::copy_options::overwrite_existing);
}

void GuiSuite::shoot(GuiUser& user, const std::string& step) {
  // Uses the number keep_shot is about to give, so the debug file and the kept copy are named
  // alike, such as 01-signed-in.png.
  const std::string name = fmt::format("{:02}-{}.png", shots_ + 1, step);
  user.park_pointer();
  const auto shot = user.gui().shot(name);
  ASSERT_TRUE(shot) << "no shot of " << step << ": " << user.gui().log();
  keep_shot(user, name, step + ".png");
}

// Returns an empty string on a match, otherwise what went wrong. The shot is kept before the
// comparison, so a mismatch leaves it to look at.
std::string GuiSuite::golden_step(GuiUser& user, const std::string& goldens_dir, const std::string& name, int width,
                                  int height) {
  user.park_pointer();
  if (!quarn::testing::steady_shot(user.gui(), name, width, height))
    return "no steady shot of " + name + " at " + std::to_string(width) + "x" + std::to_string(height) + ": " +
           user.gui().log();
  keep_shot(user, name, name);
  return quarn::testing::golden_mismatch(user.gui().debug_dir() + "/" + name, goldens_dir, name, std::nullopt,
                                         shots_dir());
}

// Finds the first such group: 1234-5678, 1234 5678 and 12345678 all give 12345678, so codes shown
// with different spacing compare equal. No match gives an empty string.
std::string eight_digits(const std::string& text) {
  static const std::regex code(R"((\d{4})[ -]?(\d{4}))");
  std::smatch m;
  if (!std::regex_search(text, m, code)) return {};
  return m[1].str() + m[2].str();
}

// Waits for the accept button first, then for the digits, which may be drawn later. An empty
// result means one of them never came.
std::string asked_security_code(GuiUser& user) {
  if (!user.wait_item("sas.accept", {}, 180s)) return {};
  std::string code;
  (void)user.gui().wait_until([&] { return !(code = eight_digits(user.gui().items_text())).empty(); });
  return code;
}

// Folders are entered with a trailing slash and no hash, so empty ones count when two trees are
// compared: a.txt beside an empty sub gives a.txt with its hash and sub/ with nothing. A root that
// cannot be opened gives an empty map.
std::map<std::string, std::string> tree_blake3(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root, ec).string();
    if (it->is_directory()) out[rel + "/"] = "";
    else out[rel] = file_blake3(it->path().string());
  }
  return out;
}

}  // namespace quarn::e2e
