// A test program: the real window and application (quarn_gui as it launches) with one scene put in
// front of it, named by QUARN_GUI_SCENE. The look tests take shots of the dialogs this way, and
// the latency bench times the window from outside the frame loop.
//
//   sas-plain, sas-changed, sas-missing  a security-code question of each kind; each answer is
//                                        appended to answers in the debug folder ("1" or "0")
//   offers                               two incoming offers, ann's first
//   portal-new, portal-edit, portal-picker
//                                        the requests page with the portal dialog open: a new
//                                        portal, a portal with a password being edited (a new
//                                        one typed), the destination picker over a new portal
//   sas-latency                          200 questions pushed one after another from a runtime
//                                        worker through the real confirmation handler; the time
//                                        from each push to the swap of the first frame showing its
//                                        code goes to sas_latency (microseconds, a line each); then
//                                        input_ready, and from there each swap appends its
//                                        monotonic time in nanoseconds to swaps
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/session/sas.hpp"
#include "core/env.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/app/gui_main.hpp"
#include "gui/app/debug_output.hpp"
#include "gui/pages/requests/portal_form.hpp"

namespace {

using namespace quarn;
using namespace quarn::gui;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int LATENCY_PROMPTS = 200;

fs::path debug_file(const std::string& name) { return gui_debug_dir().value_or(fs::temp_directory_path()) / name; }

// Written whole under a temporary name, so a reader watching the folder never sees half of it.
void write_whole(const std::string& name, const std::string& text) {
  const fs::path to = debug_file(name);
  const fs::path tmp = to.string() + ".tmp";
  std::ofstream(tmp) << text;
  fs::rename(tmp, to);
}

void append_line(const std::string& name, const std::string& line) {
  std::ofstream(debug_file(name), std::ios::app) << line << '\n';
}

gui::SasPrompt question(const std::string& scene) {
  gui::SasPrompt p;
  p.code = "48151623";
  p.role_text = "receiving";
  p.peer_tag = "ann";
  p.peer_key = "ann-key-2";
  if (scene == "sas-plain") {
    p.first_contact = true;
    p.relayed = true;
  } else if (scene == "sas-changed") {
    p.key_changed = true;
  } else {
    p.no_key = true;
    p.peer_key.reset();
  }
  p.waiting = [] { return true; };
  p.answer = [](bool yes) { append_line("answers", yes ? "1" : "0"); };
  return p;
}

records::IncomingOffer offer(std::string id, std::string from, std::vector<TagFile> files) {
  records::IncomingOffer o;
  o.id = std::move(id);
  o.from = std::move(from);
  for (const TagFile& f : files) o.total_bytes += f.size;
  o.files = std::move(files);
  return o;
}

// The requests page with the portal dialog of `scene` open.
void portal_scene(GuiApp& app, const std::string& scene) {
  app.show_start = false;
  app.page = PAGE_REQUESTS;
  if (scene == "portal-edit") {
    records::Portal p;
    p.token = "p1";
    p.url = "https://hub.example/p/p1";
    p.name = "Holiday photos";
    p.message = "Thanks for sending your pictures!\nAnything from the trip is welcome.";
    p.dest_path = "Requests/Holiday photos";
    p.require_email = true;
    p.has_password = true;
    p.max_package_bytes = 2ull << 30;
    p.notify_emails = "me@example.com";
    app.requests.dialog = form_from_portal(p);
    app.requests.dialog.password = "secret";
    return;
  }
  app.requests.dialog = new_portal_form();
  if (scene == "portal-picker") {
    app.requests.dialog.name = "Trip";
    app.requests.dialog.dest_path = "Requests";
    app.requests.folder_picker = FolderPicker{.path = "Requests", .folders = {"Holiday photos", "Invoices", "Trip"}};
    return;
  }
  app.requests.focus_request = RequestFocus::PortalDialog;
}

// The latency run: questions pushed from the runtime, seen by the frames that reach the screen.
struct LatencyRun {
  std::mutex mu;
  std::map<std::string, Clock::time_point> pushed;  // code -> when its question went out
  std::string result;
  int answered = 0;
  std::atomic<bool> timing_swaps = false;
};

boost::asio::awaitable<void> push_questions(std::shared_ptr<LatencyRun> run) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer gap(ex);
  for (int i = 0; i < LATENCY_PROMPTS; ++i) {
    // The window goes back to sleep between questions, as it would between two transfers.
    gap.expires_after(std::chrono::milliseconds(20));
    co_await gap.async_wait(boost::asio::use_awaitable);
    quarn::SasPrompt p;
    p.sas = std::to_string(10'000'000 + i);
    p.peer_fingerprint = "fp-" + p.sas;
    p.room_code = "t#latency-" + p.sas;  // a person room always asks
    {
      std::lock_guard lock(run->mu);
      run->pushed[p.sas] = Clock::now();
    }
    (void)co_await confirm_sas(std::move(p));
  }
  std::string result;
  {
    std::lock_guard lock(run->mu);
    result = run->result;
  }
  write_whole("sas_latency", result);
  run->timing_swaps = true;
  write_whole("input_ready", "");
}

void after_swap(GuiApp& app, LatencyRun& run) {
  if (run.timing_swaps) {
    append_line("swaps", std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            Clock::now().time_since_epoch()).count()));
    return;
  }
  const auto front = app.sas_prompts.with([](SasPrompts& q) -> std::optional<std::string> {
    if (q.empty()) return std::nullopt;
    return q.front().code;
  });
  if (!front || !app.items.has_text(*front)) return;
  const auto now = Clock::now();
  {
    std::lock_guard lock(run.mu);
    const auto at = run.pushed.find(*front);
    if (at == run.pushed.end()) return;
    run.result += std::to_string(std::chrono::duration<double, std::micro>(now - at->second).count()) + "\n";
    run.pushed.erase(at);
  }
  // Answered at once, as a click would, so the next question starts from an idle window.
  auto answered = app.sas_prompts.with([](SasPrompts& q) {
    gui::SasPrompt p = std::move(q.front());
    q.pop_front();
    return p;
  });
  if (answered.answer) answered.answer(true);
  app.repaint.request();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scene = env_value("QUARN_GUI_SCENE").value_or("");
  GuiHooks hooks;
  if (scene.starts_with("sas-") && scene != "sas-latency") {
    hooks.created = [scene](GuiApp& app) {
      app.sas_prompts.with([&](SasPrompts& q) { q.push_back(question(scene)); });
    };
  } else if (scene == "offers") {
    // Put in place once the first frame's tag upkeep has settled the signed-out state.
    hooks.before_frame = [placed = false](GuiApp& app) mutable {
      if (std::exchange(placed, true)) return;
      app.incoming_offers = {offer("o1", "ann", {{"holiday photos.zip", 48'300'000}, {"notes.txt", 2'048}}),
                             offer("o2", "bob", {{"b.txt", 20}})};
    };
  } else if (scene.starts_with("portal-")) {
    hooks.before_frame = [scene, placed = false](GuiApp& app) mutable {
      if (!std::exchange(placed, true)) portal_scene(app, scene);
    };
  } else if (scene == "sas-latency") {
    auto run = std::make_shared<LatencyRun>();
    // The questions start once the first frame is on the screen, so none waits for the start.
    hooks.shown = [run, started = false](GuiApp& app) mutable {
      if (!std::exchange(started, true))
        boost::asio::co_spawn(app.runtime->executor(), push_questions(run), boost::asio::detached);
      after_swap(app, *run);
    };
  } else if (!scene.empty()) {
    std::fprintf(stderr, "unknown scene %s\n", scene.c_str());
    return 2;
  }
  return gui_main(argc, argv, std::move(hooks));
}
