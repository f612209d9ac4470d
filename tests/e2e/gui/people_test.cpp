// Person to person at the window, against the command line of another account on the same hub:
// the window's account claims its @name in the claim dialog and the other with `quarn tag claim`;
// the command line asks to be a contact and the window accepts on its Contacts page; messages go
// both ways, and one that arrives while the window has no focus reaches the desktop's
// notifications.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/json.hpp"
#include "tests/e2e/gui/gui_world.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gui/notification_recorder.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::ShownItem;

std::vector<std::string> tag(const CloudWorld& world, std::vector<std::string> args) {
  args.insert(args.begin(), {"tag", "--signal", world.signal_url()});
  return args;
}

// The frame items.json describes.
long items_frame(GuiUser& user) {
  const auto parsed = json::parse(user.gui().items_text());
  if (!parsed || !parsed->as_object()) return -1;
  const json::Value* frame = parsed->as_object()->find("frame");
  if (!frame) return -1;
  if (const auto* u = frame->as_uint()) return static_cast<long>(*u);
  if (const auto* i = frame->as_int()) return static_cast<long>(*i);
  return -1;
}

// Whether a notice card lies over the middle of `item`: a click there would open the card.
bool under_a_card(GuiUser& user, const ShownItem& item) {
  const auto parsed = json::parse(user.gui().items_text());
  if (!parsed || !parsed->as_object()) return false;
  const json::Value* items = parsed->as_object()->find("items");
  if (!items || !items->as_array()) return false;
  for (const json::Value& entry : *items->as_array()) {
    const json::Object* o = entry.as_object();
    const json::Value* id = o ? o->find("id") : nullptr;
    if (!id || !id->as_string() || !id->as_string()->starts_with("notice-card-")) continue;
    const auto card = user.gui().item(*id->as_string());
    if (card && item.cx() >= card->x && item.cx() <= card->x + card->width && item.cy() >= card->y &&
        item.cy() <= card->y + card->height)
      return true;
  }
  return false;
}

bool same_place(const std::optional<ShownItem>& a, const ShownItem& b) {
  return a && a->x == b.x && a->y == b.y && a->width == b.width && a->height == b.height;
}

// The item `id`, taking input, once a later frame drew it at the same place. A window that sizes
// itself to its content (a dialog, a menu) lays its first frame out unseen, at a place it leaves
// in the next; a click aimed there would miss. The pointer, moved between two spots off the
// window's items, asks for the frames that show it.
std::optional<ShownItem> steady_item(GuiUser& user, const std::string& id,
                                     std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  std::optional<ShownItem> found, first;
  long first_described = -1;
  bool nudge = false;
  const auto geometry = user.gui().window_geometry();
  const int corner_x = geometry ? geometry->width - 3 : 2, corner_y = geometry ? geometry->height - 3 : 2;
  const bool met = user.gui().wait_until(
      [&] {
        const long described = items_frame(user);
        found = user.gui().item(id);
        if (!found || !found->enabled || described < 0 || under_a_card(user, *found)) {
          first.reset();
          return false;
        }
        if (!same_place(first, *found)) {
          first = found;
          first_described = described;
        } else if (described > first_described ||
                   user.gui().frame_number().value_or(0) >= described + 2) {
          return true;  // a later frame, described or drawn, kept it there
        }
        nudge = !nudge;
        (void)user.display().run({"xdotool", "mousemove", "--window", std::to_string(user.window()),
                                  std::to_string(corner_x - nudge), std::to_string(corner_y - nudge)});
        return false;
      },
      limit);
  if (!met) return std::nullopt;
  return found;
}

// Clicks `id` once it stands still and no notice card covers it (a card goes by itself).
bool press(GuiUser& user, const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  return steady_item(user, id, limit) && user.click(id, 10s);
}

// Types `text` into the field `id` as a keyboard does, once a click gave it the focus; false when
// the field never shows the text.
bool type_into(GuiUser& user, const std::string& id, const std::string& text) {
  if (!press(user, id)) return false;
  const std::string win = std::to_string(user.window());
  if (user.display().run({"xdotool", "windowfocus", "--sync", win}).exit_code != 0) return false;
  if (user.display().run({"xdotool", "type", "--delay", "20", text}).exit_code != 0) return false;
  return user.gui().wait_until([&] {
    const auto shown = user.gui().item(id);
    return shown && shown->label == text;
  });
}

// The X server's root window, which takes the focus from the program's window as another
// application's window would.
std::string root_window(GuiUser& user) {
  const auto info = user.display().run({"xwininfo", "-root"});
  const auto at = info.output.find("Window id: ");
  if (at == std::string::npos) return {};
  const auto start = at + 11;
  return info.output.substr(start, info.output.find(' ', start) - start);
}

class GuiPeople : public GuiSuite {};

TEST_F(GuiPeople, HandlesContactsAndMessagesBetweenTheWindowAndTheCommandLine) {
  GuiUser& dora = gui_user("dora");
  CloudUser& cli = world_->signed_in("cli_user");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(configure(dora, {{"signal", world_->signal_url()}, {"security_profile", "standard"}}));
  quarn::testing::NotificationRecorder recorder(dora.keyring().bus_address());
  ASSERT_TRUE(recorder.ok());

  // The window offers a handle to an account without one; the person types theirs and claims it.
  ASSERT_EQ(dora.start_gui(), "");
  ASSERT_TRUE(dora.wait_item("tag.claim_input")) << dora.gui().items_text() << dora.gui().log();
  ASSERT_TRUE(type_into(dora, "tag.claim_input", "dora_desk")) << dora.gui().items_text();
  ASSERT_TRUE(dora.gui().wait_until([&] { return dora.shows("\xE2\x9C\x93 Available"); }, 60s)) << dora.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "claim"));
  ASSERT_TRUE(press(dora, "tag.claim_cta"));
  ASSERT_TRUE(dora.gui().wait_until([&] { return !dora.gui().item("tag.claim_input"); }, 60s)) << dora.gui().items_text();
  ASSERT_TRUE(dora.wait_item("sidebar.account", [](const ShownItem& i) { return i.label == "@dora_desk"; }))
      << dora.gui().items_text();
  const Ran claimed = cli.run(tag(*world_, {"claim", "cli_user"}));
  ASSERT_EQ(claimed.status, 0) << claimed.out << claimed.err;
  EXPECT_EQ(world_->sql("select user_sub, tag, pubkey is not null from tag_users order by tag"),
            "cli_user|cli_user|t\ndora|dora_desk|t");
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "claimed"));

  // The command line asks; the window's Contacts page shows the request and accepts it.
  const Ran asked = cli.run(tag(*world_, {"contacts", "add", "dora_desk"}));
  ASSERT_EQ(asked.status, 0) << asked.out << asked.err;
  ASSERT_TRUE(press(dora, "nav.contacts")) << dora.gui().items_text();
  ASSERT_TRUE(dora.wait_item("chat.accept", {}, 60s)) << dora.gui().items_text();
  EXPECT_TRUE(dora.shows("@cli_user", true)) << dora.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "contact-request"));
  ASSERT_TRUE(press(dora, "chat.accept"));
  ASSERT_TRUE(quarn::testing::eventually(
      [&] {
        return world_->sql("select owner_sub, peer_sub, state from tag_contacts order by owner_sub") ==
               "cli_user|dora|trusted\ndora|cli_user|trusted";
      },
      60s, 100ms))
      << world_->sql("select owner_sub, peer_sub, state from tag_contacts order by owner_sub");
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "contact-accepted"));

  // The window writes first; the command line reads it in its log of the conversation.
  ASSERT_TRUE(press(dora, "chat.row.cli_user")) << dora.gui().items_text();
  const std::string first = "hello from the window";
  ASSERT_TRUE(type_into(dora, "chat.input", first)) << dora.gui().items_text();
  ASSERT_TRUE(press(dora, "chat.send"));
  ASSERT_TRUE(quarn::testing::eventually(
      [&] { return world_->sql("select sender_sub, recipient_sub, body from tag_messages order by seq") ==
                   "dora|cli_user|" + first; },
      60s, 100ms))
      << world_->sql("select sender_sub, recipient_sub, body from tag_messages order by seq");
  const Ran read = cli.run(tag(*world_, {"log", "dora_desk"}));
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find(first), std::string::npos) << read.out;

  // An answer to the open conversation of the window in front is seen there, not announced.
  const std::string seen = "seen at once";
  ASSERT_EQ(dora.display().run({"xdotool", "windowfocus", "--sync", std::to_string(dora.window())}).exit_code, 0);
  const Ran answered = cli.run(tag(*world_, {"msg", "dora_desk", seen}));
  ASSERT_EQ(answered.status, 0) << answered.out << answered.err;
  ASSERT_TRUE(dora.gui().wait_until([&] { return dora.shows(seen, true); }, 90s)) << dora.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "messages"));
  EXPECT_TRUE(recorder.received().empty());

  // Another application's window in front: the next one reaches the desktop's notifications.
  const std::string root = root_window(dora);
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(dora.display().run({"xdotool", "windowfocus", "--sync", root}).exit_code, 0);
  const std::string away = "while you were away";
  const Ran later = cli.run(tag(*world_, {"msg", "dora_desk", away}));
  ASSERT_EQ(later.status, 0) << later.out << later.err;
  ASSERT_TRUE(recorder.wait_for(1, 90s)) << dora.gui().items_text() << dora.gui().log();
  const auto notes = recorder.received();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].summary, "New message from @cli_user");
  EXPECT_NE(notes[0].body.find(away), std::string::npos) << notes[0].body;
  ASSERT_TRUE(dora.gui().wait_until([&] { return dora.shows(away, true); })) << dora.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "announced"));
  EXPECT_EQ(world_->sql("select sender_sub, body from tag_messages order by seq"),
            "dora|" + first + "\ncli_user|" + seen + "\ncli_user|" + away);
}

}  // namespace
}  // namespace quarn::e2e
