// The contacts page against the hub program with PostgreSQL behind its tag service and sign-in
// required: signed in as @gui, the page lists the request another account (@cli, through the calls
// `quarn tag contacts add` makes) sent as the first row with its request line, and @gui's own
// request, made through the add form, as a sent one last. Accept makes @cli a trusted contact in
// the refresh that follows at once, and the request leaves the inbox. Files chosen in a
// conversation (a stub zenity choosing two) go out as one offer, which the other side lists through
// `quarn tag offers`, in its lines and in its JSON report.

#include <gtest/gtest.h>

#include <imgui.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "gui/app/person_offers.hpp"
#include "gui/app/tag_upkeep.hpp"
#include "gui/pages/contacts/chat_gate.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/tag_events.hpp"
#include "gui/tags/tests/people_hub_window.hpp"
#include "tag/operations.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;

class ContactsHub : public testing::PeopleHubWindow {
 protected:
  void SetUp() override {
    TagHubTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(claim_handles({"gui", "cli", "zed"}));
    // One frame of the page (it refreshes every 15 s).
    open_window([](GuiApp& a, Frame& fr) {
      a.items.clear();
      take_chat_offer_files(a);  // the frame's start
      tag_upkeep(a, fr);
      handle_tag_events(a, fr);
      take_offer_create_result(a, fr);
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1000, 700));
      ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
      draw_chat_gate(a);
      ImGui::End();
    });
  }

  const ContactEntry* listed(const std::string& tag) {
    const auto& list = app().tag_view.contacts;
    const auto at = std::ranges::find_if(list, [&](const ContactEntry& c) { return c.tag == tag; });
    return at == list.end() ? nullptr : &*at;
  }
  std::size_t requests_from(const std::string& tag) {
    return std::ranges::count_if(app().tag_view.inbox,
                                 [&](const TagEvent& e) { return e.kind == "contactRequest" && e.from == tag; });
  }
};

TEST_F(ContactsHub, ARequestFromTheCliListsFirstAndAcceptMakesItTrusted) {
  ASSERT_TRUE(frames_until([&] { return app().items.find("chat.add_input") != nullptr; }));

  ASSERT_TRUE(run(tag::request_contact(as("cli-sub"), "gui")));
  app().chat.add_input = "  @Zed ";
  frame();
  ASSERT_TRUE(frames_->click("chat.add_button", [&] { frame(); }));
  EXPECT_EQ(app().chat.add_status->text, "Request sent to @zed.");

  // The request also comes as a hub event; it is in the inbox before Accept, so that Accept is seen
  // to take it out (an event the subscription brings after the accept is the hub's late news).
  ASSERT_TRUE(frames_until([&] {
    const ContactEntry* cli = listed("cli");
    const ContactEntry* zed = listed("zed");
    return cli && zed && cli->state == CONTACT_PENDING_IN && zed->state == CONTACT_PENDING_OUT &&
           app().items.find("chat.row.zed") && requests_from("cli") == 1;
  }));
  const KitItem* cli_row = app().items.find("chat.row.cli");
  const KitItem* zed_row = app().items.find("chat.row.zed");
  ASSERT_TRUE(cli_row && zed_row);
  EXPECT_LT(cli_row->rect.y, zed_row->rect.y);
  EXPECT_TRUE(app().items.has_text("Wants to connect:"));
  EXPECT_TRUE(app().items.has_text("pending"));

  ASSERT_TRUE(frames_->click("chat.accept", [&] { frame(); }));
  ASSERT_TRUE(frames_until([&] { return listed("cli") && listed("cli")->state == CONTACT_TRUSTED; }));
  EXPECT_EQ(requests_from("cli"), 0u);
  EXPECT_FALSE(app().items.has_text("Wants to connect:"));
  auto theirs = run(tag::list_contacts(as("cli-sub")));
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->size(), 1u);
  EXPECT_EQ((*theirs)[0].tag, "gui");
  EXPECT_EQ((*theirs)[0].state, "trusted");
  // No action was refused (the identity key's notice of a test without a keyring may be there).
  for (const std::string& n : app().tag_notices) EXPECT_FALSE(n.starts_with("@")) << n;
}

TEST_F(ContactsHub, TwoFilesChosenInTheConversationAreOneOfferTheCliLists) {
  ASSERT_TRUE(run(tag::request_contact(as("gui-sub"), "cli")));
  ASSERT_TRUE(run(tag::accept_contact(as("cli-sub"), "gui")));
  quarn::testing::TempDir dir{"quarn-chat-offer"};
  const std::string first = dir.path() + "/notes.txt", second = dir.path() + "/holiday photo.jpg";
  std::ofstream(first) << std::string(1000, 'n');
  std::ofstream(second) << std::string(234, 'p');
  std::ofstream(dir.path() + "/zenity") << "#!/bin/sh\nprintf '%s\\037%s' '" << first << "' '" << second << "'\n";
  ::chmod((dir.path() + "/zenity").c_str(), 0755);
  quarn::testing::ProcessEnv path("PATH", (dir.path() + ":/usr/bin:/bin").c_str());

  ASSERT_TRUE(frames_until([&] { return listed("cli") && listed("cli")->state == CONTACT_TRUSTED; }));
  app().chat.selected_chat = "cli";
  ASSERT_TRUE(frames_until([&] { return app().items.find("chat.attach") != nullptr; }));
  ASSERT_TRUE(frames_->click("chat.attach", [&] { frame(); }));
  EXPECT_TRUE(app().offer_sending) << "an offer is on its way from the click on";
  ASSERT_TRUE(frames_until([&] { return app().outgoing_offer.has_value(); })) << ::testing::PrintToString(app().notices);
  EXPECT_EQ(app().outgoing_offer->to, "cli");
  EXPECT_EQ(app().outgoing_offer->total_bytes, 1234u);
  EXPECT_FALSE(app().offer_sending);
  EXPECT_EQ(app().target_tag, "cli") << "the Send page sends the offer's files once it is accepted";
  EXPECT_TRUE(app().send_to_person);
  // A second click while the offer waits for its answer makes none.
  ASSERT_TRUE(frames_->click("chat.attach", [&] { frame(); }));
  EXPECT_EQ(app().notices.back(), "A file offer is already waiting \u2014 cancel it or wait for the answer.");

  // The other side's list, as the command line `quarn tag offers` shows it and reports it.
  ASSERT_NO_FATAL_FAILURE(sign_in_cli());
  const quarn::testing::CommandResult shown = cli_->tag({"offers"});
  ASSERT_EQ(shown.exit_code, 0) << shown.output;
  EXPECT_NE(shown.output.find("in   " + app().outgoing_offer->id + "  \u2190 @gui  "), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find(" in 2 file(s): notes.txt, holiday photo.jpg\n"), std::string::npos) << shown.output;
  const quarn::testing::CommandResult listed = cli_->run({"--json", "tag", "--signal", cli_->signal_url, "offers"});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  std::vector<json::Object> incoming;
  std::size_t at = 0;
  while (at < listed.output.size()) {
    const std::size_t nl = std::min(listed.output.find('\n', at), listed.output.size());
    const std::string_view line = std::string_view(listed.output).substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) continue;
    auto event = json::parse(line);
    ASSERT_TRUE(event && event->as_object()) << line;
    const json::Value* dir = event->as_object()->find("dir");
    if (dir && dir->as_string() && *dir->as_string() == "in") incoming.push_back(*event->as_object());
  }
  ASSERT_EQ(incoming.size(), 1u) << listed.output;
  const json::Object& offer = incoming[0];
  const auto member = [&](std::string_view key) { return offer.find(key) ? *offer.find(key) : json::Value(); };
  EXPECT_EQ(member("id"), json::Value(app().outgoing_offer->id));
  EXPECT_EQ(member("from"), json::Value("gui"));
  EXPECT_EQ(member("isContact"), json::Value(true));
  EXPECT_EQ(member("totalBytes"), json::Value(1234));
  const auto file = [](const char* name, int bytes) {
    json::Object f;
    f.set("bytes", bytes);
    f.set("name", name);
    return json::Value(std::move(f));
  };
  EXPECT_EQ(member("files"), json::Value(json::Array{file("notes.txt", 1000), file("holiday photo.jpg", 234)}));
}

}  // namespace
}  // namespace quarn::gui
