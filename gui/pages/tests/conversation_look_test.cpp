// An open chat in the real window under a private X server: shots of a conversation holding every
// card, a reply being written, a quote, a pending and a failed bubble, and with a bubble's menu
// open, in both themes at two sizes, against goldens kept in the tree (scripts/update_gui_goldens
// writes them anew); and xdotool typing into the input, and Copy text read back with xclip.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/gui/goldens.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/gui/xvfb_display.hpp"

namespace quarn::gui {
namespace conversation_look_test {
namespace {

using quarn::testing::FakePortal;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::golden_mismatch;
using quarn::testing::PrivateBus;
using quarn::testing::steady_shot;
using quarn::testing::XvfbDisplay;

// The scene program on the chat scene, with its own configuration, in UTC.
struct ChatWindow {
  ChatWindow(XvfbDisplay& x, const std::string& bus)
      : config("quarn-gui-config"), gui(start(x, bus, config)) {
    if (const auto w = gui.window()) win = std::to_string(*w);
    ready = !win.empty() && gui.wait_until([&] { return gui.item("chat.message.5").has_value(); });
  }
  static GuiProc start(XvfbDisplay& x, const std::string& bus, const quarn::testing::TempDir& config) {
    std::ofstream(config.path() + "/gui_settings.json")
        << R"({"signal":"ws://127.0.0.1:9/ws","out_dir":"/home/user/Downloads","security_profile":"standard"})";
    GuiOptions options;
    options.bus_address = bus;
    options.env["QUARN_CONFIG_ROOT"] = config.path();
    options.env["QUARN_GUI_SCENE"] = "contacts-chat";
    options.env["TZ"] = "UTC";
    return GuiProc(quarn::testing::program_path("quarn_gui_scene"), x, options);
  }
  std::optional<std::string> label(const std::string& id) const {
    const auto item = gui.item(id);
    return item ? std::optional(item->label) : std::nullopt;
  }

  quarn::testing::TempDir config;
  GuiProc gui;
  std::string win;
  bool ready = false;
};

TEST(ConversationLook, ShotsMatchTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  for (const auto& [theme, scheme] : {std::pair{"light", 2u}, std::pair{"dark", 1u}}) {
    FakePortal portal(bus.address(), scheme);
    ASSERT_TRUE(portal.ok());
    for (const auto& [width, height] : {std::pair{1280, 940}, std::pair{900, 600}}) {
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      SCOPED_TRACE(std::string(theme) + " " + size);
      ChatWindow w(x, bus.address());
      ASSERT_TRUE(w.ready) << w.gui.log();
      ASSERT_TRUE(x.resize(w.win, width, height));
      ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
      const std::string chat = std::string("contacts_chat_") + theme + "_" + size + ".png";
      ASSERT_TRUE(steady_shot(w.gui, chat, width, height)) << w.gui.log();
      EXPECT_EQ(golden_mismatch(w.gui.debug_dir() + "/" + chat, goldens, chat), "");

      // The menu of the failed message (the newest, so in view at both sizes), opened by a
      // secondary click on its bubble.
      std::optional<std::pair<int, int>> at;
      ASSERT_TRUE(w.gui.wait_until([&] { return (at = w.gui.item_centre("chat.message.5")).has_value(); }));
      ASSERT_EQ(x.run({"xdotool", "mousemove", "--window", w.win, std::to_string(at->first),
                       std::to_string(at->second), "click", "3"})
                    .exit_code,
                0);
      ASSERT_TRUE(w.gui.wait_until([&] { return w.gui.item("chat.reply").has_value(); })) << w.gui.log();
      const std::string menu = std::string("contacts_chat_menu_") + theme + "_" + size + ".png";
      ASSERT_TRUE(steady_shot(w.gui, menu, width, height)) << w.gui.log();
      EXPECT_EQ(golden_mismatch(w.gui.debug_dir() + "/" + menu, goldens, menu), "");
    }
  }
}

TEST(ConversationWindow, TypedTextIsSentTrimmedAndCopyTextGivesTheWholeBody) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  FakePortal portal(bus.address(), 2);
  ASSERT_TRUE(portal.ok());
  ChatWindow w(x, bus.address());
  ASSERT_TRUE(w.ready) << w.gui.log();

  // The scene prepared a reply: dropped with its "✕", the word goes out plain.
  const auto cancel = w.gui.item_centre("chat.reply_cancel");
  ASSERT_TRUE(cancel);
  ASSERT_TRUE(x.click(w.win, *cancel));
  ASSERT_TRUE(w.gui.wait_until([&] { return !w.gui.item("chat.reply_cancel").has_value(); })) << w.gui.items_text();
  const auto input = w.gui.item_centre("chat.input");
  ASSERT_TRUE(input);
  ASSERT_TRUE(x.click(w.win, *input));
  ASSERT_EQ(x.run({"xdotool", "type", "--window", w.win, "  word  "}).exit_code, 0);
  ASSERT_TRUE(w.gui.wait_until([&] { return w.label("chat.input") == "  word  "; })) << w.gui.items_text();
  ASSERT_EQ(x.run({"xdotool", "key", "--window", w.win, "Return"}).exit_code, 0);
  ASSERT_TRUE(w.gui.wait_until([&] { return w.label("chat.message.6") == "word"; })) << w.gui.items_text();
  EXPECT_EQ(w.label("chat.input"), "");
  // The focus stayed in the input.
  ASSERT_EQ(x.run({"xdotool", "type", "--window", w.win, "next"}).exit_code, 0);
  EXPECT_TRUE(w.gui.wait_until([&] { return w.label("chat.input") == "next"; })) << w.gui.items_text();

  // Copy text on the user's reply: its quote line comes along, as stored.
  const auto reply = w.gui.item_centre("chat.message.1");
  ASSERT_TRUE(reply);
  ASSERT_EQ(x.run({"xdotool", "mousemove", "--window", w.win, std::to_string(reply->first),
                   std::to_string(reply->second), "click", "3"})
                .exit_code,
            0);
  std::optional<std::pair<int, int>> copy;
  ASSERT_TRUE(w.gui.wait_until([&] { return (copy = w.gui.item_centre("chat.copy_text")).has_value(); }));
  ASSERT_TRUE(x.click(w.win, *copy));
  ASSERT_TRUE(w.gui.wait_until([&] { return !w.gui.item("chat.copy_text").has_value(); }));
  // The clipboard is set on a frame after the one that closed the menu.
  const std::string quoted = "> Are the holiday photos ready? The big ones, with the lake.\nSending them now.";
  std::string got;
  EXPECT_TRUE(w.gui.wait_until([&] {
    const auto read = x.run({"xclip", "-o", "-selection", "clipboard"}, std::chrono::seconds(10));
    got = read.output;
    return read.exit_code == 0 && got == quoted;
  }))
      << got;
}

}  // namespace
}  // namespace conversation_look_test
}  // namespace quarn::gui
