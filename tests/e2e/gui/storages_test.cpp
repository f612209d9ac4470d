// The Storages page as a person uses it: an s3rver bucket's connection typed into the editor key by
// key (its secret drawn masked, and afterwards in no plain file of the home or the window's own
// folders, only sealed with the account's key), tested, saved and opened; a file uploaded through
// the chooser, a folder made and browsed into, a download over a local file of the same name
// answered Replace, and the bucket's speed test. Then a local folder as a second connection, listed
// and written to through the same page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "tests/e2e/gui/gui_world.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::S3rver;
using quarn::testing::ShownItem;

constexpr const char* S3RVER_OBJECT = "._S3rver_object";

class GuiStorages : public GuiSuite {
 protected:
  // Answers the question drawn: "key:<name>" presses that key, anything else clicks that item.
  static bool answer_storage_question(GuiUser& user, const std::string& answer) {
    if (!answer.starts_with("key:")) return click_settled(user, answer);
    if (!user.gui().shot("settle.png")) return false;
    return user.display().run({"xdotool", "key", "--clearmodifiers", answer.substr(4)}).exit_code == 0;
  }
};

// The ids of the items the window drew last that start with `prefix`, in drawing order.
std::vector<std::string> item_ids(GuiUser& user, const std::string& prefix) {
  std::vector<std::string> out;
  const auto parsed = json::parse(user.gui().items_text());
  if (!parsed || !parsed->as_object()) return out;
  const json::Value* items = parsed->as_object()->find("items");
  if (!items || !items->as_array()) return out;
  for (const json::Value& entry : *items->as_array()) {
    const json::Object* o = entry.as_object();
    const json::Value* id = o ? o->find("id") : nullptr;
    if (id && id->as_string() && id->as_string()->starts_with(prefix)) out.push_back(*id->as_string());
  }
  return out;
}

// Types `text` into the field `id` as a keyboard does: a click puts the caret there, then each key
// goes to the window under the pointer.
bool type_into(GuiUser& user, const std::string& id, const std::string& text) {
  if (!user.click(id)) return false;
  return user.display().run({"xdotool", "type", "--delay", "20", text}).exit_code == 0;
}

// Types into a field that shows what it holds, and waits until it holds `text`.
::testing::AssertionResult typed(GuiUser& user, const std::string& id, const std::string& text) {
  if (!type_into(user, id, text)) return ::testing::AssertionFailure() << "could not type into " << id;
  if (!user.wait_item(id, [&](const ShownItem& i) { return i.label == text; }, 60s))
    return ::testing::AssertionFailure() << id << " never held \"" << text << "\": " << user.gui().items_text();
  return ::testing::AssertionSuccess();
}

// Chooses `option` in the provider list. The list shows eight rows and scrolls the rest, so the
// wheel brings the option into the rows' band first, a notch at a time, each waited for.
::testing::AssertionResult choose_provider(GuiUser& user, const std::string& option) {
  if (!user.click("##s3.field.provider")) return ::testing::AssertionFailure() << "no provider list";
  const auto first = user.wait_item("s3.provider:amazon-s3", {}, 30s);
  const auto second = user.wait_item("s3.provider:minio", {}, 30s);
  if (!first || !second) return ::testing::AssertionFailure() << "the list did not open: " << user.gui().items_text();
  const float bottom = first->y + 8 * (second->y - first->y);
  const std::string id = "s3.provider:" + option;
  for (int notch = 0; notch < 40; ++notch) {
    const auto target = user.wait_item(id, {}, 30s);
    const auto top = user.gui().item("s3.provider:amazon-s3");
    if (!target || !top) return ::testing::AssertionFailure() << "no " << id << ": " << user.gui().items_text();
    if (target->y + target->height <= bottom + 1) break;
    const std::string win = std::to_string(user.window());
    if (user.display().run({"xdotool", "mousemove", "--window", win, std::to_string(second->cx()),
                            std::to_string(second->cy())}).exit_code != 0 ||
        user.display().run({"xdotool", "click", "5"}).exit_code != 0)
      return ::testing::AssertionFailure() << "no wheel";
    const float was = target->y;
    if (!user.gui().wait_until([&] {
          const auto now = user.gui().item(id);
          return now && now->y != was;
        }, 30s))
      return ::testing::AssertionFailure() << id << " does not scroll: " << user.gui().items_text();
  }
  if (!user.click(id)) return ::testing::AssertionFailure() << "could not choose " << id;
  if (!user.wait_item("##s3.field.provider", [&](const ShownItem&) { return !user.gui().item(id); }, 30s))
    return ::testing::AssertionFailure() << "the list stayed open: " << user.gui().items_text();
  return ::testing::AssertionSuccess();
}

// The id of the saved connection named `name` in the page's list, once it is there.
std::string listed_connection(GuiUser& user, const std::string& name) {
  std::string found;
  (void)user.gui().wait_until([&] {
    for (const std::string& id : item_ids(user, "storage.connection:")) {
      const auto row = user.gui().item(id);
      if (row && row->label == name) found = id.substr(std::string_view("storage.connection:").size());
    }
    return !found.empty();
  });
  return found;
}

// Every regular file below each root whose bytes hold `text`.
std::string files_holding(const std::vector<std::string>& roots, const std::string& text) {
  std::string out;
  for (const std::string& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec) && quarn::testing::read_file_text(it->path().string()).find(text) != std::string::npos)
        out += it->path().string() + " ";
  }
  return out;
}

// The object keys s3rver holds in `bucket`, sorted.
std::vector<std::string> bucket_keys(const S3rver& s3, const std::string& bucket) {
  std::vector<std::string> keys;
  const fs::path root = fs::path(s3.data_dir()) / bucket;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root, ec).string();
    if (rel.ends_with(S3RVER_OBJECT)) keys.push_back(rel.substr(0, rel.size() - std::string_view(S3RVER_OBJECT).size()));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string object_blake3(const S3rver& s3, const std::string& bucket, const std::string& key) {
  return file_blake3(s3.data_dir() + "/" + bucket + "/" + key + S3RVER_OBJECT);
}

TEST_F(GuiStorages, AnS3rverBucketAndALocalFolderTypedInAreBrowsedWrittenAndMeasured) {
  S3rver s3("lab-files");
  ASSERT_TRUE(s3.ok()) << s3.error();
  GuiUser& dora = gui_user("dora");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(configure(dora, {{"signal", world_->signal_url()}, {"security_profile", "standard"}}));
  // s3rver checks the access key only, so the secret may be any text: one found nowhere else.
  const std::string secret = "gui-lab-secret-7c41e09b5a";
  const std::string picked = dora.home() + "/picked";
  write_random_file(picked + "/report.bin", 2 * 1024 * 1024 + 7, 501);
  write_random_file(picked + "/inner.txt", 12'345, 502);
  const std::string downloads = dora.home() + "/Downloads";
  const std::string shelf = dora.home() + "/shelf";
  write_random_file(shelf + "/old notes.txt", 4'000, 503);
  fs::create_directories(shelf + "/archive");

  ASSERT_NO_FATAL_FAILURE(open_window(dora));
  ASSERT_TRUE(dora.click("nav.connections")) << dora.gui().items_text();
  ASSERT_TRUE(dora.click("s3.new_integration_button")) << dora.gui().items_text();
  ASSERT_TRUE(dora.wait_item("##s3.field.name")) << dora.gui().items_text();
  ASSERT_TRUE(typed(dora, "##s3.field.name", "Lab bucket"));
  ASSERT_TRUE(choose_provider(dora, "minio"));
  ASSERT_TRUE(typed(dora, "##s3.field.endpoint", s3.endpoint()));
  ASSERT_TRUE(typed(dora, "##s3.field.bucket", s3.bucket()));
  ASSERT_TRUE(typed(dora, "##s3.field.access_key", S3rver::access_key));
  ASSERT_TRUE(type_into(dora, "##s3.field.secret", secret));
  // Plain http is refused until the person allows it; then the form is whole.
  ASSERT_TRUE(dora.gui().wait_until([&] { return dora.shows("Allow http://", true); })) << dora.gui().items_text();
  ASSERT_TRUE(dora.click("##s3.allow_http")) << dora.gui().items_text();
  ASSERT_TRUE(dora.gui().wait_until([&] {
    return dora.shows("Unencrypted HTTP can expose credentials", true) && !dora.shows("Allow http://\xE2\x80\x9D", true);
  })) << dora.gui().items_text();
  ASSERT_TRUE(dora.wait_item("common.save", [](const ShownItem& i) { return i.enabled; }, 60s))
      << dora.gui().items_text();
  // The item table names the secret field by its label, and the shot shows one mask glyph a
  // character, never the text.
  EXPECT_EQ(dora.gui().items_text().find(secret), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "editor-typed"));
  ASSERT_TRUE(dora.click("s3.test_connection"));
  ASSERT_TRUE(dora.gui().wait_until([&] { return dora.shows("\xE2\x9C\x93 reachable"); }, 120s))
      << dora.gui().items_text() << dora.gui().log();
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "editor-reachable"));
  ASSERT_TRUE(dora.click("common.save"));
  const std::string lab = listed_connection(dora, "Lab bucket");
  ASSERT_FALSE(lab.empty()) << dora.gui().items_text() << dora.gui().log();
  ASSERT_TRUE(dora.gui().wait_until([&] { return !dora.gui().item("##s3.field.name"); })) << dora.gui().items_text();

  // Saved: sealed with the account's key; no plain file of the home or the window's folders, nor the
  // window's output, holds it, and the desktop keyring needs no copy while the key is at hand.
  const std::string root = dora.home() + "/config";
  const auto secrets = sealed_secrets(*world_, dora.login(), root);
  ASSERT_TRUE(secrets) << secrets.error().message;
  EXPECT_EQ(secrets->contains("s3:" + lab) ? secrets->at("s3:" + lab) : std::string(), secret);
  EXPECT_EQ(files_holding({dora.home(), dora.gui().debug_dir(), dora.gui().runtime_dir(), shots_dir()}, secret), "");
  EXPECT_EQ(dora.gui().log().find(secret), std::string::npos);
  EXPECT_EQ(dora.keyring().secret_tool({"lookup", "service", "quarn.s3", "entry", lab}).output, "");

  // Opened: the listing shows the object s3rver's own start left (its probe.txt), with its size.
  ASSERT_TRUE(dora.click("storage.connection:" + lab));
  ASSERT_TRUE(dora.click("common.connect")) << dora.gui().items_text();
  ASSERT_TRUE(dora.wait_item("storage.item_menu:probe.txt", {}, 120s)) << dora.gui().items_text() << dora.gui().log();
  EXPECT_TRUE(dora.shows("5 B"));
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "bucket-opened"));
  dora.answer_chooser({picked + "/report.bin"});
  ASSERT_TRUE(dora.click("s3.upload_file", 60s));
  ASSERT_TRUE(dora.wait_item("storage.item_menu:report.bin", {}, 180s)) << dora.gui().items_text() << dora.gui().log();
  EXPECT_EQ(object_blake3(s3, s3.bucket(), "report.bin"), file_blake3(picked + "/report.bin"));

  // A new folder, opened from its row, takes a file of its own; the path bar leads back.
  ASSERT_TRUE(dora.click("s3.new_folder", 60s)) << dora.gui().items_text();
  ASSERT_TRUE(typed(dora, "storage_new_folder", "inbox"));
  ASSERT_TRUE(dora.click("common.create"));
  std::string inbox;
  ASSERT_TRUE(dora.gui().wait_until([&] {
    const auto rows = item_ids(dora, "storage.open:");
    if (rows.size() == 1) inbox = rows[0];
    return !inbox.empty() && !dora.gui().item("storage_new_folder");
  }, 120s)) << dora.gui().items_text() << dora.gui().log();
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "folder-made"));
  ASSERT_TRUE(dora.click(inbox, 60s));
  ASSERT_TRUE(dora.wait_item("storage.empty.upload_file", [](const ShownItem& i) { return i.enabled; }, 120s))
      << dora.gui().items_text();
  EXPECT_TRUE(dora.shows("inbox"));
  dora.answer_chooser({picked + "/inner.txt"});
  ASSERT_TRUE(dora.click("s3.upload_file"));
  std::string inner_menu;
  ASSERT_TRUE(dora.gui().wait_until([&] {
    const auto rows = item_ids(dora, "storage.item_menu:");
    if (rows.size() == 1) inner_menu = rows[0];
    return !inner_menu.empty();
  }, 180s)) << dora.gui().items_text() << dora.gui().log();
  EXPECT_TRUE(inner_menu.ends_with("inner.txt")) << inner_menu;
  EXPECT_EQ(object_blake3(s3, s3.bucket(), "inbox/inner.txt"), file_blake3(picked + "/inner.txt"));
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "inside-folder"));
  ASSERT_TRUE(dora.click("storage.crumb.root", 60s));
  ASSERT_TRUE(dora.wait_item("storage.item_menu:report.bin", {}, 120s)) << dora.gui().items_text();
  ASSERT_TRUE(dora.wait_item(inbox, {}, 60s));

  // A download over a local file of the same name asks, and Replace puts the bucket's bytes there.
  write_random_file(downloads + "/report.bin", 1'000, 504);
  ASSERT_TRUE(dora.click("storage.item_menu:report.bin"));
  ASSERT_TRUE(dora.click("s3.download")) << dora.gui().items_text();
  ASSERT_TRUE(dora.wait_item("s3.replace", {}, 60s)) << dora.gui().items_text();
  EXPECT_TRUE(dora.shows("Replace the local item, keep both with a numbered name, or cancel the download."));
  EXPECT_TRUE(dora.shows(downloads + "/report.bin"));
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "download-conflict"));
  ASSERT_TRUE(dora.click("s3.replace"));
  ASSERT_TRUE(dora.gui().wait_until(
      [&] { return file_blake3(downloads + "/report.bin") == file_blake3(picked + "/report.bin"); }, 180s))
      << dora.gui().items_text() << dora.gui().log();
  ASSERT_TRUE(dora.gui().wait_until([&] { return !dora.gui().item("s3.replace"); })) << dora.gui().items_text();
  EXPECT_EQ(tree_blake3(downloads).size(), 1u) << "a copy beside the replaced file";

  // The speed test moves its probe both ways and leaves nothing in the bucket.
  ASSERT_TRUE(dora.click("s3.connection_settings"));
  ASSERT_TRUE(dora.click("s3.speedtest", 60s)) << dora.gui().items_text();
  ASSERT_TRUE(dora.gui().wait_until([&] { return dora.shows("\xE2\x86\x91 ", true) && dora.shows("\xE2\x86\x93 ", true); },
                                    300s))
      << dora.gui().items_text() << dora.gui().log();
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "speed-test"));
  EXPECT_EQ(bucket_keys(s3, s3.bucket()), (std::vector<std::string>{"inbox/.keep", "inbox/inner.txt", "probe.txt", "report.bin"}));

  // A local folder as a second connection: no credentials, its files listed, an upload lands there.
  ASSERT_TRUE(dora.click("common.disconnect", 60s)) << dora.gui().items_text();
  ASSERT_TRUE(dora.click("s3.new_integration_button", 60s)) << dora.gui().items_text();
  ASSERT_TRUE(typed(dora, "##s3.field.name", "Shelf"));
  ASSERT_TRUE(choose_provider(dora, "local-mount"));
  ASSERT_TRUE(dora.gui().wait_until([&] { return !dora.gui().item("##s3.field.secret"); })) << dora.gui().items_text();
  ASSERT_TRUE(typed(dora, "##s3.field.bucket", shelf));
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "local-editor"));
  ASSERT_TRUE(dora.click("common.save", 60s)) << dora.gui().items_text();
  const std::string local = listed_connection(dora, "Shelf");
  ASSERT_FALSE(local.empty()) << dora.gui().items_text() << dora.gui().log();
  ASSERT_TRUE(dora.click("storage.connection:" + local, 60s));
  ASSERT_TRUE(dora.click("common.connect", 60s)) << dora.gui().items_text();
  ASSERT_TRUE(dora.wait_item("storage.item_menu:old notes.txt", {}, 120s)) << dora.gui().items_text() << dora.gui().log();
  EXPECT_EQ(item_ids(dora, "storage.open:").size(), 1u) << dora.gui().items_text();
  // Its tuning row shows no rates: those measured were the bucket's.
  ASSERT_TRUE(dora.wait_item("s3.speedtest", {}, 60s)) << dora.gui().items_text();
  EXPECT_FALSE(dora.shows("\xE2\x86\x91 ", true)) << dora.gui().items_text();
  dora.answer_chooser({picked + "/inner.txt"});
  ASSERT_TRUE(dora.click("s3.upload_file"));
  ASSERT_TRUE(dora.gui().wait_until([&] { return fs::exists(shelf + "/inner.txt") && dora.gui().item("storage.item_menu:inner.txt"); },
                                    180s))
      << dora.gui().items_text() << dora.gui().log();
  EXPECT_EQ(file_blake3(shelf + "/inner.txt"), file_blake3(picked + "/inner.txt"));
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "local-folder"));
  // Every write since left the bucket's secret where it was: sealed only.
  EXPECT_EQ(files_holding({dora.home(), dora.gui().debug_dir(), dora.gui().runtime_dir()}, secret), "");
}

// The s3rver bucket's connection typed into the editor, saved and opened; its listing shows.
::testing::AssertionResult open_bucket(GuiUser& user, const S3rver& s3, const std::string& name, const std::string& secret) {
  if (!user.click("nav.connections") || !user.click("s3.new_integration_button") || !user.wait_item("##s3.field.name"))
    return ::testing::AssertionFailure() << "no editor: " << user.gui().items_text();
  if (auto done = typed(user, "##s3.field.name", name); !done) return done;
  if (auto done = choose_provider(user, "minio"); !done) return done;
  for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
           {"##s3.field.endpoint", s3.endpoint()}, {"##s3.field.bucket", s3.bucket()}, {"##s3.field.access_key", S3rver::access_key}}) {
    if (auto done = typed(user, id, text); !done) return done;
  }
  if (!type_into(user, "##s3.field.secret", secret)) return ::testing::AssertionFailure() << "no secret field";
  if (!user.gui().wait_until([&] { return user.shows("Allow http://", true); }) || !user.click("##s3.allow_http") ||
      !user.wait_item("common.save", [](const ShownItem& i) { return i.enabled; }, 60s) || !user.click("common.save"))
    return ::testing::AssertionFailure() << "could not save: " << user.gui().items_text();
  const std::string id = listed_connection(user, name);
  if (id.empty() || !user.click("storage.connection:" + id) || !user.click("common.connect") ||
      !user.wait_item("storage.item_menu:probe.txt", {}, 120s))
    return ::testing::AssertionFailure() << "not opened: " << user.gui().items_text() << user.gui().log();
  return ::testing::AssertionSuccess();
}

// Each answer of the Storages page's questions about a taken name, through the window: an upload
// over an object of the bucket (Cancel or Escape keeps it, each Keep both the next free numbered
// name beside it, Replace the new bytes over it), a download over a local file (Cancel or Escape
// writes nothing, each Keep both the next free numbered name, Replace the bucket's bytes over it),
// and a folder kept beside its namesakes on the bucket and on disk.
TEST_F(GuiStorages, TakenNamesAreAnsweredOnTheBucketAndOnDisk) {
  S3rver s3("lab-answers");
  ASSERT_TRUE(s3.ok()) << s3.error();
  GuiUser& fay = gui_user("fay");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(configure(fay, {{"signal", world_->signal_url()}, {"security_profile", "standard"}}));
  const std::string first = fay.home() + "/first/report.bin", second = fay.home() + "/second/report.bin";
  write_random_file(first, 70'001, 511);
  write_random_file(second, 90'002, 512);
  const std::string downloads = fay.home() + "/Downloads";
  write_random_file(downloads + "/report.bin", 1'000, 513);
  const std::string local = file_blake3(downloads + "/report.bin");
  const std::string one = file_blake3(first), two = file_blake3(second);

  ASSERT_NO_FATAL_FAILURE(open_window(fay));
  ASSERT_TRUE(open_bucket(fay, s3, "Answers", "gui-answers-secret-1f"));
  fay.answer_chooser({first});
  ASSERT_TRUE(fay.click("s3.upload_file", 60s));
  ASSERT_TRUE(fay.wait_item("storage.item_menu:report.bin", {}, 180s)) << fay.gui().items_text() << fay.gui().log();
  ASSERT_EQ(object_blake3(s3, s3.bucket(), "report.bin"), one);

  struct Answer {
    const char* id;
    std::map<std::string, std::string> after;  // the bucket's objects (or the download folder) after it
  };
  const auto objects = [&] {
    std::map<std::string, std::string> out;
    for (const std::string& key : bucket_keys(s3, s3.bucket()))
      if (key != "probe.txt") out[key] = object_blake3(s3, s3.bucket(), key);
    return out;
  };
  const std::vector<Answer> uploads{
      {"common.cancel", {{"report.bin", one}}},
      {"key:Escape", {{"report.bin", one}}},
      {"s3.keep_both", {{"report.bin", one}, {"report (1).bin", two}}},
      {"s3.keep_both", {{"report.bin", one}, {"report (1).bin", two}, {"report (2).bin", two}}},
      {"s3.keep_both", {{"report.bin", one}, {"report (1).bin", two}, {"report (2).bin", two}, {"report (3).bin", two}}},
      {"s3.replace", {{"report.bin", two}, {"report (1).bin", two}, {"report (2).bin", two}, {"report (3).bin", two}}},
  };
  for (const Answer& a : uploads) {
    SCOPED_TRACE(std::string("upload, ") + a.id);
    fay.answer_chooser({second});
    ASSERT_TRUE(fay.click("s3.upload_file", 60s));
    ASSERT_TRUE(fay.wait_item("s3.replace", {}, 120s)) << fay.gui().items_text();
    EXPECT_TRUE(fay.shows("Replace the remote item, keep both with a numbered name, or cancel the upload."))
        << fay.gui().items_text();
    ASSERT_TRUE(answer_storage_question(fay, a.id)) << fay.gui().items_text();
    ASSERT_TRUE(fay.gui().wait_until([&] {
      if (fay.gui().item("s3.replace") || objects() != a.after) return false;
      for (const auto& [key, digest] : a.after)
        if (!fay.gui().item("storage.item_menu:" + key)) return false;
      return true;
    }, 180s)) << ::testing::PrintToString(objects()) << fay.gui().items_text() << fay.gui().log();
  }

  const std::vector<Answer> downloads_cases{
      {"common.cancel", {{"report.bin", local}}},
      {"key:Escape", {{"report.bin", local}}},
      {"s3.keep_both", {{"report.bin", local}, {"report (1).bin", two}}},
      {"s3.keep_both", {{"report.bin", local}, {"report (1).bin", two}, {"report (2).bin", two}}},
      {"s3.keep_both", {{"report.bin", local}, {"report (1).bin", two}, {"report (2).bin", two}, {"report (3).bin", two}}},
      {"s3.replace", {{"report.bin", two}, {"report (1).bin", two}, {"report (2).bin", two}, {"report (3).bin", two}}},
  };
  for (const Answer& a : downloads_cases) {
    SCOPED_TRACE(std::string("download, ") + a.id);
    ASSERT_TRUE(fay.click("storage.item_menu:report.bin", 60s)) << fay.gui().items_text();
    ASSERT_TRUE(fay.click("s3.download")) << fay.gui().items_text();
    ASSERT_TRUE(fay.wait_item("s3.replace", {}, 60s)) << fay.gui().items_text();
    EXPECT_TRUE(fay.shows(downloads + "/report.bin")) << fay.gui().items_text();
    ASSERT_TRUE(answer_storage_question(fay, a.id)) << fay.gui().items_text();
    ASSERT_TRUE(fay.gui().wait_until(
        [&] { return !fay.gui().item("s3.replace") && tree_blake3(downloads) == a.after; }, 180s))
        << ::testing::PrintToString(tree_blake3(downloads)) << fay.gui().items_text() << fay.gui().log();
  }
  std::map<std::string, std::string> expected = uploads.back().after;
  EXPECT_EQ(objects(), expected);

  // A folder sent up twice more beside itself, then down beside the local folder of its name.
  const std::string stash = fay.home() + "/picked/stash";
  write_random_file(stash + "/a.txt", 4'321, 514);
  write_random_file(stash + "/sub/b.txt", 1'234, 515);
  write_random_file(downloads + "/stash/mine.txt", 321, 516);
  const std::map<std::string, std::string> local_before = tree_blake3(downloads);
  for (const std::string folder : {"stash", "stash (1)", "stash (2)"}) {
    SCOPED_TRACE(folder);
    fay.answer_chooser({stash});
    ASSERT_TRUE(fay.click("s3.upload_folder", 60s));
    if (folder != "stash") {
      ASSERT_TRUE(fay.wait_item("s3.replace", {}, 120s)) << fay.gui().items_text();
      EXPECT_TRUE(fay.shows("Replacing a folder merges its contents and replaces files with matching names."))
          << fay.gui().items_text();
      ASSERT_TRUE(click_settled(fay, "s3.keep_both")) << fay.gui().items_text();
    }
    for (const char* file : {"a.txt", "sub/b.txt"}) expected[folder + "/" + file] = file_blake3(stash + "/" + file);
    ASSERT_TRUE(fay.gui().wait_until(
        [&] { return objects() == expected && fay.gui().item("storage.item_menu:" + folder); }, 180s))
        << ::testing::PrintToString(objects()) << fay.gui().items_text() << fay.gui().log();
  }
  ASSERT_TRUE(fay.click("storage.item_menu:stash", 60s)) << fay.gui().items_text();
  ASSERT_TRUE(fay.click("s3.download_folder")) << fay.gui().items_text();
  ASSERT_TRUE(fay.wait_item("s3.replace", {}, 60s)) << fay.gui().items_text();
  EXPECT_TRUE(fay.shows(downloads + "/stash")) << fay.gui().items_text();
  ASSERT_TRUE(click_settled(fay, "s3.keep_both")) << fay.gui().items_text();
  std::map<std::string, std::string> local_after = local_before;
  local_after["stash (1)/"] = "";
  local_after["stash (1)/sub/"] = "";
  local_after["stash (1)/a.txt"] = file_blake3(stash + "/a.txt");
  local_after["stash (1)/sub/b.txt"] = file_blake3(stash + "/sub/b.txt");
  ASSERT_TRUE(fay.gui().wait_until([&] { return !fay.gui().item("s3.replace") && tree_blake3(downloads) == local_after; },
                                   180s))
      << ::testing::PrintToString(tree_blake3(downloads)) << fay.gui().items_text() << fay.gui().log();
  EXPECT_EQ(objects(), expected);
}

}  // namespace
}  // namespace quarn::e2e
