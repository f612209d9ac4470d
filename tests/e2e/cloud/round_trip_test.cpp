// A folder's round trip through the hosted storage: uploaded over HTTPS (whole-file and multipart)
// and over the cloud QUIC plane, listed, counted in the account's status and in PostgreSQL, stored
// in s3rver, then fetched back as one file, file by file and as one zip archive over each HTTP mode,
// with the protocol the front negotiated named by `status` and by the front's own log.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/cloud/world.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using quarn::testing::run_command;

constexpr std::uint64_t MIB = 1024 * 1024;

// One line of the front's access log: "$method $path $alpn $status $body_bytes_sent".
struct LogLine {
  std::string method, path, alpn;
  int status = 0;
  std::uint64_t bytes = 0;
};

std::vector<LogLine> log_lines(const std::string& log) {
  std::vector<LogLine> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    LogLine l;
    if (fields >> l.method >> l.path >> l.alpn >> l.status >> l.bytes) lines.push_back(std::move(l));
  }
  return lines;
}

// The lines that arrived after the first `from` lines, whose path begins with `prefix`.
std::vector<LogLine> new_requests(const std::string& log, std::size_t from, const std::string& prefix) {
  const auto all = log_lines(log);
  std::vector<LogLine> picked;
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i].path.starts_with(prefix)) picked.push_back(all[i]);
  return picked;
}

// The same once at least `want` such lines are there: the front writes a line as it finishes the
// reply, which may be a moment after the client has read it.
std::vector<LogLine> requests_once(const CloudWorld& world, std::size_t from, const std::string& prefix,
                                   std::size_t want) {
  for (int i = 0; i < 600; ++i) {
    auto picked = new_requests(world.access_log(), from, prefix);
    if (picked.size() >= want) return picked;
    std::this_thread::sleep_for(50ms);
  }
  return new_requests(world.access_log(), from, prefix);
}

// The statement's answer once it reads `want`, or its last answer after a generous wait: the hub
// books a file download's egress as the body ends, after the client has the last byte.
std::string sql_once(const CloudWorld& world, const std::string& statement, const std::string& want) {
  std::string got;
  for (int i = 0; i < 600; ++i) {
    if ((got = world.sql(statement)) == want) break;
    std::this_thread::sleep_for(50ms);
  }
  return got;
}

// The one `--json` event line of a run, null when there is none or more than one.
// The one event a copy ends with, after the `progress` events of its meter (none when any other
// event came).
nlohmann::json only_event(const Ran& ran) {
  const auto events = json_events(ran.out);
  if (events.empty()) return nlohmann::json();
  for (std::size_t i = 0; i + 1 < events.size(); ++i)
    if (!events[i].is_object() || events[i].value("event", "") != "progress") return nlohmann::json();
  return events.back();
}

// Each member of a zip written with data descriptors: the descriptor after its data is the 24-byte
// zip64 form (signature, CRC-32, two 8-byte sizes), and Python's own reader checks every CRC.
constexpr const char* ZIP_CHECK = R"PY(
import struct, sys, zipfile
path = sys.argv[1]
data = open(path, 'rb').read()
with zipfile.ZipFile(path) as z:
    bad = z.testzip()
    if bad is not None:
        print('crc mismatch in', bad); sys.exit(1)
    for info in z.infolist():
        if not info.flag_bits & 8:
            print('no data descriptor for', info.filename); sys.exit(1)
        at = info.header_offset
        name_len, extra_len = struct.unpack('<HH', data[at + 26:at + 30])
        end = at + 30 + name_len + extra_len + info.compress_size
        sig, crc, csize, usize = struct.unpack('<IIQQ', data[end:end + 24])
        following = data[end + 24:end + 28]
        if sig != 0x08074b50 or crc != info.CRC or csize != info.compress_size or usize != info.file_size \
                or following not in (b'PK\x03\x04', b'PK\x01\x02'):
            print('descriptor of', info.filename, 'is not the 24-byte zip64 form'); sys.exit(1)
        print(info.filename, info.file_size)
)PY";

TEST(CloudRoundTripTest, AFolderGoesUpByEveryLaneAndComesBackWholeOverEveryHttpMode) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* tool : {"unzip", "bsdtar", "python3"})
    if (!quarn::testing::have_program(tool)) GTEST_SKIP() << tool << " is not installed: run scripts/setup";
  CloudWorld world;
  ASSERT_EQ(world.error(), "");
  CloudUser& rita = world.signed_in("rita+premium");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string signal = world.signal_url();
  const auto cloud = [&](std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) {
    args.insert(args.begin(), {"cloud", "--signal", signal});
    return rita.run(args, extra);
  };

  // The folder holds an empty file, a small one (one request) and one of 40 MiB (multipart); a
  // second 40 MiB file joins it over QUIC.
  const std::string src = rita.home() + "/src";
  fs::create_directories(src);
  { std::ofstream(src + "/empty.txt"); }
  write_random_file(src + "/one.bin", 1024, 11);
  write_random_file(src + "/sub/big.bin", 40 * MIB, 12);
  const std::string quic_file = rita.home() + "/q/quic.bin";
  write_random_file(quic_file, 40 * MIB, 13);
  const std::uint64_t total = 1024 + 80 * MIB;

  const std::size_t before_up = log_lines(world.access_log()).size();
  const Ran up = cloud({"--http-mode", "http1", "up", src});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  // Standard error is no terminal: whole lines alone, no redrawn meter.
  EXPECT_EQ(up.err.find('\r'), std::string::npos) << up.err;
  EXPECT_EQ(up.out.substr(0, up.out.find(" \xC2\xB7")), "Uploaded 3 file(s) from src/") << up.out;
  // The two small files went up in one request each, the 40 MiB one in parts (at most 16 MiB
  // each), every part number accepted once, all over HTTP/1.1.
  EXPECT_EQ(requests_once(world, before_up, "/storage/file", 2).size(), 2u) << world.access_log();
  ASSERT_EQ(requests_once(world, before_up, "/storage/upload/complete", 1).size(), 1u) << world.access_log();
  std::vector<std::string> numbers;
  for (const auto& p : new_requests(world.access_log(), before_up, "/storage/upload/part")) {
    EXPECT_EQ(p.alpn, "http/1.1") << p.path;
    if (p.status == 200) numbers.push_back(p.path.substr(p.path.rfind("&n=") + 3));
  }
  std::sort(numbers.begin(), numbers.end(), [](const auto& a, const auto& b) { return std::stoi(a) < std::stoi(b); });
  EXPECT_GE(numbers.size(), 3u) << world.access_log();
  for (std::size_t n = 0; n < numbers.size(); ++n) EXPECT_EQ(numbers[n], std::to_string(n));

  const std::size_t before_quic = log_lines(world.access_log()).size();
  const Ran quic = rita.run({"--json", "cloud", "--signal", signal, "--quic", "up", quic_file, "src/sub"},
                            {{"QUARN_CLOUD_QUIC_DEBUG", "1"}});
  ASSERT_EQ(quic.status, 0) << quic.out << quic.err;
  // Under --json the meter is the `progress` events a send writes, then the one `uploaded`.
  EXPECT_EQ(quic.err.find('\r'), std::string::npos) << quic.err;
  const auto quic_events = json_events(quic.out);
  ASSERT_FALSE(quic_events.empty()) << quic.out;
  for (const auto& e : quic_events) ASSERT_TRUE(e.is_object()) << quic.out;
  for (std::size_t i = 0; i + 1 < quic_events.size(); ++i) {
    EXPECT_EQ(quic_events[i].value("event", ""), "progress") << quic.out;
    EXPECT_LE(quic_events[i].value("bytes", 0ull), quic_events[i].value("totalBytes", 0ull)) << quic.out;
  }
  EXPECT_EQ(quic_events.back().value("event", ""), "uploaded") << quic.out;
  EXPECT_EQ(quic_events.back().value("bytes", 0ull), 40 * MIB) << quic.out;
  EXPECT_NE(quic.err.find("dispatch: QUIC done"), std::string::npos) << quic.err;
  EXPECT_TRUE(new_requests(world.access_log(), before_quic, "/storage/upload/").empty()) << world.access_log();
  EXPECT_TRUE(new_requests(world.access_log(), before_quic, "/storage/file").empty()) << world.access_log();

  const Ran ls = cloud({"ls", "src/sub"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  const Ran ls_json = rita.run({"--json", "cloud", "--signal", signal, "ls", "src"});
  ASSERT_EQ(ls_json.status, 0) << ls_json.err;
  std::set<std::string> listed;
  for (const auto& e : json_events(ls_json.out))
    listed.insert(fmt::format("{} {} {}", e.value("name", ""), e.value("isDir", false), e.value("size", 0ull)));
  EXPECT_EQ(listed, (std::set<std::string>{"empty.txt false 0", "one.bin false 1024", "sub true 0"}))
      << ls_json.out;
  EXPECT_NE(ls.out.find("   41.9 MB  big.bin\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("   41.9 MB  quic.bin\n"), std::string::npos) << ls.out;

  // Every object sits in s3rver, its bytes whole in a file of its own, under the user's prefix (the
  // subject in hex, since it holds a '+'); the database books them all.
  std::string prefix = "users/x";
  for (const unsigned char c : rita.login()) prefix += fmt::format("{:02x}", c);
  prefix += "/";
  std::map<std::string, std::string> stored;
  for (const auto& key : world.s3_keys("users/")) {
    EXPECT_TRUE(key.starts_with(prefix)) << key;
    stored[key.substr(prefix.size())] =
        file_blake3((fs::path(world.s3()->data_dir()) / "quarn-cloud" / (key + "._S3rver_object")).string());
  }
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{"src/empty.txt", file_blake3(src + "/empty.txt")},
                                                        {"src/one.bin", file_blake3(src + "/one.bin")},
                                                        {"src/sub/big.bin", file_blake3(src + "/sub/big.bin")},
                                                        {"src/sub/quic.bin", file_blake3(quic_file)}}))
      << ::testing::PrintToString(world.s3_keys());
  const std::string sub = "'" + rita.login() + "'";
  EXPECT_EQ(world.sql("select bytes, objects from cloud_usage where user_sub = " + sub), fmt::format("{}|4", total));
  EXPECT_EQ(world.sql("select ingress, egress from cloud_traffic where user_sub = " + sub), fmt::format("{}|0", total));

  // Expected local trees: the folder as uploaded, with the QUIC file in its subfolder.
  const std::string expected = rita.home() + "/expected/src";
  fs::create_directories(expected);
  fs::copy(src, expected, fs::copy_options::recursive);
  fs::copy_file(quic_file, expected + "/sub/quic.bin");

  struct Mode {
    std::string name, transport, alpn;
  };
  const std::vector<Mode> modes = {
      {"http1", "HTTPS \xC2\xB7 HTTP/1.1 [http1]", "http/1.1"},
      {"auto", "HTTPS \xC2\xB7 HTTP/2", "h2"},
      {"h2-adaptive", "HTTPS \xC2\xB7 HTTP/2 [h2-adaptive]", "h2"}};
  std::uint64_t egress = 0;
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    const std::string out = rita.home() + "/down-" + mode.name;
    const std::size_t before = log_lines(world.access_log()).size();
    const auto mode_cloud = [&](std::vector<std::string> verb) {
      verb.insert(verb.begin(), {"--http-mode", mode.name});
      return cloud(verb);
    };

    const Ran file = mode_cloud({"down", "src/sub/big.bin", "--to", out});
    ASSERT_EQ(file.status, 0) << file.out << file.err;
    EXPECT_EQ(file_blake3(out + "/big.bin"), file_blake3(src + "/sub/big.bin"));
    EXPECT_FALSE(fs::exists(out + "/big.bin.partial"));
    egress += 40 * MIB;

    const Ran folder = mode_cloud({"down", "src", "--dir", "--to", out});
    ASSERT_EQ(folder.status, 0) << folder.out << folder.err;
    EXPECT_TRUE(folder.out.starts_with(fmt::format("Saved 4 file(s) \xE2\x86\x92 {}/src", out))) << folder.out;
    EXPECT_EQ(compare_trees(expected, out + "/src"), "");
    egress += total;

    const Ran zip = rita.run({"--json", "cloud", "--signal", signal, "--http-mode", mode.name, "down", "src",
                              "--zip", "--to", out});
    ASSERT_EQ(zip.status, 0) << zip.out << zip.err;
    const std::string archive = out + "/src.zip";
    const std::uint64_t archive_size = fs::file_size(archive);
    EXPECT_EQ(only_event(zip).value("bytes", 0ull), archive_size) << zip.out;
    EXPECT_FALSE(fs::exists(archive + ".partial"));
    const auto tested = run_command({"unzip", "-t", archive});
    EXPECT_EQ(tested.exit_code, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;
    const auto checked = run_command({"python3", "-c", ZIP_CHECK, archive});
    EXPECT_EQ(checked.exit_code, 0) << checked.output;
    EXPECT_NE(checked.output.find("sub/big.bin 41943040\n"), std::string::npos) << checked.output;
    const std::string unpacked = out + "/unpacked/src";
    fs::create_directories(unpacked);
    const auto piped = run_command({"sh", "-c", fmt::format("cat '{}' | bsdtar -xf - -C '{}'", archive, unpacked)});
    ASSERT_EQ(piped.exit_code, 0) << piped.output;
    EXPECT_EQ(compare_trees(expected, unpacked), "");
    // The hub books the archive's declared total as egress; the front saw that many body bytes.
    const auto zips = requests_once(world, before, "/storage/zip", 1);
    ASSERT_FALSE(zips.empty()) << world.access_log();
    EXPECT_EQ(zips.back().status, 200);
    EXPECT_EQ(zips.back().bytes, archive_size);
    EXPECT_EQ(zips.back().alpn, mode.alpn);
    egress += archive_size;
    EXPECT_EQ(sql_once(world, "select egress from cloud_traffic where user_sub = " + sub, std::to_string(egress)),
              std::to_string(egress));

    // `status` names the protocol of its own reply, which the front's log confirms.
    const Ran status = mode_cloud({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("Transport: " + mode.transport + " (not QUIC)\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("HTTP mode: " + mode.name + "\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Storage: 83.9 MB / "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(" (4 object(s))\n"), std::string::npos) << status.out;
    const auto statuses = requests_once(world, before, "/storage/status", 1);
    ASSERT_EQ(statuses.size(), 1u) << world.access_log();
    EXPECT_EQ(statuses[0].alpn, mode.alpn);
    for (const auto& l : new_requests(world.access_log(), before, "/storage/")) EXPECT_EQ(l.alpn, mode.alpn) << l.path;

    const Ran status_json = rita.run({"--json", "cloud", "--signal", signal, "--http-mode", mode.name, "status"});
    ASSERT_EQ(status_json.status, 0) << status_json.err;
    const auto event = only_event(status_json);
    EXPECT_EQ(event.value("transport", ""), mode.transport) << status_json.out;
    EXPECT_EQ(event.value("httpMode", ""), mode.name) << status_json.out;
    EXPECT_EQ(event["storage"].value("used", 0ull), total) << status_json.out;
    EXPECT_EQ(event["storage"].value("objects", 0ull), 4u) << status_json.out;
    EXPECT_EQ(event["traffic"].value("ingress", 0ull), total) << status_json.out;
    EXPECT_EQ(event["traffic"].value("egress", 0ull), egress) << status_json.out;
  }
}

}  // namespace
}  // namespace quarn::e2e
