// The account and usage card on headless frames of the real application, and its percentages:
// limits of 0 read unlimited and draw no bar, a used byte shows a sliver, the bars follow the
// limits, and the header's entries act on the card. Then the figures the hub program itself
// reports, over PostgreSQL and an S3 store, for files uploaded through the cloud client.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cloud/files.hpp"
#include "cloud/tests/signed_in_hub.hpp"
#include "cloud/upload.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/usage_card.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// The table walks the rounding boundaries: 126 of 1000 is 12.6 % and prints as a whole 13%, while
// 99 of 1000 stays under ten and keeps its decimal as 9.9%. A decimal of zero is dropped, so 1 of
// 20 reads 5%. Exactly a tenth, 1 of 1000, still prints as 0.1%; 1 of 10,000 falls below it and
// becomes <0.1%.
TEST(FormatPercent, WholeFromTenOneDecimalBelowAndASliverUnderATenth) {
  const struct {
    std::uint64_t used, total;
    const char* text;
  } cases[] = {{0, 100, "0%"},  {1, 10'000, "<0.1%"}, {1, 1000, "0.1%"}, {1, 20, "5%"},   {1, 40, "2.5%"},
               {1, 3, "33%"},   {3, 4, "75%"},        {126, 1000, "13%"}, {99, 1000, "9.9%"}, {7, 7, "100%"}};
  for (const auto& c : cases) EXPECT_EQ(format_percent(c.used, c.total), c.text) << c.used << "/" << c.total;
}

// The fraction is what the bar fills and the text is its label, and the two can differ on purpose
// for tiny amounts.
TEST(UsageBar, AUsedByteIsASliverAndALabelAddsTheAmount) {
  EXPECT_EQ(usage_bar(0, 1000, std::nullopt).fraction, 0);
  EXPECT_EQ(usage_bar(0, 1000, std::nullopt).text, "0%");
  // The true fraction here is 1e-12, which would be invisible, so a nonzero amount is raised to
  // 0.008 of the bar. Zero is not raised and stays empty.
  EXPECT_FLOAT_EQ(usage_bar(1, 1'000'000'000'000, std::nullopt).fraction, 0.008f);
  EXPECT_EQ(usage_bar(1, 1'000'000'000'000, std::nullopt).text, "<0.1%");
  EXPECT_FLOAT_EQ(usage_bar(50, 1000, std::nullopt).fraction, 0.05f);
  // Use beyond the limit, here five times the total, fills the bar exactly and does not run past
  // it.
  EXPECT_FLOAT_EQ(usage_bar(5000, 1000, std::nullopt).fraction, 1.0f);
  EXPECT_EQ(usage_bar(500, 1000, std::string("\u2b06")).text, "\u2b06 " + format_bytes(500) + " \u00b7 50%");
}

// Keeps one headless application and the card's open flag across frames, so a test can draw, look
// at the recorded items, click and look again. The queries see what the latest `draw` recorded, so
// `draw` has to run before them.
struct CardRun {
  GuiFrames frames;
  bool open = true;
  void draw(const UsageCardInput& in) {
    frames.run_frame_with([&](GuiApp& app, Frame& frame) {
      // Without this, texts recorded before this frame could satisfy `has` or be counted twice by
      // `bars`.
      app.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::Begin("usage card", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
      draw_usage_card(app, frame, in, open);
      ImGui::End();
    });
  }
  bool has(const std::string& text) { return frames.app().items.has_text(text); }
  // Bars are counted through their labels, which end in a percentage. A line such as "Storage: … /
  // unlimited" does not, so it adds nothing.
  int bars() {
    int n = 0;
    for (const std::string& t : frames.app().items.texts()) n += t.ends_with("%") ? 1 : 0;
    return n;
  }
  // A click takes three frames: one for the hover, one for the press and one for the release. The
  // item must already have been recorded by an earlier `draw`. A missing key ends this helper
  // alone, and the calling test goes on with a recorded failure.
  void click(const UsageCardInput& in, std::string_view key) {
    const KitItem* item = frames.app().items.find(key);
    ASSERT_NE(item, nullptr) << key;
    // The position is read before the next `draw`, which clears the item list and would leave
    // `item` dangling.
    frames.move_mouse(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
    draw(in);
    frames.mouse_button(true);
    draw(in);
    frames.mouse_button(false);
    draw(in);
  }
};

// The caps are given in the order storage, uploads, downloads, and 0 stands for no limit. Traffic
// is fixed at 2000 bytes up and 3000 down, so an upload cap of 10,000 gives 20%. No display name
// is set, which makes this the signed-out card.
UsageCardInput card_input(std::uint64_t stored, std::uint64_t cap, std::uint64_t up_cap, std::uint64_t down_cap) {
  UsageCardInput in;
  in.status.plan = "basic";
  in.status.usage.bytes = stored;
  in.status.limits = {cap, up_cap, down_cap};
  in.status.traffic = {"2027-01", 2000, 3000};
  in.share_links = 3;
  return in;
}

TEST(UsageCard, LimitsChooseTheBarsAndSignedOutHasNoHeader) {
  set_language("en");
  struct Case {
    const char* name;
    UsageCardInput in;
    std::string storage_line;
    int bars;
  };
  // The last number is how many of the three caps are nonzero. Having stored nothing does not hide
  // the bar: 0 of 1000 still counts as one.
  const Case cases[] = {
      {"no limits", card_input(1234, 0, 0, 0), "Storage: " + format_bytes(1234) + " / unlimited", 0},
      {"nothing stored", card_input(0, 1000, 0, 0), "Storage: " + format_bytes(0) + " / " + format_bytes(1000), 1},
      {"ingress limit only", card_input(0, 0, 10'000, 0), "Storage: " + format_bytes(0) + " / unlimited", 1},
      {"every limit", card_input(50, 1000, 10'000, 10'000), "Storage: " + format_bytes(50) + " / " + format_bytes(1000), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardRun run;
    run.draw(c.in);
    // An auto-resizing ImGui window takes its size from the content of the frame before, so the
    // second draw is the one with settled positions.
    run.draw(c.in);
    EXPECT_TRUE(run.has(c.storage_line));
    EXPECT_EQ(run.bars(), c.bars);
    EXPECT_TRUE(run.has("Plan: BASIC"));
    EXPECT_TRUE(run.has("Shared links (3)"));
  }
  CardRun run;
  // With the upload cap alone set, one traffic line has to show both forms: a figure with its
  // limit for uploads and "unlimited" for downloads.
  const UsageCardInput in = card_input(0, 0, 10'000, 0);
  run.draw(in);
  EXPECT_TRUE(run.has("\u2b06 " + format_bytes(2000) + " \u00b7 20%"));
  EXPECT_TRUE(run.has("Traffic (2027-01): \u2b06 " + format_bytes(2000) + " / " + format_bytes(10'000) + " \u00b7 \u2b07 " +
                      format_bytes(3000) + " / unlimited"));
  // Signed out: the plan row comes first.
  ASSERT_FALSE(run.frames.app().items.texts().empty());
  EXPECT_EQ(run.frames.app().items.texts().front(), "Plan: BASIC");
  // The close entry reports through the `open` reference passed to the card; nothing else in this
  // run sets it to false.
  run.click(in, "common.close");
  EXPECT_FALSE(run.open);
  // The plan is the server's text: a direction override in it shows as its escape.
  UsageCardInput odd = card_input(0, 0, 0, 0);
  odd.status.plan = "bob\u202egnp.exe";
  CardRun odd_run;
  odd_run.draw(odd);
  // The letters are upper-cased but the escape keeps its small u and e, so the escaping must not
  // itself be upper-cased.
  EXPECT_TRUE(odd_run.has("Plan: BOB\\u{202e}GNP.EXE"));
}

// Two header states are driven through the tag state: with a tag of one's own the header offers to
// copy it, and with a loaded profile but no tag it offers to choose one.
TEST(UsageCard, TheHeaderCopiesTheTagOrOpensTheClaim) {
  set_language("en");
  UsageCardInput in = card_input(0, 0, 0, 0);
  in.display_name = "ann <ann@example.test>";
  {
    CardRun run;
    // `my_tag` is set before the first draw because the header picks its entries from the tag
    // state while drawing.
    run.frames.app().tag_view.my_tag = "ann";
    run.draw(in);
    run.draw(in);
    // The name, the tag to copy, then the bare address.
    const std::vector<std::string>& texts = run.frames.app().items.texts();
    // This has to be fatal, since the range built next reads three elements past `begin()`.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3),
              (std::vector<std::string>{"ann", "@ann", "ann@example.test"}));
    run.click(in, "tag.copy");
    ASSERT_TRUE(run.frames.app().toast);
    EXPECT_EQ(run.frames.app().toast->first, "Tag copied to clipboard");
    // Copying leaves the card open, unlike the claim entry below, which closes it.
    EXPECT_TRUE(run.open);
  }
  CardRun run;
  TagState& tags = run.frames.app().tag_view;
  // An account with its profile loaded and `my_tag` left empty is the state in which the claim
  // entry is offered.
  tags.account = "ann-sub";
  tags.profile_loaded = true;
  run.draw(in);
  run.draw(in);
  run.click(in, "tag.choose_menu");
  EXPECT_TRUE(run.frames.app().tag_view.claim_dialog_requested);
  EXPECT_FALSE(run.open);
}

// Joins the cloud client, a running hub and the drawn card, so that the expected texts are checked
// against figures the hub counted and not against hand-made input.
class UsageCardAtHub : public cloud::test::CloudHubTest {
 protected:
  // The card drawn from the hub's status for `client`, as its texts.
  std::vector<std::string> card_for(const cloud::CloudClient& client) {
    auto status = run(cloud::cloud_status(client));
    EXPECT_TRUE(status) << status.error().display();
    // After a failed request the list is empty, so the caller's `holds` checks fail as well and no
    // stale card is compared.
    if (!status) return {};
    UsageCardInput in;
    in.status = *status;
    CardRun card;
    card.draw(in);
    card.draw(in);
    return card.frames.app().items.texts();
  }

  // Uploads `size` bytes as `name` through the cloud client.
  void upload(const cloud::CloudClient& client, const std::string& name, std::uint64_t size) {
    const std::string path = local_.path() + "/" + name;
    const std::string bytes = cloud::test::pattern(size);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the upload source opens the same path.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto source = cloud::file_upload_source(path);
    ASSERT_TRUE(source) << source.error().message;
    auto done = run(cloud::upload_multipart(client, *source, name, size, 1'700'000'000));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(*done, cloud::MultipartOutcome::Done);
  }

  // Must stay declared above `config_`, whose initializer reads this directory's path.
  quarn::testing::TempDir local_{"quarn-usage-card"};
  quarn::testing::ScopedEnv config_{"QUARN_CONFIG_ROOT", local_.path() + "/config"};
};

// Matches a whole text, not a part of one: "0%" is not found inside the upload bar's longer label.
bool holds(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// 10 MB of storage and 25.2 MB of uploads a month, downloads unlimited: nothing yet reads 0%; a
// 1,260,000-byte file is 12.6 % of the storage (13%) and 5 % of the uploads, with no bar for the
// downloads; one byte is under a tenth of a percent.
TEST_F(UsageCardAtHub, TheCardShowsTheHubsFiguresForUploadedFiles) {
  set_language("en");
  quarn::testing::S3rver s3("usage");
  ASSERT_TRUE(s3.ok()) << s3.error();
  cloud::test::SignedInHub hub(url(), {{"QUARN_CLOUD_DIR", ""},
                                       {"QUARN_CLOUD_S3_ENDPOINT", s3.endpoint()},
                                       {"QUARN_CLOUD_S3_KEY", quarn::testing::S3rver::access_key},
                                       {"QUARN_CLOUD_S3_SECRET", quarn::testing::S3rver::secret_key},
                                       {"QUARN_CLOUD_S3_BUCKET", s3.bucket()},
                                       {"QUARN_CLOUD_LIMITS", R"({"basic":[10000000,25200000,0]})"}});
  ASSERT_TRUE(hub.port) << hub.err;
  // The plan name given here is the key looked up in the limits above, whose three numbers are
  // storage, uploads and downloads.
  const cloud::CloudClient ann = hub.client("card-ann", "basic");

  std::vector<std::string> texts = card_for(ann);
  EXPECT_TRUE(holds(texts, "Plan: BASIC"));
  EXPECT_TRUE(holds(texts, "Storage: " + format_bytes(0) + " / " + format_bytes(10'000'000)));
  // This is the storage bar, whose label is the bare percentage; the upload bar puts its arrow and
  // amount in front.
  EXPECT_TRUE(holds(texts, "0%"));
  EXPECT_TRUE(holds(texts, "\u2b06 " + format_bytes(0) + " \u00b7 0%"));

  constexpr std::uint64_t FILE = 1'260'000;
  // The assertions inside `upload` return from that helper alone, so this wrapper is what stops
  // the test when the upload fails.
  ASSERT_NO_FATAL_FAILURE(upload(ann, "card.bin", FILE));
  texts = card_for(ann);
  EXPECT_TRUE(holds(texts, "Storage: " + format_bytes(FILE) + " / " + format_bytes(10'000'000))) << texts.size();
  EXPECT_TRUE(holds(texts, "13%"));
  EXPECT_TRUE(holds(texts, "\u2b06 " + format_bytes(FILE) + " \u00b7 5%"));
  // The traffic line also contains the down arrow, but in its middle; a text that starts with it
  // would be a download bar.
  for (const std::string& t : texts) EXPECT_FALSE(t.starts_with("\u2b07")) << t;  // no bar without a limit
  // Found by its prefix because the month in the brackets depends on when the test runs.
  const auto traffic =
      std::find_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("Traffic ("); });
  ASSERT_NE(traffic, texts.end());
  EXPECT_TRUE(traffic->ends_with("\u2b07 " + format_bytes(0) + " / unlimited")) << *traffic;

  // The bytes went to the S3 store.
  bool stored = false;
  // The object is recognised by its exact size, whatever name or folder the store gives it. It
  // also shows that the upload ended up as one whole object.
  for (const auto& e : std::filesystem::recursive_directory_iterator(s3.data_dir()))
    stored = stored || (e.is_regular_file() && e.file_size() == FILE);
  EXPECT_TRUE(stored);

  // A second account starts from zero: one stored byte, not 1,260,001, shows that the figures are
  // kept per account.
  const cloud::CloudClient bo = hub.client("card-bo", "basic");
  ASSERT_NO_FATAL_FAILURE(upload(bo, "one.bin", 1));
  texts = card_for(bo);
  EXPECT_TRUE(holds(texts, "Storage: " + format_bytes(1) + " / " + format_bytes(10'000'000)));
  EXPECT_TRUE(holds(texts, "<0.1%"));
}

}  // namespace
}  // namespace quarn::gui
