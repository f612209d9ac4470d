// The requests page's portal half against the hub program on PostgreSQL, signed in the way a
// sign-in stores it: the portal dialog's create, edit, disable, enable, duplicate and delete reach
// the database, the picker lists real folders, a stopped hub shows the client's text until Retry
// recovers, and a sign-out makes the next load a refused sign-in without an error line.

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "cloud/files.hpp"
#include "cloud/tests/signed_in_hub.hpp"
#include "core/auth/token_store.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/requests/portal_form.hpp"
#include "gui/app/portal_upkeep.hpp"
#include "gui/format/format.hpp"
#include "core/json.hpp"
#include "gui/pages/requests/requests_page.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::frames_until_posted;

// Drives the portal dialog and page actions on headless frames while a real hub process and its
// database answer, and checks a change in the tab's state, in its info line and in the row psql
// reads. SetUp stores a sign-in and points the app at the hub's port, so the first frames can
// already load. An action or click starts a job whose result arrives in a later frame, so a test
// waits with settled() or frames_until() before it reads the tab. The last test swaps the dialog
// frame for the frame loop's upkeep functions and sends packages with curl.
class RequestsAtHub : public cloud::test::CloudHubTest {
 protected:
  void SetUp() override {
    CloudHubTest::SetUp();
    // A skip or return in the base SetUp ends that function alone, so this one has to leave too,
    // before it starts a hub from url().
    if (IsSkipped()) return;
    set_language("en");
    hub_.emplace(url());
    // The port is dereferenced below. A fatal failure in SetUp also keeps the test body from
    // running.
    ASSERT_TRUE(hub_->port) << hub_->err;
    ASSERT_TRUE(quarn::testing::store_sign_in(hub_->token("portal-owner"), hub_->issuer));
    frames_.emplace();
    // Has to follow frames_.emplace(), because app() reaches through the optional.
    app().signal_url = fmt::format("ws://127.0.0.1:{}/ws", *hub_->port);
  }
  void TearDown() override {
    // The frames go before the sign-out, so no frame is left to start a load against a cleared
    // token store. After a skipped SetUp the optional is empty and the reset does nothing.
    frames_.reset();
    (void)auth::sign_out();
    CloudHubTest::TearDown();
  }
  GuiApp& app() { return frames_->app(); }
  RequestTab& tab() { return frames_->app().requests; }

  // Draws the dialog without the rest of the page; these frames also start the automatic loads and
  // take job results. Clearing the items first means a lookup or click sees what this frame drew,
  // not a leftover of an earlier one.
  void frame() {
    frames_->run_frame_with([](GuiApp& a, Frame& f) {
      a.items.clear();
      (void)portal_dialog(a.requests, a, f, true);
    });
  }
  bool frames_until(const std::function<bool()>& done) {
    return frames_until_posted(app().repaint, [&] { frame(); }, done, std::chrono::seconds(60));
  }
  // Covers changes and the portal and status loads. The folder picker and the package poll have
  // flags of their own, so waits for those name them explicitly.
  bool idle() { return !tab().busy && !tab().portals_loading && !tab().status_loading; }
  // Idle with the list reloaded after the last change.
  bool settled() { return frames_until([&] { return idle() && tab().portals_loaded; }); }
  bool click(std::string_view id) {
    // A window that sizes itself to its body settles a frame after the body changed: the rect
    // is taken from a frame drawn after that.
    frame();
    frame();
    return frames_->click(id, [&] { frame(); });
  }
  // Clicks a field and types into it through the frames' input.
  bool type_into(std::string_view id, std::string_view text) {
    if (!click(id)) return false;
    frames_->type(text);
    frame();
    frame();
    return true;
  }
  // With -At psql prints bare rows: columns joined by "|", booleans as t or f, NULL as nothing, a
  // newline after each row. A failed statement is reported but does not stop the test; its error
  // text then comes back as the result.
  std::string sql(const std::string& statement) {
    const auto r = quarn::testing::run_command({"psql", url(), "-At", "-c", statement});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
  }

  quarn::testing::TempDir dir_{"quarn-requests-hub"};
  // The environment is changed while the fixture is constructed, so it is in place before SetUp
  // starts the hub.
  quarn::testing::ScopedEnv no_wait_{"QUARN_CLOUD_BUSY_RETRY_SECS", "0"};
  // Reads dir_.path(), so it must be declared after dir_.
  quarn::testing::ScopedEnv config_{"QUARN_CONFIG_ROOT", dir_.path() + "/config"};
  std::optional<cloud::test::SignedInHub> hub_;
  std::optional<GuiFrames> frames_;
};

TEST_F(RequestsAtHub, PortalsMadeChangedCopiedAndDeletedThroughTheDialogReachTheDatabase) {
  ASSERT_TRUE(settled()) << tab().error.value_or("no error");
  EXPECT_TRUE(tab().portals.empty());
  EXPECT_EQ(tab().status->plan, "premium");

  // Every field, typed into the dialog.
  apply_page_action(tab(), app(), frames_->frame(), page_act::NewPortal{});
  frame();
  frame();
  ASSERT_TRUE(type_into("##request.field_name", "Holiday"));
  ASSERT_TRUE(type_into("##request.field_dest", "Requests/Holiday"));
  ASSERT_TRUE(type_into("##request.field_message", "Send me your photos"));
  ASSERT_TRUE(click("##request.field_require_email"));  // off
  ASSERT_TRUE(type_into("##request.field_password", "s3cret pass"));
  // A comma works as the decimal separator. The edit form later shows the same value with a point,
  // as "0.5".
  ASSERT_TRUE(type_into("##request.field_max_package", "0,5"));
  ASSERT_TRUE(type_into("##request.field_daily_cap", "2"));
  ASSERT_TRUE(type_into("##request.field_recipients", "me@example.com"));
  tab().dialog.expiry = 1;  // in 7 days
  ASSERT_TRUE(click("request.create"));
  // Saving sets busy and its result clears portals_loaded, so this wait cannot end on the list
  // fetched before the create.
  ASSERT_TRUE(settled()) << tab().dialog.form_error.value_or("no error");
  EXPECT_FALSE(tab().dialog.open());
  ASSERT_EQ(tab().portals.size(), 1u);
  // A copy, not a reference: every reload replaces the list, and the token is needed to the end of
  // the test.
  const records::Portal made = tab().portals[0];
  EXPECT_EQ(tab().info, "Portal created: " + made.url);
  EXPECT_EQ(made.name, "Holiday");
  EXPECT_EQ(made.dest_path, "Requests/Holiday");
  EXPECT_EQ(made.message, "Send me your photos");
  EXPECT_FALSE(made.require_email);
  EXPECT_TRUE(made.has_password);
  // The fields count in units of 1,073,741,824 bytes: 0.5 gives 536,870,912 and the daily cap of 2
  // gives 2,147,483,648.
  EXPECT_EQ(made.max_package_bytes, 536870912u);
  EXPECT_EQ(made.max_daily_bytes, 2147483648u);
  EXPECT_EQ(made.notify_emails, "me@example.com");
  EXPECT_TRUE(made.expires_at);
  // The hash itself is not compared, just that it holds bytes. For a NULL hash the comparison is
  // NULL and prints as nothing, so the expected "t" rules that out as well.
  const std::string row = sql("SELECT name, owner_sub, require_email, max_package_bytes, encode(pass_hash, 'hex') <> '' "
                              "FROM cloud_portals WHERE token = '" + made.token + "'");
  EXPECT_EQ(row, "Holiday|portal-owner|f|536870912|t\n");
  // The escape encoding leaves printable bytes readable, so a password stored as typed would be
  // found by this search.
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_portals WHERE position('s3cret' in encode(pass_hash, 'escape')) > 0"), "0\n");

  // Edit: a new name, the password removed, "never".
  apply_page_action(tab(), app(), frames_->frame(), page_act::EditPortal{made.token});
  // No frame has run since the action: EditPortal itself fills the form from the listed portal.
  EXPECT_EQ(tab().dialog.name, "Holiday");
  EXPECT_EQ(tab().dialog.max_package_gb, "0.5");
  // Set before the name editor takes the focus: an editor holding it keeps its own text.
  tab().dialog.name = "Holiday 2027";
  frame();
  frame();
  ASSERT_TRUE(click("##cloud.remove_password"));
  // The choices differ by form: index 1 was "in 7 days" when creating and is "never" when editing,
  // so the expiry set above must become NULL.
  tab().dialog.expiry = 1;
  ASSERT_TRUE(click("common.save"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(tab().info, "Portal updated.");
  EXPECT_EQ(sql("SELECT name, pass_hash IS NULL, expires_at IS NULL FROM cloud_portals WHERE token = '" + made.token + "'"),
            "Holiday 2027|t|t\n");

  apply_page_action(tab(), app(), frames_->frame(), page_act::SetEnabled{made.token, false});
  ASSERT_TRUE(settled());
  EXPECT_EQ(tab().info, "Portal disabled.");
  EXPECT_EQ(sql("SELECT enabled FROM cloud_portals WHERE token = '" + made.token + "'"), "f\n");
  // Switching back on is checked from a row known to read "f", so the "t" below comes from this
  // action and not from the column's first value.
  apply_page_action(tab(), app(), frames_->frame(), page_act::SetEnabled{made.token, true});
  ASSERT_TRUE(settled());
  EXPECT_EQ(tab().info, "Portal enabled.");
  EXPECT_EQ(sql("SELECT enabled FROM cloud_portals WHERE token = '" + made.token + "'"), "t\n");

  apply_page_action(tab(), app(), frames_->frame(), page_act::DuplicatePortal{made.token});
  ASSERT_TRUE(settled());
  EXPECT_EQ(tab().portals.size(), 2u);
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_portals WHERE owner_sub = 'portal-owner'"), "2\n");

  // This opens the confirmation; the deletion is sent by the click on common.delete.
  apply_page_action(tab(), app(), frames_->frame(), page_act::AskDeletePortal{made.token});
  frame();
  frame();
  ASSERT_TRUE(click("common.delete"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(tab().info, "Portal deleted.");
  // Deleting marks the row as revoked and keeps it. Had the row been removed, this query would
  // print nothing.
  EXPECT_EQ(sql("SELECT revoked FROM cloud_portals WHERE token = '" + made.token + "'"), "t\n");
}

TEST_F(RequestsAtHub, ThePickerListsRealFoldersAndAStoppedHubRecoversOnRetry) {
  // Made for the same subject as the stored sign-in, so the folders land in the storage the page
  // lists.
  const cloud::CloudClient owner = hub_->client("portal-owner");
  for (const char* folder : {"Requests", "Requests/Trip", "Requests/Work"}) {
    auto made = run(cloud::cloud_mkdir(owner, folder));
    ASSERT_TRUE(made) << made.error().display();
  }
  ASSERT_TRUE(settled());
  apply_page_action(tab(), app(), frames_->frame(), page_act::NewPortal{});
  tab().dialog.dest_path = " /Requests/ ";
  frame();
  frame();
  ASSERT_TRUE(click("request.pick_folder"));
  ASSERT_TRUE(tab().folder_picker);
  EXPECT_EQ(tab().folder_picker->path, "Requests");
  ASSERT_TRUE(frames_until([&] { return !tab().folder_picker->loading; }));
  EXPECT_FALSE(tab().folder_picker->error) << *tab().folder_picker->error;
  // Entries are names relative to the listed folder, so "Requests/Trip" shows as "Trip". Clicking
  // it appends the name to the picker's path.
  EXPECT_EQ(tab().folder_picker->folders, (std::vector<std::string>{"Trip", "Work"}));
  ASSERT_TRUE(click("request.pick_folder.Trip"));
  ASSERT_TRUE(frames_until([&] { return !tab().folder_picker->loading; }));
  EXPECT_EQ(tab().folder_picker->path, "Requests/Trip");
  EXPECT_TRUE(tab().folder_picker->folders.empty());
  EXPECT_TRUE(app().items.has_text("No sub-folders here"));
  ASSERT_TRUE(click("request.pick_this"));
  EXPECT_FALSE(tab().folder_picker);
  EXPECT_EQ(tab().dialog.dest_path, "Requests/Trip");
  apply_page_action(tab(), app(), frames_->frame(), page_act::CancelDialog{});

  hub_->kill();
  apply_page_action(tab(), app(), frames_->frame(), page_act::Retry{});
  ASSERT_TRUE(frames_until([&] { return idle() && tab().error.has_value(); }));
  // The prefix alone is compared, because the rest of the text depends on how the connection
  // failed.
  EXPECT_TRUE(tab().error->starts_with("network: ")) << *tab().error;

  // signal_url keeps the port set in SetUp, so the Retry below can recover only if the hub listens
  // on that same port again.
  hub_->start_again();
  ASSERT_TRUE(hub_->port) << hub_->err;
  apply_page_action(tab(), app(), frames_->frame(), page_act::Retry{});
  // Retry clears the old error at once, before any answer. The same check after the wait shows
  // that the loads brought no new one.
  EXPECT_FALSE(tab().error);
  ASSERT_TRUE(frames_until([&] { return idle(); }));
  EXPECT_FALSE(tab().error) << *tab().error;
  EXPECT_TRUE(tab().portals_loaded);
}

TEST_F(RequestsAtHub, ASignOutMakesTheNextLoadARefusedSignInWithoutText) {
  ASSERT_TRUE(settled());
  ASSERT_TRUE(auth::sign_out());
  // Marking the list as not loaded makes the next frame start a load by itself, this time with no
  // stored sign-in.
  tab().portals_loaded = false;
  ASSERT_TRUE(frames_until([&] { return idle() && tab().sign_in_rejected; }));
  EXPECT_FALSE(tab().error);
}

// One package sent by a sender's program through the portal's public routes: declared, its one
// file stored, completed. Its id.
std::string send_package(std::uint16_t port, const std::string& token, const std::string& sender,
                         const std::string& file) {
  // The sender has no sign-in: the portal's token in the path names the target, and the grant from
  // the first reply covers the two calls after it.
  const std::string base = fmt::format("http://127.0.0.1:{}/storage/p/{}", port, token);
  // No -f here: a refused declaration still exits with 0 and its body shows in the failure text
  // below. The later calls pass -f, so an HTTP error gives a non-zero exit code. The email is sent
  // because a new portal requires one by default.
  const auto declared = quarn::testing::run_command(
      {"curl", "-sS", "-X", "POST", "-H", "content-type: application/json", "--data",
       R"({"senderName":")" + sender + R"(","email":"sender@example.com","files":[{"path":"a.txt","size":10}]})",
       base + "/package"});
  EXPECT_EQ(declared.exit_code, 0) << declared.output;
  const json::Value reply = json::parse(declared.output).value_or(json::Value());
  // A reply that is no object, lacks the key or holds no string gives an empty string, which the
  // check on the id reports. That check is an EXPECT because ASSERT cannot return from a function
  // with a result.
  auto text = [&](std::string_view key) {
    const json::Object* o = reply.as_object();
    const json::Value* v = o ? o->find(key) : nullptr;
    return v && v->as_string() ? *v->as_string() : std::string();
  };
  const std::string id = text("packageId"), grant = text("grant");
  EXPECT_FALSE(id.empty()) << declared.output;
  const auto stored = quarn::testing::run_command(
      {"curl", "-sS", "-f", "-X", "PUT", "-H", "x-quarn-size: 10", "--data-binary", "@" + file,
       fmt::format("{}/file?pkg={}&grant={}&path=a.txt", base, id, grant)});
  EXPECT_EQ(stored.exit_code, 0) << stored.output;
  const auto done = quarn::testing::run_command({"curl", "-sS", "-f", "-X", "POST", "-H", "content-type: application/json",
                                                 "--data", R"({"grant":")" + grant + R"("})",
                                                 fmt::format("{}/package/{}/complete", base, id)});
  EXPECT_EQ(done.exit_code, 0) << done.output;
  return id;
}

TEST_F(RequestsAtHub, PackagesSentThroughAPortalBecomeCardsAtTheNextPoll) {
  // SetUp stores a token but leaves the app's own sign-in state alone; this fills in the matching
  // account.
  app().sign_in.with([](SignInState& s) { s.account_id = "portal-owner"; });
  ASSERT_TRUE(settled()) << tab().error.value_or("no error");
  apply_page_action(tab(), app(), frames_->frame(), page_act::NewPortal{});
  tab().dialog.name = "Inbox";
  apply_page_action(tab(), app(), frames_->frame(), page_act::SaveDialog{});
  ASSERT_TRUE(settled()) << tab().dialog.form_error.value_or("no error");
  ASSERT_EQ(tab().portals.size(), 1u);
  const std::string token = tab().portals[0].token;

  // The frame loop's upkeep alone, with the page shown: the first poll is a full list.
  app().page = PAGE_REQUESTS;
  app().show_start = false;
  // Results are taken before the cards step, so a poll's packages can become cards in the same
  // frame. dt moves the frames' clock, which lets 30 s pass without sleeping.
  auto upkeep = [&](std::chrono::milliseconds dt) {
    frames_->run_frame_with([](GuiApp& a, Frame& f) {
      take_portal_results(a, f);
      schedule_portal_refresh(a, f);
      cards_for_new_packages(a, f);
    }, dt);
  };
  auto polled = [&] {
    return frames_until_posted(app().repaint, [&] { upkeep(16ms); }, [&] { return !tab().poll_running; }, 60s);
  };
  upkeep(16ms);
  // Without this check polled() would succeed at once if no poll had started.
  ASSERT_TRUE(tab().poll_running);
  ASSERT_TRUE(polled());
  ASSERT_TRUE(tab().notify_after);
  EXPECT_TRUE(app().notice_cards.empty());

  // Only a completion later than the baseline's second is announced: the sends wait for the
  // hub's clock (this machine's) to pass it.
  while (std::chrono::system_clock::now() < std::chrono::system_clock::time_point(std::chrono::seconds(*tab().notify_after + 1)))
    std::this_thread::sleep_for(20ms);
  const std::string file = dir_.path() + "/ten.bin";
  std::ofstream(file, std::ios::binary) << "0123456789";
  const std::string first = send_package(*hub_->port, token, "Eve", file);
  const std::string second = send_package(*hub_->port, token, "Finn", file);

  frames_->frame().focused = false;
  upkeep(30s);
  ASSERT_TRUE(tab().poll_running);
  ASSERT_TRUE(polled());
  // One more round, so the poll's packages have passed the cards step before the cards are read.
  upkeep(16ms);
  std::vector<std::string> titles;
  for (const NoticeCard& c : app().notice_cards) {
    titles.push_back(c.title);
    EXPECT_EQ(c.body, "1 file, " + format_bytes(10));
    EXPECT_TRUE(std::holds_alternative<NoticeShowRequests>(c.action));
  }
  // In the order the hub listed them.
  std::vector<std::string> listed;
  // Both packages may complete in the same second, so the expected order is taken from the tab. An
  // unknown id goes in as it is and shows up in the mismatch.
  for (const std::string& id : tab().new_package_ids)
    listed.push_back(id == first ? "New package from Eve" : id == second ? "New package from Finn" : id);
  EXPECT_EQ(titles, listed);
  // Needed beside the comparison above, which would also hold for two empty lists.
  EXPECT_EQ(titles.size(), 2u);
  EXPECT_TRUE(frames_->frame().request_attention);

  // The next poll re-sends them (the feed's overlap) and announces nothing again.
  upkeep(30s);
  ASSERT_TRUE(polled());
  upkeep(16ms);
  EXPECT_EQ(app().notice_cards.size(), 2u);
  // Packages sent again are merged with the ones already held: two remain, not four.
  EXPECT_EQ(tab().packages.size(), 2u);
}

}  // namespace
}  // namespace quarn::gui
