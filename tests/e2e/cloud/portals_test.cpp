// Request portals on the hosted hub as owner and sender meet them: the owner makes a portal and a
// brand with the program, a sender in Chromium sees the brand through the front (over HTTP/2 and
// over HTTP/1.1) and sends a package of a small and a multipart file, and the owner finds it in the
// package feed and downloads its folder; a disabled portal's page shows it closed, and a retention pass abandons
// the packages whose grant ran out, leaving each as much as it holds.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "signal-server/tests/share_page_browser.hpp"
#include "tests/e2e/cloud/portal_calls.hpp"
#include "tests/e2e/cloud/world.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint64_t MIB = 1024 * 1024;

// A 3×2 RGBA picture, small enough to read its size back from the page.
const std::string LOGO_PNG(
    "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x03\x00\x00\x00\x02\x08\x06\x00\x00\x00\x9d\x74\x66\x1a"
    "\x00\x00\x00\x11IDAT\x78\xda\x63\x38\x21\x17\xf5\x1f\x86\x19\x90\x39\x00\xac\xa9\x0d\x7b\x79\xf9\x57\xe5"
    "\x00\x00\x00\x00IEND\xae\x42\x60\x82",
    74);

Ran cloud(const CloudWorld& world, const CloudUser& user, std::vector<std::string> args) {
  args.insert(args.begin(), {"cloud", "--signal", world.signal_url()});
  return user.run(args);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The owner's key prefix in the bucket; the login names here have characters that are hex-encoded.
std::string storage_root(const std::string& sub) {
  return "users/x" + hex_encode({reinterpret_cast<const std::uint8_t*>(sub.data()), sub.size()});
}

// The file s3rver keeps an object's bytes in.
std::string object_file(CloudWorld& world, const std::string& key) {
  return world.s3()->data_dir() + "/quarn-cloud/" + key + "._S3rver_object";
}

// The keys below `prefix`, without it.
std::set<std::string> keys_below(const CloudWorld& world, const std::string& prefix) {
  std::set<std::string> out;
  for (const std::string& key : world.s3_keys(prefix)) out.insert(key.substr(prefix.size()));
  return out;
}

struct Portal {
  std::string url, token;
};

// `portal create` and what it printed: the page's address, then the token with its hint.
Portal create_portal(const CloudWorld& world, const CloudUser& owner, std::vector<std::string> args) {
  args.insert(args.begin(), {"portal", "create"});
  const Ran r = cloud(world, owner, args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = lines_of(r.out);
  if (lines.size() != 2 || !lines[1].starts_with("token ")) {
    ADD_FAILURE() << r.out;
    return {};
  }
  Portal p{lines[0], lines[1].substr(6, lines[1].find(' ', 6) - 6)};
  EXPECT_EQ(lines[1], "token " + p.token + "  (for `quarn cloud portal edit|disable|enable|delete|packages`)");
  EXPECT_EQ(p.url, world.base_url() + "/storage/p/" + p.token);
  return p;
}

// The `now` a package feed ends with ("(next time: --since N)").
std::int64_t feed_now(const std::string& out) {
  const std::string label = "(next time: --since ";
  const auto at = out.rfind(label);
  if (at == std::string::npos) return -1;
  return std::stoll(out.substr(at + label.size()));
}

// Each request of the front's log below `prefix` as "METHOD route ALPN STATUS", the route without
// its query.
std::set<std::string> front_requests(const CloudWorld& world, const std::string& prefix) {
  std::set<std::string> out;
  for (const std::string& line : lines_of(world.access_log())) {
    std::istringstream in(line);
    std::string method, path, alpn, status;
    if (!(in >> method >> path >> alpn >> status) || !path.starts_with(prefix)) continue;
    out.insert(fmt::format("{} {} {} {}", method, path.substr(prefix.size(), path.find('?') - prefix.size()), alpn,
                           status));
  }
  return out;
}

// The protocol Chromium speaks to the front, as the front logs it, and the switches that choose it.
struct Lane {
  std::string name, alpn;
  std::vector<std::string> args;
};

void PrintTo(const Lane& lane, std::ostream* os) { *os << lane.name; }

class PortalsLaneTest : public ::testing::TestWithParam<Lane> {};

TEST_P(PortalsLaneTest, APremiumOwnersBrandedPortalTakesAChromiumSendersPackageThatTheOwnerListsAndDownloads) {
  const Lane& lane = GetParam();
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  QUARN_NEED_BROWSER();
  CloudWorld world;
  ASSERT_EQ(world.error(), "");
  CloudUser& carol = world.signed_in("carol+premium");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string root = storage_root(carol.login());

  const Portal portal = create_portal(world, carol, {"Invoices"});
  ASSERT_FALSE(portal.token.empty());
  EXPECT_EQ(world.sql("SELECT owner_sub, name, dest_path, require_email, enabled FROM cloud_portals"),
            "carol+premium|Invoices|Requests/Invoices|t|t");

  const std::string logo = carol.home() + "/logo.png";
  std::ofstream(logo, std::ios::binary) << LOGO_PNG;
  const Ran brand = cloud(world, carol, {"brand", "set", "--name", "Carol Studio", "--logo", logo});
  ASSERT_EQ(brand.status, 0) << brand.out << brand.err;
  EXPECT_THAT(brand.out, StartsWith("Brand updated.\nBranding: included in your plan\nName:     Carol Studio\n"
                                    "Logo:     image/png, 74 B\n"));
  EXPECT_EQ(world.sql("SELECT user_sub, name, logo_mime, logo_bytes FROM cloud_branding"),
            "carol+premium|Carol Studio|image/png|74");
  EXPECT_EQ(file_blake3(object_file(world, root + "/.branding/logo")), file_blake3(logo));

  // The feed's clock before the send; the package must show up in the next poll from it.
  Ran feed = cloud(world, carol, {"portal", "packages", "--since", "0"});
  ASSERT_EQ(feed.status, 0) << feed.err;
  const std::int64_t before = feed_now(feed.out);
  EXPECT_EQ(feed.out, fmt::format("(no packages)\n(next time: --since {})\n", before));
  // The feed counts whole seconds after `before`; wait until the hub's clock has left it.
  for (int i = 0; i < 1200 && feed.status == 0 && feed_now(feed.out) <= before; ++i) {
    std::this_thread::sleep_for(50ms);
    feed = cloud(world, carol, {"portal", "packages", "--since", "0"});
  }
  ASSERT_GT(feed_now(feed.out), before) << feed.out << feed.err;

  const std::string notes = carol.home() + "/send/notes.txt", scan = carol.home() + "/send/scan.bin";
  write_random_file(notes, 1024, 11);
  write_random_file(scan, 17 * MIB + 333, 12);
  quarn::testing::TempDir scratch("quarn-portals-page");
  auto page = open_portal_page(world, portal.url, scratch,
                        {{"files", {notes, scan}},
                         {"args", lane.args},
                         {"fields", {{"name", "Dana Sender"}, {"email", "dana@example.com"}, {"pkg", "March"}}}});
  ASSERT_FALSE(page.contains("error")) << page["error"];
  const std::map<std::string, std::string> seen = {
      {"view", "form"},
      {"mark", "false"},
      {"owner", "Carol Studio"},
      {"logo", "3x2"},
      {"foot", "Carol Studio uses quarn"},
      {"count", "2 files · 17.8 MB"},
      {"formErr", ""},
      {"progErr", ""},
      {"doneH", "Delivered to Carol Studio"},
      {"doneP", "2 files · 17.8 MB — the recipient has your package."},
      {"rows", "Done"},
  };
  for (const auto& [key, value] : seen) EXPECT_EQ(page[key], value) << key;
  EXPECT_EQ(page["violations"], "");
  for (const std::string& line : lines_of(page["requests"]))
    EXPECT_THAT(line, HasSubstr(" " + world.base_url() + "/")) << line;

  // The hub's record: the sender's fields, every file, and the sender's address as the front
  // forwarded it.
  const auto row = lines_of(world.sql(
      "SELECT id, status, sender_name, sender_email, package_name, files, bytes, declared_files, client_ip, folder "
      "FROM cloud_packages"));
  ASSERT_EQ(row.size(), 1u) << world.sql("SELECT * FROM cloud_packages");
  const std::string id = row[0].substr(0, row[0].find('|'));
  const std::string folder = row[0].substr(row[0].rfind('|') + 1);
  EXPECT_EQ(row[0], fmt::format("{}|complete|Dana Sender|dana@example.com|March|2|{}|2|{}|{}", id,
                                1024 + 17 * MIB + 333, world.near_host(), folder));
  EXPECT_THAT(folder, StartsWith("Requests/Invoices/"));
  EXPECT_THAT(folder, ::testing::EndsWith(" " + id.substr(0, 8)));
  const std::string total = std::to_string(1024 + 17 * MIB + 333);
  EXPECT_EQ(world.sql("SELECT path, size, uploaded_at IS NOT NULL FROM cloud_package_files ORDER BY path"),
            fmt::format("notes.txt|1024|t\nscan.bin|{}|t", 17 * MIB + 333));
  // The portal's counters and the owner's month take the files' bytes, the manifest's not.
  EXPECT_EQ(world.sql("SELECT packages, bytes FROM cloud_portals"), "1|" + total);
  const std::string month = "user_sub = 'carol+premium' AND ym = to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM')";
  EXPECT_EQ(world.sql("SELECT portal_ingress FROM cloud_traffic WHERE " + month), total);
  // Its storage holds the files and the manifest (the logo is not the owner's file).
  const std::string prefix = root + "/" + folder + "/";
  std::error_code ec;
  const std::uint64_t manifest_bytes = fs::file_size(object_file(world, prefix + "quarn-package.json"), ec);
  EXPECT_FALSE(ec) << ec.message();
  const std::string stored = std::to_string(1024 + 17 * MIB + 333 + manifest_bytes);
  // An upload start sent again (see below) leaves a second upload open, which holds the large
  // file's size until it expires.
  const std::string held = std::to_string(1024 + 2 * (17 * MIB + 333) + manifest_bytes);
  EXPECT_THAT(world.sql("SELECT bytes, objects FROM cloud_usage WHERE user_sub = 'carol+premium'"),
              ::testing::AnyOf(stored + "|3", held + "|4"));
  EXPECT_THAT(world.sql("SELECT ingress, egress FROM cloud_traffic WHERE " + month),
              ::testing::AnyOf(stored + "|0", held + "|0"));
  EXPECT_EQ(keys_below(world, prefix), (std::set<std::string>{".keep", "notes.txt", "quarn-package.json", "scan.bin"}));
  EXPECT_EQ(file_blake3(object_file(world, prefix + "notes.txt")), file_blake3(notes));
  EXPECT_EQ(file_blake3(object_file(world, prefix + "scan.bin")), file_blake3(scan));

  // Through the front on the lane: the small file in one request, the large one in parts (the
  // stored bytes above show every part arrived). Under load a request now and then ends at the
  // page without an answer and the page sends it again; the repeat gets the answer the page takes
  // for done: the file already there, the part already staged, the upload already completed. The
  // front writes a request's line once its stream has closed, which can come after the page has
  // moved on: wait until every route is there.
  const std::vector<std::pair<std::string, std::vector<std::string>>> routes = {
      {"GET ", {"200"}},
      {"GET /meta", {"200"}},
      {"GET /logo", {"200"}},
      {"POST /package", {"200"}},
      {"PUT /file", {"200", "400"}},
      {"POST /upload/init", {"200"}},
      {"PUT /upload/part", {"200", "409"}},
      {"POST /upload/complete", {"200", "404"}},
      {"POST /package/" + id + "/complete", {"200"}},
  };
  std::set<std::string> requests;
  const auto missing = [&] {
    requests = front_requests(world, "/storage/p/" + portal.token);
    std::vector<std::string> out;
    for (const auto& [route, statuses] : routes) {
      bool seen_route = false;
      for (const std::string& status : statuses)
        seen_route = seen_route || requests.contains(route + " " + lane.alpn + " " + status);
      if (!seen_route) out.push_back(route);
    }
    return out;
  };
  for (int i = 0; i < 600 && !missing().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(missing(), std::vector<std::string>{}) << "over " << lane.alpn << "\n"
                                                   << ::testing::PrintToString(requests);

  // The next poll from the earlier clock lists it with its sender.
  const Ran listed = cloud(world, carol, {"portal", "packages", "--since", std::to_string(before)});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto listing = lines_of(listed.out);
  ASSERT_EQ(listing.size(), 3u) << listed.out;
  EXPECT_THAT(listing[0], StartsWith(id + "  complete  Dana Sender  March  2/2 file(s)  17.8 MB  @"));
  EXPECT_EQ(listing[1], "  Invoices \u2192 " + folder);

  // The folder downloaded: the sender's files byte for byte beside the package's manifest.
  const std::string got = carol.home() + "/got";
  const Ran down = cloud(world, carol, {"down", folder, "--dir", "--to", got});
  ASSERT_EQ(down.status, 0) << down.out << down.err;
  const std::string local = got + "/" + fs::path(folder).filename().string();
  EXPECT_THAT(down.out, StartsWith("Saved 3 file(s) \u2192 " + local)) << down.out;
  EXPECT_EQ(file_blake3(local + "/notes.txt"), file_blake3(notes));
  EXPECT_EQ(file_blake3(local + "/scan.bin"), file_blake3(scan));
  EXPECT_EQ(file_blake3(local + "/quarn-package.json"), file_blake3(object_file(world, prefix + "quarn-package.json")));
  EXPECT_THAT(world.sql("SELECT ingress, egress FROM cloud_traffic WHERE " + month),
              ::testing::AnyOf(stored + "|" + stored, held + "|" + stored));
  const auto manifest = nlohmann::json::parse(quarn::testing::read_file_text(local + "/quarn-package.json"), nullptr,
                                              false);
  ASSERT_FALSE(manifest.is_discarded());
  EXPECT_EQ(manifest.value("format", ""), "quarn-package/1");
  EXPECT_EQ(manifest.value("packageId", ""), id);
  EXPECT_EQ(manifest.value("name", ""), "March");
  EXPECT_EQ(manifest["portal"].value("token", ""), portal.token);
  EXPECT_EQ(manifest["sender"].value("name", ""), "Dana Sender");
  EXPECT_EQ(manifest["sender"].value("email", ""), "dana@example.com");
  std::map<std::string, std::uint64_t> files;
  for (const auto& f : manifest["files"]) files[f.value("path", "")] = f.value("size", std::uint64_t{0});
  EXPECT_EQ(files, (std::map<std::string, std::uint64_t>{{"notes.txt", 1024}, {"scan.bin", 17 * MIB + 333}}));
}

INSTANTIATE_TEST_SUITE_P(Lanes, PortalsLaneTest,
                         ::testing::Values(Lane{"h2", "h2", {}}, Lane{"http1", "http/1.1", {"--disable-http2"}}),
                         [](const ::testing::TestParamInfo<Lane>& info) { return info.param.name; });

// Three packages still uploading when the portal is disabled: one holding one of its two files, one
// whose only file was booked but cut short, one that never sent a byte. With their grants run out,
// one pass abandons all three, keeps the one that holds a file with its rows and objects, and
// removes the other two with their declared files and the marker of the one that had a folder.
TEST(PortalsTest, ADisabledPortalPageShowsItClosedAndARetentionPassAbandonsThePackagesWhoseGrantRanOut) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  QUARN_NEED_BROWSER();
  WorldOptions options;
  options.hub_env["QUARN_TEST_CLOUD_SWEEP_SECS"] = "1";
  CloudWorld world(options);
  ASSERT_EQ(world.error(), "");
  CloudUser& carol = world.signed_in("carol+premium");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string root = storage_root(carol.login());
  const Portal portal = create_portal(world, carol, {"Drop box", "--optional-email"});
  ASSERT_FALSE(portal.token.empty());
  EXPECT_EQ(world.sql("SELECT dest_path, require_email, enabled FROM cloud_portals"), "Requests/Drop box|f|t");

  const std::string ten = carol.home() + "/ten.bin";
  write_random_file(ten, 10, 21);
  const Package kept =
      declare_package(world, portal.token, {{{"path", "a.txt"}, {"size", 10}}, {{"path", "b.txt"}, {"size", 10}}});
  const Package emptied = declare_package(world, portal.token, {{{"path", "c.txt"}, {"size", 20}}});
  const Package orphan = declare_package(world, portal.token, {{{"path", "d.txt"}, {"size", 5}}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Reply stored = send_file(world, portal.token, kept, "a.txt", ten, 10);
  EXPECT_EQ(stored.status, 200) << stored.body;
  const Reply cut = send_file(world, portal.token, emptied, "c.txt", ten, 20);
  EXPECT_EQ(cut.status, 400) << cut.body;
  EXPECT_THAT(cut.body, HasSubstr("body shorter than the declared size"));
  const auto folder_of = [&](const Package& p) {
    return world.sql("SELECT coalesce(folder, '-') FROM cloud_packages WHERE id = '" + p.id + "'");
  };
  const std::string kept_folder = folder_of(kept), emptied_folder = folder_of(emptied);
  EXPECT_EQ(folder_of(orphan), "-");
  EXPECT_EQ(keys_below(world, root + "/" + kept_folder + "/"), (std::set<std::string>{".keep", "a.txt"}));
  EXPECT_EQ(keys_below(world, root + "/" + emptied_folder + "/"), (std::set<std::string>{".keep"}));

  const Ran disabled = cloud(world, carol, {"portal", "disable", portal.token});
  ASSERT_EQ(disabled.status, 0) << disabled.out << disabled.err;
  EXPECT_EQ(disabled.out, "Portal disabled \u2014 its page answers \"closed\" until you enable it.\n");
  EXPECT_EQ(world.sql("SELECT enabled FROM cloud_portals"), "f");
  const Ran list = cloud(world, carol, {"portal", "list"});
  EXPECT_THAT(list.out, StartsWith(portal.token +
                                   "  Drop box  [disabled, e-mail optional, max package 10.7 GB, 21.5 GB/day]\n"
                                   "  \u2192 Requests/Drop box  \u00b7  0 package(s), 0 B\n"))
      << list.out << list.err;
  quarn::testing::TempDir scratch("quarn-portals-page");
  auto page = open_portal_page(world, portal.url, scratch);
  ASSERT_FALSE(page.contains("error")) << page["error"];
  EXPECT_EQ(page["view"], "status");
  EXPECT_EQ(page["status"], "This portal is closed.") << page["requests"];
  EXPECT_EQ(page["mark"], "true");
  EXPECT_EQ(page["violations"], "");
  const Reply meta = public_call(world, {}, "/storage/p/" + portal.token + "/meta");
  EXPECT_EQ(meta.status, 410);
  EXPECT_THAT(meta.body, HasSubstr(R"("reason":"closed")"));
  const Reply late = send_file(world, portal.token, kept, "b.txt", ten, 10);
  EXPECT_EQ(late.status, 410);
  EXPECT_THAT(late.body, HasSubstr("this portal is closed"));

  // One statement runs all three grants out, so one pass sees them together.
  world.sql("UPDATE cloud_packages SET grant_expires_at = extract(epoch FROM now())::bigint - 60");
  const std::string summary = R"("event":"cloud_portal_sweep","abandoned":3,"deleted":1,"emptied":1,"anonymised":0)";
  ASSERT_TRUE(world.hub().proc().wait_for_err(summary, 120s)) << world.hub().proc().err();

  EXPECT_EQ(world.sql("SELECT id, status, error, files, bytes, folder FROM cloud_packages"),
            kept.id + "|abandoned|no activity for 24 hours|1|10|" + kept_folder);
  EXPECT_EQ(world.sql("SELECT package_id, path, uploaded_at IS NOT NULL FROM cloud_package_files ORDER BY path"),
            kept.id + "|a.txt|t\n" + kept.id + "|b.txt|f");
  EXPECT_EQ(keys_below(world, root + "/" + kept_folder + "/"), (std::set<std::string>{".keep", "a.txt"}));
  EXPECT_EQ(file_blake3(object_file(world, root + "/" + kept_folder + "/a.txt")), file_blake3(ten));
  EXPECT_EQ(keys_below(world, root + "/" + emptied_folder + "/"), std::set<std::string>{});

  // The owner sees the one left as abandoned, with the sweeper's note.
  const Ran listed = cloud(world, carol, {"portal", "packages", portal.token});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto listing = lines_of(listed.out);
  ASSERT_EQ(listing.size(), 3u) << listed.out;
  EXPECT_THAT(listing[0], StartsWith(kept.id + "  abandoned  Eve  -  1/2 file(s)  10 B  @"));
  EXPECT_EQ(listing[1], "  Drop box \u2192 " + kept_folder);
  EXPECT_EQ(listing[2], "  error: no activity for 24 hours");
}

}  // namespace
}  // namespace quarn::e2e
