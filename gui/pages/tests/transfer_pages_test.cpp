// The Receive page's file list, the code form and the action row on headless frames of the real
// application over live state: what each shows and enables, and what a click changes.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/receive/receive_session.hpp"
#include "agent/report/progress.hpp"
#include "gui/pages/action_row.hpp"
#include "gui/pages/code_form.hpp"
#include "gui/pages/receive_page.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/pages/transfer_tab.hpp"
#include "gui/transfer/session_request.hpp"
#include "gui/transfer/status_fold.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// The two sides of the length limit: 26 bytes is the shortest code accepted, 25 is one short.
const std::string CODE26(26, 'A');
const std::string CODE25(25, 'A');

// Empties the queue, so a later check sees only newer requests. One popped item is a whole
// selection of file indices: two clicks give two inner vectors, while one click on several files
// gives one.
std::vector<std::vector<std::uint32_t>> drain(FileRequestQueue& q) {
  std::vector<std::vector<std::uint32_t>> out;
  while (auto item = q.try_pop()) out.push_back(*item);
  return out;
}

// Tests set the application's state directly, run a frame so the page is drawn from it, then read
// the item table or click an item by its key. A state change shows in the items only after another
// frame, so a click on a button that has just appeared needs a run_frame() first.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app().security_level = SecurityProfile::Standard;
    // The clipboard is replaced by the two members below, so tests neither read nor change the
    // desktop's. An empty optional plays the part of a clipboard that cannot be read.
    f.frame().read_clipboard = [this] { return clipboard; };
    f.frame().write_clipboard = [this](std::string_view t) { written = std::string(t); };
  }
  GuiApp& app() { return f.app(); }
  // The Receive page with a connected session offering `files`, and its two queues.
  void connected_receive(std::vector<FileRow> files, bool queues = true) {
    switch_page(app(), PAGE_RECEIVE);
    // The page shown and the page that owns the transfer are separate: without this line the
    // session would not count as this page's own.
    app().transfer_page = PAGE_RECEIVE;
    app().transfer.with([&](SessionStatus& s) {
      s.state = SESSION_CONNECTED;
      s.files = std::move(files);
    });
    // A second call in the same test makes fresh queues, so requests left from the first do not
    // leak into later checks. With queues false, a new fixture has none, as when no receive job
    // runs.
    if (queues) {
      app().file_requests = std::make_shared<FileRequestQueue>(FILE_REQUEST_CAPACITY);
      app().pause_requests = std::make_shared<PauseRequestQueue>(PAUSE_REQUEST_CAPACITY);
    }
    f.run_frame();
  }
  std::vector<std::uint8_t> states() {
    // The states are copied out inside with(), so the caller compares a snapshot and holds no
    // reference into the shared status.
    return app().transfer.with([](const SessionStatus& s) {
      std::vector<std::uint8_t> out;
      for (const FileRow& r : s.files) out.push_back(r.state);
      return out;
    });
  }
  bool enabled(std::string_view key) {
    const KitItem* item = app().items.find(key);
    // A missing item fails the test here, so EXPECT_FALSE(enabled(key)) cannot pass merely because
    // the button was not drawn.
    EXPECT_TRUE(item) << key;
    return item && item->enabled;
  }
  GuiFrames f;
  std::optional<std::string> clipboard;
  std::optional<std::string> written;
};

// States as the tests below use them: 0 offered, 1 downloading, 2 paused, 3 saved; pending marks a
// file still being hashed. The size of 1000 makes a byte count easy to read as a share: 250 bytes
// are 25%.
FileRow row(std::string name, std::uint8_t state, bool pending = false) {
  FileRow r;
  r.name = std::move(name);
  r.size = 1000;
  r.state = state;
  r.pending = pending;
  return r;
}

// The limit is on bytes, not characters: thirteen two-byte letters make 26 and pass. An empty code
// gives no warning, so an untouched form does not complain.
TEST(ReceivePage, CodeLengthWarningCountsBytes) {
  EXPECT_EQ(code_length_warning(CODE25), "Code needs \xE2\x89\xA5 26 characters.");
  EXPECT_EQ(code_length_warning(CODE26), std::nullopt);
  EXPECT_EQ(code_length_warning(""), std::nullopt);
  EXPECT_EQ(code_length_warning("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
            std::nullopt);  // 13 characters, 26 bytes
  struct Sizes {
    float available, width, height;
  };
  // The expected values fit a width of available - 470 but at least 280, and a height of available
  // - 150 held between 120 and 520. For 600 that gives 130, raised to 280, and 450; for 200 the
  // height would be 50 and becomes 120.
  for (const Sizes& c : std::vector<Sizes>{{1000, 530, 520}, {600, 280, 450}, {200, 280, 120}, {900, 430, 520}}) {
    EXPECT_FLOAT_EQ(transfer_form_width(c.available), c.width) << c.available;
    EXPECT_FLOAT_EQ(transfer_list_height(c.available), c.height) << c.available;
  }
}

TEST_F(PagesTest, ReceiveFormAndItsWarning) {
  switch_page(app(), PAGE_RECEIVE);
  app().room_code = CODE25;
  f.run_frame();
  EXPECT_TRUE(app().items.has_text("Code needs \xE2\x89\xA5 26 characters."));
  EXPECT_TRUE(app().items.has_text("Save to"));
  // One more byte is enough to remove the warning on the next frame.
  app().room_code = CODE26;
  f.run_frame();
  EXPECT_FALSE(app().items.has_text("Code needs \xE2\x89\xA5 26 characters."));
  // Storages: the banners only.
  app().notices = {"a notice"};
  switch_page(app(), PAGE_CONNECTIONS);
  f.run_frame();
  EXPECT_TRUE(app().items.has_text("\xE2\x80\xA2 a notice"));
  EXPECT_FALSE(app().items.has_text("Code"));
  EXPECT_FALSE(app().items.has_text("Save to"));
}

TEST_F(PagesTest, ConnectedWithoutACatalogShowsTheWaitingTextOnly) {
  connected_receive({});
  EXPECT_TRUE(app().items.has_text("Connected \xE2\x80\x94 waiting for the host's file list\xE2\x80\xA6"));
  // With no files offered there is nothing to download, so the button is absent rather than
  // disabled.
  EXPECT_EQ(app().items.find("client.download_all"), nullptr);
  // Disconnected: the list goes, the form stays.
  app().transfer.with([](SessionStatus& s) { s.state = SESSION_DONE; });
  f.run_frame();
  EXPECT_FALSE(app().items.has_text("Connected \xE2\x80\x94 waiting for the host's file list\xE2\x80\xA6"));
  EXPECT_TRUE(app().items.has_text("Save to"));
}

// The number in a button's key is the row's place in the list passed below: 0 deep.txt, 1 s.bin, 2
// r.bin, 3 h.bin, 4 d.bin, 5 p.bin. The row's state decides which of download, pause or resume is
// drawn there.
TEST_F(PagesTest, RowsShowEachState) {
  FileRow nested = row("deep.txt", 0);
  nested.rel_path = "top/mid/deep.txt";
  FileRow saved = row("s.bin", 3);
  FileRow saved_rate = row("r.bin", 3);
  // KB here means 1000 bytes, so this rate reads 2.0 KB/s and the size of 1000 reads 1.0 KB. The
  // saved row without a rate shows the bare text.
  saved_rate.rate = 2000.7;
  FileRow hashing = row("h.bin", 0, true);
  // 65,000 ms are 65 seconds, drawn as 1:05.
  hashing.hash_eta_ms = 65'000;
  connected_receive({nested, saved, saved_rate, hashing, row("d.bin", 1), row("p.bin", 2)});
  const ItemTable& items = app().items;
  EXPECT_TRUE(items.has_text("top/mid/"));
  EXPECT_TRUE(items.has_text("deep.txt"));
  EXPECT_TRUE(items.has_text("\xE2\x9C\x93 saved"));
  EXPECT_TRUE(items.has_text("\xE2\x9C\x93 saved \xC2\xB7 1.0 KB \xC2\xB7 avg 2.0 KB/s"));
  EXPECT_TRUE(items.has_text("hashing\xE2\x80\xA6 \xC2\xB7 ETA 1:05"));
  EXPECT_TRUE(items.has_text("0%"));  // no progress total yet
  EXPECT_TRUE(items.has_text("paused"));
  EXPECT_NE(items.find("client.download.0"), nullptr);
  EXPECT_NE(items.find("client.pause.4"), nullptr);
  EXPECT_NE(items.find("client.resume.5"), nullptr);
  EXPECT_EQ(items.find("client.download.3"), nullptr);  // hashing: no button
  // The job's sample names the moving file and what of it is held.
  jobs::Progress sample;
  // This row has no rel_path, so its name is what the sample has to match. The share is taken of
  // the row's own size: 250 of 1000 is 25%, where the job's total of 4000 would give 6%.
  sample.file = "d.bin";
  sample.done_bytes = 250;
  sample.total_bytes = 4000;
  app().transfer.with([&](SessionStatus& s) { fold_progress(s, sample, false); });
  f.run_frame();
  EXPECT_TRUE(app().items.has_text("25%"));
}

// A list of three files, the first saved, the second moving and the third asked for but not
// started: each row shows its own file's share, never the one moving.
TEST(ReceiveRows, EachRowShowsItsOwnFilesShare) {
  FileRow moving = row("b.bin", 1);
  // A row with a relative path is matched by that path and not by its name, which the case "named
  // by its name alone" shows: b.bin with 400 bytes leaves this row at 0%.
  moving.rel_path = "top/b.bin";
  const std::vector<FileRow> files{row("a.bin", 3), moving, row("c.bin", 1)};
  struct Case {
    const char* what;
    // Holds the one file in motion and how many of its bytes are held, so 400 of 1000 is 40%. Rows
    // that do not match it get 100 when saved and 0 otherwise; once c.bin is named, b.bin falls
    // back to 0% too.
    MovingFile moving;
    std::vector<std::string> texts;
    std::vector<int> percents;
  };
  const std::string saved = "\xE2\x9C\x93 saved";
  const std::vector<Case> cases{
      {"the second moving", {"top/b.bin", 400}, {saved, "40%", "0%"}, {100, 40, 0}},
      {"its resumed share held", {"top/b.bin", 700}, {saved, "70%", "0%"}, {100, 70, 0}},
      {"its last bytes in", {"top/b.bin", 1000}, {saved, "100%", "0%"}, {100, 100, 0}},
      {"the third just started", {"c.bin", 0}, {saved, "0%", "0%"}, {100, 0, 0}},
      {"named by its name alone", {"b.bin", 400}, {saved, "0%", "0%"}, {100, 0, 0}},
      {"no file named yet", {"", 400}, {saved, "0%", "0%"}, {100, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> texts;
    std::vector<int> percents;
    for (const FileRow& file : files) {
      texts.push_back(file_row_status(file, c.moving));
      percents.push_back(file_percent(file, c.moving));
    }
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(percents, c.percents);
  }
}

// The expected heights fit min(rows, max(available - below, least)). For 440, 200, 100, 132 the
// room is 100, raised to 132; in the last case the room is negative, the least of 132 applies, and
// the 88 of rows caps it.
TEST(ReceiveRows, ListHeightTakesTheRoomAboveWhatIsBelow) {
  struct Case {
    float rows, available, below, least, height;
  };
  for (const Case& c : std::vector<Case>{{440, 800, 100, 132, 440},   // every row fits
                                         {440, 400, 100, 132, 300},   // the room above the status
                                         {440, 200, 100, 132, 132},   // a short window: the page scrolls
                                         {88, 50, 100, 132, 88}})     // fewer rows than the least
    EXPECT_FLOAT_EQ(receive_list_height(c.rows, c.available, c.below, c.least), c.height)
        << c.rows << " " << c.available << " " << c.below;
}

// Ten offered files on a connected Receive page: the list reaches down to the status line, so an
// ordinary window shows all ten rows, and a small one as many as fit, the status line in view.
TEST(ReceiveRows, TenFilesFillTheRoomAboveTheStatusLine) {
  struct Case {
    int width, height;
    bool all_rows;
  };
  for (const Case& c : std::vector<Case>{{1280, 940, true}, {900, 600, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // A new application per window size, so neither layout nor state carries over from the other
    // case; this is why the test does not use the fixture.
    GuiFrames f(ScreenSize{c.width, c.height});
    GuiApp& app = f.app();
    app.security_level = SecurityProfile::Standard;
    switch_page(app, PAGE_RECEIVE);
    app.transfer_page = PAGE_RECEIVE;
    if (!app.progress) app.progress = std::make_shared<ProgressMeter>();
    app.transfer.with([](SessionStatus& s) {
      s.state = SESSION_CONNECTED;
      for (int i = 0; i < 10; ++i) s.files.push_back(row("f" + std::to_string(i) + ".bin", 0));
      // Totals give the status line progress to draw; its bar is the edge the rows are measured
      // against.
      s.counts = TransferCounts{.done_bytes = 100, .total_bytes = 400};
    });
    // Several frames let the layout come to rest before the rectangles are read.
    f.settle(3);
    const KitItem* bar = app.items.find("status.progress_bar");
    ASSERT_NE(bar, nullptr);
    // The bar's lower edge must lie inside the window, or the list has pushed the status line out
    // of view.
    EXPECT_LE(bar->rect.y + bar->rect.height, static_cast<float>(c.height));
    int drawn = 0;
    for (int i = 0; i < 10; ++i) {
      const KitItem* button = app.items.find("client.download." + std::to_string(i));
      // A row scrolled out of view registers no button, so a missing one is counted as not drawn
      // and is no failure by itself.
      if (!button) continue;
      ++drawn;
      EXPECT_LT(button->rect.y, bar->rect.y) << i;
    }
    if (c.all_rows) EXPECT_EQ(drawn, 10);
    else EXPECT_GE(drawn, 3);
  }
}

// Saved and downloading files leave nothing to ask for, so the button is disabled. In the second
// list just index 2 qualifies: the last file is offered too, but its hashing is not finished.
TEST_F(PagesTest, DownloadAllTakesOfferedAndPausedFilesOnly) {
  connected_receive({row("saved", 3), row("down", 1)});
  EXPECT_FALSE(enabled("client.download_all"));
  connected_receive({row("saved", 3), row("down", 1), row("paused", 2), row("hashing", 0, true)});
  EXPECT_TRUE(enabled("client.download_all"));
  ASSERT_TRUE(f.click("client.download_all"));
  // One click makes one request holding all the chosen indices, not one request per file.
  EXPECT_EQ(drain(*app().file_requests), (std::vector<std::vector<std::uint32_t>>{{2}}));
  EXPECT_EQ(states(), (std::vector<std::uint8_t>{3, 1, 1, 0}));
}

// The row's state changes at the click itself, with no receiver answering in this test. So each
// step checks both sides: what went into the queue and what the row now says.
TEST_F(PagesTest, DownloadPauseAndResumeGoThroughTheQueues) {
  connected_receive({row("a", 0), row("b", 0)});
  ASSERT_TRUE(f.click("client.download.1"));
  EXPECT_EQ(drain(*app().file_requests), (std::vector<std::vector<std::uint32_t>>{{1}}));
  EXPECT_EQ(states(), (std::vector<std::uint8_t>{0, 1}));
  // Draws the row in its new state, since its pause button does not exist until then.
  f.run_frame();
  ASSERT_TRUE(f.click("client.pause.1"));
  EXPECT_EQ(app().pause_requests->try_pop(), 1u);  // the row's own file
  EXPECT_EQ(states(), (std::vector<std::uint8_t>{0, 2}));
  f.run_frame();
  ASSERT_TRUE(f.click("client.resume.1"));
  // Resume uses the same queue as a first download; pausing has its own.
  EXPECT_EQ(drain(*app().file_requests), (std::vector<std::vector<std::uint32_t>>{{1}}));
  EXPECT_EQ(states(), (std::vector<std::uint8_t>{0, 1}));
  // A full pause queue drops the pause without an error; the row keeps downloading.
  for (std::uint32_t i = 0; i < PAUSE_REQUEST_CAPACITY; ++i) ASSERT_TRUE(app().pause_requests->offer(9));
  f.run_frame();
  ASSERT_TRUE(f.click("client.pause.1"));
  EXPECT_EQ(app().pause_requests->size(), PAUSE_REQUEST_CAPACITY);
  // The state must follow the queue: had the row turned to paused though the request was dropped,
  // the page would show a pause nobody received.
  EXPECT_EQ(states(), (std::vector<std::uint8_t>{0, 1}));
}

TEST_F(PagesTest, AnswersWithoutAReceiveJobOrPastTheListChangeNothing) {
  // Without queues the buttons are still drawn and take clicks, but no state may change, because
  // nothing would carry the request out.
  connected_receive({row("a", 0), row("b", 1), row("c", 2)}, false);
  for (const char* button : {"client.download.0", "client.pause.1", "client.resume.2"}) ASSERT_TRUE(f.click(button));
  ASSERT_TRUE(f.click("client.download_all"));
  EXPECT_EQ(states(), (std::vector<std::uint8_t>{0, 1, 2}));
  // Queues now exist, so the list's length alone can stop the answers below: with three rows the
  // last index is 2, and both 3 and 7 lie past it.
  app().file_requests = std::make_shared<FileRequestQueue>(FILE_REQUEST_CAPACITY);
  app().pause_requests = std::make_shared<PauseRequestQueue>(PAUSE_REQUEST_CAPACITY);
  apply_file_answers(app(), {.pause = 3, .download = 7});
  EXPECT_EQ(states(), (std::vector<std::uint8_t>{0, 1, 2}));
}

// strip_white_space removes white space anywhere, trim_unicode_white_space just at the two ends;
// both leave letter case and punctuation alone.
TEST(CodeForm, WhiteSpaceRowsAndHintColour) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  struct Strip {
    std::string in, stripped, trimmed;
  };
  // White space includes the Unicode kinds: no-break space, ideographic space, next line (U+0085),
  // line separator (U+2028) and hair space (U+200A). Text made of nothing else becomes empty.
  const std::vector<Strip> cases = {
      {" a b \n", "ab", "a b"},
      {nbsp + "ab" + ideographic + "c" + nbsp, "abc", "ab" + ideographic + "c"},
      {"\t\v\f\r\xC2\x85\xE2\x80\xA8x\xE2\x80\x8A", "x", "x"},
      {"MiXeD-case_#", "MiXeD-case_#", "MiXeD-case_#"},
      {"   ", "", ""},
  };
  for (const Strip& c : cases) {
    EXPECT_EQ(strip_white_space(c.in), c.stripped) << c.in;
    EXPECT_EQ(trim_unicode_white_space(c.in), c.trimmed) << c.in;
  }
  struct Rows {
    std::size_t chars;
    float width;
    int rows;
  };
  // At width 300, 30 characters fit one row and 34 do not. 200 characters would then need at least
  // seven rows, so the result of 4 is a cap. No text, or no width, still gives one row.
  for (const Rows& c : std::vector<Rows>{{30, 300, 1}, {200, 300, 4}, {0, 300, 1}, {34, 300, 2}, {10, 0, 1}})
    EXPECT_EQ(code_field_rows(std::string(c.chars, 'x'), c.width), c.rows) << c.chars << " in " << c.width;
  // Two characters fit in 18 at about 9 each; counted as four bytes they would spill into another
  // row.
  EXPECT_EQ(code_field_rows("\xC3\xA9\xC3\xA9", 18), 1);  // characters, not bytes
  // Each channel, alpha included, is multiplied by 0.6 and rounded to nearest: 255 gives 153, 128
  // gives 76.8 and so 77, 1 gives 0.6 and so 1.
  EXPECT_EQ(code_hint_colour({255, 128, 1, 255}), (Rgba{153, 77, 1, 153}));
}

TEST_F(PagesTest, CodeFieldPasteTypingHintAndRunning) {
  const std::string hint = "Code needs \xE2\x89\xA5 26 characters.";
  switch_page(app(), PAGE_RECEIVE);
  f.run_frame();
  // The code is empty, for which code_length_warning() returns nothing, so this text is the
  // field's own hint and not the warning.
  EXPECT_TRUE(app().items.has_text(hint));
  clipboard = " a b \n";
  ASSERT_TRUE(f.click("form.paste"));
  // Pasting trims just the ends and keeps the inner space; typing the same characters further down
  // ends as "ab", with all white space removed.
  EXPECT_EQ(app().room_code, "a b");
  clipboard.reset();
  ASSERT_TRUE(f.click("form.paste"));
  EXPECT_EQ(app().room_code, "a b");  // nothing readable: unchanged
  app().room_code.clear();
  f.run_frame();  // the warning of the old code goes, and the field moves up
  ASSERT_TRUE(f.click("form.code_field"));
  f.run_frame();
  EXPECT_FALSE(app().items.has_text(hint));  // focused, though still empty
  f.type(" a b \xC2\xA0\xE3\x80\x80 ");
  f.run_frame();
  f.run_frame();
  EXPECT_EQ(app().room_code, "ab");

  app().transfer_page = PAGE_RECEIVE;
  // Connecting already locks the form, before a peer is there: the code must not change under a
  // session that is using it.
  app().transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTING; });
  f.run_frame();
  EXPECT_FALSE(enabled("form.code_field"));
  EXPECT_FALSE(enabled("form.paste"));
}

// Before a start the code does not exist yet, so its field and copy button are absent. Once the
// session runs, the field is drawn but stays disabled, and the code style can no longer be
// changed.
TEST_F(PagesTest, SendTabCodeStyleAndCopy) {
  switch_page(app(), PAGE_SEND);
  f.run_frame();
  EXPECT_TRUE(app().items.has_text("A secure code will appear after you start"));
  EXPECT_EQ(app().items.find("form.code_field"), nullptr);
  EXPECT_EQ(app().items.find("form.copy"), nullptr);
  EXPECT_TRUE(enabled("form.code_style_combo"));
  app().transfer_page = PAGE_SEND;
  app().transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTED; });
  f.run_frame();
  EXPECT_FALSE(enabled("form.code_style_combo"));
  EXPECT_FALSE(enabled("form.code_field"));
  ASSERT_TRUE(f.click("form.copy"));
  // Comparing the optional with the string also fails when nothing was written at all.
  EXPECT_EQ(written, app().room_code);
}

// One pending entry in the send list.
void one_entry(GuiApp& app) {
  PendingEntry e;
  e.key = app.send_catalog->next_key++;
  e.name = "a.txt";
  e.hash_eta_ms = std::make_shared<std::atomic<std::int64_t>>(-1);
  std::lock_guard lock(app.send_catalog->entries_mutex);
  app.send_catalog->catalog_entries.emplace_back(std::move(e));
}

TEST_F(PagesTest, SendButtonsFollowTheCodeAndTheList) {
  switch_page(app(), PAGE_SEND);
  // With an entry in the list, the code's length alone decides in the cases below.
  one_entry(app());
  struct Case {
    const char* name;
    std::string code;
    bool enabled;
  };
  for (const Case& c : std::vector<Case>{{"25 bytes", CODE25, false}, {"26 bytes", CODE26, true}}) {
    app().room_code = c.code;
    f.run_frame();
    EXPECT_EQ(enabled("action.primary"), c.enabled) << c.name;
    EXPECT_EQ(enabled("host.send_copy"), c.enabled) << c.name;
  }
  // To a person (signed in: the frame forgets a signed-out user's targets): no copy button, and
  // Send waits while the offer does.
  app().sign_in.with([](SignInState& s) { s.account_id = "gui-sub"; });
  f.run_frame();  // the account's first frame resets the tag state and its offers
  app().own_tag = "me";
  app().tag_enabled = true;
  app().send_to_person = true;
  app().target_tag = "ann";
  f.run_frame();
  EXPECT_EQ(app().items.find("host.send_copy"), nullptr);
  EXPECT_TRUE(enabled("action.primary"));
  // An offer still being sent blocks the button, so the same person is not sent a second one.
  app().offer_sending = true;
  f.run_frame();
  EXPECT_FALSE(enabled("action.primary"));
}

TEST_F(PagesTest, ReceiveButtonsFollowTheCodeTheFolderAndAnOffer) {
  switch_page(app(), PAGE_RECEIVE);
  // The code is long enough here, so the missing folder alone keeps the button disabled.
  app().save_dir.clear();
  app().room_code = std::string(30, 'B');
  f.run_frame();
  EXPECT_FALSE(enabled("action.primary"));
  clipboard = std::string(30, 'C');
  ASSERT_TRUE(f.click("client.paste_receive"));
  // The pasted code is kept though nothing can start without a folder; transfer_page staying at
  // PAGE_NONE shows that no session began.
  EXPECT_EQ(app().room_code, std::string(30, 'C'));
  EXPECT_EQ(app().transfer_page, PAGE_NONE);
  // An unreadable clipboard starts nothing, even with a code and a folder.
  app().save_dir = "/tmp";
  clipboard.reset();
  ASSERT_TRUE(f.click("client.paste_receive"));
  EXPECT_EQ(app().transfer_page, PAGE_NONE);
  // The earlier code would be long enough to start with, but a failed paste must not fall back to
  // it.
  EXPECT_EQ(app().room_code, std::string(30, 'C'));
  // An accepted offer from a person, no code typed (signed in, or the frame forgets it).
  app().sign_in.with([](SignInState& s) { s.account_id = "gui-sub"; });
  f.run_frame();  // the account's first frame resets the tag state and its offers
  // Cleared so that the accepted offer alone has to enable the button.
  app().room_code.clear();
  app().session_target = SessionTarget{"t#room", "ann", "offer-1", true};
  f.run_frame();
  EXPECT_TRUE(enabled("action.primary"));
  app().save_dir.clear();
  f.run_frame();
  // An accepted offer replaces the code, not the folder: without a place to save to, the button is
  // disabled again.
  EXPECT_FALSE(enabled("action.primary"));
}

// The choice between a code and a person needs a handle of one's own, so the chooser is absent
// until own_tag and tag_enabled are set, and the code's warning applies until a person is chosen.
TEST_F(PagesTest, SendTargetChooserAndThePeerHeader) {
  const std::string warning = "Code needs \xE2\x89\xA5 26 characters.";
  switch_page(app(), PAGE_SEND);
  app().room_code = CODE25;
  f.run_frame();
  EXPECT_EQ(app().items.find("offer.target_tag"), nullptr);  // no handle of one's own
  EXPECT_TRUE(app().items.has_text(warning));
  app().own_tag = "me";
  app().tag_enabled = true;
  f.run_frame();
  ASSERT_TRUE(f.click("offer.target_tag"));
  EXPECT_TRUE(app().send_to_person);
  f.run_frame();
  EXPECT_FALSE(app().items.has_text(warning));  // sending to a person needs no code
  EXPECT_FALSE(app().items.has_text("A secure code will appear after you start"));
  ASSERT_TRUE(f.click("offer.target_code"));
  EXPECT_FALSE(app().send_to_person);

  app().transfer_page = PAGE_SEND;
  app().transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTED; });
  app().transfer_peer.set(TransferPeer{.tag = "ann"});
  f.run_frame();
  EXPECT_FALSE(enabled("offer.target_tag"));
  // click() also returns true on a disabled item, so what shows the lock is the next line:
  // send_to_person keeps its value.
  ASSERT_TRUE(f.click("offer.target_tag"));
  EXPECT_FALSE(app().send_to_person);
  EXPECT_TRUE(app().items.has_text("Sending to @ann"));
  EXPECT_EQ(app().items.find("form.copy"), nullptr);  // the header takes the code's place
}

// The tab chooses the local network and a second click leaves it chosen, route.switch flips the
// current value, and nav.route_internet chooses the internet. The values run true, true, false,
// true, false.
TEST_F(PagesTest, RouteSwitch) {
  switch_page(app(), PAGE_SEND);
  f.run_frame();
  ASSERT_TRUE(f.click("tabs.lan"));
  EXPECT_TRUE(app().local_network);
  ASSERT_TRUE(f.click("tabs.lan"));
  EXPECT_TRUE(app().local_network);
  ASSERT_TRUE(f.click("route.switch"));
  EXPECT_FALSE(app().local_network);
  ASSERT_TRUE(f.click("route.switch"));
  EXPECT_TRUE(app().local_network);
  ASSERT_TRUE(f.click("nav.route_internet"));
  EXPECT_FALSE(app().local_network);

  app().transfer_page = PAGE_SEND;
  app().transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTED; });
  f.run_frame();
  // Both clicks land on their items but must not change the route while a session uses it; the
  // value stays false from the click before.
  for (const char* key : {"tabs.lan", "route.switch"}) ASSERT_TRUE(f.click(key));
  EXPECT_FALSE(app().local_network);
  EXPECT_FALSE(enabled("tabs.lan"));
  const auto& texts = app().items.texts();
  // The tip joins the text for the current route with the reason for the lock. Matching just its
  // start and end leaves the wording between free to change.
  const bool tip = std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.starts_with("Off: internet") && t.ends_with("\n\nAvailable after the current transfer");
  });
  EXPECT_TRUE(tip);
  // The stop button only opens the confirmation.
  ASSERT_TRUE(f.click("host.stop"));
  EXPECT_TRUE(app().stop_dialog_open);
  // copy() takes a snapshot of the status: the session is still connected, since stopping waits
  // for the confirmation.
  EXPECT_EQ(app().transfer.copy().state, SESSION_CONNECTED);
}

TEST_F(PagesTest, ReceiveSpeedTestAsksTheSessionForTheAllBitsIndex) {
  // A download in progress would share the line with the test, so the button waits for it; with
  // the one file saved it is enabled.
  connected_receive({row("a", 1)});
  EXPECT_FALSE(enabled("client.speedtest"));  // a file is downloading
  connected_receive({row("a", 3)});
  EXPECT_TRUE(enabled("client.speedtest"));
  EXPECT_NE(app().items.find("client.disconnect"), nullptr);
  ASSERT_TRUE(f.click("client.speedtest"));
  // The request travels through the ordinary file queue as a selection of one reserved value in
  // place of a file index, so whatever reads the queue must tell the two apart.
  EXPECT_EQ(drain(*app().file_requests), (std::vector<std::vector<std::uint32_t>>{{SPEED_TEST_SELECTION}}));
}

// The sender cannot run the test alone: its button sets invite_requested, and peer_st_invite says
// whether the receiver takes such invitations. The test walks through an unable receiver, an able
// one, a test in progress and a session not yet connected.
TEST_F(PagesTest, SendSpeedTestInvitesAReceiverThatTakesInvitations) {
  const std::string too_old =
      "The other side's quarn is too old for a host-started test \xE2\x80\x94 ask them to press Speedtest, or update "
      "their quarn.";
  switch_page(app(), PAGE_SEND);
  app().transfer_page = PAGE_SEND;
  app().transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTED; });
  app().progress = std::make_shared<ProgressMeter>();
  app().host_flags = std::make_shared<SenderFlags>();
  f.run_frame();
  // A receiver that takes no invitations: disabled, and hovering says why.
  EXPECT_FALSE(enabled("client.speedtest"));
  const KitItem* button = app().items.find("client.speedtest");
  ASSERT_TRUE(button);
  // The pointer goes to the button's centre, because the explanation appears on hover and not as
  // permanent text.
  f.move_mouse(button->rect.x + button->rect.width / 2, button->rect.y + button->rect.height / 2);
  f.settle();
  EXPECT_TRUE(app().items.has_text(too_old));
  ASSERT_TRUE(f.click("client.speedtest"));
  // The click reached the disabled button, so the flag staying false shows that it was ignored.
  EXPECT_FALSE(app().host_flags->invite_requested.load());

  app().progress->peer_st_invite = true;
  f.run_frame();
  EXPECT_TRUE(enabled("client.speedtest"));
  // The pointer has not left the button, so the text is gone because the reason for it is gone.
  EXPECT_FALSE(app().items.has_text(too_old));
  ASSERT_TRUE(f.click("client.speedtest"));
  EXPECT_TRUE(app().host_flags->invite_requested.load());
  EXPECT_TRUE(app().file_requests == nullptr || app().file_requests->size() == 0);  // nothing asked of a receive

  // While a test runs, or before a receiver is connected, no second one.
  app().progress->speedtest_running = true;
  f.run_frame();
  EXPECT_FALSE(enabled("client.speedtest"));
  // Cleared first, so that the connecting state alone has to disable the button.
  app().progress->speedtest_running = false;
  app().transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTING; });
  f.run_frame();
  EXPECT_FALSE(enabled("client.speedtest"));
}

}  // namespace
}  // namespace quarn::gui
