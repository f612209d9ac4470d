// The conversation side's frame cost, beside the empty frame in one run: a chat of 5,000 messages
// (mixed lengths, quoted replies, forwards, failed sends) with 20 incoming offer cards, and one of
// 50. Headless: processor time per whole frame update of the contacts page at both window sizes,
// goal 4 ms. The real program under this run's X server (llvmpipe): processor time per frame at
// both sizes, against the 16.7 ms budget. The history lays out every loaded message each frame;
// these figures decide whether it needs to draw only the rows in view. The hub is a closed port on
// loopback, so nothing is sent anywhere.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/gui_frame_cpu.hpp"
#include "gui/pages/switch_page.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/chat_history_fixture.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"

using namespace quarn::gui;

namespace {

void BM_EmptyFrame(benchmark::State& state) {
  testing::GuiFrames frames({static_cast<float>(state.range(0)), static_cast<float>(state.range(1))});
  frames.app().security_level = quarn::SecurityProfile::Standard;
  frames.settle();
  for (auto _ : state) frames.run_frame();
}

// The contacts page with the chat open: range(2) messages, 20 offers when there are 5,000.
void BM_ConversationFrame(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(2));
  testing::GuiFrames frames({static_cast<float>(state.range(0)), static_cast<float>(state.range(1))});
  GuiApp& app = frames.app();
  app.security_level = quarn::SecurityProfile::Standard;
  app.signal_url = "ws://127.0.0.1:9/ws";
  app.sign_in.with([](SignInState& s) { s.account_id = "bench-user"; });
  open_view(app, &GuiApp::show_contacts);
  frames.settle();  // the tag upkeep takes the account (and resets the tag state) first
  TagState& t = app.tag_view;
  t.hub_caps = std::vector<std::string>{"tag", "chat"};
  t.contacts = {ContactEntry{.tag = "bob", .online = true}, ContactEntry{.tag = "eve"}};
  app.chat.selected_chat = "bob";
  Conversation& bob = app.chat.conversations["bob"];
  bob.loaded = true;
  bob.messages = quarn::testing::chat_history(messages, 1'583'000'000);
  const auto offers = quarn::testing::offers_from("bob", messages >= 5000 ? 20 : 0);
  const auto frame = [&] {
    if (!t.my_tag) t.my_tag = "bench";
    t.inbox = offers;
    frames.run_frame();
  };
  frame();
  frame();
  for (auto _ : state) frame();
  std::size_t bubbles = 0;
  for (const KitItem& item : app.items.items()) bubbles += item.id.starts_with("chat.message.");
  if (bubbles == 0) return state.SkipWithError("no bubble drawn");
  state.counters["messages"] = messages;
  state.counters["bubbles_in_view"] = static_cast<double>(bubbles);
  state.counters["goal_ms"] = 4;
}

// The program's own frames under the X server, the pointer moving over the page.
void BM_ConversationWindowFrameCpu(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const bool many = state.range(2) >= 5000;
  quarn::testing::XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  quarn::testing::TempDir config("quarn-gui-config");
  quarn::testing::GuiOptions options;
  options.env["QUARN_CONFIG_ROOT"] = config.path();
  options.env["QUARN_GUI_SCENE"] = many ? "contacts-chat-5000" : "contacts-chat-50";
  options.env["LIBGL_ALWAYS_SOFTWARE"] = "1";
  quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
  const auto w = gui.window();
  if (!w) return state.SkipWithError("no window");
  x.resize(std::to_string(*w), width, height);
  const std::string mark = "chat.message." + std::to_string(state.range(2) - 1);
  if (!gui.wait_until([&] { return gui.item(mark).has_value(); })) return state.SkipWithError("the chat did not show");
  if (!gui.shot()) return state.SkipWithError("no frame");
  quarn::bench::measure_pointer_frames(state, gui, x, width, height);
  state.counters["budget_ms"] = 16.7;
}

}  // namespace

BENCHMARK(BM_EmptyFrame)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConversationFrame)
    ->ArgNames({"w", "h", "messages"})
    ->Args({1280, 940, 50})
    ->Args({1280, 940, 5000})
    ->Args({900, 600, 50})
    ->Args({900, 600, 5000})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConversationWindowFrameCpu)
    ->ArgNames({"w", "h", "messages"})
    ->Args({1280, 940, 50})
    ->Args({1280, 940, 5000})
    ->Args({900, 600, 50})
    ->Args({900, 600, 5000})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
