// Person to person at the window, against the command line of another account on the same hub:
// the window's account claims its @name in the claim dialog and the other with `quarn tag claim`;
// the command line asks to be a contact and the window accepts on its Contacts page; messages go
// both ways, and one that arrives while the window has no focus reaches the desktop's
// notifications; then the window offers files to the other's handle, taken by its listener in a
// tag room, and both sides keep the other's key pinned. Last, the
// window's chat preferences outlast a write of the same account's daemon whose page never saw the
// window's deleted messages: they stay hidden when the window starts again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/json.hpp"
#include "tag/chat_prefs.hpp"
#include "tests/e2e/gui/gui_world.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gui/notification_recorder.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::ShownItem;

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

// Whether the notice cards lie over the middle of `item`. Their stack is one window, its gaps and
// margins included, so a click anywhere over it goes to the stack and not to what is below.
bool under_a_card(GuiUser& user, const ShownItem& item) {
  const auto parsed = json::parse(user.gui().items_text());
  if (!parsed || !parsed->as_object()) return false;
  const json::Value* items = parsed->as_object()->find("items");
  if (!items || !items->as_array()) return false;
  std::optional<ShownItem> stack;
  for (const json::Value& entry : *items->as_array()) {
    const json::Object* o = entry.as_object();
    const json::Value* id = o ? o->find("id") : nullptr;
    if (!id || !id->as_string() || !id->as_string()->starts_with("notice-card-")) continue;
    const auto card = user.gui().item(*id->as_string());
    if (!card) continue;
    if (!stack) {
      stack = card;
      continue;
    }
    const float right = std::max(stack->x + stack->width, card->x + card->width);
    const float bottom = std::max(stack->y + stack->height, card->y + card->height);
    stack->x = std::min(stack->x, card->x);
    stack->y = std::min(stack->y, card->y);
    stack->width = right - stack->x;
    stack->height = bottom - stack->y;
  }
  constexpr float MARGIN = 16;  // the stack window's padding, with room to spare
  return stack && item.cx() >= stack->x - MARGIN && item.cx() <= stack->x + stack->width + MARGIN &&
         item.cy() >= stack->y - MARGIN && item.cy() <= stack->y + stack->height + MARGIN;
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

// The id of the drawn item whose id starts with `prefix` and whose label is `label`; empty when none.
std::string item_labelled(GuiUser& user, const std::string& prefix, const std::string& label) {
  const auto parsed = json::parse(user.gui().items_text());
  if (!parsed || !parsed->as_object()) return {};
  const json::Value* items = parsed->as_object()->find("items");
  if (!items || !items->as_array()) return {};
  for (const json::Value& entry : *items->as_array()) {
    const json::Object* o = entry.as_object();
    if (!o) continue;
    const json::Value* id = o->find("id");
    const json::Value* text = o->find("label");
    if (id && id->as_string() && text && text->as_string() && id->as_string()->starts_with(prefix) &&
        *text->as_string() == label)
      return *id->as_string();
  }
  return {};
}

// The chat preferences of the account as its programs read them (its files are sealed).
Result<tag::ChatPrefs> stored_prefs(const CloudWorld& world, const CloudUser& user) {
  AccountFiles files(world, user.login(), user.home() + "/config");
  if (!files.error().empty()) return fail(ErrorKind::Other, files.error());
  return tag::read_chat_prefs();
}

class GuiPeople : public GuiSuite {};

TEST_F(GuiPeople, HandlesContactsMessagesAndAnOfferToAHandleBetweenTheWindowAndTheCommandLine) {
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
  const Ran claimed = cli.run(world_->tag_args({"claim", "cli_user"}));
  ASSERT_EQ(claimed.status, 0) << claimed.out << claimed.err;
  EXPECT_EQ(world_->sql("select user_sub, tag, pubkey is not null from tag_users order by tag"),
            "cli_user|cli_user|t\ndora|dora_desk|t");
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "claimed"));

  // The command line asks; the window's Contacts page shows the request and accepts it.
  const Ran asked = cli.run(world_->tag_args({"contacts", "add", "dora_desk"}));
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
  const Ran read = cli.run(world_->tag_args({"log", "dora_desk"}));
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find(first), std::string::npos) << read.out;

  // An answer to the open conversation of the window in front is seen there, not announced.
  const std::string seen = "seen at once";
  ASSERT_EQ(dora.display().run({"xdotool", "windowfocus", "--sync", std::to_string(dora.window())}).exit_code, 0);
  const Ran answered = cli.run(world_->tag_args({"msg", "dora_desk", seen}));
  ASSERT_EQ(answered.status, 0) << answered.out << answered.err;
  ASSERT_TRUE(dora.gui().wait_until([&] { return dora.shows(seen, true); }, 90s)) << dora.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "messages"));
  EXPECT_TRUE(recorder.received().empty());

  // Another application's window in front: the next one reaches the desktop's notifications.
  const std::string root = root_window(dora);
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(dora.display().run({"xdotool", "windowfocus", "--sync", root}).exit_code, 0);
  const std::string away = "while you were away";
  const Ran later = cli.run(world_->tag_args({"msg", "dora_desk", away}));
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

  // The other side listens, having said yes beforehand (a first offer of a person whose key nobody
  // confirmed yet needs that); the window offers it files by its handle.
  const std::string inbox = cli.home() + "/inbox";
  auto listen = world_->tag_args({"listen", "--auto-accept-contacts", "--out", inbox});
  listen.insert(listen.begin(), "--yes");
  Proc listener = cli.start(listen, {}, SILENT_STDIN);
  ASSERT_TRUE(listener.wait_for_err("inbox connected\n", 120s)) << listener.err();
  const std::string outgoing = dora.home() + "/outgoing";
  write_random_file(outgoing + "/plan.pdf", 2 * 1024 * 1024 + 5, 301);
  write_random_file(outgoing + "/notes.txt", 3'210, 302);
  dora.answer_chooser({outgoing + "/plan.pdf", outgoing + "/notes.txt"});
  ASSERT_EQ(dora.display().run({"xdotool", "windowfocus", "--sync", std::to_string(dora.window())}).exit_code, 0);
  ASSERT_TRUE(press(dora, "chat.attach")) << dora.gui().items_text();
  ASSERT_TRUE(quarn::testing::eventually([&] { return !world_->sql("select id from tag_offers").empty(); }, 120s, 100ms))
      << "chooser: " << dora.chooser_args() << "\n" << dora.gui().items_text() << dora.gui().log() << listener.err();
  ASSERT_TRUE(quarn::testing::eventually(
      [&] {
        if (dora.gui().item("sas.accept")) (void)press(dora, "sas.accept", 5s);
        return tree_blake3(inbox) == tree_blake3(outgoing);
      },
      300s, 100ms))
      << dora.gui().log() << "\nwindow: " << dora.gui().items_text() << "\nlistener out: " << listener.out() << "\nlistener err: " << listener.err() << "\noffers: "
      << world_->sql("select sender_sub, recipient_sub, state, room_token from tag_offers");
  ASSERT_TRUE(quarn::testing::eventually(
      [&] { return world_->sql("select state from tag_offers") == "done"; }, 120s, 100ms))
      << world_->sql("select state from tag_offers");
  EXPECT_EQ(world_->sql("select sender_sub, recipient_sub, state, file_count, total_bytes, room_token like 't#%' "
                        "from tag_offers"),
            fmt::format("dora|cli_user|done|2|{}|t", 2 * 1024 * 1024 + 5 + 3'210));
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "offer-delivered"));
  listener.kill(SIGTERM);
  listener.wait(30s);
  // Each side keeps the other's key as the directory publishes it; the window's person confirmed the
  // room's code, so there it counts as verified.
  for (auto [user, peer] : {std::pair<CloudUser*, std::string>{&dora, "cli_user"}, {&cli, "dora_desk"}}) {
    const Ran pins = user->run({"--json", "tag", "pins"});
    EXPECT_EQ(pins.status, 0) << pins.err;
    const std::string key = world_->sql("select pubkey from tag_users where tag = '" + peer + "'");
    ASSERT_FALSE(key.empty());
    EXPECT_NE(pins.out.find(R"("pubkey":")" + key + R"(","tag":")" + peer + "\""), std::string::npos)
        << user->login() << ": " << pins.out;
    if (user == &dora) {
      EXPECT_NE(pins.out.find(R"("verified":true)"), std::string::npos) << pins.out;
    }
  }

  // The window deletes a message on this machine and pins the chat; both go to the account's file.
  ASSERT_TRUE(press(dora, "nav.contacts")) << dora.gui().items_text();
  ASSERT_TRUE(press(dora, "chat.row.cli_user")) << dora.gui().items_text();
  ASSERT_TRUE(dora.gui().wait_until([&] { return !item_labelled(dora, "chat.message.", seen).empty(); }))
      << dora.gui().items_text();
  const std::string said = item_labelled(dora, "chat.message.", seen);
  ASSERT_FALSE(said.empty()) << dora.gui().items_text();
  const auto at = dora.wait_item(said);
  ASSERT_TRUE(at);
  ASSERT_EQ(dora.display()
                .run({"xdotool", "mousemove", "--window", std::to_string(dora.window()), std::to_string(at->cx()),
                      std::to_string(at->cy()), "click", "3"})
                .exit_code,
            0);
  ASSERT_TRUE(press(dora, "chat.delete_message")) << dora.gui().items_text();
  // The dialog offers to delete the peer's copy too, ticked; unticked, the message goes here alone.
  ASSERT_TRUE(press(dora, "chat.delete_for_peer")) << dora.gui().items_text();
  ASSERT_TRUE(press(dora, "chat.delete_message")) << dora.gui().items_text();
  ASSERT_TRUE(dora.gui().wait_until([&] { return !dora.shows(seen, true) && !dora.gui().item("chat.delete_for_peer"); }))
      << dora.gui().items_text();
  ASSERT_TRUE(press(dora, "chat.menu_button")) << dora.gui().items_text();
  ASSERT_TRUE(press(dora, "chat.pin_chat")) << dora.gui().items_text();
  tag::ChatPref written;
  // The hub keeps its copy: only this machine's list names it.
  EXPECT_EQ(world_->sql("select count(*) from tag_messages"), "3");
  ASSERT_TRUE(quarn::testing::eventually(
      [&] {
        const auto prefs = stored_prefs(*world_, dora);
        if (!prefs || !prefs->contains("cli_user")) return false;
        written = prefs->at("cli_user");
        return written.pinned && written.deleted.size() == 1;
      },
      60s, 100ms))
      << [&] {
           const auto prefs = stored_prefs(*world_, dora);
           return prefs ? tag::encode_prefs_file(*prefs) : "unread: " + prefs.error().message;
         }();
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "pinned-and-deleted"));

  // The same account's daemon saves the page's record of the chat: muted, and no `deleted`, as a
  // page that never saw the window's deletions posts it.
  auto daemon_home = std::make_shared<quarn::testing::DaemonHome>(quarn::testing::program_path("quarnd"),
                                                                  dora.keyring().bus_address());
  ASSERT_TRUE(daemon_home->ok()) << daemon_home->error();
  quarn::testing::DaemonOptions options;
  options.args = {"--no-open", "--signal", world_->signal_url()};
  for (const auto& [name, value] : dora.env())
    if (name != "PATH" && name != "HOME" && !name.starts_with("XDG_")) options.env[name] = value;
  quarn::testing::DaemonProc daemon(daemon_home, options);
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  std::string token = quarn::testing::read_file_text(dora.home() + "/config/webd-token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  ASSERT_FALSE(token.empty()) << daemon.log();
  quarn::testing::DaemonClient page("127.0.0.1", daemon.port(), token);
  ASSERT_TRUE(page.fetch_csrf()) << daemon.log();
  const auto posted = page.post("/api/tag/chat-prefs", R"({"chats":{"cli_user":{"pinned":true,"muted":true}}})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  const auto after = stored_prefs(*world_, dora);
  ASSERT_TRUE(after) << after.error().message;
  ASSERT_TRUE(after->contains("cli_user"));
  EXPECT_TRUE(after->at("cli_user").muted);
  EXPECT_TRUE(after->at("cli_user").pinned);
  EXPECT_EQ(after->at("cli_user").deleted, written.deleted);
  daemon.stop();

  // The window started again reads the file: the chat is pinned and muted, the message stays gone.
  dora.stop_gui();
  ASSERT_EQ(dora.start_gui(), "");
  ASSERT_TRUE(press(dora, "nav.contacts")) << dora.gui().items_text();
  ASSERT_TRUE(press(dora, "chat.row.cli_user")) << dora.gui().items_text();
  ASSERT_TRUE(dora.gui().wait_until([&] { return dora.shows(away, true) && dora.shows(first, true); }, 90s))
      << dora.gui().items_text();
  EXPECT_FALSE(dora.shows(seen, true)) << dora.gui().items_text();
  ASSERT_TRUE(press(dora, "chat.menu_button")) << dora.gui().items_text();
  EXPECT_TRUE(dora.wait_item("chat.unpin_chat")) << dora.gui().items_text();
  EXPECT_TRUE(dora.wait_item("chat.unmute")) << dora.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "prefs-after-daemon"));
}

}  // namespace
}  // namespace quarn::e2e
