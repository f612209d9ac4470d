// The connection editor on headless frames: the rows each provider kind shows, the provider list,
// the Drive cell, the keys, the greyed grid of a running test, the http warning and the unsaved
// changes prompt.
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "gui/pages/storage/storage_view.hpp"
#include "gui/pages/switch_page.hpp"
#include "s3/profile_store.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// Puts a ConnectionForm into the storage view, or opens one by clicking, then runs frames and
// reads what was drawn from the item table by id, key or text. The view and the table are both
// reached through the app inside the frames member, so input, form state and drawn output meet
// there. A test that changes the form or the saved connections directly has to run a frame before
// it asserts on drawn items. Clicks act on the view themselves, and several tests check its state
// right after one.
class StorageEditorTest : public ::testing::Test {
 protected:
  // v() dereferences the app's storage pointer without a check, so the storage view has to exist
  // by the time this returns; the page is therefore switched and drawn once before a test body
  // starts.
  void SetUp() override {
    frames.app().security_level = SecurityProfile::Standard;
    switch_page(frames.app(), PAGE_CONNECTIONS);
    frames.run_frame();
  }
  StorageView& v() { return *frames.app().storage; }
  const ItemTable& items() { return frames.app().items; }
  // Replaces whatever form is open and skips the New integration button, so the form starts with
  // just the fields the test set. The frames run here let callers read the item table straight
  // away.
  void open(ConnectionForm form) {
    v().editor_form = std::move(form);
    frames.run_frame();
    frames.run_frame();
  }
  // The grid's inputs, in drawing order.
  std::vector<std::string> fields() {
    std::vector<std::string> out;
    // The longer prefix is tested first: "##s3.field.access_key" loses 11 characters and gives
    // "access_key", while "##s3.path_style" loses 5 and gives "path_style". In the other order the
    // first would come out as "field.access_key". The two Drive buttons are matched by key and
    // listed under their full key.
    for (const KitItem& i : items().items())
      if (i.id.starts_with("##s3.") || i.key == "s3.gdrive_signin" || i.key == "s3.gdrive_reconnect")
        out.push_back(i.id.starts_with("##s3.field.") ? i.id.substr(11) : i.id.starts_with("##s3.") ? i.id.substr(5) : i.key);
    return out;
  }
  // The drop-down open and placed (a popup finds its place a frame after it opens).
  void open_provider_list() {
    // ASSERT_TRUE leaves only this helper when it fails; the calling test records the failure and
    // goes on.
    ASSERT_TRUE(frames.click("##s3.field.provider"));
    frames.settle(2);
  }
  // False means either greyed or not drawn at all. Where the difference matters, look the item up
  // with find() first.
  bool enabled(std::string_view key) {
    const KitItem* it = items().find(key);
    return it && it->enabled;
  }

  // GoogleTest builds a new fixture object for each test, so a form or selection left here by one
  // test does not reach the next.
  GuiFrames frames;
};

// A filled original_id is what makes the form an edit instead of a new connection. The name is set
// so that the name rule does not get in the way of what a test is after.
ConnectionForm editor_form_for(const char* provider, bool editing = false) {
  ConnectionForm f;
  f.name = "Name";
  f.provider_id = provider;
  if (editing) f.original_id = "s3-1";
  return f;
}

// The rows are compared as a whole list, so an extra, missing or reordered input fails the case.
// The star follows whether a value is needed: a new minio form shows "Secret key *", an edited
// amazon-s3 one plain "Secret key". The ceph case covers a provider id the editor does not know:
// it shows "Amazon S3" as the provider and S3 rows, but with a starred endpoint.
TEST_F(StorageEditorTest, EachProviderKindShowsItsRows) {
  using V = std::vector<std::string>;
  struct Case {
    const char* provider;
    bool editing;
    V rows;
    V labels;  // texts that must show
    V absent;  // texts that must not
  } cases[] = {
      {"minio", false,
       {"name", "provider", "endpoint", "bucket", "prefix", "access_key", "secret", "path_style", "allow_http", "checksum"},
       {"Name *", "Provider *", "Endpoint *", "Bucket *", "Prefix", "Access key *", "Secret key *", "Options",
        "https://minio.example.com:9000", "optional folder, e.g. backups/2026", "Fields marked with * are required.",
        "New integration"},
       {"Region", "(leave blank to keep the saved secret)"}},
      {"amazon-s3", true,
       {"name", "provider", "endpoint", "region", "bucket", "prefix", "access_key", "secret", "path_style", "allow_http",
        "checksum"},
       {"Endpoint", "Region", "us-east-1", "(derived from region \u2014 leave blank for AWS)", "Secret key",
        "(leave blank to keep the saved secret)", "Edit integration"},
       {"Endpoint *", "Secret key *"}},
      {"azure-blob", false,
       {"name", "provider", "endpoint", "bucket", "prefix", "access_key", "secret", "path_style", "allow_http"},
       {"Container *", "Account name *", "Account key *"},
       {"Region"}},
      {"google-cloud", false,
       {"name", "provider", "endpoint", "bucket", "prefix", "secret", "path_style", "allow_http"},
       {"Bucket *", "Service account JSON *"},
       {"Access key *"}},
      {"local-mount", false,
       {"name", "provider", "endpoint", "bucket", "prefix"},
       {"Endpoint", "Folder path *", "C:/data or /mnt/nas/share"},
       {"Endpoint *", "Options", "Secret key *"}},
      {"google-drive", false,
       {"name", "provider", "s3.gdrive_signin", "prefix"},
       {"Google account *",
        "quarn sees only the files it uploaded to your Drive (plus files you explicitly open to it) \u2014 never the rest "
        "of your Drive."},
       {"Endpoint", "Endpoint *", "Options"}},
      {"google-drive", true,
       {"name", "provider", "s3.gdrive_reconnect", "prefix"},
       {"Google account"},
       {"Google account *"}},
      {"ceph", false,
       {"name", "provider", "endpoint", "region", "bucket", "prefix", "access_key", "secret", "path_style", "allow_http"},
       {"Amazon S3", "Endpoint *", "Region", "Bucket *", "Access key *", "Secret key *"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + (c.editing ? " edited" : " new"));
    open(editor_form_for(c.provider, c.editing));
    EXPECT_EQ(fields(), c.rows);
    // The chosen provider's name may be the label of the drop-down rather than a text of its own,
    // so a wanted text counts when either one matches.
    for (const std::string& t : c.labels) EXPECT_TRUE(items().has_text(t) || (items().find("##s3.field.provider") &&
                                                                              items().find("##s3.field.provider")->label == t))
        << t;
    for (const std::string& t : c.absent) EXPECT_FALSE(items().has_text(t)) << t;
  }
}

TEST_F(StorageEditorTest, TheDriveCellFollowsTheSignIn) {
  ConnectionForm f = editor_form_for("google-drive");
  // Setting the flag by hand shows the waiting state without starting a sign-in.
  f.drive_waiting = true;
  open(f);
  EXPECT_TRUE(items().has_text("Waiting for the browser sign-in\u2026"));
  EXPECT_EQ(items().find("s3.gdrive_signin"), nullptr);

  // A finished sign-in: the credential and the account are in the form.
  v().editor_form->drive_waiting = false;
  // These are the fields a finished sign-in fills in. original_id is still empty, so it is the
  // entered credential that turns the sign-in button into the re-connect one. The account may be
  // shown, the token may not.
  v().editor_form->secret = "refresh-token";
  v().editor_form->secret_entered = true;
  v().editor_form->access_key = "someone@example.test";
  frames.run_frame();
  EXPECT_NE(items().find("s3.gdrive_reconnect"), nullptr);
  EXPECT_TRUE(items().has_text("Connected as someone@example.test"));
  EXPECT_FALSE(items().has_text("refresh-token"));

  // An edited one offers the re-connect before any sign-in; a blank account names nobody.
  ConnectionForm edited = editor_form_for("google-drive", true);
  // An account of blanks counts as none, so no "Connected as" line with an empty name is drawn.
  edited.access_key = "  ";
  open(edited);
  EXPECT_NE(items().find("s3.gdrive_reconnect"), nullptr);
  EXPECT_FALSE(items().has_text("Connected as   "));
  ASSERT_TRUE(frames.click("s3.gdrive_reconnect"));
  EXPECT_TRUE(v().editor_form->drive_waiting);
}

TEST_F(StorageEditorTest, ConnectionRowsSelectButNotWhileTheEditorIsOpen) {
  s3::Profile a, b;
  a.id = "s3-a";
  a.name = "Archive";
  a.provider_id = "minio";
  a.bucket = "archive";
  b.id = "s3-b";
  b.name = "Old";
  b.provider_id = "ceph";
  b.bucket = "bkt";
  // The list is set in the view directly, without going through the profile store.
  v().saved_connections = {a, b};
  v().selected_id = "s3-a";
  frames.run_frame();
  // A row's text is the name, a line break, then the provider's short name and the bucket. An
  // unknown provider id such as "ceph" falls back to "S3".
  EXPECT_TRUE(items().has_text("Archive\nMinIO \xC2\xB7 archive"));
  EXPECT_TRUE(items().has_text("Old\nS3 \xC2\xB7 bkt"));
  const KitItem* row = items().find("storage.connection:s3-b");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->rect.width, 170);
  EXPECT_EQ(row->rect.height, 42);
  ASSERT_TRUE(frames.click("storage.connection:s3-b"));
  EXPECT_EQ(v().selected_id, "s3-b");

  open(editor_form_for("minio"));
  EXPECT_FALSE(enabled("storage.connection:s3-a"));
  // The click returns true even though the row is greyed, so its result does not show that the row
  // reacted; the unchanged selected_id does.
  ASSERT_TRUE(frames.click("storage.connection:s3-a"));
  EXPECT_EQ(v().selected_id, "s3-b");
  ASSERT_TRUE(v().editor_form);

  v().saved_connections.clear();
  v().editor_form.reset();
  frames.run_frame();
  EXPECT_TRUE(items().has_text("No integrations yet. Click \u201CNew integration\u201D to connect an Amazon S3, MinIO, or "
                               "other S3-compatible bucket."));
}

TEST_F(StorageEditorTest, TheProviderListOffersDriveOnlyWithItsClientAndSetsTheDefaults) {
  frames.run_frame();
  // Opened through the button and not through open(), because the defaults of a new form are part
  // of what is checked.
  ASSERT_TRUE(frames.click("s3.new_integration_button"));
  frames.run_frame();
  ASSERT_TRUE(v().editor_form);
  EXPECT_EQ(v().editor_form->provider_id, "amazon-s3");
  open_provider_list();
  EXPECT_NE(items().find("s3.provider:minio"), nullptr);
  EXPECT_NE(items().find("s3.provider:local-mount"), nullptr);
  EXPECT_EQ(items().find("s3.provider:google-drive"), nullptr);
  EXPECT_EQ(items().find("s3.provider:dropbox"), nullptr);

  ASSERT_TRUE(frames.click("s3.provider:minio"));
  frames.run_frame();
  EXPECT_EQ(v().editor_form->provider_id, "minio");
  // Picking a provider also resets its options: minio turns path_style on, and going back to
  // amazon-s3 below turns it off again. The pick alone makes the form dirty.
  EXPECT_TRUE(v().editor_form->path_style);
  EXPECT_TRUE(v().editor_form->dirty);
  EXPECT_TRUE(items().has_text("Endpoint *"));
  EXPECT_TRUE(items().has_text("https://minio.example.com:9000"));
  EXPECT_FALSE(items().has_text("Region"));

  open_provider_list();
  ASSERT_TRUE(frames.click("s3.provider:amazon-s3"));
  frames.run_frame();
  EXPECT_FALSE(v().editor_form->path_style);
  EXPECT_TRUE(items().has_text("Region"));
  EXPECT_TRUE(items().has_text("(derived from region \u2014 leave blank for AWS)"));

  // Drive appears the next time the list opens, with the app already running, so the two variables
  // are looked up again and not remembered from the start.
  EnvOverride drive(EnvOverride::Values{{"QUARN_GDRIVE_CLIENT_ID", "client.apps"}, {"QUARN_GDRIVE_CLIENT_SECRET", "s"}});
  open_provider_list();
  EXPECT_NE(items().find("s3.provider:google-drive"), nullptr);
}

TEST_F(StorageEditorTest, CtrlEnterSavesOnlyAValidFormAndEscapeWinsOverIt) {
  ConnectionForm f = editor_form_for("local-mount");
  f.name.clear();
  f.bucket = "/mnt/nas";
  open(f);
  // With no name, Ctrl+Enter must leave the form open. The message stays unset while the hint is
  // on screen, so the hint comes from checking the form as it is drawn, not from a failed save.
  frames.press(GLFW_KEY_ENTER, true);
  frames.run_frame();
  frames.run_frame();
  ASSERT_TRUE(v().editor_form);
  EXPECT_FALSE(v().editor_form->message);
  EXPECT_TRUE(items().has_text("Give the integration a name."));
  EXPECT_FALSE(enabled("common.save"));

  // Escape and Ctrl+Enter in one frame: the editor closes, nothing is saved.
  v().editor_form->name = "NAS";
  // The form has to be valid before both keys are pressed; otherwise the empty list below would
  // also result from a refused save and say nothing about Escape.
  frames.run_frame();
  EXPECT_TRUE(enabled("common.save"));
  frames.press_together({GLFW_KEY_ESCAPE, GLFW_KEY_ENTER}, true);
  frames.run_frame();
  EXPECT_FALSE(v().editor_form);
  EXPECT_TRUE(v().saved_connections.empty());

  // open() took its own copy, so f still has no name and needs one again here.
  open(f);
  v().editor_form->name = "NAS";
  frames.run_frame();
  // The keypad's Enter has to save just like the main one.
  frames.press(GLFW_KEY_KP_ENTER, true);
  frames.run_frame();
  ASSERT_FALSE(v().editor_form) << v().editor_form->message.value_or("");
  EXPECT_EQ(v().status_message, "Integration saved.");
  ASSERT_EQ(v().saved_connections.size(), 1u);
  EXPECT_EQ(v().saved_connections[0].bucket, "/mnt/nas");
  // Compares the view's list with a fresh load from the store, so the save must have reached the
  // store and not just the view.
  EXPECT_EQ(s3::load_s3_profiles(), v().saved_connections);
}

TEST_F(StorageEditorTest, ARunningTestGreysTheGridButEscapeStillCloses) {
  ConnectionForm f = editor_form_for("minio");
  // Only the flag is set and no connection test is running, so nothing can finish and enable the
  // grid again between the frames.
  f.testing = true;
  open(f);
  for (const char* id : {"##s3.field.name", "##s3.field.provider", "##s3.field.secret", "##s3.allow_http"})
    EXPECT_FALSE(enabled(id)) << id;
  EXPECT_FALSE(enabled("common.save"));
  EXPECT_FALSE(enabled("s3.test_connection"));
  EXPECT_TRUE(enabled("common.cancel"));
  // The form is not dirty, so Escape closes it without the unsaved changes prompt.
  frames.press(GLFW_KEY_ESCAPE);
  frames.run_frame();
  EXPECT_FALSE(v().editor_form);
}

TEST_F(StorageEditorTest, TheHttpWarningFollowsTheOptIn) {
  const std::string warning =
      "Unencrypted HTTP can expose credentials and file contents. Use it only for a trusted local endpoint.";
  ConnectionForm f = editor_form_for("minio");
  // The endpoint stays https throughout, which shows that the warning depends on the checkbox and
  // not on the address.
  f.endpoint = "https://minio.example.com:9000";
  open(f);
  EXPECT_FALSE(items().has_text(warning));
  ASSERT_TRUE(frames.click("##s3.allow_http"));
  frames.run_frame();
  EXPECT_TRUE(v().editor_form->allow_http);
  EXPECT_TRUE(v().editor_form->dirty);
  EXPECT_TRUE(items().has_text(warning));
  ASSERT_TRUE(frames.click("##s3.allow_http"));
  frames.run_frame();
  EXPECT_FALSE(items().has_text(warning));
}

TEST_F(StorageEditorTest, ATypedChangeMakesCancelAskFirst) {
  open(editor_form_for("minio"));
  // Nothing was typed, so Cancel closes the editor at once.
  ASSERT_TRUE(frames.click("common.cancel"));
  EXPECT_FALSE(v().editor_form);

  open(editor_form_for("minio"));
  ASSERT_TRUE(frames.click("##s3.field.name"));
  // The typed letter lands behind the existing text, giving "Namex", and marks the form dirty.
  frames.type("x");
  frames.run_frame();
  EXPECT_EQ(v().editor_form->name, "Namex");
  EXPECT_TRUE(v().editor_form->dirty);
  ASSERT_TRUE(frames.click("common.cancel"));
  ASSERT_TRUE(v().editor_form);
  EXPECT_TRUE(v().unsaved_prompt);
  frames.settle(3);
  EXPECT_TRUE(items().has_text("Changes to this connection have not been saved."));
  // Keeping on editing closes only the prompt. The form stays dirty, so the next Cancel asks again
  // and the discard path can be tried on the same form.
  ASSERT_TRUE(frames.click("s3.keep_editing"));
  EXPECT_FALSE(v().unsaved_prompt);
  ASSERT_TRUE(v().editor_form);
  ASSERT_TRUE(frames.click("common.cancel"));
  frames.settle(3);
  ASSERT_TRUE(frames.click("s3.discard_changes"));
  EXPECT_FALSE(v().editor_form);
  EXPECT_FALSE(v().unsaved_prompt);
}

}  // namespace
}  // namespace quarn::gui
