// The desktop program's Cloud page against the hosted world, as a person uses it at the window: a
// folder picked in the chooser goes up with its tree, a file over 16 MiB goes up over the hub's
// QUIC plane with the switch on, and a download into a folder that already holds the name is kept
// beside it. Then a new folder, a rename, a move through the folder picker, a copy pasted into its
// own folder twice (the second "(copy)" name is taken, so the hub's 409 sends it on to "(copy 2)"),
// and a folder downloaded as a zip that `unzip -t` accepts. A link with a password, made in the
// share dialog, opens in Chromium only with it; a move onto a taken name is refused with a 409, asked
// about and replaced; and the usage card shows the hub's own rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "tests/e2e/cloud/hub_calls.hpp"
#include "tests/e2e/gui/gui_world.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/page_browser/page_browser.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::ShownItem;

constexpr std::uint64_t MIB = 1024 * 1024;

// Whether a figure as a page shows it ("21.7 MB", units of 1000) is `bytes` to its last digit.
bool shows_figure(const std::string& shown, std::uint64_t bytes) {
  const auto space = shown.find(' ');
  if (space == std::string::npos) return false;
  const std::string unit = shown.substr(space + 1);
  const std::vector<std::string> units{"B", "KB", "MB", "GB", "TB"};
  const auto at = std::find(units.begin(), units.end(), unit);
  if (at == units.end()) return false;
  const double scale = std::pow(1000.0, static_cast<double>(at - units.begin()));
  const double figure = std::stod(shown.substr(0, space));
  const double digit = at == units.begin() ? 0.5 : 0.05;
  return std::abs(static_cast<double>(bytes) / scale - figure) <= digit + 1e-9;
}

class GuiCloud : public GuiSuite {
 protected:
  std::map<std::string, std::string> stored(const CloudUser& user) const { return world_->stored_objects(user); }

  // The front's log once it stopped growing: it writes a request's line when its stream closes,
  // which can come a moment after the answer reached the window.
  std::size_t quiet_log_size() const {
    std::size_t last = log_lines(*world_, "").size();
    int quiet = 0;
    (void)quarn::testing::eventually(
        [&] {
          const std::size_t now = log_lines(*world_, "").size();
          quiet = now == last ? quiet + 1 : 0;
          last = now;
          return quiet >= 10;
        },
        60s, 100ms);
    return last;
  }
  std::vector<std::string> log_after(std::size_t from) const {
    auto all = log_lines(*world_, "");
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  // Opens the row's "•••" menu and picks `entry` in it.
  bool row_menu(GuiUser& user, const std::string& row, const std::string& entry) {
    return user.click("menu:" + row) && click_settled(user, entry);
  }
  // Clicks the field `id` and types `text` over what it held; true once the field shows it.
  // A busy window can take the first keys before the field it was clicked into is active and lose
  // them; as a person would, the text is selected and typed again until the field holds it.
  bool type_into(GuiUser& user, const std::string& id, const std::string& text) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!user.click(id) || user.display().run({"xdotool", "key", "--clearmodifiers", "ctrl+a"}).exit_code != 0 ||
          user.display().run({"xdotool", "type", "--delay", "20", text}).exit_code != 0)
        return false;
      if (user.wait_item(id, [&](const ShownItem& i) { return i.label == text; }, 30s)) return true;
    }
    return false;
  }
  // Answers the question drawn: "key:<name>" presses that key, anything else clicks that item.
  bool answer_question(GuiUser& user, const std::string& answer) {
    if (!answer.starts_with("key:")) return click_settled(user, answer);
    if (!user.gui().shot("settle.png")) return false;
    return user.display().run({"xdotool", "key", "--clearmodifiers", answer.substr(4)}).exit_code == 0;
  }
  // The page no longer lists transfers.
  bool transfers_done(GuiUser& user, std::chrono::milliseconds limit = 300s) {
    return user.gui().wait_until([&] { return !user.shows("Transfers (", true); }, limit);
  }
  // The first text of the last frame that starts with `head`, empty when none does.
  std::string text_starting(GuiUser& user, const std::string& head) {
    const auto parsed = json::parse(user.gui().items_text());
    if (!parsed || !parsed->as_object()) return {};
    if (const json::Value* texts = parsed->as_object()->find("texts"); texts && texts->as_array())
      for (const json::Value& t : *texts->as_array())
        if (t.as_string() && t.as_string()->starts_with(head)) return *t.as_string();
    if (const json::Value* items = parsed->as_object()->find("items"); items && items->as_array())
      for (const json::Value& entry : *items->as_array())
        if (const json::Object* o = entry.as_object())
          if (const json::Value* label = o->find("label"); label && label->as_string() && label->as_string()->starts_with(head))
            return *label->as_string();
    return {};
  }
};

TEST_F(GuiCloud, UploadsBrowsesMovesSharesAndShowsTheHubsFigures) {
  QUARN_NEED_BROWSER();
  GuiUser& carol = gui_user("carol+premium");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(configure(carol, {{"signal", world_->signal_url()}, {"security_profile", "standard"}}));
  const std::string downloads = carol.home() + "/Downloads";
  fs::create_directories(downloads);
  const std::string picked = carol.home() + "/picked";
  write_random_file(picked + "/album/a.txt", 1'234, 301);
  write_random_file(picked + "/album/c.txt", 5'555, 302);
  write_random_file(picked + "/album/deep/b.bin", 300'001, 303);
  const std::string big = picked + "/big.bin";
  write_random_file(big, 17 * MIB + 5, 304);

  ASSERT_NO_FATAL_FAILURE(open_window(carol));
  ASSERT_TRUE(carol.click("cloud.title")) << carol.gui().items_text();
  ASSERT_TRUE(carol.wait_item("s3.upload_folder", [](const ShownItem& i) { return i.enabled; }))
      << carol.gui().items_text() << carol.gui().log();

  // A folder from the chooser lands with its tree below the folder shown.
  carol.answer_chooser({picked + "/album"});
  ASSERT_TRUE(carol.click("s3.upload_folder"));
  ASSERT_TRUE(carol.wait_item("row:album")) << carol.gui().items_text() << "\nchooser: " << carol.chooser_args();
  EXPECT_NE(carol.chooser_args().find("--directory"), std::string::npos) << carol.chooser_args();
  std::map<std::string, std::string> expected{{"album/a.txt", file_blake3(picked + "/album/a.txt")},
                                              {"album/c.txt", file_blake3(picked + "/album/c.txt")},
                                              {"album/deep/b.bin", file_blake3(picked + "/album/deep/b.bin")}};
  ASSERT_TRUE(carol.gui().wait_until([&] { return stored(carol) == expected && !carol.shows("Transfers (", true); }))
      << ::testing::PrintToString(stored(carol)) << carol.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "folder-uploaded"));

  // Past 16 MiB over QUIC with the switch on: no upload request passes the HTTPS front.
  ASSERT_TRUE(carol.click("cloud.quic_switch"));
  ASSERT_TRUE(carol.gui().wait_until([&] { return carol.shows("uploads: QUIC", true); })) << carol.gui().items_text();
  const std::size_t before_big = quiet_log_size();
  carol.answer_chooser({big});
  ASSERT_TRUE(carol.click("s3.upload_file"));
  expected["big.bin"] = file_blake3(big);
  ASSERT_TRUE(carol.gui().wait_until(
      [&] { return stored(carol) == expected && carol.gui().item("row:big.bin") && !carol.shows("Transfers (", true); },
      300s))
      << ::testing::PrintToString(stored(carol)) << carol.gui().items_text();
  (void)quiet_log_size();
  for (const std::string& line : log_after(before_big)) {
    EXPECT_FALSE(line.starts_with("PUT ")) << line;
    EXPECT_FALSE(line.starts_with("POST /storage/upload")) << line;
  }
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "big-over-quic"));

  // A download whose name the download folder already holds, kept beside it.
  ASSERT_TRUE(carol.click("open:album"));
  ASSERT_TRUE(carol.wait_item("row:a.txt")) << carol.gui().items_text();
  ASSERT_TRUE(row_menu(carol, "a.txt", "s3.download")) << carol.gui().items_text();
  ASSERT_TRUE(carol.gui().wait_until([&] { return file_blake3(downloads + "/a.txt") == expected["album/a.txt"]; }))
      << carol.gui().items_text();
  ASSERT_TRUE(transfers_done(carol));
  ASSERT_TRUE(row_menu(carol, "a.txt", "s3.download")) << carol.gui().items_text();
  ASSERT_TRUE(carol.wait_item("cloud.download_keep_both")) << carol.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "download-clash"));
  ASSERT_TRUE(click_settled(carol, "cloud.download_keep_both"));
  ASSERT_TRUE(carol.gui().wait_until([&] { return file_blake3(downloads + "/a (1).txt") == expected["album/a.txt"]; }))
      << carol.gui().items_text();
  ASSERT_TRUE(transfers_done(carol));
  EXPECT_EQ(tree_blake3(downloads), (std::map<std::string, std::string>{{"a.txt", expected["album/a.txt"]},
                                                                        {"a (1).txt", expected["album/a.txt"]}}));

  // A new folder, typed into its row.
  ASSERT_TRUE(carol.click("s3.new_folder"));
  ASSERT_TRUE(type_into(carol, "cloud.new_folder_field", "docs")) << carol.gui().items_text();
  ASSERT_TRUE(carol.click("common.create"));
  ASSERT_TRUE(carol.wait_item("row:docs")) << carol.gui().items_text();

  // A rename in the row's strip.
  ASSERT_TRUE(row_menu(carol, "a.txt", "s3.rename")) << carol.gui().items_text();
  ASSERT_TRUE(type_into(carol, "cloud.rename_field", "notes.txt")) << carol.gui().items_text();
  ASSERT_TRUE(carol.click("common.save"));
  ASSERT_TRUE(carol.gui().wait_until([&] { return carol.gui().item("row:notes.txt") && !carol.gui().item("row:a.txt"); }))
      << carol.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "renamed"));

  // Moved into the new folder through the folder picker.
  ASSERT_TRUE(row_menu(carol, "notes.txt", "cloud.move_to")) << carol.gui().items_text();
  ASSERT_TRUE(click_settled(carol, "cloud.picker_folder.album/docs")) << carol.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "move-picker"));
  ASSERT_TRUE(click_settled(carol, "cloud.picker_move_here")) << carol.gui().items_text();
  ASSERT_TRUE(carol.gui().wait_until([&] { return !carol.gui().item("row:notes.txt") && carol.shows("Moved 1 item(s)"); }))
      << carol.gui().items_text();

  // A copy pasted twice into its own folder: "(copy)", then, that name taken, "(copy 2)".
  ASSERT_TRUE(carol.click("open:docs"));
  ASSERT_TRUE(carol.wait_item("row:notes.txt")) << carol.gui().items_text();
  ASSERT_TRUE(row_menu(carol, "notes.txt", "cloud.copy")) << carol.gui().items_text();
  const std::size_t before_copies = quiet_log_size();
  ASSERT_TRUE(carol.click("cloud.paste"));
  ASSERT_TRUE(carol.wait_item("row:notes (copy).txt")) << carol.gui().items_text();
  ASSERT_TRUE(carol.click("cloud.paste"));
  ASSERT_TRUE(carol.wait_item("row:notes (copy 2).txt")) << carol.gui().items_text();
  (void)quiet_log_size();
  std::vector<std::string> statuses;
  for (const std::string& line : log_after(before_copies))
    if (line.starts_with("POST /storage/copy ")) statuses.push_back(line);
  std::size_t refused = 0, taken = 0;
  for (const std::string& line : statuses) {
    if (line.find(" 409 ") != std::string::npos) ++refused;
    if (line.find(" 200 ") != std::string::npos) ++taken;
  }
  EXPECT_EQ(refused, 1u) << ::testing::PrintToString(statuses);
  EXPECT_EQ(taken, 2u) << ::testing::PrintToString(statuses);
  expected.erase("album/a.txt");
  for (const char* name : {"notes.txt", "notes (copy).txt", "notes (copy 2).txt"})
    expected[std::string("album/docs/") + name] = file_blake3(picked + "/album/a.txt");
  std::map<std::string, std::string> now = stored(carol);
  now.erase("album/docs/.keep");  // the hub's marker of a folder made on the page
  EXPECT_EQ(now, expected);
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "copies"));

  // The picked folder back down as a zip, whole.
  ASSERT_TRUE(carol.click("cloud.root"));
  ASSERT_TRUE(carol.wait_item("row:album")) << carol.gui().items_text();
  ASSERT_TRUE(row_menu(carol, "album", "cloud.download_zip")) << carol.gui().items_text();
  const std::string zip = downloads + "/album.zip";
  ASSERT_TRUE(carol.gui().wait_until([&] { return fs::exists(zip) && !carol.shows("Transfers (", true); }, 300s))
      << carol.gui().items_text();
  const auto tested = quarn::testing::run_command({"unzip", "-t", zip});
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  const std::string unpacked = carol.home() + "/unpacked";
  const auto unzipped = quarn::testing::run_command({"unzip", "-q", zip, "-d", unpacked});
  ASSERT_EQ(unzipped.exit_code, 0) << unzipped.output;
  std::map<std::string, std::string> in_zip;
  for (const auto& [path, digest] : tree_blake3(unpacked))
    if (!path.ends_with("/")) in_zip[path] = digest;
  std::map<std::string, std::string> in_album;
  for (const auto& [key, digest] : expected)
    if (key.starts_with("album/")) in_album[key.substr(6)] = digest;
  EXPECT_EQ(in_zip, in_album);

  // A link with a password: the share page asks for it, and with it gives the bytes.
  ASSERT_TRUE(carol.click("open:album"));
  ASSERT_TRUE(carol.wait_item("row:c.txt")) << carol.gui().items_text();
  ASSERT_TRUE(row_menu(carol, "c.txt", "cloud.share")) << carol.gui().items_text();
  ASSERT_TRUE(click_settled(carol, "##cloud.share_password")) << carol.gui().items_text();
  ASSERT_EQ(carol.display().run({"xdotool", "type", "--delay", "20", "tulip 42"}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "share-form"));
  ASSERT_TRUE(click_settled(carol, "cloud.share_create")) << carol.gui().items_text();
  const auto link = carol.wait_item("##cloud.share_link", [](const ShownItem& i) { return !i.label.empty(); });
  ASSERT_TRUE(link) << carol.gui().items_text();
  const std::string token = link->label.substr(link->label.rfind('/') + 1);
  EXPECT_EQ(link->label, world_->base_url() + "/storage/s/" + token);
  EXPECT_EQ(world_->sql("select path, is_dir, pass_hash is not null, revoked from cloud_shares where token = '" + token +
                        "'"),
            "album/c.txt|f|t|f");
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "share-link"));
  HubCalls calls(*world_);
  auto out = calls.browse("share_page_file.js", link->label, R"(,"password":"tulip 42")");
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_EQ(out["gate"], "true");
  EXPECT_EQ(out["wrongContent"], "false");
  EXPECT_EQ(out["content"], "true");
  EXPECT_EQ(file_blake3(out["file"]), expected["album/c.txt"]);
  ASSERT_TRUE(click_settled(carol, "common.close")) << carol.gui().items_text();

  // A move onto a name the folder holds: the hub refuses it with a 409, the window asks, and
  // Replace moves it over the one there.
  ASSERT_TRUE(row_menu(carol, "c.txt", "cloud.copy")) << carol.gui().items_text();
  ASSERT_TRUE(carol.click("open:docs"));
  ASSERT_TRUE(carol.wait_item("row:notes.txt")) << carol.gui().items_text();
  ASSERT_TRUE(carol.click("cloud.paste"));
  ASSERT_TRUE(carol.wait_item("row:c.txt")) << carol.gui().items_text();
  ASSERT_TRUE(carol.click("crumb:album"));
  ASSERT_TRUE(carol.wait_item("open:deep")) << carol.gui().items_text();
  const std::size_t before_move = quiet_log_size();
  ASSERT_TRUE(row_menu(carol, "c.txt", "cloud.move_to")) << carol.gui().items_text();
  ASSERT_TRUE(click_settled(carol, "cloud.picker_folder.album/docs")) << carol.gui().items_text();
  ASSERT_TRUE(click_settled(carol, "cloud.picker_move_here")) << carol.gui().items_text();
  ASSERT_TRUE(carol.wait_item("cloud.conflict_confirm")) << carol.gui().items_text();
  EXPECT_TRUE(carol.shows("A file with this name already exists in \u201cdocs\u201d.")) << carol.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "move-conflict"));
  ASSERT_TRUE(click_settled(carol, "cloud.conflict_confirm"));
  ASSERT_TRUE(carol.gui().wait_until([&] { return !carol.gui().item("row:c.txt") && carol.shows("Moved 1 item(s)"); }))
      << carol.gui().items_text();
  (void)quiet_log_size();
  std::vector<std::string> moves;
  for (const std::string& line : log_after(before_move))
    if (line.starts_with("POST /storage/move ")) moves.push_back(line.substr(0, line.rfind(' ')));
  EXPECT_EQ(moves.size(), 2u) << ::testing::PrintToString(moves);
  if (moves.size() == 2) {
    EXPECT_TRUE(moves[0].ends_with(" 409")) << moves[0];
    EXPECT_TRUE(moves[1].ends_with(" 200")) << moves[1];
  }
  expected["album/docs/c.txt"] = expected["album/c.txt"];
  expected.erase("album/c.txt");
  ASSERT_TRUE(carol.gui().wait_until([&] {
    now = stored(carol);
    now.erase("album/docs/.keep");
    return now == expected;
  })) << ::testing::PrintToString(now);

  // The usage card: the account's figures as the hub's rows hold them, once the page asked anew.
  ASSERT_TRUE(carol.click("common.refresh"));
  ASSERT_TRUE(carol.click("statusbar.usage")) << carol.gui().items_text();
  static const std::regex storage_line(R"(^Storage: ([0-9.]+ [KMGT]?B) / )");
  static const std::regex traffic_line(R"(^Traffic \(([0-9-]+)\): \S+ ([0-9.]+ [KMGT]?B) / .* \S+ ([0-9.]+ [KMGT]?B) / )");
  std::string storage, traffic, rows;
  const bool equal = carol.gui().wait_until(
      [&] {
        const std::string usage = world_->sql("select bytes from cloud_usage where user_sub = '" + carol.login() + "'");
        rows = usage + " " +
               world_->sql("select ym || ' ' || ingress || ' ' || egress from cloud_traffic where user_sub = '" +
                           carol.login() + "'");
        std::istringstream fields(rows);
        std::uint64_t bytes = 0, up = 0, down = 0;
        std::string month;
        if (!(fields >> bytes >> month >> up >> down)) return false;
        storage = text_starting(carol, "Storage: ");
        traffic = text_starting(carol, "Traffic (");
        std::smatch s, t;
        return std::regex_search(storage, s, storage_line) && std::regex_search(traffic, t, traffic_line) &&
               shows_figure(s[1].str(), bytes) && t[1].str() == month && shows_figure(t[2].str(), up) &&
               shows_figure(t[3].str(), down);
      },
      120s);
  EXPECT_TRUE(equal) << "rows: " << rows << "\ncard: " << storage << " | " << traffic << "\n" << carol.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "usage"));
  EXPECT_TRUE(carol.shows("Shared links (1)")) << carol.gui().items_text();
}

// Each answer of the window's questions about a name that is taken, through the window: an upload
// over a stored name (Cancel or Escape keeps the stored bytes, Overwrite or Enter puts the new ones
// there), a download over a local file (Cancel or Escape writes nothing, each Keep both or Enter the
// next free numbered name beside it, Replace the stored bytes over it), a move whose destination is
// opened folder by folder in the picker, from names it has not listed yet, and a folder downloaded
// plainly and as a zip beside the local ones of its name.
TEST_F(GuiCloud, TakenNamesAreAnsweredAndThePickerOpensFoldersInTurn) {
  GuiUser& erin = gui_user("erin+premium");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(configure(erin, {{"signal", world_->signal_url()}, {"security_profile", "standard"}}));
  const std::string downloads = erin.home() + "/Downloads";
  const std::string first = erin.home() + "/first/notes.txt", second = erin.home() + "/second/notes.txt",
                    third = erin.home() + "/third/notes.txt";
  write_random_file(first, 3'001, 311);
  write_random_file(second, 4'002, 312);
  write_random_file(third, 5'003, 317);
  write_random_file(downloads + "/notes.txt", 555, 313);
  // A file at each level: s3rver lists a folder only when an object lies directly below it.
  const std::string box = erin.home() + "/picked/box";
  write_random_file(box + "/top.txt", 70, 314);
  write_random_file(box + "/inner/mid.txt", 71, 315);
  write_random_file(box + "/inner/deep/seed.txt", 72, 316);
  const std::string local = file_blake3(downloads + "/notes.txt");

  ASSERT_NO_FATAL_FAILURE(open_window(erin));
  ASSERT_TRUE(erin.click("cloud.title")) << erin.gui().items_text();
  ASSERT_TRUE(erin.wait_item("s3.upload_file", [](const ShownItem& i) { return i.enabled; }))
      << erin.gui().items_text() << erin.gui().log();
  erin.answer_chooser({first});
  ASSERT_TRUE(erin.click("s3.upload_file"));
  std::map<std::string, std::string> expected{{"notes.txt", file_blake3(first)}};
  ASSERT_TRUE(erin.gui().wait_until([&] { return stored(erin) == expected && erin.gui().item("row:notes.txt"); }))
      << ::testing::PrintToString(stored(erin)) << erin.gui().items_text();
  ASSERT_TRUE(transfers_done(erin));

  // The same name again from another folder: the window asks before anything goes up.
  struct Upload {
    const char* answer;
    std::string from;    // the local file sent up under the taken name
    std::string stored;  // the object's bytes after the answer
  };
  const std::vector<Upload> uploads{{"common.cancel", second, file_blake3(first)},
                                    {"key:Escape", second, file_blake3(first)},
                                    {"key:Return", second, file_blake3(second)},
                                    {"cloud.overwrite_confirm", third, file_blake3(third)}};
  for (const Upload& u : uploads) {
    SCOPED_TRACE(u.answer);
    erin.answer_chooser({u.from});
    ASSERT_TRUE(erin.click("s3.upload_file"));
    ASSERT_TRUE(erin.wait_item("cloud.overwrite_confirm")) << erin.gui().items_text();
    EXPECT_TRUE(erin.shows("These already exist in this folder:")) << erin.gui().items_text();
    EXPECT_TRUE(erin.shows("\u2022 notes.txt", true)) << erin.gui().items_text();
    ASSERT_TRUE(answer_question(erin, u.answer)) << erin.gui().items_text();
    ASSERT_TRUE(erin.gui().wait_until([&] { return !erin.gui().item("cloud.overwrite_confirm"); })) << erin.gui().items_text();
    expected["notes.txt"] = u.stored;
    ASSERT_TRUE(erin.gui().wait_until([&] { return stored(erin) == expected && !erin.shows("Transfers (", true); }))
        << ::testing::PrintToString(stored(erin)) << erin.gui().items_text();
  }

  // A download over the local file of that name, answered each way in turn.
  struct Download {
    const char* answer;
    std::map<std::string, std::string> after;  // the download folder after the answer
  };
  const std::string up = file_blake3(third);
  const std::vector<Download> downloads_cases{
      {"common.cancel", {{"notes.txt", local}}},
      {"key:Escape", {{"notes.txt", local}}},
      {"cloud.download_keep_both", {{"notes.txt", local}, {"notes (1).txt", up}}},
      {"cloud.download_keep_both", {{"notes.txt", local}, {"notes (1).txt", up}, {"notes (2).txt", up}}},
      {"key:Return", {{"notes.txt", local}, {"notes (1).txt", up}, {"notes (2).txt", up}, {"notes (3).txt", up}}},
      {"cloud.download_replace", {{"notes.txt", up}, {"notes (1).txt", up}, {"notes (2).txt", up}, {"notes (3).txt", up}}},
  };
  for (const Download& d : downloads_cases) {
    SCOPED_TRACE(d.answer);
    ASSERT_TRUE(row_menu(erin, "notes.txt", "s3.download")) << erin.gui().items_text();
    ASSERT_TRUE(erin.wait_item("cloud.download_keep_both")) << erin.gui().items_text();
    EXPECT_TRUE(erin.shows("\u201cnotes.txt\u201d already exists in the download folder.", true)) << erin.gui().items_text();
    ASSERT_TRUE(answer_question(erin, d.answer)) << erin.gui().items_text();
    ASSERT_TRUE(erin.gui().wait_until([&] {
      return !erin.gui().item("cloud.download_keep_both") && !erin.shows("Transfers (", true) &&
             tree_blake3(downloads) == d.after;
    })) << ::testing::PrintToString(tree_blake3(downloads)) << erin.gui().items_text();
  }
  EXPECT_EQ(stored(erin), expected);

  // A folder tree goes up; the picker lists only the root's folders, and each folder opened in it
  // lists its own, down to the one the file is moved into.
  erin.answer_chooser({box});
  ASSERT_TRUE(erin.click("s3.upload_folder"));
  for (const char* file : {"top.txt", "inner/mid.txt", "inner/deep/seed.txt"})
    expected[std::string("box/") + file] = file_blake3(box + "/" + file);
  ASSERT_TRUE(erin.gui().wait_until([&] { return stored(erin) == expected && erin.gui().item("row:box") && !erin.shows("Transfers (", true); }))
      << ::testing::PrintToString(stored(erin)) << erin.gui().items_text();
  ASSERT_TRUE(row_menu(erin, "notes.txt", "cloud.move_to")) << erin.gui().items_text();
  for (const char* folder : {"box", "box/inner", "box/inner/deep"}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(click_settled(erin, std::string("cloud.picker_folder.") + folder)) << erin.gui().items_text();
  }
  ASSERT_NO_FATAL_FAILURE(shoot(erin, "picker-opened-deep"));
  ASSERT_TRUE(click_settled(erin, "cloud.picker_move_here")) << erin.gui().items_text();
  expected.erase("notes.txt");
  expected["box/inner/deep/notes.txt"] = up;
  ASSERT_TRUE(erin.gui().wait_until([&] { return !erin.gui().item("row:notes.txt") && erin.shows("Moved 1 item(s)"); }))
      << erin.gui().items_text();
  ASSERT_TRUE(erin.gui().wait_until([&] { return stored(erin) == expected; })) << ::testing::PrintToString(stored(erin));

  // The folder, file by file and as a zip, where the download folder holds both names: each Keep
  // both lands beside them, the local ones untouched.
  write_random_file(downloads + "/box/mine.txt", 66, 318);
  write_random_file(downloads + "/box.zip", 99, 319);
  std::map<std::string, std::string> in_box;
  for (const auto& [key, digest] : expected)
    if (key.starts_with("box/")) in_box[key.substr(4)] = digest;
  ASSERT_TRUE(erin.wait_item("row:box")) << erin.gui().items_text();
  std::map<std::string, std::string> local_now = tree_blake3(downloads);
  for (const char* entry : {"cloud.download_each", "cloud.download_zip"}) {
    SCOPED_TRACE(entry);
    ASSERT_TRUE(row_menu(erin, "box", entry)) << erin.gui().items_text();
    ASSERT_TRUE(erin.wait_item("cloud.download_keep_both")) << erin.gui().items_text();
    ASSERT_TRUE(click_settled(erin, "cloud.download_keep_both")) << erin.gui().items_text();
    const std::string landed = downloads + (std::string_view(entry) == "cloud.download_zip" ? "/box (1).zip" : "/box (1)");
    ASSERT_TRUE(erin.gui().wait_until([&] { return fs::exists(landed) && !erin.shows("Transfers (", true); }, 300s))
        << erin.gui().items_text();
  }
  std::map<std::string, std::string> folder_landed, zip_landed;
  for (const auto& [path, digest] : tree_blake3(downloads + "/box (1)"))
    if (!path.ends_with("/")) folder_landed[path] = digest;
  EXPECT_EQ(folder_landed, in_box);
  const std::string unpacked = erin.home() + "/unpacked";
  const auto unzipped = quarn::testing::run_command({"unzip", "-q", downloads + "/box (1).zip", "-d", unpacked});
  ASSERT_EQ(unzipped.exit_code, 0) << unzipped.output;
  for (const auto& [path, digest] : tree_blake3(unpacked))
    if (!path.ends_with("/")) zip_landed[path] = digest;
  EXPECT_EQ(zip_landed, in_box);
  std::map<std::string, std::string> untouched = tree_blake3(downloads);
  std::erase_if(untouched, [](const auto& e) { return e.first.starts_with("box (1)"); });
  EXPECT_EQ(untouched, local_now);
}

}  // namespace
}  // namespace quarn::e2e
