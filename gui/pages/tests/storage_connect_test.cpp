// Opening saved connections and testing the editor's connection against the storage world's real
// stores; a secret pasted into the editor stays off the screen's record and reaches the store.
#include <string>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "core/secrets.hpp"
#include "core/sealed.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/pages/tests/storage_world_fixture.hpp"
#include "s3/endpoint.hpp"
#include "s3/profile_store.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using quarn::testing::ScopedEnv;

// Actions run through run_storage_action only start the work. The answers come back as posted
// replies that the page applies while frames run, so the tests wait with frames_until on the busy
// flags before reading the view.
class StorageConnectTest : public StorageWorldTest {
 protected:
  // True says only that the connect and its listing have stopped, not that they worked: callers
  // still check connected_id and error_message.
  bool open_and_list(const char* id) {
    run_storage_action(v(), sa::Connect{position(id)}, site());
    return frames_until([&] { return !v().connect_busy && !v().listing_busy; });
  }
  // Needs an open editor: with none the condition stays false and the wait can only run out. The
  // outcome is in test_state: 1 reachable, 0 failed, 2 for a fresh editor with no result yet.
  bool tested() {
    return frames_until([&] { return v().editor_form && !v().editor_form->testing; });
  }
  // Whether any recorded item or drawn text holds `part`.
  bool shown_anywhere(const std::string& part) {
    // The id is searched as well as the label, since a value could leak through either.
    for (const KitItem& i : app().items.items())
      if (i.id.find(part) != std::string::npos || i.label.find(part) != std::string::npos) return true;
    for (const std::string& t : app().items.texts())
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(StorageConnectTest, EveryKindOfSavedConnectionOpensAndLists) {
  std::filesystem::create_directories(world.local_folder() + "/inside");
  for (const char* id : {StorageWorld::S3_ID, StorageWorld::AZURE_ID, StorageWorld::GCS_ID, StorageWorld::LOCAL_ID,
                         StorageWorld::DRIVE_ID}) {
    SCOPED_TRACE(id);
    // Set anew on each pass, so it is on for GCS alone and off again when Drive opens last.
    world.google_api_for_gcs(std::string_view(id) == StorageWorld::GCS_ID);
    ASSERT_TRUE(open_and_list(id));
    EXPECT_EQ(v().connected_id, id) << v().error_message.value_or("");
    EXPECT_FALSE(v().error_message) << *v().error_message;
    EXPECT_EQ(v().status_message, "Connected.");
  }
  EXPECT_EQ(v().listing.size(), 0u);  // Drive: nothing uploaded yet
  // Going back from Drive's empty listing shows that the listing is replaced: the one entry is the
  // folder made at the top.
  ASSERT_TRUE(open_and_list(StorageWorld::LOCAL_ID));
  ASSERT_EQ(v().listing.size(), 1u);
  EXPECT_EQ(v().listing[0].name, "inside");
}

TEST_F(StorageConnectTest, AWrongSecretShowsTheStoresError) {
  // A service account the store does not know.
  world.google_api_for_gcs(true);
  // Replaces the saved secret with another account's key, so reading the secret succeeds and the
  // refusal has to come from the store.
  ASSERT_TRUE(s3::s3_secret_key(StorageWorld::GCS_ID, world.gcs().foreign_key_json()));
  ASSERT_TRUE(open_and_list(StorageWorld::GCS_ID));
  EXPECT_FALSE(v().connected_id);
  ASSERT_TRUE(v().error_message);
  EXPECT_TRUE(app().items.has_text("\xE2\x9C\x95 " + *v().error_message));
  // Rules out a failed read of the secret, whose message starts with these words.
  EXPECT_EQ(v().error_message->find("could not read"), std::string::npos);
}

TEST_F(StorageConnectTest, ASecretTheKeyringRefusesStopsTheConnect) {
  // Without the profile key the secret comes from the OS credential store, here with no bus to ask.
  derive_profile_key(std::nullopt);
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + world.scratch() + "/no-bus").c_str());
  ASSERT_TRUE(open_and_list(StorageWorld::S3_ID));
  EXPECT_FALSE(v().connected_id);
  ASSERT_TRUE(v().error_message);
  // The prefix places the failure at the read of the secret, before any store could refuse it.
  EXPECT_TRUE(v().error_message->starts_with("could not read the saved secret: OS keychain: ")) << *v().error_message;
}

TEST_F(StorageConnectTest, ConnectingAnotherWhileOneConnectsOpensTheLaterOnly) {
  // Counted before the first connect, as the wait below needs three more posts: two connect
  // replies and one listing. Without the count it could end while the S3 reply is still out, and
  // nothing would show that a late reply is ignored.
  const std::uint64_t posts = recorder->posts();
  run_storage_action(v(), sa::Connect{position(StorageWorld::S3_ID)}, site());
  run_storage_action(v(), sa::Connect{position(StorageWorld::LOCAL_ID)}, site());
  EXPECT_EQ(v().connecting_id, StorageWorld::LOCAL_ID);
  // Both connects and the later one's listing have answered.
  ASSERT_TRUE(frames_until([&] { return recorder->posts() >= posts + 3 && v().connected_id && !v().listing_busy; }));
  // A post is counted when it is queued, so one more frame lets the page take the last one before
  // the checks.
  frames->run_frame();
  EXPECT_EQ(v().connected_id, StorageWorld::LOCAL_ID);
  EXPECT_EQ(v().selected_id, StorageWorld::LOCAL_ID);
  EXPECT_FALSE(v().connect_busy);
  EXPECT_FALSE(v().error_message);
  EXPECT_TRUE(v().open_client && std::holds_alternative<std::shared_ptr<s3::ObjectStore>>(v().open_client->backend));
}

TEST_F(StorageConnectTest, TheEditorsTestReportsReachableOrTheStoresFailure) {
  // A saved connection's settings, its stored secret read by the test.
  run_storage_action(v(), sa::EditConnection{position(StorageWorld::S3_ID)}, site());
  run_storage_action(v(), sa::TestConnection{}, site());
  // The flag is already up when the action returns. tested() relies on this: otherwise it would
  // accept the state from before the test.
  EXPECT_TRUE(v().editor_form->testing);
  ASSERT_TRUE(tested());
  EXPECT_EQ(v().editor_form->test_state, 1) << v().editor_form->message.value_or("");
  EXPECT_TRUE(app().items.has_text("\xE2\x9C\x93 reachable"));

  // A missing bucket: the store's answer is the failure.
  v().editor_form->bucket = "no-such-bucket";
  run_storage_action(v(), sa::TestConnection{}, site());
  ASSERT_TRUE(tested());
  EXPECT_EQ(v().editor_form->test_state, 0);
  ASSERT_TRUE(v().editor_form->message);
  EXPECT_TRUE(s3::is_no_such_bucket(*v().editor_form->message)) << *v().editor_form->message;
  EXPECT_TRUE(app().items.has_text("\xE2\x9C\x95 failed"));

  // No secret saved for this id and none typed: the test runs with an empty one, and what fails is
  // the client's reading of it, never the read of the secret.
  world.google_api_for_gcs(true);
  // The form still holds the S3 connection, so every setting that would lead back to it is
  // replaced, the id under which its secret is stored included.
  v().editor_form->original_id = "never-saved";
  v().editor_form->provider_id = "google-cloud";
  v().editor_form->endpoint.clear();
  v().editor_form->bucket = world.gcs().bucket();
  v().editor_form->secret.clear();
  run_storage_action(v(), sa::TestConnection{}, site());
  ASSERT_TRUE(tested());
  EXPECT_EQ(v().editor_form->test_state, 0);
  ASSERT_TRUE(v().editor_form->message);
  EXPECT_EQ(v().editor_form->message->find("saved secret"), std::string::npos) << *v().editor_form->message;

  // A reply for an editor closed meanwhile changes nothing.
  const std::uint64_t seen = recorder->posts();
  run_storage_action(v(), sa::TestConnection{}, site());
  // No frame runs between these three actions, so the reply can only be applied once the new
  // editor is open.
  run_storage_action(v(), sa::CloseEditor{}, site());
  run_storage_action(v(), sa::NewConnection{}, site());
  ASSERT_TRUE(frames_until([&] { return recorder->posts() > seen; }));
  frames->run_frame();
  // The settings were those of the failed test above, so a reply that landed here would show as 0
  // with a message.
  EXPECT_EQ(v().editor_form->test_state, 2);
  EXPECT_FALSE(v().editor_form->message);
}

TEST_F(StorageConnectTest, APastedServiceAccountKeyIsMaskedSavedOnOneLineAndAccepted) {
  world.google_api_for_gcs(true);
  const std::string key = world.gcs().key_json();
  ASSERT_EQ(key.front(), '{');
  // Cuts off the outer braces so the key can be wrapped again in two ways: {"a":1} goes on the
  // clipboard with a line break inside each brace and is expected back as { "a":1 }, each break
  // turned into one space.
  const std::string inner = key.substr(1, key.size() - 2);
  const std::string three_lines = "{\n" + inner + "\n}";
  const std::string one_line = "{ " + inner + " }";

  ASSERT_TRUE(frames->click("s3.new_integration_button"));
  ASSERT_TRUE(v().editor_form);
  v().editor_form->name = "Pasted key";
  v().editor_form->provider_id = "google-cloud";
  v().editor_form->bucket = world.gcs().bucket();
  v().editor_form->endpoint.clear();
  frames->run_frame();
  // The click gives the field the focus, without which Ctrl+V would not reach it.
  ASSERT_TRUE(frames->click("##s3.field.secret"));
  ImGui::SetClipboardText(three_lines.c_str());
  frames->press(GLFW_KEY_V, true);
  frames->run_frame();
  // This second frame draws the form with the pasted text already in it, so the record searched
  // below is one where a leak would show.
  frames->run_frame();
  ASSERT_TRUE(v().editor_form);
  EXPECT_EQ(v().editor_form->secret, one_line);
  EXPECT_TRUE(v().editor_form->secret_entered);
  EXPECT_TRUE(v().editor_form->dirty);
  for (const std::string& part : {std::string("PRIVATE KEY"), inner.substr(0, 40), std::string(world.gcs().client_email)})
    EXPECT_FALSE(shown_anywhere(part)) << part;
  // The field must still be in the record; otherwise the searches above would also pass with no
  // field drawn.
  const KitItem* field = app().items.find("##s3.field.secret");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->label, "Service account JSON");

  // Runs before saving, so the secret used is the form's flattened text.
  run_storage_action(v(), sa::TestConnection{}, site());
  ASSERT_TRUE(tested());
  EXPECT_EQ(v().editor_form->test_state, 1) << v().editor_form->message.value_or("");

  // Ctrl+Enter saves and closes the editor.
  frames->press(GLFW_KEY_ENTER, true);
  frames->run_frame();
  ASSERT_FALSE(v().editor_form) << v().editor_form->message.value_or("");
  // A new connection is appended, hence back(). The reference points into the vector, so no
  // connection may be added or removed before its last use.
  const s3::Profile& saved = v().saved_connections.back();
  EXPECT_EQ(saved.name, "Pasted key");
  EXPECT_EQ(v().selected_id, saved.id);
  auto stored = s3::read_s3_secret_key(saved.id);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, one_line);
  // Connects with the secret as stored, since the form is gone.
  ASSERT_TRUE(open_and_list(saved.id.c_str()));
  EXPECT_EQ(v().connected_id, saved.id) << v().error_message.value_or("");
}

TEST_F(StorageConnectTest, ATypedSecretNeverReachesTheRecord) {
  ASSERT_TRUE(frames->click("s3.new_integration_button"));
  frames->run_frame();
  ASSERT_TRUE(frames->click("##s3.field.secret"));
  frames->type("Typed-S3cret-Value");
  frames->run_frame();
  frames->run_frame();
  ASSERT_TRUE(v().editor_form);
  // Proves the typing arrived, without which finding no trace of it would mean nothing.
  EXPECT_EQ(v().editor_form->secret, "Typed-S3cret-Value");
  EXPECT_TRUE(v().editor_form->secret_entered);
  // Fragments are searched too, so a value shown only in part also fails.
  for (const char* part : {"Typed-S3cret-Value", "S3cret", "Typed-"}) EXPECT_FALSE(shown_anywhere(part)) << part;
}

}  // namespace
}  // namespace quarn::gui
