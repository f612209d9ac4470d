// The desktop program's uploads against the hosted world, its cloud page drawn in headless frames
// in this process: what lands is read back from s3rver's own objects, by key and by the BLAKE3 of
// their bytes. Names already there are held exactly (report.pdf, not Report.pdf), a folder lands
// below the folder shown, a folder past the account's storage quota keeps the files before the
// refused one, a file and a zip come back down into a folder made for them, and a large file goes
// over the hub's QUIC plane only with the toggle on and no speed record against it.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "cloud/files.hpp"
#include "cloud/store.hpp"
#include "gui/pages/cloud/cloud_client.hpp"
#include "gui/pages/cloud/cloud_transfers.hpp"
#include "tests/e2e/cloud/cloud_page_world.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/process.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;
namespace act = quarn::gui::act;
namespace fs = std::filesystem;

constexpr std::uint64_t MIB = 1024 * 1024;
// The Premium plan cut down to 4 MiB of storage, so the third of three 1.5 MiB files is refused.
constexpr std::uint64_t QUOTA = 4 * MIB;
constexpr std::uint64_t QUOTA_FILE = 3 * MIB / 2;

class GuiTransfersTest : public CloudPageWorld {
 protected:
  std::map<std::string, std::string> stored(const CloudUser& user) const { return world_->stored_objects(user); }
  std::string local(const CloudUser& user, const std::string& rel, std::uint64_t size, std::uint64_t seed) const {
    const std::string path = user.home() + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    write_random_file(path, size, seed);
    return path;
  }
  std::string row_names() {
    std::string out;
    for (const auto& e : tab().entries) out += e.name + (e.is_dir ? "/ " : " ");
    return out;
  }
  bool transfers_done() {
    return frames_until([&] { return tab().transfers.empty() && settled(); });
  }
  // Lines of the front's log after the first `from` that start with `prefix`.
  std::size_t log_lines_after(std::size_t from, const std::string& prefix) const {
    const auto all = log_lines(*world_, "");
    std::size_t n = 0;
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].starts_with(prefix)) ++n;
    return n;
  }
  // The front's log once it stopped growing: it writes a request's line when its stream closes,
  // which can come a moment after the answer reached the page.
  std::size_t quiet_log_size() const {
    std::size_t last = log_lines(*world_, "").size();
    for (int quiet = 0, i = 0; i < 600 && quiet < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      const std::size_t now = log_lines(*world_, "").size();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    return last;
  }
};

TEST_F(GuiTransfersTest, NamesAreHeldExactlyFoldersLandBelowTheFolderShownAndTheQuotaKeepsWhatCameFirst) {
  ASSERT_NO_FATAL_FAILURE(
      start_world(WorldOptions{.hub_env = {{"QUARN_CLOUD_LIMITS",
                                            fmt::format(R"({{"premium":{{"storageBytes":{},"ingressBytes":0,"egressBytes":0}}}})",
                                                        QUOTA)}}}));
  CloudUser& uma = world_->signed_in("uma+premium");
  ASSERT_FALSE(HasFailure());
  const std::string old_report = local(uma, "first/report.pdf", 3000, 1);
  open_page(uma);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(frames_until([&] { return settled(); })) << tab().error.value_or("no error");
  gui::upload_paths(tab(), app(), {{old_report}});
  ASSERT_TRUE(transfers_done()) << tab().error.value_or("no error");
  ASSERT_TRUE(row_of("report.pdf"));

  // Three files, one whose name is listed byte for byte: two go at once, report.pdf is held, and
  // cancelling the question leaves the two running.
  const std::string a = local(uma, "next/a.txt", 1000, 2);
  const std::string upper = local(uma, "next/Report.pdf", 2000, 3);
  const std::string again = local(uma, "next/report.pdf", 4000, 4);
  gui::upload_paths(tab(), app(), {{a}, {upper}, {again}});
  ASSERT_TRUE(tab().overwrite);
  ASSERT_EQ(tab().overwrite->items.size(), 1u);
  EXPECT_EQ(tab().overwrite->items[0].path, again);
  EXPECT_EQ(tab().transfers.size(), 2u);
  act_now(act::OverwriteCancel{});
  EXPECT_FALSE(tab().overwrite);
  EXPECT_EQ(tab().transfers.size(), 2u);
  ASSERT_TRUE(transfers_done()) << tab().error.value_or("no error");
  EXPECT_FALSE(tab().error) << *tab().error;

  // Photos/2024/x.jpg at the root, then again inside docs.
  const std::string photo = local(uma, "Photos/2024/x.jpg", 200000, 5);
  gui::upload_paths(tab(), app(), {{uma.home() + "/Photos", true}});
  ASSERT_TRUE(transfers_done()) << tab().error.value_or("no error");
  EXPECT_EQ(tab().notice.value_or("").substr(0, 31), "Uploaded 1 file(s) from Photos/");
  act_now(act::NewFolder{});
  tab().new_folder_name = "docs";
  act_now(act::NewFolderCreate{});
  ASSERT_TRUE(frames_until([&] { return settled() && row_of("docs"); })) << tab().error.value_or("no error");
  act_now(act::OpenChild{"docs"});
  ASSERT_TRUE(frames_until([&] { return settled() && tab().cwd == "docs"; })) << tab().error.value_or("no error");
  gui::upload_paths(tab(), app(), {{uma.home() + "/Photos", true}});
  ASSERT_TRUE(transfers_done()) << tab().error.value_or("no error");

  const std::map<std::string, std::string> before_quota{{"report.pdf", file_blake3(old_report)},
                                                        {"a.txt", file_blake3(a)},
                                                        {"Report.pdf", file_blake3(upper)},
                                                        {"Photos/2024/x.jpg", file_blake3(photo)},
                                                        {"docs/Photos/2024/x.jpg", file_blake3(photo)}};
  std::map<std::string, std::string> now = stored(uma);
  now.erase("docs/.keep");  // the hub's marker of the folder made on the page
  EXPECT_EQ(now, before_quota);

  // Down again into a download folder that does not exist yet: x.jpg as itself and its folder 2024
  // as 2024.zip; nothing else is left there, no partial among it. (The zip is 2024's, not Photos':
  // s3rver's delimited listing leaves out a folder that holds only folders, so the root's rows
  // lack Photos here, where S3 itself lists it.)
  const fs::path dl = fs::path(uma.home()) / "dl" / "new";
  tab().download_dir = dl.string();
  act_now(act::GoTo{"Photos/2024"});
  ASSERT_TRUE(frames_until([&] { return settled() && row_of("x.jpg"); })) << tab().error.value_or("no error");
  act_now(act::Download{*row_of("x.jpg")});
  ASSERT_TRUE(transfers_done()) << tab().error.value_or("no error");
  EXPECT_FALSE(tab().error) << *tab().error;
  act_now(act::GoTo{"Photos"});
  ASSERT_TRUE(frames_until([&] { return settled() && tab().cwd == "Photos" && row_of("2024"); }))
      << tab().error.value_or("no error") << " rows: " << row_names();
  act_now(act::DownloadZip{*row_of("2024")});
  ASSERT_TRUE(transfers_done()) << tab().error.value_or("no error");
  EXPECT_FALSE(tab().error) << *tab().error;
  std::vector<std::string> saved;
  for (const auto& entry : fs::directory_iterator(dl)) saved.push_back(entry.path().filename().string());
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::string>{"2024.zip", "x.jpg"}));
  EXPECT_EQ(file_blake3((dl / "x.jpg").string()), file_blake3(photo));
  const fs::path unpacked = fs::path(uma.home()) / "unpacked";
  const auto unzipped =
      quarn::testing::run_command({"unzip", "-q", (dl / "2024.zip").string(), "-d", unpacked.string()});
  ASSERT_EQ(unzipped.exit_code, 0) << unzipped.output;
  std::vector<std::string> packed;
  for (const auto& entry : fs::recursive_directory_iterator(unpacked))
    if (entry.is_regular_file()) {
      packed.push_back(fs::relative(entry.path(), unpacked).string());
      EXPECT_EQ(file_blake3(entry.path().string()), file_blake3(photo)) << packed.back();
    }
  EXPECT_EQ(packed.size(), 1u) << ::testing::PrintToString(packed);

  // Three files of 1.5 MiB into a 4 MiB account that holds less than 1 MiB: whichever order the
  // walk lists them in, the first two are stored and the third is refused with the figures.
  act_now(act::GoTo{""});
  ASSERT_TRUE(frames_until([&] { return settled() && tab().cwd.empty(); }));
  std::map<std::string, std::string> quota_files;
  for (int i = 0; i < 3; ++i) {
    const std::string name = fmt::format("f{}.bin", i);
    quota_files["big/" + name] = file_blake3(local(uma, "big/" + name, QUOTA_FILE, 10 + i));
  }
  gui::upload_paths(tab(), app(), {{uma.home() + "/big", true}});
  ASSERT_TRUE(frames_until([&] { return tab().transfers.empty(); }));
  ASSERT_TRUE(tab().error);
  EXPECT_NE(tab().error->find("storage quota exceeded"), std::string::npos) << *tab().error;
  now = stored(uma);
  now.erase("docs/.keep");
  std::size_t kept = 0;
  for (const auto& [key, digest] : quota_files) {
    if (!now.contains(key)) continue;
    ++kept;
    EXPECT_EQ(now[key], digest) << key;
    now.erase(key);
  }
  EXPECT_EQ(kept, 2u);
  EXPECT_EQ(now, before_quota);
}

TEST_F(GuiTransfersTest, ALargeFileGoesOverQuicWithTheToggleOnAndOverHttpsOtherwise) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  CloudUser& vic = world_->signed_in("vic+premium");
  ASSERT_FALSE(HasFailure());
  open_page(vic);
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(unlock_profile());
  ASSERT_TRUE(frames_until([&] { return settled(); })) << tab().error.value_or("no error");
  const std::string base_url = gui::cloud_client_for(tab(), app().signal_url, CipherPolicy{}).base_url;
  cloud::SpeedtestRecord https_faster{.mb = 32, .parallel = 4, .single_up_bps = 1e8, .parallel_up_bps = 2e8};
  https_faster.quic_up_bps = 1.5e8;
  struct Case {
    const char* name;
    bool toggle;
    std::optional<cloud::SpeedtestRecord> record;
    bool quic;
  };
  const Case cases[] = {
      {"on", true, std::nullopt, true},
      {"off", false, std::nullopt, false},
      {"record", true, https_faster, false},
  };
  std::map<std::string, std::string> expected;
  std::uint64_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> set = c.record ? cloud::remember_speedtest(base_url, *c.record) : cloud::forget_speedtest(base_url);
    ASSERT_TRUE(set) << set.error().message;
    tab().quic_uploads = c.toggle;
    const std::string name = fmt::format("{}.bin", c.name);
    const std::string path = local(vic, "up/" + name, 20 * MIB, ++seed);
    expected[name] = file_blake3(path);
    const std::size_t from = quiet_log_size();
    gui::upload_paths(tab(), app(), {{path}});
    ASSERT_TRUE(transfers_done()) << tab().error.value_or("no error");
    EXPECT_FALSE(tab().error) << *tab().error;
    (void)quiet_log_size();
    const std::size_t puts = log_lines_after(from, "PUT ");
    const std::size_t https_parts = log_lines_after(from, "POST /storage/upload");
    if (c.quic) {
      EXPECT_EQ(puts, 0u) << world_->access_log();
      EXPECT_EQ(https_parts, 0u) << world_->access_log();
    } else {
      EXPECT_GT(puts + https_parts, 0u) << world_->access_log();
    }
  }
  EXPECT_EQ(stored(vic), expected);
}

}  // namespace
}  // namespace quarn::e2e
