// The hosted storage through the page of a signed-in daemon (cloud.js): a move and a copy onto
// taken names with their "Replace?" round, an upload with its conflict round, downloads of a file,
// a folder and a zip into a picked folder, two uploads cancelled while s3rver holds its answers,
// and the speed test with its phases and the figures kept for the account. What the page says is checked against s3rver's objects, the hub's rows and the
// bytes in the picked folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cloud/dispatch.hpp"
#include "tests/e2e/daemon/daemon_world.hpp"
#include "tests/support/build_paths.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The store's prefix of an account whose subject holds a '+': the subject in hex.
std::string prefix_of(const std::string& login) {
  std::string prefix = "users/x";
  for (const unsigned char c : login) prefix += fmt::format("{:02x}", c);
  return prefix + "/";
}

class CloudScenario : public DaemonSuite {
 protected:
  // Where s3rver keeps the bytes of the user's object `path`.
  fs::path object_file(const std::string& login, const std::string& path) const {
    return fs::path(world_->s3()->data_dir()) / "quarn-cloud" / (prefix_of(login) + path + "._S3rver_object");
  }
  // The user's objects in s3rver (below the user's own prefix) with the BLAKE3 of each one's bytes.
  std::map<std::string, std::string> objects(const std::string& login) const {
    const std::string prefix = prefix_of(login);
    std::map<std::string, std::string> out;
    for (const auto& key : world_->s3_keys("users/")) {
      if (!key.starts_with(prefix)) {
        out["(elsewhere) " + key] = "";
        continue;
      }
      out[key.substr(prefix.size())] = file_blake3(object_file(login, key.substr(prefix.size())).string());
    }
    return out;
  }
  // The daemon's sealed profile opens once it holds the hub's key; until then its settings are 423.
  static int settings_once_open(DaemonUser& user) {
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    int status = 0;
    while ((status = user.client().get("/api/settings").status) == 423 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    return status;
  }
};

TEST_F(CloudScenario, MoveCopyUploadDownloadsAndTheSpeedTestThroughThePage) {
  if (!quarn::testing::have_program("unzip")) GTEST_SKIP() << "unzip is not installed: run scripts/setup";
  DaemonUser& cara = daemon_user("cara+premium", true);
  ASSERT_FALSE(HasFailure());
  // The account's files, sent from the command line in the same home.
  const std::string seed = cara.work("seed");
  write_random_file(seed + "/docs/report.pdf", 70000, 1);
  write_random_file(seed + "/docs/notes.txt", 3000, 2);
  write_random_file(seed + "/old/report.pdf", 500, 3);
  write_random_file(seed + "/old/notes.txt", 400, 4);
  write_random_file(seed + "/big/f1.bin", 3 * 1024 * 1024 + 5, 5);
  write_random_file(seed + "/big/sub/f2.bin", 200000, 6);
  const auto cloud = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"cloud", "--signal", world_->signal_url()});
    return cara.run(args);
  };
  for (const char* folder : {"docs", "big"}) {
    const Ran up = cloud({"up", seed + "/" + folder});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
  }
  for (const char* name : {"report.pdf", "notes.txt"}) {
    const Ran up = cloud({"up", seed + "/old/" + name, "dest"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
  }
  const std::string report_b3 = file_blake3(seed + "/docs/report.pdf"), notes_b3 = file_blake3(seed + "/docs/notes.txt");
  ASSERT_EQ(objects(cara.login()), (std::map<std::string, std::string>{
                                       {"big/f1.bin", file_blake3(seed + "/big/f1.bin")},
                                       {"big/sub/f2.bin", file_blake3(seed + "/big/sub/f2.bin")},
                                       {"dest/notes.txt", file_blake3(seed + "/old/notes.txt")},
                                       {"dest/report.pdf", file_blake3(seed + "/old/report.pdf")},
                                       {"docs/notes.txt", notes_b3},
                                       {"docs/report.pdf", report_b3}}));

  start(cara);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(settings_once_open(cara), 200) << cara.daemon().log();
  const std::string got = cara.work("got");
  fs::create_directories(got);
  // The held uploads go by parts and an assembly, the only way of uploading whose cancel holds
  // whatever the sockets on the way buffer: a single body small enough to sit whole in them
  // (tens of MiB on this machine) is the hub's to store once it reads it, cancelled or not.
  const std::string held_a = cara.work("held/notes.txt"), held_b = cara.work("held/kept.bin");
  write_random_file(held_a, cloud::DISPATCH_LARGE_FILE + 1, 9);
  write_random_file(held_b, cloud::DISPATCH_LARGE_FILE + 2, 10);
  json::Object config = cara.page_config();
  config.set("dest", got);
  config.set("held", json::Array{held_a, held_b});
  auto script = run_script("cloud.js", std::move(config));

  // Moved and copied over the old ones: dest holds docs' bytes, docs keeps only the copy's source.
  ASSERT_TRUE(reached("moved", script)) << ended(script);
  auto stored = objects(cara.login());
  EXPECT_EQ(stored.count("docs/report.pdf"), 0u);
  EXPECT_EQ(stored["dest/report.pdf"], report_b3);
  EXPECT_EQ(stored["dest/notes.txt"], notes_b3);
  EXPECT_EQ(stored["docs/notes.txt"], notes_b3);
  // The next chooser answer: a new version of a file dest holds, and a file it does not.
  const std::string up_report = cara.work("up/report.pdf"), fresh = cara.work("up/fresh.bin");
  write_random_file(up_report, 9000, 7);
  write_random_file(fresh, 2 * 1024 * 1024 + 3, 8);
  std::ofstream(cara.pick_file()) << up_report << "\n" << fresh << "\n";
  go("moved");

  ASSERT_TRUE(reached("uploaded", script)) << ended(script);
  stored = objects(cara.login());
  EXPECT_EQ(stored["dest/report.pdf"], file_blake3(up_report));
  EXPECT_EQ(stored["dest/fresh.bin"], file_blake3(fresh));
  // The hub books every object the account now holds.
  std::uint64_t bytes = 0;
  for (const auto& [key, unused] : stored) {
    std::error_code ec;
    const auto size = fs::file_size(object_file(cara.login(), key), ec);
    bytes += ec ? 0 : size;
  }
  const std::string usage = world_->sql("select bytes, objects from cloud_usage where user_sub = '" + cara.login() + "'");
  EXPECT_EQ(usage, fmt::format("{}|{}", bytes, stored.size()));
  std::ofstream(cara.pick_file()) << got << "\n";
  go("uploaded");

  ASSERT_TRUE(reached("downloaded", script)) << ended(script);
  EXPECT_EQ(file_blake3(got + "/report.pdf"), file_blake3(up_report));
  EXPECT_EQ(file_blake3(got + "/big/f1.bin"), file_blake3(seed + "/big/f1.bin"));
  EXPECT_EQ(file_blake3(got + "/big/sub/f2.bin"), file_blake3(seed + "/big/sub/f2.bin"));
  const auto unzip = quarn::testing::run_command({"unzip", "-t", got + "/big.zip"});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.output;
  EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
  EXPECT_NE(unzip.output.find("sub/f2.bin"), std::string::npos) << unzip.output;
  const auto inflated = quarn::testing::run_command({"unzip", "-q", "-d", got + "/unzipped", got + "/big.zip"});
  EXPECT_EQ(inflated.exit_code, 0) << inflated.output;
  std::string zipped_f2;
  for (const auto& p : fs::recursive_directory_iterator(got + "/unzipped"))
    if (p.path().filename() == "f2.bin") zipped_f2 = file_blake3(p.path().string());
  EXPECT_EQ(zipped_f2, file_blake3(seed + "/big/sub/f2.bin"));
  // The hub books what went down: the file, and the folder's bytes twice (as files, then zipped).
  const std::uint64_t down = fs::file_size(up_report) + 2 * (fs::file_size(seed + "/big/f1.bin") + fs::file_size(seed + "/big/sub/f2.bin"));
  const std::string egress_of = "select egress from cloud_traffic where user_sub = '" + cara.login() + "'";
  std::uint64_t egress = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       (egress = std::stoull("0" + world_->sql(egress_of))) < down && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(egress, down);
  go("downloaded");

  // A folder is its marker object, gone again with the folder; a renamed file keeps its bytes.
  ASSERT_TRUE(reached("made", script)) << ended(script);
  EXPECT_EQ(objects(cara.login()).count("drafts/.keep"), 1u) << ::testing::PrintToString(objects(cara.login()));
  go("made");
  // The folder's rename moves what is under it, its marker here, on a store without folders.
  ASSERT_TRUE(reached("folder-renamed", script)) << ended(script);
  stored = objects(cara.login());
  EXPECT_EQ(stored.count("drafts/.keep"), 0u) << ::testing::PrintToString(stored);
  EXPECT_EQ(stored.count("drafts old/.keep"), 1u) << ::testing::PrintToString(stored);
  go("folder-renamed");
  ASSERT_TRUE(reached("renamed", script)) << ended(script);
  stored = objects(cara.login());
  EXPECT_EQ(stored.count("drafts/.keep"), 0u);
  EXPECT_EQ(stored.count("drafts old/.keep"), 0u);
  EXPECT_EQ(stored.count("dest/fresh.bin"), 0u);
  EXPECT_EQ(stored["dest/kept.bin"], file_blake3(fresh)) << ::testing::PrintToString(stored);
  go("renamed");
  // The store answers nothing while the replacing uploads wait for it.
  ASSERT_TRUE(reached("asking", script)) << ended(script);
  world_->s3()->hold();
  go("asking");
  ASSERT_TRUE(reached("cancelled", script)) << ended(script);
  world_->s3()->release();
  go("cancelled");

  ASSERT_TRUE(reached("speed", script)) << ended(script);
  const auto status = cara.client().get("/api/cloud/status");
  ASSERT_EQ(status.status, 200) << status.body;
  const auto st = nlohmann::json::parse(status.body, nullptr, false);
  ASSERT_TRUE(st.is_object() && st.contains("speedtest") && st["speedtest"].is_object()) << status.body;
  EXPECT_GT(st["speedtest"].value("parallelUp", 0.0), 0.0) << status.body;
  EXPECT_GT(st["speedtest"].value("parallelDown", 0.0), 0.0) << status.body;
  go("speed");

  ASSERT_TRUE(reached("forgotten", script)) << ended(script);
  const auto forgotten = nlohmann::json::parse(cara.client().get("/api/cloud/status").body, nullptr, false);
  ASSERT_TRUE(forgotten.is_object()) << forgotten.dump();
  EXPECT_TRUE(!forgotten.contains("speedtest") || forgotten["speedtest"].is_null()) << forgotten.dump();
  go("forgotten");

  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["top"], "big|dest|docs");
  EXPECT_EQ(out["plan"], "Plan: premium");
  EXPECT_EQ(out["MoveAsk"], "“report.pdf” is already there. Replace it?");
  EXPECT_EQ(out["CopyAsk"], "“notes.txt” is already there. Replace it?");
  EXPECT_EQ(out["moves"], R"({"from":"docs/report.pdf","to":"dest/report.pdf","dir":false,"overwrite":false})" "\n"
                          R"({"from":"docs/report.pdf","to":"dest/report.pdf","dir":false,"overwrite":true})");
  EXPECT_EQ(out["copies"], R"({"from":"docs/notes.txt","to":"dest/notes.txt","dir":false,"overwrite":false})" "\n"
                           R"({"from":"docs/notes.txt","to":"dest/notes.txt","dir":false,"overwrite":true})");
  EXPECT_EQ(out["docs"], "notes.txt");
  EXPECT_NE(out["conflicts"].find("report.pdf"), std::string::npos) << out["conflicts"];
  EXPECT_EQ(out["conflicts"].find("fresh.bin"), std::string::npos) << out["conflicts"];
  EXPECT_NE(out["uploads"].find("Uploading report.pdf | Uploaded"), std::string::npos) << out["uploads"];
  EXPECT_NE(out["uploads"].find("Uploading fresh.bin | Uploaded"), std::string::npos) << out["uploads"];
  EXPECT_EQ(out["downloads"].find("Failed"), std::string::npos) << out["downloads"];
  EXPECT_NE(out["downloadBodies"].find(R"("zip":true)"), std::string::npos) << out["downloadBodies"];
  // The phases arrive as events while the one request is open, in the run's order.
  EXPECT_NE(out["phases"].find("Uploading over one connection…"), std::string::npos) << out["phases"];
  EXPECT_NE(out["phases"].find("Downloading over parallel connections…"), std::string::npos) << out["phases"];
  EXPECT_LT(out["phases"].find("Uploading over one connection…"), out["phases"].find("Downloading over one connection…"))
      << out["phases"];
  EXPECT_NE(out["figures"].find("Upload, one connection"), std::string::npos) << out["figures"];
  EXPECT_TRUE(out["stored"].starts_with("Measured: up ")) << out["stored"];
  // The run's own objects are gone again.
  for (const auto& [key, unused] : objects(cara.login())) EXPECT_FALSE(key.starts_with(".quarn-speedtest")) << key;
  EXPECT_EQ(out["tidied"], "big|dest|docs");
  EXPECT_EQ(out["renamedRows"], "kept.bin|notes.txt|report.pdf");
  EXPECT_EQ(out["otherRunning"], "true");
  const auto space = out["heldIds"].find(' ');
  ASSERT_NE(space, std::string::npos) << out["heldIds"];
  EXPECT_EQ(out["cancels"], R"({"id":")" + out["heldIds"].substr(0, space) + R"("} | {})");
  // Neither cancelled upload replaced its file, even once the store went on.
  stored = objects(cara.login());
  EXPECT_EQ(stored["dest/notes.txt"], notes_b3);
  EXPECT_EQ(stored["dest/kept.bin"], file_blake3(fresh));

  json::Object facts;
  facts.set("moved", out["moves"].find(R"("overwrite":true)") != std::string::npos);
  facts.set("uploadConflicts", out["conflicts"]);
  facts.set("usage", usage);
  facts.set("zipOk", unzip.exit_code == 0);
  facts.set("fileBlake3", file_blake3(got + "/report.pdf"));
  facts.set("phases", out["phases"]);
  facts.set("stored", out["stored"]);
  report("cloud", std::move(facts));
}

TEST_F(CloudScenario, AShareAPortalPackageAndTheBrandOnTheHubsPagesThroughThePage) {
  DaemonUser& cara = daemon_user("cara+premium", true);
  ASSERT_FALSE(HasFailure());
  const std::string spki = world_->front_spki();
  ASSERT_FALSE(spki.empty()) << "the front's certificate key cannot be read";
  const std::string shared = cara.work("seed/report.pdf");
  write_random_file(shared, 120000, 21);
  const Ran up = cara.run({"cloud", "--signal", world_->signal_url(), "up", shared});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  start(cara);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(settings_once_open(cara), 200) << cara.daemon().log();

  const std::string password = "e2e share pw 7c41", brand = "Acme & Söhne";
  const std::string package = cara.work("to-send/notes ä.txt"), got = cara.work("got"), share_dir = cara.work("share-got");
  write_random_file(package, 50000, 22);
  fs::create_directories(got);
  fs::create_directories(share_dir);
  std::ofstream(cara.pick_file()) << got << "\n";
  json::Object config = cara.page_config();
  config.set("password", password);
  config.set("shareDownloads", share_dir);
  config.set("brand", brand);
  config.set("logo", quarn::testing::source_path("webd/ui/quarn-icon.png").string());
  config.set("packageFile", package);
  config.set("packageName", "notes ä.txt");
  config.set("dest", got);
  config.set("browserArgs", json::Array{"--ignore-certificate-errors-spki-list=" + spki});
  auto script = run_script("cloud_sharing.js", std::move(config));
  const std::string owner = "'" + cara.login() + "'";

  // The share page took the password, and the hub counted the one download it gave.
  ASSERT_TRUE(reached("shared", script)) << ended(script);
  EXPECT_EQ(file_blake3(share_dir + "/report.pdf"), file_blake3(shared));
  EXPECT_EQ(world_->sql("select path, pass_hash is not null, downloads, name from cloud_shares where owner_sub = " + owner),
            "report.pdf|t|1|Quarterly <i>report</i>");
  EXPECT_EQ(world_->sql("select count(*) from cloud_shares where position(convert_to('" + password +
                        "', 'UTF8') in coalesce(pass_hash, '') || coalesce(pass_salt, '')) > 0"),
            "0");
  go("shared");

  // The package is in the store and booked; a delete that names "/" as its folder is refused and
  // takes nothing with it.
  ASSERT_TRUE(reached("package", script)) << ended(script);
  const std::string row = world_->sql("select id, status, files, folder from cloud_packages where owner_sub = " + owner);
  const std::string id = row.substr(0, row.find('|'));
  ASSERT_FALSE(id.empty()) << row;
  const std::string folder = row.substr(row.rfind('|') + 1);
  EXPECT_EQ(row, id + "|complete|1|" + folder);
  EXPECT_TRUE(folder.starts_with("inbox/")) << row;
  auto stored = objects(cara.login());
  EXPECT_EQ(stored[folder + "/notes ä.txt"], file_blake3(package)) << ::testing::PrintToString(stored);
  const auto crafted = cara.client().post("/api/cloud/portals/package-delete", R"({"id":")" + id + R"(","path":"/"})");
  // Refused as the daemon refuses what the hub would: a reply the page reads as a failure.
  EXPECT_EQ(crafted.status, 200) << crafted.body;
  EXPECT_EQ(crafted.body, R"({"error":"path is not this package's folder","ok":false})");
  const bool kept = objects(cara.login()) == stored &&
                    world_->sql("select count(*) from cloud_packages where id = '" + id + "'") == "1";
  EXPECT_TRUE(kept) << ::testing::PrintToString(objects(cara.login()));
  // The hub counts the package against its portal.
  const auto portals = nlohmann::json::parse(cara.client().get("/api/cloud/portals").body, nullptr, false);
  ASSERT_TRUE(portals.is_object() && portals["portals"].is_array() && portals["portals"].size() == 1u) << portals.dump();
  EXPECT_EQ(portals["portals"][0].value("packages", 0), 1) << portals.dump();
  EXPECT_EQ(portals["portals"][0].value("bytes", 0), 50000) << portals.dump();
  go("package");

  ASSERT_TRUE(reached("package-downloaded", script)) << ended(script);
  EXPECT_EQ(file_blake3(got + "/notes ä.txt"), file_blake3(package));
  go("package-downloaded");

  // Gone: the record and every object of its folder; the shared file, the portal's own folder and
  // the logo (its bytes as the page sent them) stay.
  ASSERT_TRUE(reached("package-deleted", script)) << ended(script);
  EXPECT_EQ(world_->sql("select count(*) from cloud_packages where owner_sub = " + owner), "0");
  const std::string empty = cara.work("empty");
  std::ofstream(empty).flush();
  const std::string logo_b3 = file_blake3(quarn::testing::source_path("webd/ui/quarn-icon.png").string());
  EXPECT_EQ(objects(cara.login()), (std::map<std::string, std::string>{{".branding/logo", logo_b3},
                                                                       {"inbox/.keep", file_blake3(empty)},
                                                                       {"report.pdf", file_blake3(shared)}}));
  EXPECT_EQ(world_->sql("select name, logo_mime, logo_bytes from cloud_branding where user_sub = " + owner),
            brand + "|image/png|" + std::to_string(fs::file_size(quarn::testing::source_path("webd/ui/quarn-icon.png"))));
  go("package-deleted");

  // The link renamed without its password and revoked; two portals (the rows are judged below,
  // with the tokens the page read).
  ASSERT_TRUE(reached("changed", script)) << ended(script);
  EXPECT_EQ(world_->sql("select name, pass_hash is null, revoked from cloud_shares where owner_sub = " + owner),
            "Quarterly, revised|t|t");
  EXPECT_EQ(world_->sql("select count(*) from cloud_portals where owner_sub = " + owner), "2");
  go("changed");

  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  const auto portal_row = [&](const std::string& token) {
    return world_->sql("select name, enabled, revoked from cloud_portals where token = '" + token + "' and owner_sub = " + owner);
  };
  EXPECT_EQ(portal_row(out["portalToken"]), "Inbox, renamed|f|f");
  EXPECT_NE(out["copyToken"], out["portalToken"]);
  EXPECT_TRUE(portal_row(out["copyToken"]).ends_with("|f|t")) << portal_row(out["copyToken"]);
  EXPECT_EQ(objects(cara.login()),
            (std::map<std::string, std::string>{{"inbox/.keep", file_blake3(empty)}, {"report.pdf", file_blake3(shared)}}));
  EXPECT_EQ(world_->sql("select name, logo_mime is null, logo_bytes is null from cloud_branding where user_sub = " + owner),
            brand + "|t|t");
  EXPECT_NE(out["shareRow"].find("revoked"), std::string::npos) << out["shareRow"];
  EXPECT_TRUE(out["shareUrl"].starts_with(world_->base_url() + "/")) << out["shareUrl"];
  EXPECT_EQ(out["headline"], "Quarterly <i>report</i>");
  EXPECT_NE(out["wrong"], "");
  EXPECT_EQ(out["shareDownloaded"], "report.pdf");
  EXPECT_EQ(out["pageLogo"], "128x128");
  EXPECT_TRUE(out["portalUrl"].starts_with(world_->base_url() + "/")) << out["portalUrl"];
  EXPECT_EQ(out["uploaderOwner"], brand);
  EXPECT_EQ(out["uploaderLogo"], "128x128");
  EXPECT_NE(out["feed"].find("Erin"), std::string::npos) << out["feed"];
  EXPECT_NE(out["opened"].find(folder.substr(folder.rfind('/') + 1)), std::string::npos) << out["opened"];
  EXPECT_EQ(out["downloads"].find("Failed"), std::string::npos) << out["downloads"];
  EXPECT_EQ(out["packageDeletes"], R"({"id":")" + id + R"(","path":")" + folder + R"("})");

  json::Object facts;
  facts.set("shareDownloads", world_->sql("select downloads from cloud_shares where owner_sub = " + owner));
  facts.set("shareBlake3", file_blake3(share_dir + "/report.pdf"));
  facts.set("packageBlake3", file_blake3(got + "/notes ä.txt"));
  facts.set("craftedDelete", crafted.status);
  facts.set("objectsKept", kept);
  facts.set("uploaderLogo", out["uploaderLogo"]);
  report("cloud-sharing", std::move(facts));
}

}  // namespace
}  // namespace quarn::e2e
