// Transfers of the hosted side cut in the middle, through the real front. The network is cut by
// nftables inside the front's namespace after a byte count, never after a time, so a run is caught
// mid-body however loaded the machine is: a killed `cloud up` run again sends only the parts the
// hub lacks, a `cloud down` reset by the network or killed leaves the older local file as it was,
// an `s3 up` killed midway resumes from its journal while another file of the same size and
// modification time starts an upload of its own, and a hub killed mid-upload and started again has
// the same `cloud up` finish with its booking balanced to the byte.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "tests/e2e/cloud/s3_parts_front.hpp"
#include "tests/e2e/cloud/world.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1ull << 20;
constexpr const char* BUCKET = "quarn-cloud";

// Rules of a table of their own in the front's namespace, removed when the object goes.
class FrontRules {
 public:
  FrontRules(const CloudWorld& world, const std::string& rules) : world_(world) {
    const std::string file = dir_.path() + "/rules.nft";
    std::ofstream(file) << "table inet quarn_cut {\n" << rules << "}\n";
    const auto r = world_.in_ns({"nft", "-f", file});
    if (r.exit_code != 0) error_ = "nft: " + r.output;
  }
  FrontRules(const FrontRules&) = delete;
  FrontRules& operator=(const FrontRules&) = delete;
  ~FrontRules() {
    if (error_.empty()) world_.in_ns({"nft", "delete", "table", "inet", "quarn_cut"});
  }
  const std::string& error() const { return error_; }
  // Bytes the named quota has counted so far.
  std::uint64_t used(const std::string& quota) const {
    const auto r = world_.in_ns({"nft", "list", "quota", "inet", "quarn_cut", quota});
    static const std::regex used_re(R"(used (\d+) (bytes|kbytes|mbytes))");
    std::smatch m;
    if (!std::regex_search(r.output, m, used_re)) return 0;
    const std::uint64_t n = std::stoull(m[1]);
    return m[2] == "mbytes" ? n * MiB : m[2] == "kbytes" ? n * 1024 : n;
  }

 private:
  const CloudWorld& world_;
  quarn::testing::TempDir dir_{"quarn-cut"};
  std::string error_;
};

// What the clients send to the front past `mib` MiB (all connections together) is dropped: the
// upload stalls with what went before stored.
std::string drop_requests_after(std::uint64_t mib) {
  return fmt::format(
      "  quota sent {{ over {} mbytes }}\n"
      "  chain in {{ type filter hook input priority 0; policy accept; tcp dport 443 quota name \"sent\" drop; }}\n",
      mib);
}
// What the front sends past `mib` MiB is dropped: a download stalls mid-body.
std::string drop_replies_after(std::uint64_t mib) {
  return fmt::format(
      "  quota sent {{ over {} mbytes }}\n"
      "  chain out {{ type filter hook output priority 0; policy accept; tcp sport 443 quota name \"sent\" drop; }}\n",
      mib);
}
// Once the front has sent `mib` MiB, the client's next packet is answered with a TCP reset.
std::string reset_after(std::uint64_t mib) {
  return fmt::format(
      "  quota sent {{ over {} mbytes }}\n"
      "  chain out {{ type filter hook output priority 0; policy accept; tcp sport 443 quota name \"sent\" counter; }}\n"
      "  chain in {{ type filter hook input priority 0; policy accept; "
      "tcp dport 443 quota name \"sent\" reject with tcp reset; }}\n",
      mib);
}

// Polls `done` until it holds; false when `run` ended first or after a few minutes.
template <class F>
bool poll_until(F done, Proc& run) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    if (!run.running()) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Ends the front's client connections at once (a killed client's last packets may have met a
// drop rule), then waits until the hub holds no connection from the front: every request the
// killed run left in flight has ended at the hub.
bool settle_front(CloudWorld& world) {
  world.in_ns({"ss", "-K", "-tn", "sport", "=", ":443"});
  const std::string hub = fmt::format("{}:{}", world.near_host(), world.hub().port());
  for (int i = 0; i < 3000; ++i) {
    const auto r = quarn::testing::run_command({"ss", "-Htan", "src", hub});
    bool busy = false;
    for (const auto& line : lines_of(r.output))
      busy = busy || (!line.empty() && !line.starts_with("LISTEN") && !line.starts_with("TIME-WAIT"));
    if (!busy) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Waits until the front's log has stopped growing: nghttpx writes a request's line when its stream
// closes, which for the requests a killed run left behind can come after the hub has let go.
bool front_log_settled(CloudWorld& world) {
  std::size_t last = world.access_log().size();
  for (int quiet = 0, i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = world.access_log().size();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
    if (quiet >= 10) return true;
  }
  return false;
}

// Part number → how many part PUTs of the front's log answered `status` (any status when none).
std::map<std::uint32_t, int> part_puts(const std::string& log, std::optional<int> status = std::nullopt) {
  static const std::regex line_re(R"(^PUT /storage/upload/part\?\S*\bn=(\d+)\S* \S+ (\d+) )");
  std::map<std::uint32_t, int> out;
  for (const auto& line : lines_of(log)) {
    std::smatch m;
    if (std::regex_search(line, m, line_re) && (!status || std::stoi(m[2]) == *status)) ++out[static_cast<std::uint32_t>(std::stoul(m[1]))];
  }
  return out;
}

template <class V>
std::set<std::uint32_t> keys_of(const std::map<std::uint32_t, V>& parts) {
  std::set<std::uint32_t> out;
  for (const auto& [n, value] : parts) out.insert(n);
  return out;
}

// The parts the hub has staged in s3rver for any upload: number → size.
std::map<std::uint32_t, std::uint64_t> staged_parts(CloudWorld& world) {
  std::map<std::uint32_t, std::uint64_t> out;
  static const std::regex part_re(R"(/\.uploads/[^/]+/(\d+)$)");
  for (const auto& key : world.s3_keys("users/")) {
    std::smatch m;
    if (!std::regex_search(key, m, part_re)) continue;
    std::error_code ec;
    out[static_cast<std::uint32_t>(std::stoul(m[1]))] =
        fs::file_size(fs::path(world.s3()->data_dir()) / BUCKET / (key + "._S3rver_object"), ec);
  }
  return out;
}

// The bytes s3rver holds under `key` of the hub's bucket, as a BLAKE3 hex.
std::string object_blake3(CloudWorld& world, const std::string& key) {
  return file_blake3((fs::path(world.s3()->data_dir()) / BUCKET / (key + "._S3rver_object")).string());
}

// The one key of the hub's bucket that ends in `suffix`, empty when none or several.
std::string key_ending(CloudWorld& world, const std::string& suffix) {
  std::string found;
  for (const auto& key : world.s3_keys("users/")) {
    if (!key.ends_with(suffix)) continue;
    if (!found.empty()) return {};
    found = key;
  }
  return found;
}

#define SKIP_WITHOUT_WORLD()                                                      \
  do {                                                                            \
    if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why; \
    if (!quarn::testing::have_program("nft")) GTEST_SKIP() << "nft is not installed: run scripts/setup"; \
  } while (0)

TEST(CloudInterruptionTest, AKilledUploadRunAgainSendsOnlyThePartsTheHubLacks) {
  SKIP_WITHOUT_WORLD();
  CloudWorld world;
  ASSERT_EQ(world.error(), "");
  CloudUser& carol = world.signed_in("carol+premium");
  ASSERT_FALSE(::testing::Test::HasFailure());
  constexpr std::uint64_t SIZE = 64 * MiB;

  // Parts on streams of one connection, and on connections of their own.
  for (const std::string mode : {"auto", "http1"}) {
    SCOPED_TRACE(mode);
    const std::string big = carol.home() + "/up/" + mode + ".bin";
    write_random_file(big, SIZE, 21);
    const std::string dest = "in-" + mode;
    const std::vector<std::string> up = {"cloud", "--signal", world.signal_url(), "--http-mode", mode, "up", big, dest};
    const std::size_t log_start = world.access_log().size();
    const auto this_mode = [&] { return world.access_log().substr(log_start); };

    {
      // Past 40 MiB at least one part is whole, since less than that is in flight at once (four
      // parts of 8 MiB for this file), and the last ones are not.
      FrontRules hold(world, drop_requests_after(40));
      ASSERT_EQ(hold.error(), "");
      Proc first = carol.start(up);
      // Caught once the hold is in force and every part it let through whole is stored and answered.
      ASSERT_TRUE(poll_until([&] {
        if (hold.used("sent") < 40 * MiB) return false;
        const auto answered = part_puts(this_mode(), 200);
        return !answered.empty() && answered.size() == staged_parts(world).size();
      }, first)) << first.err() << this_mode();
      first.kill(SIGKILL);
      EXPECT_EQ(first.wait(), -1);
      ASSERT_TRUE(settle_front(world));
      ASSERT_TRUE(front_log_settled(world));
    }
    const std::string first_log = this_mode();
    const auto held = staged_parts(world);
    EXPECT_EQ(keys_of(part_puts(first_log, 200)), keys_of(held));
    std::uint64_t part_size = 0;
    for (const auto& [n, size] : held) part_size = std::max(part_size, size);
    ASSERT_GT(part_size, 0u);
    const std::uint32_t part_count = static_cast<std::uint32_t>((SIZE + part_size - 1) / part_size);
    EXPECT_LT(held.size(), part_count);
    EXPECT_EQ(key_ending(world, "/" + dest + "/" + mode + ".bin"), "");

    const Ran second = carol.run(up);
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_TRUE(second.out.starts_with("Uploaded " + dest + "/" + mode + ".bin")) << second.out;

    // Across both runs every part was answered 200 once; the second run sent no part the hub held.
    const std::string log = this_mode();
    const auto answered = part_puts(log, 200);
    for (std::uint32_t n = 0; n < part_count; ++n) EXPECT_EQ(answered.contains(n) ? answered.at(n) : 0, 1) << "part " << n;
    EXPECT_EQ(keys_of(answered).size(), part_count);
    for (const std::uint32_t n : keys_of(part_puts(log.substr(first_log.size()))))
      EXPECT_FALSE(held.contains(n)) << "held part " << n << " sent again";
    const std::string alpn = mode == "http1" ? " http/1.1 " : " h2 ";
    for (const auto& line : lines_of(log)) {
      if (line.starts_with("PUT /storage/upload/part")) {
        EXPECT_NE(line.find(alpn), std::string::npos) << line;
      }
    }

    const std::string object = key_ending(world, "/" + dest + "/" + mode + ".bin");
    ASSERT_NE(object, "") << ::testing::PrintToString(world.s3_keys("users/"));
    EXPECT_EQ(object_blake3(world, object), file_blake3(big));
    EXPECT_TRUE(staged_parts(world).empty());
  }
}

// The bytes of the multipart uploads s3rver keeps open in the hub's bucket, by upload id.
std::map<std::string, std::uint64_t> open_store_uploads(CloudWorld& world) {
  std::map<std::string, std::uint64_t> out;
  const fs::path root = fs::path(world.s3()->data_dir()) / BUCKET / "._S3rver_uploads";
  std::error_code ec;
  for (const auto& upload : fs::directory_iterator(root, ec)) {
    std::uint64_t& bytes = out[upload.path().filename().string()];
    std::error_code ec2;
    for (const auto& part : fs::directory_iterator(upload.path(), ec2))
      if (part.is_regular_file(ec2)) bytes += part.file_size(ec2);
  }
  return out;
}

// The hub killed (SIGKILL) while a file goes up, and started again on its port, on each lane: over
// HTTPS (its parts staged by the hub) and over the QUIC plane (one body the hub streams into a
// multipart upload of the store). The same command waits it out, saying "hub unavailable,
// retrying" (the QUIC lane first says it goes on over HTTPS, whose begin meets the dead hub, and
// that lane starts from the first part), sends none of the parts the hub had stored again and finishes; the account's booked bytes then equal
// the stored object's exactly, and the store holds no staged part. s3rver answers no abort, so the
// QUIC body's store upload stays open there: its booking is given back all the same, and the hub
// keeps the upload's record, marked refunded, for a later look to end it.
TEST(CloudInterruptionTest, AHubKilledMidUploadAndStartedAgainHasTheSameCommandFinishOnEachLane) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  constexpr std::uint64_t SIZE = 64 * MiB;
  for (const bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "QUIC" : "HTTPS");
    WorldOptions options;
    options.quic = quic;
    CloudWorld world(options);
    ASSERT_EQ(world.error(), "");
    CloudUser& carol = world.signed_in("carol+premium");
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string big = carol.home() + "/up/kill.bin";
    write_random_file(big, SIZE, 23);

    std::vector<std::string> up = {"cloud", "--signal", world.signal_url(), "up", big, "after-kill"};
    if (quic) up.insert(up.begin() + 3, "--quic");
    Proc run = carol.start(up);
    const auto sent_bytes = [&] {
      std::uint64_t n = 0;
      if (quic)
        for (const auto& [id, bytes] : open_store_uploads(world)) n += bytes;
      else
        for (const auto& [part, size] : staged_parts(world)) n += size;
      return n;
    };
    ASSERT_TRUE(poll_until([&] { return sent_bytes() * 10 >= SIZE * 4; }, run)) << run.err();
    ASSERT_EQ(world.kill_hub(), "");
    const auto held = staged_parts(world);
    const auto dead_uploads = open_store_uploads(world);
    const std::size_t log_at_kill = world.access_log().size();
    ASSERT_TRUE(run.wait_for_err("hub unavailable, retrying", std::chrono::minutes(2))) << run.err();
    if (quic) {
      EXPECT_NE(run.err().find("QUIC upload failed, switching to HTTPS"), std::string::npos) << run.err();
    }
    ASSERT_EQ(world.start_hub_again(), "");
    ASSERT_EQ(run.wait(std::chrono::minutes(5)), 0) << run.out() << run.err();
    EXPECT_TRUE(run.out().starts_with("Uploaded after-kill/kill.bin")) << run.out();

    ASSERT_TRUE(front_log_settled(world));
    const auto answered_after = part_puts(world.access_log().substr(log_at_kill), 200);
    // What the QUIC body had carried is not the HTTPS lane's to take over: it starts again at the
    // first part.
    if (quic) {
      EXPECT_TRUE(answered_after.contains(0)) << world.access_log().substr(log_at_kill);
    }
    // A part the dying hub was still putting may be there short; the next run rightly takes it again.
    std::uint64_t whole = 0;
    for (const auto& [n, size] : held) whole = std::max<std::uint64_t>(whole, size);
    for (const auto& [n, size] : held) {
      if (size == whole) {
        EXPECT_FALSE(answered_after.contains(n)) << "stored part " << n << " sent again";
      }
    }
    const std::string object = key_ending(world, "/after-kill/kill.bin");
    ASSERT_NE(object, "") << ::testing::PrintToString(world.s3_keys("users/"));
    EXPECT_EQ(object_blake3(world, object), file_blake3(big));
    EXPECT_EQ(world.sql("SELECT bytes, objects FROM cloud_usage WHERE user_sub = 'carol+premium'"),
              fmt::format("{}|1", SIZE));
    EXPECT_TRUE(staged_parts(world).empty());

    std::vector<std::string> records;
    for (const auto& key : world.s3_keys("users/"))
      if (key.find("/.uploads/") != std::string::npos) records.push_back(key);
    if (!quic) {
      EXPECT_TRUE(open_store_uploads(world).empty()) << ::testing::PrintToString(open_store_uploads(world));
      EXPECT_TRUE(records.empty()) << ::testing::PrintToString(records);
      continue;
    }
    ASSERT_EQ(dead_uploads.size(), 1u);
    const std::string dead = dead_uploads.begin()->first;
    std::set<std::string> still_open;
    for (const auto& [id, bytes] : open_store_uploads(world)) still_open.insert(id);
    EXPECT_EQ(still_open, std::set<std::string>{dead});
    ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(world.s3_keys("users/"));
    EXPECT_TRUE(records[0].ends_with("/booking")) << records[0];
    std::ifstream in(fs::path(world.s3()->data_dir()) / BUCKET / (records[0] + "._S3rver_object"));
    const std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(record.find("\"refunded\":true"), std::string::npos) << record;
    EXPECT_NE(record.find("\"id\":\"" + dead + "\""), std::string::npos) << record;
  }
}

// The hub and the client both die mid-body on the QUIC lane, so no fall-back reaches the restarted
// hub to look at the owner's uploads. The same upload run again over QUIC is the owner's first
// upload to the new run: it gives the dead body's booking back before it books its own, so the
// account holds the file once right after, not twice until the first sweep.
TEST(CloudInterruptionTest, AQuicUploadRunAgainAfterTheHubAndTheClientDiedBooksTheFileOnce) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  constexpr std::uint64_t SIZE = 64 * MiB;
  WorldOptions options;
  options.quic = true;
  CloudWorld world(options);
  ASSERT_EQ(world.error(), "");
  CloudUser& carol = world.signed_in("carol+premium");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string big = carol.home() + "/up/twice.bin";
  write_random_file(big, SIZE, 29);
  const std::vector<std::string> up = {"cloud", "--signal", world.signal_url(), "--quic", "up", big, "again"};
  const auto usage = [&] { return world.sql("SELECT bytes, objects FROM cloud_usage WHERE user_sub = 'carol+premium'"); };

  Proc first = carol.start(up);
  const auto sent_bytes = [&] {
    std::uint64_t n = 0;
    for (const auto& [id, bytes] : open_store_uploads(world)) n += bytes;
    return n;
  };
  ASSERT_TRUE(poll_until([&] { return sent_bytes() * 10 >= SIZE * 4; }, first)) << first.err();
  // Held still first, so that it neither ends its stream (the hub would give the booking back
  // itself) nor falls back to HTTPS once the hub is gone.
  first.kill(SIGSTOP);
  ASSERT_EQ(world.kill_hub(), "");
  first.kill(SIGKILL);
  EXPECT_EQ(first.wait(), -1);
  EXPECT_EQ(first.err().find("switching to HTTPS"), std::string::npos) << first.err();
  ASSERT_EQ(usage(), fmt::format("{}|1", SIZE)) << "the dead body's booking";

  ASSERT_EQ(world.start_hub_again(), "");
  const Ran second = carol.run(up);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(second.out.starts_with("Uploaded again/twice.bin")) << second.out;
  EXPECT_EQ(second.err.find("switching to HTTPS"), std::string::npos) << second.err;
  const std::string object = key_ending(world, "/again/twice.bin");
  ASSERT_NE(object, "") << ::testing::PrintToString(world.s3_keys("users/"));
  EXPECT_EQ(object_blake3(world, object), file_blake3(big));
  EXPECT_EQ(usage(), fmt::format("{}|1", SIZE));
  EXPECT_EQ(world.sql("SELECT count(*) FROM cloud_upload_bookings"), "0");
}

TEST(CloudInterruptionTest, ADownloadResetOrKilledMidBodyKeepsTheOlderLocalFile) {
  SKIP_WITHOUT_WORLD();
  CloudWorld world;
  ASSERT_EQ(world.error(), "");
  CloudUser& dana = world.signed_in("dana+premium");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string source = dana.home() + "/up/big.bin";
  write_random_file(source, 48 * MiB, 31);
  const Ran up = dana.run({"cloud", "--signal", world.signal_url(), "up", source, "dl"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;

  const fs::path got = fs::path(dana.home()) / "got";
  const fs::path kept = got / "big.bin";
  const fs::path partial = got / "big.bin.partial";
  const std::vector<std::string> down = {"cloud", "--signal", world.signal_url(), "down", "dl/big.bin", "--to", got.string()};

  struct Cut {
    const char* name;
    std::string rules;
    bool kill;  // SIGKILL once the stalled body is well under way; else the reset ends the run
  };
  for (const Cut& cut : {Cut{"reset", reset_after(16), false}, Cut{"killed", drop_replies_after(16), true}}) {
    SCOPED_TRACE(cut.name);
    write_random_file(kept.string(), 1 * MiB, 32);
    const std::string older = file_blake3(kept.string());
    {
      FrontRules rules(world, cut.rules);
      ASSERT_EQ(rules.error(), "");
      // The reset run reports in JSON lines too, so its error's kind shows.
      std::vector<std::string> args = down;
      if (!cut.kill) args.insert(args.begin(), "--json");
      Proc run = dana.start(args);
      if (cut.kill) {
        ASSERT_TRUE(poll_until([&] {
          std::error_code ec;
          const auto n = fs::file_size(partial, ec);
          return !ec && n >= 8 * MiB;
        }, run)) << run.err();
        run.kill(SIGKILL);
        EXPECT_EQ(run.wait(), -1);
        // A kill cannot tidy up: its partial stays for the next run to replace.
        EXPECT_TRUE(fs::exists(partial));
        EXPECT_EQ(run.out(), "");
      } else {
        const int status = run.wait(300s);
        EXPECT_EQ(status, 1) << run.err();
        // The reset as the download's cause, on a line of its own: under --json the meter is events.
        EXPECT_TRUE(run.err().ends_with("quarn: error: download: receive: Connection reset by peer\n")) << run.err();
        EXPECT_EQ(run.err().find('\r'), std::string::npos) << run.err();
        EXPECT_FALSE(fs::exists(partial));
        const auto error = first_event(json_events(run.out()), "error");
        ASSERT_TRUE(error.is_object()) << run.out();
        EXPECT_EQ(error.value("kind", ""), "ConnectionLost") << error.dump();
        EXPECT_EQ(error.value("transient", false), true) << error.dump();
        EXPECT_EQ(error.value("message", ""), "download: receive: Connection reset by peer") << error.dump();
        EXPECT_TRUE(first_event(json_events(run.out()), "saved").is_null()) << run.out();
      }
      EXPECT_EQ(file_blake3(kept.string()), older);
    }
    ASSERT_TRUE(settle_front(world));

    const Ran next = dana.run(down);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(file_blake3(kept.string()), file_blake3(source));
    EXPECT_FALSE(fs::exists(partial));
  }
}

// The journal files of the user's S3 uploads still open.
std::vector<fs::path> journals(const CloudUser& user) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(user.home(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().parent_path().filename() == "s3_multipart" && it->path().extension() == ".json") out.push_back(it->path());
  return out;
}

// Of the requests the front kept, the part uploads: upload id → part number → how many times.
std::map<std::string, std::map<std::uint32_t, int>> part_uploads(const std::vector<std::string>& requests) {
  static const std::regex part_re(R"(^PUT /[^?]+\?(?=.*\bpartNumber=(\d+))(?=.*\buploadId=([0-9A-Za-z._-]+)))");
  std::map<std::string, std::map<std::uint32_t, int>> out;
  for (const auto& r : requests) {
    std::smatch m;
    if (std::regex_search(r, m, part_re)) ++out[m[2]][static_cast<std::uint32_t>(std::stoul(m[1]))];
  }
  return out;
}

bool has_request(const std::vector<std::string>& requests, const std::string& text) {
  return std::find(requests.begin(), requests.end(), text) != requests.end();
}

TEST(CloudInterruptionTest, AnS3UploadKilledMidMultipartResumesFromItsJournalAndAnotherFileOfEqualSizeAndTimeStartsAfresh) {
  SKIP_WITHOUT_WORLD();
  CloudWorld world;
  ASSERT_EQ(world.error(), "");
  S3PartsFront front(world.s3()->port(), world.s3()->data_dir() + "/" + BUCKET + "/._S3rver_uploads");
  ASSERT_TRUE(front.ok());
  CloudUser& erin = world.user("erin");
  const Ran added = erin.run({"s3", "add", "--name", "box", "--provider", "minio", "--bucket", BUCKET, "--endpoint",
                              front.endpoint(), "--access-key", quarn::testing::S3rver::access_key, "--secret",
                              quarn::testing::S3rver::secret_key, "--path-style", "--allow-http"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;

  // Two files of one name in two folders, of one size and one modification time.
  constexpr std::uint64_t SIZE = 64 * MiB;
  constexpr std::uint32_t PARTS = 4;  // of 16 MiB
  const std::string a = erin.home() + "/a/same.bin", b = erin.home() + "/b/same.bin";
  write_random_file(a, SIZE, 41);
  write_random_file(b, SIZE, 42);
  fs::last_write_time(b, fs::last_write_time(a));
  struct stat sa {}, sb {};
  ASSERT_EQ(::stat(a.c_str(), &sa), 0);
  ASSERT_EQ(::stat(b.c_str(), &sb), 0);
  ASSERT_EQ(sa.st_mtim.tv_sec, sb.st_mtim.tv_sec);
  ASSERT_EQ(sa.st_mtim.tv_nsec, sb.st_mtim.tv_nsec);
  // Over a local address the upload is the S3 client's own multipart, the one with a journal.
  const auto up = [](const std::string& file) {
    return std::vector<std::string>{"s3", "up", "box", file, "--parallel", "1", "--interface", "127.0.0.1"};
  };
  const std::string object = "/" + std::string(BUCKET) + "/same.bin";

  // Starts `file` up, kills the run once the hold stopped it with every part before the held one
  // stored, and ends its connections; gives the upload's id.
  const auto killed_midway = [&](const std::string& file) -> std::string {
    front.forget();
    front.hold_after(40 * MiB);
    Proc run = erin.start(up(file));
    std::string id;
    const bool caught = poll_until([&] {
      const auto sent = part_uploads(front.requests());
      if (sent.size() != 1 || !front.holding()) return false;
      id = sent.begin()->first;
      const auto stored = front.stored_parts(id).size();
      return stored >= 1 && stored + 1 == sent.begin()->second.size();
    }, run);
    run.kill(SIGKILL);
    EXPECT_EQ(run.wait(), -1);
    front.cut();
    EXPECT_TRUE(caught) << run.err() << ::testing::PrintToString(front.requests()) << " holding " << front.holding()
                        << " stored " << front.stored_parts(id).size();
    return caught ? id : std::string();
  };

  const std::string first = killed_midway(a);
  ASSERT_NE(first, "");
  const std::set<std::uint32_t> held = keys_of(front.stored_parts(first));
  EXPECT_LT(held.size(), PARTS);
  EXPECT_EQ(journals(erin).size(), 1u);

  // The same file again goes on with the upload its journal names, sending each missing part once.
  front.forget();
  const Ran resumed = erin.run(up(a));
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_EQ(resumed.out, "Uploaded " + a + " -> same.bin\n");
  auto requests = front.requests();
  EXPECT_FALSE(has_request(requests, "POST " + object + "?uploads=")) << ::testing::PrintToString(requests);
  auto sent = part_uploads(requests);
  ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(requests);
  EXPECT_EQ(sent.begin()->first, first);
  for (std::uint32_t n = 1; n <= PARTS; ++n)
    EXPECT_EQ(sent.begin()->second.contains(n) ? sent.begin()->second.at(n) : 0, held.contains(n) ? 0 : 1) << "part " << n;
  EXPECT_EQ(object_blake3(world, "same.bin"), file_blake3(a));
  EXPECT_TRUE(journals(erin).empty());
  EXPECT_FALSE(front.open_uploads().contains(first));

  // Another file of that size and time under the same key is not the journal's file: its upload
  // is aborted and a new one sends every part.
  const std::string second = killed_midway(a);
  ASSERT_NE(second, "");
  EXPECT_EQ(journals(erin).size(), 1u);
  front.forget();
  const Ran fresh = erin.run(up(b));
  ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  EXPECT_EQ(fresh.out, "Uploaded " + b + " -> same.bin\n");
  requests = front.requests();
  EXPECT_TRUE(has_request(requests, "DELETE " + object + "?uploadId=" + second)) << ::testing::PrintToString(requests);
  EXPECT_TRUE(has_request(requests, "POST " + object + "?uploads=")) << ::testing::PrintToString(requests);
  sent = part_uploads(requests);
  ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(requests);
  EXPECT_NE(sent.begin()->first, second);
  for (std::uint32_t n = 1; n <= PARTS; ++n)
    EXPECT_EQ(sent.begin()->second.contains(n) ? sent.begin()->second.at(n) : 0, 1) << "part " << n;
  EXPECT_EQ(object_blake3(world, "same.bin"), file_blake3(b));
  EXPECT_TRUE(journals(erin).empty());
  EXPECT_TRUE(front.open_uploads().empty()) << ::testing::PrintToString(front.open_uploads());
}

}  // namespace
}  // namespace quarn::e2e
