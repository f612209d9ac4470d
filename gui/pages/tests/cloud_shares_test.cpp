// The cloud page's share links without a hub: the forms' checks and the bodies they send, the mail
// link, the table's texts, the share actions, and the shares view and both dialogs drawn in
// headless frames.

#include <cstdint>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_paths.hpp"
#include "gui/pages/cloud/cloud_shares.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/pages/site_links.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/palette.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

records::ShareInfo link(std::string token, bool revoked = false) {
  records::ShareInfo s;
  s.token = token;
  s.url = "https://hub.example/storage/s/" + token;
  s.path = "docs/" + token + ".txt";
  s.revoked = revoked;
  s.created_at = 1;
  return s;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// --- Checks ---

TEST(ShareChecks, TheCreateAndEditLimitParsers) {
  set_language("en");
  const std::string create_refusal = "Enter a whole number greater than zero, or leave this blank.";
  const std::string edit_refusal = "Blank keeps the current limit; 0 means unlimited.";
  struct Case {
    std::string text;
    std::optional<std::optional<std::uint64_t>> create;  // none: refused
    std::optional<std::optional<std::uint64_t>> edit;
  };
  const std::optional<std::uint64_t> unlimited;
  const std::vector<Case> cases = {
      {"", unlimited, unlimited},
      {"   ", unlimited, unlimited},
      {"+12", 12, 12},
      {" 7 ", 7, 7},
      {"007", 7, 7},
      {"0", std::nullopt, 0},
      {"000", std::nullopt, 0},
      {"-1", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"++3", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"18446744073709551615", 18446744073709551615ull, 18446744073709551615ull},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto create = share_limit_error(c.text);
    const auto edit = share_limit_help(c.text);
    if (c.create) {
      ASSERT_TRUE(create) << "'" << c.text << "'";
      EXPECT_EQ(*create, *c.create) << "'" << c.text << "'";
    } else {
      ASSERT_FALSE(create) << "'" << c.text << "'";
      EXPECT_EQ(create.error(), create_refusal);
    }
    if (c.edit) {
      ASSERT_TRUE(edit) << "'" << c.text << "'";
      EXPECT_EQ(*edit, *c.edit) << "'" << c.text << "'";
    } else {
      ASSERT_FALSE(edit) << "'" << c.text << "'";
      EXPECT_EQ(edit.error(), edit_refusal);
    }
  }
}

TEST(ShareChecks, NameAndMessageLengthsCountCharactersOfTheTrimmedText) {
  set_language("en");
  const std::string name_refusal = "Package name is too long (max 100 characters).";
  const std::string message_refusal = "Message is too long (max 255 characters).";
  EXPECT_EQ(check_share_texts(repeat("n", 100), repeat("m", 255)), std::nullopt);
  EXPECT_EQ(check_share_texts(repeat("n", 101), ""), name_refusal);
  EXPECT_EQ(check_share_texts("", repeat("m", 256)), message_refusal);
  // The name is told first when both are too long.
  EXPECT_EQ(check_share_texts(repeat("n", 101), repeat("m", 256)), name_refusal);
  // Blanks around the text count for neither limit.
  EXPECT_EQ(check_share_texts("  " + repeat("n", 100) + "\t ", " " + repeat("m", 255) + "\n"), std::nullopt);
  // Characters, not bytes: three 4-byte characters count 3; 100 "é" fit, 101 do not.
  EXPECT_EQ(char_count("\U0001F600\U0001F600\U0001F600"), 3u);
  EXPECT_EQ(check_share_texts(repeat("\u00e9", 100), repeat("\u4e2d", 255)), std::nullopt);
  EXPECT_EQ(check_share_texts(repeat("\U0001F600", 101), ""), name_refusal);
  // The counter turns to the warning colour above its maximum only.
  GuiFrames frames;
  EXPECT_NE(char_count_colour(100, 100), current_palette().warn);
  EXPECT_EQ(char_count_colour(101, 100), current_palette().warn);
}

// --- Request bodies ---

CloudTab create_tab() {
  CloudTab tab;
  tab.share_target = ShareTarget{"docs/report.pdf", "report.pdf", false};
  return tab;
}

TEST(ShareBodies, TheCreateBodyAlwaysCarriesAllSevenMembers) {
  CloudTab every = create_tab();
  every.share_target = ShareTarget{"docs", "docs", true};
  every.share_form = {"  Q1 papers ", " read me\n", " a b ", " +3 "};
  every.share_expiry = 1;
  auto body = share_create_request(every);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(quarn::cloud::encode_share_create(*body),
            R"({"dir":true,"expiresSecs":3600,"maxDownloads":3,"message":"read me","name":"Q1 papers",)"
            R"("password":" a b ","path":"docs"})");

  // Nothing set and "never": nulls; a password of spaces is no password.
  CloudTab unset = create_tab();
  unset.share_form.password = "   ";
  unset.share_expiry = 0;
  body = share_create_request(unset);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(quarn::cloud::encode_share_create(*body),
            R"({"dir":false,"expiresSecs":null,"maxDownloads":null,"message":null,"name":null,)"
            R"("password":null,"path":"docs/report.pdf"})");

  // The default preset is seven days.
  CloudTab opened = create_tab();
  body = share_create_request(opened);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->expires_secs, 604800u);

  // Refusals send nothing and carry the form's message.
  CloudTab zero = create_tab();
  zero.share_form.limit = "0";
  EXPECT_FALSE(share_create_request(zero));
  CloudTab long_name = create_tab();
  long_name.share_form.name = repeat("x", 101);
  EXPECT_FALSE(share_create_request(long_name));
}

CloudTab edit_tab(std::optional<std::string> name, bool has_password) {
  CloudTab tab;
  records::ShareInfo s = link("tok");
  s.name = std::move(name);
  s.message = "hello";
  s.has_password = has_password;
  tab.shares = {s};
  open_edit_share(tab, "tok");
  return tab;
}

std::string patch_of(const CloudTab& tab) {
  auto update = share_update_request(tab);
  EXPECT_TRUE(update) << (update ? "" : update.error());
  return update ? quarn::cloud::encode_share_update(*update) : std::string();
}

TEST(ShareBodies, ThePatchHoldsOnlyWhatChanged) {
  // Opened and saved untouched: "{}".
  EXPECT_EQ(patch_of(edit_tab("Papers", true)), "{}");
  // Spaces around the same name and message change nothing.
  CloudTab same = edit_tab("Papers", false);
  same.edit_form.name = " Papers ";
  same.edit_form.message = "hello  ";
  EXPECT_EQ(patch_of(same), "{}");
  // Clearing a named share's name sends the empty name; leaving an unnamed one empty sends none.
  CloudTab cleared = edit_tab("Papers", false);
  cleared.edit_form.name = "  ";
  EXPECT_EQ(patch_of(cleared), R"({"name":""})");
  EXPECT_EQ(patch_of(edit_tab(std::nullopt, false)), "{}");
  // "Remove password" sends the empty password, whatever the field holds.
  CloudTab removed = edit_tab("Papers", true);
  removed.edit_remove_password = true;
  removed.edit_form.password = "ignored";
  EXPECT_EQ(patch_of(removed), R"({"password":""})");
  // A new password goes as typed; one of spaces only keeps the current one.
  CloudTab spaced = edit_tab("Papers", true);
  spaced.edit_form.password = " a b ";
  EXPECT_EQ(patch_of(spaced), R"({"password":" a b "})");
  spaced.edit_form.password = "   ";
  EXPECT_EQ(patch_of(spaced), "{}");
  // "never" removes the expiry (0) and the limit 0 removes the cap; a blank limit sends none.
  CloudTab limits = edit_tab("Papers", false);
  limits.edit_expiry = 1;
  limits.edit_form.limit = "0";
  limits.edit_form.message = "bye";
  EXPECT_EQ(patch_of(limits), R"({"expiresSecs":0,"maxDownloads":0,"message":"bye"})");
  limits.edit_expiry = 5;
  limits.edit_form.limit = "";
  EXPECT_EQ(patch_of(limits), R"({"expiresSecs":2592000,"message":"bye"})");
  // A refused limit sends nothing and says so.
  CloudTab bad = edit_tab("Papers", false);
  bad.edit_form.limit = "abc";
  const auto refused = share_update_request(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Blank keeps the current limit; 0 means unlimited.");
}

// --- Texts ---

TEST(ShareTexts, TheMailLinkEncodesEveryByteButTheUnreservedOnes) {
  set_language("en");
  const std::string url = "https://hub.example/storage/s/t0k";
  struct Case {
    std::string name, message, item, expected;
  };
  const std::vector<Case> cases = {
      // A blank name takes the item's name; a message of spaces adds no line.
      {"  ", "   ", "report.pdf",
       "mailto:?subject=Files%20shared%20with%20you%20via%20quarn%3A%20report.pdf"
       "&body=report.pdf%0A%0ADownload%20here%3A%20https%3A%2F%2Fhub.example%2Fstorage%2Fs%2Ft0k"},
      {" Caf\u00e9 & co/2 ", " see -._~ ", "x",
       "mailto:?subject=Files%20shared%20with%20you%20via%20quarn%3A%20Caf%C3%A9%20%26%20co%2F2"
       "&body=Caf%C3%A9%20%26%20co%2F2%0A%0Asee%20-._~%0A%0ADownload%20here%3A%20https%3A%2F%2Fhub.example%2F"
       "storage%2Fs%2Ft0k"},
  };
  for (const Case& c : cases) EXPECT_EQ(share_mail_link(url, c.name, c.message, c.item), c.expected) << c.name;
  EXPECT_EQ(mail_encode("a?b=c#d+e\r\n"), "a%3Fb%3Dc%23d%2Be%0D%0A");
}

TEST(ShareTexts, ExpiryDownloadsAndAccessCells) {
  set_language("en");
  const std::int64_t now = 1'700'000'000;
  EXPECT_EQ(share_expiry_text(std::nullopt, now), "never");
  EXPECT_EQ(share_expiry_text(now, now), "expired");
  EXPECT_EQ(share_expiry_text(now - 5, now), "expired");
  EXPECT_EQ(share_expiry_text(now + 90000, now), "expires in 1d");
  EXPECT_EQ(share_expiry_text(now + 7200, now), "expires in 2h");
  EXPECT_EQ(share_expiry_text(now + 59, now), "expires in 59s");
  records::ShareInfo s = link("t");
  s.downloads = 1;
  EXPECT_EQ(share_downloads_text(s), "1 download(s)");
  s.max_downloads = 3;
  EXPECT_EQ(share_downloads_text(s), "1 / 3 downloads");
  EXPECT_TRUE(share_access_text(true).ends_with(" Password"));
  EXPECT_EQ(share_access_text(false), "Anyone with link");
  // The rest beside the other columns, 180 at the least where the panel has room for it; a panel
  // too narrow for that (658 points beside the sidebar in the smallest window) gives what is left.
  EXPECT_EQ(shares_first_column(1280), 761);
  EXPECT_EQ(shares_first_column(699), 180);
  EXPECT_EQ(shares_first_column(698), 179);
  EXPECT_EQ(shares_first_column(658), 139);
  EXPECT_EQ(shares_first_column(600), SHARES_FIRST_COLUMN_NARROWEST);
  s.name = "  ";
  EXPECT_EQ(share_headline(s), "t.txt");
}

// --- Actions ---

TEST(ShareActions, OpeningTheDialogsSetsTheirDefaults) {
  GuiFrames frames;
  CloudTab& tab = frames.app().cloud;
  tab.cwd = "docs";
  tab.entries = {records::Entry{}};
  tab.entries[0].name = "a b.txt";
  tab.share_form = {"old", "old", "old", "old"};
  tab.share_expiry = 0;
  tab.share_error = "old";
  tab.share_created = records::ShareCreated{"t", "u"};
  apply_cloud_share_action(tab, frames.app(), act::ShareOpen{0});
  ASSERT_TRUE(tab.share_target);
  EXPECT_EQ(tab.share_target->path, "docs/a b.txt");
  EXPECT_EQ(tab.share_target->name, "a b.txt");
  EXPECT_EQ(tab.share_form.name + tab.share_form.message + tab.share_form.password + tab.share_form.limit, "");
  EXPECT_EQ(tab.share_expiry, 3u);
  EXPECT_FALSE(tab.share_error);
  EXPECT_FALSE(tab.share_created);
  EXPECT_EQ(tab.focus_request, CLOUD_FOCUS_CREATE_SHARE);
  // A row that is gone opens nothing.
  apply_cloud_share_action(tab, frames.app(), act::ShareClose{});
  apply_cloud_share_action(tab, frames.app(), act::ShareOpen{5});
  EXPECT_FALSE(tab.share_target);

  records::ShareInfo s = link("tok");
  s.name = "Papers";
  tab.shares = {link("other"), s};
  apply_cloud_share_action(tab, frames.app(), act::EditShareOpen{"tok"});
  ASSERT_TRUE(tab.edit_share);
  EXPECT_EQ(tab.edit_share->token, "tok");
  EXPECT_EQ(tab.edit_form.name, "Papers");
  EXPECT_EQ(tab.edit_form.message, "");
  EXPECT_EQ(tab.edit_expiry, 0u);
  EXPECT_EQ(tab.focus_request, CLOUD_FOCUS_EDIT_SHARE);
  apply_cloud_share_action(tab, frames.app(), act::EditShareClose{});
  EXPECT_FALSE(tab.edit_share);
  // A token no longer listed does nothing.
  apply_cloud_share_action(tab, frames.app(), act::EditShareOpen{"gone"});
  EXPECT_FALSE(tab.edit_share);

  // The menu's Revoke asks first: the question's state, nothing sent.
  apply_cloud_share_action(tab, frames.app(), act::RevokeAsk{"tok"});
  EXPECT_EQ(tab.revoke_confirm, "tok");
  EXPECT_FALSE(tab.op_busy);

  // A refused form keeps the dialog open with the message and starts nothing.
  apply_cloud_share_action(tab, frames.app(), act::ShareOpen{0});
  tab.share_form.limit = "0";
  apply_cloud_share_action(tab, frames.app(), act::ShareCreate{});
  EXPECT_FALSE(tab.share_busy);
  EXPECT_EQ(tab.share_error, "Enter a whole number greater than zero, or leave this blank.");
}

// --- Frames ---

// The window's clipboard as the frames see it (the headless context has none of its own).
std::string& clipboard() {
  static std::string text;
  return text;
}
void give_clipboard() {
  ImGuiIO& io = ImGui::GetIO();
  io.SetClipboardTextFn = [](void*, const char* text) { clipboard() = text; };
  io.GetClipboardTextFn = [](void*) { return clipboard().c_str(); };
  clipboard().clear();
}

class SharesFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language("en");
    give_clipboard();
    app().signal_url = "ws://127.0.0.1:9/ws";
    tab().status_loaded = true;
    tab().shares_view = true;
  }
  GuiApp& app() { return frames_.app(); }
  CloudTab& tab() { return frames_.app().cloud; }

  // One frame drawing `body` in a window filling the display; the action it recorded.
  CloudSlot frame(const std::function<void(CloudSlot&)>& body) {
    CloudSlot slot;
    frames_.run_frame_with([&](GuiApp& a, Frame&) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1280, 940));
      ImGui::Begin("shares-page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
      body(slot);
      ImGui::End();
    });
    return slot;
  }
  CloudSlot view() {
    return frame([&](CloudSlot& slot) { draw_cloud_shares_view(tab(), app(), slot, false); });
  }
  CloudSlot create_body() {
    return frame([&](CloudSlot& slot) { draw_share_dialog_body(tab(), app(), slot); });
  }
  CloudSlot edit_body() {
    return frame([&](CloudSlot& slot) { draw_edit_share_body(tab(), app(), slot); });
  }
  // A click on an item of the last frame, pressed and released over two frames of `draw`.
  CloudSlot click(std::string_view key, const std::function<CloudSlot()>& draw) {
    const KitItem* item = app().items.find(key);
    EXPECT_NE(item, nullptr) << key;
    if (!item) return {};
    frames_.move_mouse(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
    draw();
    frames_.mouse_button(true);
    CloudSlot pressed = draw();
    frames_.mouse_button(false);
    CloudSlot released = draw();
    return released ? released : pressed;
  }
  bool drawn(std::string_view key) { return app().items.find(key) != nullptr; }
  bool enabled(std::string_view key) {
    const KitItem* item = app().items.find(key);
    return item != nullptr && item->enabled;
  }

  GuiFrames frames_;
};

TEST_F(SharesFrame, RevokedLinksAreHiddenWhileTheToggleIsOffAndTheMenuOfOneOffersOnlyCopy) {
  tab().shares = {link("a"), link("b", true), link("c")};
  view();
  EXPECT_TRUE(drawn("share-row:a"));
  EXPECT_FALSE(drawn("share-row:b"));
  EXPECT_TRUE(drawn("share-row:c"));
  EXPECT_EQ(shown_shares(tab().shares, false), (std::vector<std::size_t>{0, 2}));
  // The header, the columns and the first row's cells.
  EXPECT_TRUE(app().items.has_text("My shares"));
  EXPECT_TRUE(app().items.has_text("Manage every link created from your Quarn Cloud files."));
  for (const char* column : {"Shared item", "Access", "Downloads", "Expiry", "Actions"})
    EXPECT_TRUE(app().items.has_text(column)) << column;
  EXPECT_TRUE(app().items.has_text("Anyone with link"));
  EXPECT_TRUE(app().items.has_text("0 download(s)"));
  EXPECT_TRUE(app().items.has_text("never"));

  // "Show revoked" on: the revoked link with its suffix, and its menu holds only Copy.
  click("cloud.show_revoked", [&] { return view(); });
  EXPECT_TRUE(tab().shares_toggle);
  view();
  ASSERT_TRUE(drawn("share-row:b"));
  EXPECT_TRUE(app().items.has_text(std::string(icon_glyph(Icon::File)) + " b.txt \u00b7 revoked"));
  click("share-menu:b", [&] { return view(); });
  EXPECT_TRUE(drawn("cloud.copy"));
  EXPECT_FALSE(drawn("cloud.share_open"));
  EXPECT_FALSE(drawn("cloud.edit_share"));
  EXPECT_FALSE(drawn("cloud.share_revoke"));
  // Copy puts the link on the clipboard and closes the menu.
  click("cloud.copy", [&] { return view(); });
  EXPECT_EQ(clipboard(), "https://hub.example/storage/s/b");
  view();
  EXPECT_FALSE(drawn("cloud.copy"));
}

TEST_F(SharesFrame, ALiveLinksMenuAndCopyButton) {
  tab().shares = {link("a")};
  view();
  click("share-copy:a", [&] { return view(); });
  EXPECT_EQ(clipboard(), "https://hub.example/storage/s/a");
  clipboard().clear();
  click("share-menu:a", [&] { return view(); });
  for (const char* entry : {"cloud.share_open", "cloud.copy", "cloud.edit_share", "cloud.share_revoke"})
    EXPECT_TRUE(drawn(entry)) << entry;
  click("cloud.copy", [&] { return view(); });
  EXPECT_EQ(clipboard(), "https://hub.example/storage/s/a");
  click("share-menu:a", [&] { return view(); });
  const CloudSlot revoke = click("cloud.share_revoke", [&] { return view(); });
  ASSERT_TRUE(revoke && std::holds_alternative<act::RevokeAsk>(*revoke));
  EXPECT_EQ(std::get<act::RevokeAsk>(*revoke).token, "a");
  click("share-menu:a", [&] { return view(); });
  const CloudSlot edit = click("cloud.edit_share", [&] { return view(); });
  ASSERT_TRUE(edit && std::holds_alternative<act::EditShareOpen>(*edit));
  EXPECT_EQ(std::get<act::EditShareOpen>(*edit).token, "a");
  // Open hands the https link to the opener; an http link to another host is not opened.
  std::vector<std::string> opened;
  const LinkOpener before = set_link_opener([&](const std::string& url) { opened.push_back(url); });
  click("share-menu:a", [&] { return view(); });
  click("cloud.share_open", [&] { return view(); });
  tab().shares[0].url = "http://hub.example/storage/s/a";
  click("share-menu:a", [&] { return view(); });
  click("cloud.share_open", [&] { return view(); });
  set_link_opener(before);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://hub.example/storage/s/a"}));
}

TEST_F(SharesFrame, LoadingEmptyAndRefresh) {
  // Fetching with no links yet: the loading line only.
  tab().shares_busy = true;
  view();
  EXPECT_TRUE(app().items.has_text("listing\u2026"));
  EXPECT_FALSE(app().items.has_text("No share links yet."));
  EXPECT_FALSE(enabled("cloud.shares_refresh"));
  // Done and empty: the empty state, whose button goes back to the files.
  tab().shares_busy = false;
  view();
  EXPECT_TRUE(app().items.has_text("No share links yet."));
  EXPECT_TRUE(app().items.has_text("Create a link from a file or folder in the Files view."));
  EXPECT_FALSE(app().items.has_text("listing\u2026"));
  const CloudSlot browse = click("cloud.browse_files", [&] { return view(); });
  ASSERT_TRUE(browse && std::holds_alternative<act::ShowFiles>(*browse));
  const CloudSlot refresh = click("cloud.shares_refresh", [&] { return view(); });
  ASSERT_TRUE(refresh && std::holds_alternative<act::Refresh>(*refresh));
  // Fetching again with links listed: the table stays, the header shows the spinner's text.
  tab().shares = {link("a")};
  tab().shares_busy = true;
  view();
  EXPECT_TRUE(drawn("share-row:a"));
  EXPECT_TRUE(app().items.has_text("listing\u2026"));
}

TEST_F(SharesFrame, TheCreateFormChecksAsTypedAndEnterInTheMessageAddsALine) {
  tab().entries = {records::Entry{}};
  tab().entries[0].name = "report.pdf";
  apply_cloud_share_action(tab(), app(), act::ShareOpen{0});
  create_body();
  create_body();  // the name field takes the focus once the window shows
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_NONE);
  EXPECT_TRUE(enabled("cloud.share_create"));
  EXPECT_TRUE(app().items.has_text("Blank means unlimited downloads."));
  ASSERT_TRUE(drawn("##cloud.share_expiry"));
  EXPECT_EQ(app().items.find("##cloud.share_expiry")->label, "in 7 days");
  EXPECT_TRUE(app().items.has_text("0 / 100"));

  // Enter in the message field starts a new line and creates nothing.
  click("##cloud.share_message", [&] { return create_body(); });
  frames_.type("hi");
  create_body();
  frames_.press(GLFW_KEY_ENTER);
  EXPECT_FALSE(create_body());
  frames_.type("there");
  create_body();
  EXPECT_EQ(tab().share_form.message, "hi\nthere");

  // The limit field: "0" shows the refusal and Create is off; Enter does nothing.
  click("##cloud.share_limit", [&] { return create_body(); });
  frames_.type("0");
  create_body();
  create_body();
  EXPECT_EQ(tab().share_error, "Enter a whole number greater than zero, or leave this blank.");
  EXPECT_TRUE(app().items.has_text("Enter a whole number greater than zero, or leave this blank."));
  EXPECT_FALSE(enabled("cloud.share_create"));
  frames_.press(GLFW_KEY_ENTER);
  EXPECT_FALSE(create_body());
  // Mended: Enter in a one-line field creates (Enter let go of the field, so it is clicked again).
  click("##cloud.share_limit", [&] { return create_body(); });
  frames_.press(GLFW_KEY_BACKSPACE);
  create_body();
  frames_.type("5");
  create_body();
  EXPECT_FALSE(tab().share_error);
  frames_.press(GLFW_KEY_ENTER);
  CloudSlot created = create_body();
  if (!created) created = create_body();
  ASSERT_TRUE(created && std::holds_alternative<act::ShareCreate>(*created));

  // A name over 100 characters: the counter and the message, Create off.
  tab().share_form.name = repeat("n", 101);
  create_body();
  EXPECT_TRUE(app().items.has_text("101 / 100"));
  EXPECT_TRUE(app().items.has_text("Package name is too long (max 100 characters)."));
  EXPECT_FALSE(enabled("cloud.share_create"));
  // Escape closes from anywhere.
  frames_.press(GLFW_KEY_ESCAPE);
  const CloudSlot closed = create_body();
  ASSERT_TRUE(closed && std::holds_alternative<act::ShareClose>(*closed));
}

TEST_F(SharesFrame, TheCreatedLinksActionsCopyMailAndClose) {
  tab().share_target = ShareTarget{"docs/report.pdf", "report.pdf", false};
  tab().share_created = records::ShareCreated{"tok", "https://hub.example/storage/s/tok"};
  create_body();
  EXPECT_TRUE(app().items.has_text("Link created \u2014 anyone with it can download:"));
  click("cloud.copy", [&] { return create_body(); });
  EXPECT_EQ(clipboard(), "https://hub.example/storage/s/tok");
  std::vector<std::string> opened;
  const LinkOpener before = set_link_opener([&](const std::string& url) { opened.push_back(url); });
  click("cloud.email", [&] { return create_body(); });
  set_link_opener(before);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], share_mail_link("https://hub.example/storage/s/tok", "", "", "report.pdf"));
  const CloudSlot closed = click("common.close", [&] { return create_body(); });
  ASSERT_TRUE(closed && std::holds_alternative<act::ShareClose>(*closed));
}

TEST_F(SharesFrame, TheEditFormsPasswordRowAndLimitHelp) {
  records::ShareInfo s = link("tok");
  s.has_password = true;
  tab().shares = {s};
  apply_cloud_share_action(tab(), app(), act::EditShareOpen{"tok"});
  edit_body();
  edit_body();
  EXPECT_TRUE(app().items.has_text("docs/tok.txt"));
  ASSERT_TRUE(drawn("##cloud.edit_share_expiry"));
  EXPECT_EQ(app().items.find("##cloud.edit_share_expiry")->label, "(keep current)");
  ASSERT_TRUE(drawn("cloud.remove_password"));
  EXPECT_TRUE(enabled("##cloud.share_password"));
  click("cloud.remove_password", [&] { return edit_body(); });
  EXPECT_TRUE(tab().edit_remove_password);
  edit_body();
  EXPECT_FALSE(enabled("##cloud.share_password"));
  // 0 is taken here; "abc" shows the help text as the error and Save is off.
  click("##cloud.share_limit", [&] { return edit_body(); });
  frames_.type("0");
  edit_body();
  edit_body();
  EXPECT_FALSE(tab().edit_error);
  EXPECT_TRUE(enabled("common.save"));
  frames_.type("abc");
  edit_body();
  edit_body();
  EXPECT_EQ(tab().edit_error, "Blank keeps the current limit; 0 means unlimited.");
  EXPECT_FALSE(enabled("common.save"));
  frames_.press(GLFW_KEY_ESCAPE);
  const CloudSlot closed = edit_body();
  ASSERT_TRUE(closed && std::holds_alternative<act::EditShareClose>(*closed));

  // Without a password the checkbox row is absent.
  tab().shares[0].has_password = false;
  apply_cloud_share_action(tab(), app(), act::EditShareOpen{"tok"});
  edit_body();
  EXPECT_FALSE(drawn("cloud.remove_password"));
}

}  // namespace
}  // namespace quarn::gui
