// A person's files received at the window: `quarn tag send` of another account offers them to the
// window's @handle; the window takes the offer on its Contacts page, in the person's conversation,
// confirms the security code and receives every file. A second offer, made after the window's pin
// of the sender's key was replaced by another key, stops at the changed-key warning: aborted
// there, nothing of it reaches the download folder and the pin stays as it was. And the daemon's
// page as the sender: its person offers a folder to the window's @handle, the window accepts it
// in the offer's dialog, both confirm one security code and the window takes every file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tag/pins.hpp"
#include "tests/e2e/gui/gui_world.hpp"
#include "tests/support/eventually.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::ShownItem;

// `quarn --yes tag send` of `files` to `to`: the first offer to a person whose key nobody confirmed
// yet needs that yes.
Proc person_send(const CloudWorld& world, CloudUser& from, const std::string& to, const std::vector<std::string>& files) {
  std::vector<std::string> args = world.tag_args({"send", to});
  args.insert(args.end(), files.begin(), files.end());
  args.insert(args.begin(), "--yes");
  return from.start(args, {}, SILENT_STDIN);
}

class GuiPersonReceive : public GuiSuite {
 protected:
  // The window's person opens the conversation with `peer` and accepts the offer card there. The
  // offer's own dialog comes first when the offer arrived while the window listened (one made
  // before is only listed): it is put off with Later.
  void accept_in_conversation(GuiUser& user, const std::string& peer) {
    bool accepted = false;
    ASSERT_TRUE(quarn::testing::eventually(
        [&] {
          if (user.gui().item("offer.later")) (void)click_settled(user, "offer.later");
          else if (user.gui().item("chat.accept")) accepted = click_settled(user, "chat.accept");
          else if (user.gui().item("chat.row." + peer)) (void)user.click("chat.row." + peer, 5s);
          else (void)user.click("nav.contacts", 5s);
          return accepted;
        },
        180s, 200ms))
        << user.gui().items_text() << "\nwindow log: " << user.gui().log();
  }
};

TEST_F(GuiPersonReceive, TheContactsPageReceivesAPersonsOfferAndStopsAtAChangedKey) {
  GuiUser& dora = gui_user("dora");
  CloudUser& cli = world_->signed_in("cli_user");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(configure(dora, {{"signal", world_->signal_url()}, {"security_profile", "standard"}}));
  const std::string downloads = dora.home() + "/Downloads";
  fs::create_directories(downloads);

  // Both handles and the contact between them come from the command line, before the window starts.
  for (auto [user, handle] : {std::pair<CloudUser*, std::string>{&dora, "dora_desk"}, {&cli, "cli_user"}}) {
    const Ran claimed = user->run(world_->tag_args({"claim", handle}));
    ASSERT_EQ(claimed.status, 0) << claimed.out << claimed.err;
  }
  const Ran asked = cli.run(world_->tag_args({"contacts", "add", "dora_desk"}));
  ASSERT_EQ(asked.status, 0) << asked.out << asked.err;
  const Ran agreed = dora.run(world_->tag_args({"contacts", "accept", "cli_user"}));
  ASSERT_EQ(agreed.status, 0) << agreed.out << agreed.err;

  ASSERT_EQ(dora.start_gui(), "");
  ASSERT_TRUE(dora.wait_item("sidebar.account", [](const ShownItem& i) { return i.label == "@dora_desk"; }))
      << dora.gui().items_text() << dora.gui().log();

  // The first offer: accepted in the conversation, its code confirmed, every file taken.
  const std::string outgoing = cli.home() + "/outgoing";
  write_random_file(outgoing + "/report.bin", 3 * 1024 * 1024 + 17, 401);
  write_random_file(outgoing + "/notes.txt", 4'321, 402);
  Proc sent = person_send(*world_, cli, "dora_desk", {outgoing + "/report.bin", outgoing + "/notes.txt"});
  ASSERT_TRUE(quarn::testing::eventually([&] { return !world_->sql("select id from tag_offers").empty(); }, 120s, 100ms))
      << sent.err();
  ASSERT_NO_FATAL_FAILURE(accept_in_conversation(dora, "cli_user"));
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "offer-accepted"));
  bool asked_code = false;
  ASSERT_TRUE(quarn::testing::eventually(
      [&] {
        if (dora.gui().item("sas.accept")) asked_code |= dora.click("sas.accept", 5s);
        if (auto all = dora.gui().item("client.download_all"); all && all->enabled) (void)dora.click("client.download_all", 5s);
        return tree_blake3(downloads) == tree_blake3(outgoing);
      },
      300s, 100ms))
      << dora.gui().log() << "\nwindow: " << dora.gui().items_text() << "\nsender err: " << sent.err()
      << "\noffers: " << world_->sql("select sender_sub, recipient_sub, state, room_token from tag_offers");
  EXPECT_TRUE(asked_code);
  EXPECT_EQ(sent.wait(120s), 0) << sent.err();
  EXPECT_EQ(world_->sql("select sender_sub, recipient_sub, state, room_token like 't#%' from tag_offers"),
            "cli_user|dora|done|t");
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "received"));
  const std::string key = world_->sql("select pubkey from tag_users where tag = 'cli_user'");
  {
    AccountFiles files(*world_, dora.login(), dora.home() + "/config");
    ASSERT_EQ(files.error(), "");
    const auto pin = tag::tag_pin("cli_user");
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->pubkey, key);
  }

  // Another key pinned for the sender than the one it presents: the window warns of the change,
  // the person aborts, and nothing of the second offer is written.
  const std::string other_key = std::string(43, 'Q') + "=";
  {
    AccountFiles files(*world_, dora.login(), dora.home() + "/config");
    ASSERT_EQ(files.error(), "");
    ASSERT_TRUE(tag::forget_pin("cli_user"));
    ASSERT_TRUE(tag::record_tag_pin("cli_user", other_key, true));
  }
  const auto before = tree_blake3(downloads);
  write_random_file(outgoing + "/second.bin", 1024 * 1024 + 3, 403);
  Proc refused = person_send(*world_, cli, "dora_desk", {outgoing + "/second.bin"});
  ASSERT_TRUE(quarn::testing::eventually(
      [&] { return world_->sql("select count(*) from tag_offers") == "2"; }, 120s, 100ms))
      << refused.err();
  ASSERT_NO_FATAL_FAILURE(accept_in_conversation(dora, "cli_user"));
  ASSERT_TRUE(dora.wait_item("sas.abort", {}, 180s)) << dora.gui().items_text() << dora.gui().log() << refused.err();
  EXPECT_TRUE(dora.shows("@cli_user's security key has CHANGED")) << dora.gui().items_text();
  EXPECT_FALSE(dora.gui().item("sas.accept")) << dora.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "key-changed"));
  ASSERT_TRUE(click_settled(dora, "sas.abort")) << dora.gui().items_text();
  EXPECT_GT(refused.wait(180s), 0) << refused.err();
  EXPECT_EQ(tree_blake3(downloads), before);
  EXPECT_FALSE(fs::exists(downloads + "/second.bin"));
  {
    AccountFiles files(*world_, dora.login(), dora.home() + "/config");
    ASSERT_EQ(files.error(), "");
    const auto pin = tag::tag_pin("cli_user");
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->pubkey, other_key);
  }
}

TEST_F(GuiPersonReceive, TheWindowAcceptsAFolderThePageOffersToItsHandle) {
  QUARN_NEED_BROWSER();
  GuiUser& dora = gui_user("dora");
  DaemonUser& pia = page_user("pia");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(configure(dora, {{"signal", world_->signal_url()}, {"security_profile", "standard"}}));
  const std::string downloads = dora.home() + "/Downloads";
  fs::create_directories(downloads);
  const Ran claimed = dora.run(world_->tag_args({"claim", "dora_desk"}));
  ASSERT_EQ(claimed.status, 0) << claimed.out << claimed.err;
  ASSERT_EQ(dora.start_gui(), "");
  ASSERT_TRUE(dora.wait_item("sidebar.account", [](const ShownItem& i) { return i.label == "@dora_desk"; }))
      << dora.gui().items_text() << dora.gui().log();

  const std::string album = pia.work("src/album");
  write_random_file(album + "/big.bin", 4 * 1024 * 1024 + 9, 411);
  write_random_file(album + "/inner/small.txt", 12'345, 412);
  json::Object config = pia.page_config();
  config.set("handle", "pia_page");
  config.set("to", "dora_desk");
  config.set("folder", album);
  auto script = run_script("person_offer.js", std::move(config));
  ASSERT_TRUE(steps_.reached("offered", script)) << steps_.ended(script);
  steps_.go("offered");

  // The offer's dialog, or the Receive page's row of it when it came before the window listened.
  bool dialog_shown = false;
  ASSERT_TRUE(quarn::testing::eventually(
      [&] {
        if (dora.gui().item("offer.accept")) return dialog_shown = click_settled(dora, "offer.accept");
        if (dora.gui().item("offer.accept:0")) return click_settled(dora, "offer.accept:0");
        (void)dora.click("lan.receive", 5s);
        return false;
      },
      180s, 200ms))
      << dora.gui().items_text() << dora.gui().log() << "\noffers: " << world_->sql("select state from tag_offers");
  EXPECT_TRUE(dialog_shown) << world_->sql("select state from tag_offers");
  const std::string code = asked_security_code(dora);
  ASSERT_EQ(code.size(), 8u) << dora.gui().items_text() << dora.gui().log();
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "page-offer-code"));
  ASSERT_TRUE(dora.click("sas.accept"));
  ASSERT_TRUE(dora.click("client.download_all", 180s)) << dora.gui().items_text();
  ASSERT_TRUE(dora.gui().wait_until([&] { return tree_blake3(downloads) == tree_blake3(pia.work("src")); }, 300s))
      << dora.gui().items_text() << dora.gui().log();
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "page-offer-received"));
  steps_.go("received");

  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(eight_digits(out["code"]), code) << out["code"];
  EXPECT_NE(out["notices"].find("@dora_desk accepted your offer"), std::string::npos) << out["notices"];
  EXPECT_EQ(out["faults"], "");
  // Both sessions stay open after the last file, so the delivery may not be reported yet: the hub
  // holds the offer accepted (or done), in its person-to-person room.
  EXPECT_EQ(world_->sql("select recipient_sub, state in ('accepted', 'done'), room_token like 't#%' from tag_offers"),
            "dora|t|t");
}

}  // namespace
}  // namespace quarn::e2e
