// The handle lookup of a transfer's recipient: the reply's forms from a scripted tag service and
// the real hub without its tag service, each ending the lookup with its outcome stored.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>
#include <vector>

#include "gui/tags/resolve_job.hpp"
#include "gui/tags/tag_dispatch.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/http_stub.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;
using testing::GuiFrames;
using testing::RepaintRecorder;

// Runs one handle lookup at a time on headless frames. start_resolve begins the job on the app's
// runtime, handle_tag_event takes its answer in a later frame and stores the outcome in
// tag_view.lookup, and the recorder lets the test sleep between frames until a repaint is posted.
class ResolveJob : public ::testing::Test {
 protected:
  ResolveJob() : recorder_(f_.app().repaint) {
    // A fixed token replaces the sign-in; the request must then carry it as "Bearer tok".
    f_.app().tag_view.token = []() -> boost::asio::awaitable<Result<std::string>> { co_return std::string("tok"); };
  }

  // Starts the lookup against `hub` and drains frames until its outcome is stored.
  std::optional<LookupOutcome> look_up(const std::string& hub, const std::string& handle) {
    GuiApp& app = f_.app();
    TagState& s = app.tag_view;
    // An outcome left by the previous case would end the loop below before the new answer came.
    s.lookup.reset();
    const TagJobSite site{app.runtime->executor(), app.repaint};
    start_resolve(s, site, hub, handle);
    EXPECT_TRUE(s.lookup_running);
    // Bounded, so a lost answer fails the test: 200 rounds of up to 300 ms make about 60 s of
    // waiting.
    for (int i = 0; i < 200 && !s.lookup; ++i) {
      // Read before the frame, so that a post arriving while the frame runs already counts as
      // newer and is not slept through.
      const std::uint64_t seen = recorder_.posts();
      f_.run_frame_with([&](GuiApp& a, Frame&) { handle_tag_event(a.tag_view, site, hub); });
      if (!s.lookup) recorder_.wait_for_post_after(seen, 300ms);
    }
    EXPECT_FALSE(s.lookup_running) << handle;
    return s.lookup;
  }

  // Must stay declared before recorder_: members are initialised in declaration order, and the
  // recorder's initialiser reads f_.app().
  GuiFrames f_;
  RepaintRecorder recorder_;
};

TEST_F(ResolveJob, RepliesOfTheTagService) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::variant<LookupFound, LookupNotFound, LookupFailed> want;
  };
  const std::vector<Case> cases = {
      {"with a key", 200, R"({"tag":"bob","pubkey":"KEY="})", LookupFound{"bob", "KEY="}},
      {"without a key", 200, R"({"tag":"bob","extra":1})", LookupFound{"bob", std::nullopt}},
      {"unknown", 404, R"({"error":"not found"})", LookupNotFound{}},
      {"tag twice", 200, R"({"tag":"bob","tag":"eve"})", LookupFailed{}},
      {"no tag", 200, R"({"pubkey":"KEY="})", LookupFailed{}},
      {"no service", 503, R"({"error":"quarntag is not configured"})",
       LookupFailed{"this server does not support quarntag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stub per case starts with no requests, which the count of one below relies on.
    HttpStub stub([&](const StubRequest&) { return StubResponse{c.status, c.body}; });
    ASSERT_TRUE(stub.ok());
    const auto got = look_up(fmt::format("ws://127.0.0.1:{}/ws", stub.port()), "bob");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->handle, "bob");
    // The kinds are compared first, since std::get on c.want below throws if it holds another
    // alternative.
    ASSERT_EQ(got->result.index(), c.want.index());
    if (const auto* failed = std::get_if<LookupFailed>(&got->result)) {
      const std::string& want = std::get<LookupFailed>(c.want).text;
      // An empty expected text marks a reply that could not be read; its message is checked by
      // prefix and the detail after it left open.
      if (want.empty()) EXPECT_TRUE(failed->text.starts_with("bad response: ")) << failed->text;
      else EXPECT_EQ(failed->text, want);
    } else {
      EXPECT_EQ(got->result, c.want);
    }
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].method, "GET");
    EXPECT_EQ(stub.requests()[0].path, "/tag/resolve/bob");
    EXPECT_EQ(stub.requests()[0].headers["authorization"], "Bearer tok");
  }
}

TEST_F(ResolveJob, TheRealHubWithoutItsTagServiceSaysSo) {
  hub::testing::HubChild hub({"-addr", "127.0.0.1:0"});
  // Port 0 lets the system pick a free port, so the real one is read from the hub's start line.
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal listening on "));
  ASSERT_TRUE(port);
  const auto got = look_up(fmt::format("ws://127.0.0.1:{}/ws", *port), "bob");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->result, (std::variant<LookupFound, LookupNotFound, LookupFailed>(
                             LookupFailed{"this server does not support quarntag"})));
}

}  // namespace
}  // namespace quarn::gui
