/*
 * Hands lists of folder, sign-in and end requests to drain_cloud_nav_queue and checks the window
 * state it leaves. Requests are taken in order, and those after an end marker have no effect. The
 * tests call the drain directly on the app of their own GuiFrames and run no frame, so the state
 * seen is the drain's own work, except for the sign-in, which finishes in the background.
 */
#include "gui/app/cloud_nav.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/pages/switch_page.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::RepaintRecorder;

const std::string CANCELLED = "Pending action cancelled — the folder changed.";

TEST(CloudNav, FoldersAreShownInOrderUpToTheEndMarker) {
  struct Case {
    const char* name;
    std::vector<CloudNav> requests;
    std::uint8_t page;
    std::string cwd;
  };
  // In the bad bytes case, C3 opens a two-byte UTF-8 sequence that the slash cuts short, and FF is
  // never valid. Each becomes U+FFFD (EF BF BD), while the slash survives as the folder separator.
  const std::vector<Case> cases = {
      {"one folder", {CloudNav::open("docs/2024")}, PAGE_CLOUD, "docs/2024"},
      {"the last of two", {CloudNav::open("a"), CloudNav::open("b/c")}, PAGE_CLOUD, "b/c"},
      {"nothing after the end", {CloudNav::open("a"), CloudNav::end(), CloudNav::open("b")}, PAGE_CLOUD, "a"},
      {"an end first", {CloudNav::end(), CloudNav::open("a")}, PAGE_RECEIVE, "shown"},
      {"bad bytes replaced", {CloudNav::open("caf\xC3/\xFFx")}, PAGE_CLOUD, "caf\xEF\xBF\xBD/\xEF\xBF\xBDx"},
      {"the root", {CloudNav::open("")}, PAGE_CLOUD, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuiFrames frames;
    GuiApp& app = frames.app();
    switch_page(app, PAGE_RECEIVE);
    // A folder name and an entry that no request contains, so a window left alone can be told from
    // one that opened the root, whose cwd is empty.
    app.cloud.cwd = "shown";
    app.cloud.entries = {records::Entry{.name = "old.txt", .size = 3}};
    drain_cloud_nav_queue(app, c.requests);
    EXPECT_EQ(app.page, c.page);
    EXPECT_EQ(app.cloud.cwd, c.cwd);
    // Opening a folder empties the old listing; with the end marker first, old.txt must still be
    // there.
    EXPECT_EQ(app.cloud.entries.empty(), c.page == PAGE_CLOUD);
    EXPECT_FALSE(app.sign_in.copy().signing_in);
  }
}

TEST(CloudNav, AFolderClosesTheViewsAndDropsWhatWaitedOnTheOldFolder) {
  GuiFrames frames;
  GuiApp& app = frames.app();
  // From another page: the covering view closes and the page's prompt goes.
  switch_page(app, PAGE_SEND);
  app.show_settings = true;
  app.page_prompt = {"title", "text"};
  CloudTab& tab = app.cloud;
  tab.selection = {0, 2};
  tab.anchor = 2;
  tab.rename_row = 0;
  tab.rename_text = "draft";
  tab.delete_confirm = std::vector<records::Entry>{{.name = "x"}};
  tab.focus_request = 4;
  drain_cloud_nav_queue(app, {CloudNav::open("inbox")});
  EXPECT_EQ(app.page, PAGE_CLOUD);
  EXPECT_FALSE(app.show_settings);
  EXPECT_FALSE(app.page_prompt);
  EXPECT_TRUE(tab.selection.empty());
  EXPECT_FALSE(tab.anchor);
  EXPECT_FALSE(tab.rename_row);
  EXPECT_TRUE(tab.rename_text.empty());
  EXPECT_FALSE(tab.delete_confirm);
  EXPECT_EQ(tab.focus_request, CLOUD_FOCUS_NONE);
  EXPECT_EQ(tab.notice, CANCELLED);

  // Already on the Cloud page: only the views close, the prompt stays; with nothing waiting no
  // notice is given, and another dialog's focus request stays.
  app.show_activity = true;
  app.page_prompt = {"title", "text"};
  // Without this, the notice from the first drain would remain and the check below could not tell
  // whether the second one gave it again.
  tab.notice.reset();
  // The 4 above was reset along with the pending rename and delete; this 0 has neither beside it
  // and must come through unchanged.
  tab.focus_request = 0;
  drain_cloud_nav_queue(app, {CloudNav::open("inbox/2")});
  EXPECT_FALSE(app.show_activity);
  EXPECT_EQ(app.page_prompt, (std::pair<std::string, std::string>{"title", "text"}));
  EXPECT_EQ(tab.cwd, "inbox/2");
  EXPECT_FALSE(tab.notice);
  EXPECT_EQ(tab.focus_request, 0);
}

TEST(CloudNav, ASignInRequestStartsTheBrowserSignIn) {
  // The provider's address refuses connections: the sign-in starts and ends in its error.
  quarn::testing::ScopedEnv issuer("QUARN_OIDC_ISSUER", "http://127.0.0.1:9");
  GuiFrames frames;
  GuiApp& app = frames.app();
  // The end marker comes first, so the sign-in behind it must not start.
  drain_cloud_nav_queue(app, {CloudNav::end(), CloudNav::sign_in()});
  EXPECT_FALSE(app.sign_in.copy().signing_in);

  RepaintRecorder repaints(app.repaint);
  drain_cloud_nav_queue(app, {CloudNav::sign_in(), CloudNav::end()});
  // The job's end asks for a frame; other work may ask too, so look again after each.
  const auto until = std::chrono::steady_clock::now() + 120s;
  // If the job's last post lands between the check of signing_in and the call to posts(), the wait
  // misses it. The 2s limit makes the loop look again, and until bounds the whole.
  while (app.sign_in.copy().signing_in && std::chrono::steady_clock::now() < until)
    repaints.wait_for_post_after(repaints.posts(), 2s);
  const SignInState state = app.sign_in.copy();
  EXPECT_FALSE(state.signing_in);
  EXPECT_FALSE(state.error.empty());
  // A sign-in request opens no folder, so the window stays on its starting page.
  EXPECT_EQ(app.page, PAGE_SEND);
}

}  // namespace
}  // namespace quarn::gui
