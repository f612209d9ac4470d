// The cloud page's speed test against the hosted world: with the QUIC toggle on the run measures
// the hub's QUIC plane, stores its record for the hub in the user's cloud_uploads.json and the
// page's later uploads take the lane the record favours; with it off there is no QUIC phase and
// the card and the line say so; Forget empties the line; a user's own ".quarn-speedtest" folder
// survives a run and a closed one, and a closed run stores nothing and leaves no test objects.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/store.hpp"
#include "core/clock.hpp"
#include "core/digest.hpp"
#include "gui/format/format.hpp"
#include "gui/pages/cloud/cloud_page.hpp"
#include "gui/pages/cloud/cloud_speedtest.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/pages/cloud/cloud_transfers.hpp"
#include "tests/e2e/cloud/gui_world.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;
using quarn::gui::CloudTab;
namespace act = quarn::gui::act;

class GuiSpeedtestTest : public GuiWorldTest {
 protected:
  // `login` holding ".quarn-speedtest/keep.txt" (sent from the command line), its page open.
  void open_page(const std::string& login) {
    user_ = &world_->signed_in(login);
    const std::string keep = user_->home() + "/keep.txt";
    write_random_file(keep, 1000, 7);
    const Ran up = user_->run({"cloud", "--signal", world_->signal_url(), "up", keep, ".quarn-speedtest"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    ASSERT_NO_FATAL_FAILURE(open_window(*user_, [](gui::GuiApp& a, gui::Frame&) {
      (void)gui::draw_cloud_tab(a.cloud, a, true);
    }));
    ASSERT_TRUE(frames_until([&] { return settled(); })) << tab().error.value_or("no error");
  }
  CloudTab& tab() { return app().cloud; }
  bool settled() {
    const CloudTab& t = tab();
    return t.status_loaded && !t.listing_busy && !t.status_busy && !t.op_busy && t.transfers.empty();
  }
  void act_now(gui::CloudAction a) { (void)gui::apply_cloud_action(tab(), app(), std::move(a)); }

  // Runs the test to its end; the phases the page showed on the way.
  std::set<std::string> run_speedtest() {
    std::set<std::string> phases;
    act_now(act::StartSpeedTest{});
    EXPECT_TRUE(tab().speedtest_open);
    EXPECT_TRUE(frames_until([&] {
      std::lock_guard lock(*tab().speedtest_phase_mu);
      if (!tab().speedtest_phase->empty()) phases.insert(*tab().speedtest_phase);
      return !tab().speedtest_busy;
    }, 300s));
    return phases;
  }

  // The user's object keys in s3rver.
  std::vector<std::string> objects() const {
    const std::string sub = user_->login();
    return world_->s3_keys("users/x" + hex_encode({reinterpret_cast<const std::uint8_t*>(sub.data()), sub.size()}) + "/");
  }
  static bool only_keep(const std::vector<std::string>& keys) {
    return keys.size() == 1 && keys[0].ends_with(".quarn-speedtest/keep.txt");
  }
  // The hub's storage base, which the client's records are kept under.
  std::string storage_base() const { return world_->base_url() + "/storage"; }
  // The hub's record in the user's cloud_uploads.json (sealed: read back through the store).
  std::optional<quarn::cloud::SpeedtestRecord> record_in_file() const {
    const auto path = quarn::cloud::cloud_store_path();
    EXPECT_TRUE(path && path->string().starts_with(user_->home())) << (path ? path->string() : "no path");
    if (!path || !std::filesystem::exists(*path)) return std::nullopt;
    const auto store = quarn::cloud::load_cloud_client_store();
    const auto at = store.speedtests.find(storage_base());
    if (at == store.speedtests.end()) {
      for (const auto& [base, r] : store.speedtests) ADD_FAILURE() << "a record for " << base;
      return std::nullopt;
    }
    return at->second;
  }
  // Uploads a file one byte over the large-file size from the page; the front's upload requests
  // it took.
  std::size_t upload_from_page(const std::string& name) {
    const std::string local = user_->home() + "/" + name;
    write_random_file(local, 16 * 1024 * 1024 + 1, 11);
    const std::size_t before = log_lines(*world_, "").size();
    gui::upload_paths(tab(), app(), {gui::UploadItem{local, false}});
    EXPECT_FALSE(tab().transfers.empty());
    EXPECT_TRUE(frames_until([&] { return settled(); }, 300s));
    EXPECT_FALSE(tab().error) << *tab().error;
    EXPECT_TRUE(frames_until([&] {
      for (const auto& e : tab().entries)
        if (e.name == name) return true;
      return false;
    }));
    const auto lines = log_lines(*world_, "");
    std::size_t uploads = 0;
    for (std::size_t i = before; i < lines.size(); ++i)
      if (lines[i].find(" /storage/upload/") != std::string::npos || lines[i].find(" /storage/file?") != std::string::npos)
        ++uploads;
    return uploads;
  }

  CloudUser* user_ = nullptr;
};

TEST_F(GuiSpeedtestTest, WithQuicOnTheRecordHoldsAQuicRateAndTheNextUploadsFollowIt) {
  ASSERT_NO_FATAL_FAILURE(open_page("quinn+premium"));
  act_now(act::ToggleQuicUploads{});
  ASSERT_TRUE(tab().quic_uploads);
  const auto phases = run_speedtest();
  ASSERT_TRUE(tab().speedtest_result) << tab().error.value_or("no error");
  EXPECT_EQ(phases, (std::set<std::string>{"up1", "upn", "dn1", "dnn", "quic"}));
  const auto& r = tab().speedtest_result->record;
  EXPECT_TRUE(tab().speedtest_result->stored) << tab().speedtest_result->stored.error().message;
  ASSERT_TRUE(r.quic_up_bps) << "the QUIC plane was not measured";
  EXPECT_GT(*r.quic_up_bps, 0);
  frame();
  EXPECT_TRUE(app().items.has_text(gui::format_rate(*r.quic_up_bps)));

  // Stored for this hub in the user's own file, and the line tells the QUIC figure.
  const auto stored = record_in_file();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->quic_up_bps, r.quic_up_bps);
  EXPECT_EQ(stored->parallel_up_bps, r.parallel_up_bps);
  ASSERT_TRUE(tab().speedtest_store);
  const std::string line = gui::stored_speedtest_text(tab().speedtest_store, unix_now_seconds());
  EXPECT_TRUE(line.ends_with(", QUIC " + gui::format_rate(*r.quic_up_bps))) << line;
  EXPECT_TRUE(only_keep(objects())) << ::testing::PrintToString(objects());

  // The next large upload takes the lane the record favours: QUIC (no upload request through the
  // front) when its QUIC figure is at least the parallel one, else HTTPS.
  gui::close_cloud_speedtest(tab());
  const bool quic_first = *stored->quic_up_bps >= stored->parallel_up_bps;
  const std::size_t first = upload_from_page("first.bin");
  EXPECT_EQ(first == 0, quic_first) << first << " upload requests";
  // The same record with its QUIC figure on the other side of the parallel one.
  auto flipped = *stored;
  flipped.quic_up_bps = quic_first ? flipped.parallel_up_bps / 2 : flipped.parallel_up_bps * 2;
  ASSERT_TRUE(quarn::cloud::remember_speedtest(storage_base(), flipped));
  const std::size_t second = upload_from_page("second.bin");
  EXPECT_EQ(second == 0, !quic_first) << second << " upload requests";
}

TEST_F(GuiSpeedtestTest, WithQuicOffThereIsNoQuicPhaseAndForgetEmptiesTheLine) {
  ASSERT_NO_FATAL_FAILURE(open_page("otto+premium"));
  ASSERT_FALSE(tab().quic_uploads);
  const auto phases = run_speedtest();
  ASSERT_TRUE(tab().speedtest_result) << tab().error.value_or("no error");
  EXPECT_EQ(phases, (std::set<std::string>{"up1", "upn", "dn1", "dnn"}));
  EXPECT_FALSE(tab().speedtest_result->record.quic_up_bps);
  EXPECT_TRUE(tab().speedtest_result->stored) << tab().speedtest_result->stored.error().message;
  frame();
  EXPECT_TRUE(app().items.has_text("QUIC upload"));
  EXPECT_TRUE(app().items.has_text(gui::format_rate(0)));
  const auto stored = record_in_file();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->quic_up_bps);
  const std::string line = gui::stored_speedtest_text(tab().speedtest_store, unix_now_seconds());
  EXPECT_TRUE(line.starts_with("Measured just now over ")) << line;
  EXPECT_TRUE(line.ends_with(", QUIC not measured")) << line;
  EXPECT_TRUE(only_keep(objects())) << ::testing::PrintToString(objects());

  gui::close_cloud_speedtest(tab());
  act_now(act::ForgetSpeedtests{});
  frame();
  EXPECT_FALSE(tab().speedtest_store);
  EXPECT_FALSE(record_in_file());
  EXPECT_EQ(gui::stored_speedtest_text(tab().speedtest_store, unix_now_seconds()),
            "No measurement stored for this server yet \u2014 run the Speedtest; its result steers the next uploads.");
}

TEST_F(GuiSpeedtestTest, AClosedRunStoresNothingAndLeavesNoTestObjects) {
  ASSERT_NO_FATAL_FAILURE(open_page("cleo+premium"));
  act_now(act::ToggleQuicUploads{});
  act_now(act::StartSpeedTest{});
  // Closed once its objects are on their way up.
  ASSERT_TRUE(frames_until([&] {
    std::lock_guard lock(*tab().speedtest_phase_mu);
    return *tab().speedtest_phase == "upn" || !tab().speedtest_busy;
  }));
  ASSERT_TRUE(tab().speedtest_busy) << "still running when closed";
  gui::close_cloud_speedtest(tab());
  EXPECT_FALSE(tab().speedtest_open);
  ASSERT_TRUE(frames_until([&] { return !gui::speedtest_winding_down(tab()); }, 300s));
  frame();
  EXPECT_FALSE(tab().error) << *tab().error;
  EXPECT_FALSE(tab().speedtest_result);
  EXPECT_FALSE(tab().speedtest_store);
  EXPECT_FALSE(record_in_file());
  EXPECT_TRUE(only_keep(objects())) << ::testing::PrintToString(objects());
}

}  // namespace
}  // namespace quarn::e2e
