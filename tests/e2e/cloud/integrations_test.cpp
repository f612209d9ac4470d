// Storage integrations of a user of the hosted world: an S3 integration on the world's
// s3rver, made, tested and used for every object verb, bonded transfers over two loopback
// addresses, the autotune probe, and a mounted folder a copy goes through. None of it passes the
// hub: the user's cloud space stays empty.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "tests/e2e/cloud/world.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* BUCKET = "ivy-files";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

// The keys s3rver holds in `bucket`, sorted, read from its data folder.
std::vector<std::string> bucket_keys(CloudWorld& world, const std::string& bucket) {
  constexpr std::string_view OBJECT = "._S3rver_object";
  std::vector<std::string> keys;
  const fs::path root = fs::path(world.s3()->data_dir()) / bucket;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root, ec).string();
    if (rel.ends_with(OBJECT)) keys.push_back(rel.substr(0, rel.size() - OBJECT.size()));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The per-interface summary a bonded transfer writes: both addresses, neither with nothing moved.
void expect_both_interfaces_moved_bytes(const std::string& err) {
  const auto rows = lines_of(err);
  ASSERT_GE(rows.size(), 3u) << err;
  const std::size_t head = rows.size() - 3;
  EXPECT_EQ(rows[head], "Per-interface:") << err;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& row = rows[head + 1 + i];
    SCOPED_TRACE(row);
    EXPECT_TRUE(row.starts_with("  127.0.0." + std::to_string(i + 1) + "        "));
    ASSERT_GT(row.size(), 32u);
    const std::string bytes = row.substr(19, 10);
    EXPECT_TRUE(bytes.ends_with(" MB") || bytes.ends_with(" KB")) << bytes;
    EXPECT_TRUE(row.ends_with("B/s)"));
  }
}

// Counters of the bytes between each of `sources` and s3rver's port, each way, in the output hook of
// an nftables table of this object's own: counting only, no verdict, gone with the object. They show
// which source addresses a transfer's connections really used.
class SourceCounters {
 public:
  SourceCounters(std::uint16_t port, std::vector<std::string> sources)
      : table_("quarn_bond_" + std::to_string(port)), port_(port), sources_(std::move(sources)) {
    std::vector<std::vector<std::string>> steps = {
        {"nft", "add", "table", "ip", table_},
        {"nft", "add", "chain", "ip", table_, "out", "{ type filter hook output priority 0; policy accept; }"}};
    for (const auto& source : sources_) {
      steps.push_back({"nft", "add", "rule", "ip", table_, "out", "ip", "saddr", source, "tcp", "dport",
                       std::to_string(port_), "counter"});
      steps.push_back({"nft", "add", "rule", "ip", table_, "out", "ip", "daddr", source, "tcp", "sport",
                       std::to_string(port_), "counter"});
    }
    for (const auto& step : steps) {
      const auto r = quarn::testing::run_command(step);
      if (r.exit_code != 0) {
        error_ = step[1] + " " + step[2] + ": " + r.output;
        return;
      }
    }
  }
  ~SourceCounters() { quarn::testing::run_command({"nft", "delete", "table", "ip", table_}); }
  const std::string& error() const { return error_; }

  struct Bytes {
    std::uint64_t sent = 0, received = 0;  // from the source to the port, and back
  };
  std::map<std::string, Bytes> read() const {
    const std::string listing = quarn::testing::run_command({"nft", "list", "chain", "ip", table_, "out"}).output;
    auto bytes_of = [&](const std::string& rule) -> std::uint64_t {
      const auto at = listing.find(rule + " counter packets ");
      if (at == std::string::npos) return 0;
      const auto b = listing.find(" bytes ", at);
      return b == std::string::npos ? 0 : std::stoull(listing.substr(b + 7));
    };
    std::map<std::string, Bytes> out;
    for (const auto& source : sources_) {
      out[source].sent = bytes_of("ip saddr " + source + " tcp dport " + std::to_string(port_));
      out[source].received = bytes_of("ip daddr " + source + " tcp sport " + std::to_string(port_));
    }
    return out;
  }

 private:
  std::string table_;
  std::uint16_t port_;
  std::vector<std::string> sources_;
  std::string error_;
};

class Integrations : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    world_ = std::make_unique<CloudWorld>();
    ASSERT_EQ(world_->error(), "");
    // Not signed in: a signed-in user's every start fetches the profile key from the hub, ten a
    // minute at most, and these tests run more commands than that. Integrations need no account.
    ivy_ = &world_->user("ivy");
  }

  // `s3 add` of "files": BUCKET on the world's s3rver, path style over plain http, as a self-hosted
  // gateway is added.
  Ran add_files() {
    return s3({"add", "--name", "files", "--provider", "minio", "--bucket", BUCKET, "--endpoint",
               world_->s3()->endpoint(), "--access-key", quarn::testing::S3rver::access_key, "--secret",
               quarn::testing::S3rver::secret_key, "--path-style", "--allow-http"});
  }
  // "files" with its bucket made.
  void add_bucket() {
    add_files();
    s3({"create-bucket", "files"});
  }

  // `quarn s3 ARGS...` as ivy; the test fails on a status other than `want`.
  Ran s3(std::vector<std::string> args, int want = 0) {
    args.insert(args.begin(), "s3");
    Ran r = ivy_->run(args);
    EXPECT_EQ(r.status, want) << ::testing::PrintToString(args) << "\n" << r.out << r.err;
    return r;
  }

  std::unique_ptr<CloudWorld> world_;
  CloudUser* ivy_ = nullptr;
};

TEST_F(Integrations, AnS3IntegrationIsMadeTestedAndEveryObjectVerbActsOnTheBucket) {
  CloudWorld& world = *world_;
  const Ran added = add_files();
  EXPECT_TRUE(std::regex_match(added.out, std::regex("Saved integration 'files' \\(s3-[0-9]+-0\\)\\.\n"))) << added.out;

  // The bucket is not there until the integration makes it.
  const Ran missing = s3({"test", "files"}, 1);
  EXPECT_NE(missing.err.find("NoSuchBucket"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("Hint: the bucket doesn't exist yet — create it with `quarn s3 create-bucket files`"),
            std::string::npos)
      << missing.err;
  EXPECT_EQ(s3({"create-bucket", "files"}).out, std::string("Created bucket '") + BUCKET + "'.\n");
  EXPECT_EQ(s3({"test", "files"}).out, "OK — 'files' is reachable.\n");

  const std::string dir = ivy_->home() + "/local";
  write_random_file(dir + "/notes.txt", 1024, 11);
  write_random_file(dir + "/raw.bin", 3000, 12);
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Step> steps = {
      {{"mkdir", "files", "photos"}, "Created folder photos/\n"},
      {{"up", "files", dir + "/notes.txt", "photos"}, "Uploaded " + dir + "/notes.txt -> photos/notes.txt\n"},
      {{"up", "files", dir + "/raw.bin"}, "Uploaded " + dir + "/raw.bin -> raw.bin\n"},
      {{"mv", "files", "raw.bin", "photos/2024/raw.bin"}, "Moved raw.bin -> photos/2024/raw.bin\n"},
      {{"list", "files"}, "             -  photos/\n"},
      {{"list", "files", "photos"}, "             -  2024/\n        1.0 KB  notes.txt\n"},
      {{"list", "files", "photos/2024"}, "        3.0 KB  raw.bin\n"},
  };
  for (const Step& s : steps) {
    const Ran r = s3(s.args);
    EXPECT_EQ(r.out, s.out) << ::testing::PrintToString(s.args);
  }
  EXPECT_EQ(bucket_keys(world, BUCKET),
            (std::vector<std::string>{"photos/.keep", "photos/2024/raw.bin", "photos/notes.txt"}));
  const std::string back = ivy_->home() + "/back";
  fs::create_directories(back);
  EXPECT_EQ(s3({"down", "files", "photos/2024/raw.bin", back}).out,
            "Saved photos/2024/raw.bin -> " + back + "/raw.bin\n");
  EXPECT_EQ(file_blake3(back + "/raw.bin"), file_blake3(dir + "/raw.bin"));

  EXPECT_EQ(s3({"delete", "files", "photos/notes.txt"}).out, "Deleted photos/notes.txt\n");
  EXPECT_EQ(s3({"delete", "files", "photos/"}).out, "Deleted 2 object(s) under photos/\n");
  EXPECT_TRUE(bucket_keys(world, BUCKET).empty());
  EXPECT_EQ(s3({"list", "files"}).out, "(empty)\n");

  // The integration talks to the bucket alone: the hub's store holds nothing of ivy's.
  EXPECT_TRUE(world.s3_keys("users/").empty()) << ::testing::PrintToString(world.s3_keys("users/"));
  EXPECT_EQ(world.access_log().find("/storage/"), std::string::npos) << world.access_log();
}

TEST_F(Integrations, BondedTransfersUseBothAddressesAndAutotuneLeavesTheBucketAsItWas) {
  CloudWorld& world = *world_;
  add_bucket();
  const std::string source = ivy_->home() + "/big.bin";
  write_random_file(source, 40u << 20, 21);

  if (!quarn::testing::have_program("nft")) GTEST_SKIP() << "nft is not installed: run scripts/setup";
  const std::vector<std::string> sources = {"127.0.0.1", "127.0.0.2"};
  const SourceCounters counters(world.s3()->port(), sources);
  ASSERT_EQ(counters.error(), "");
  // Each address carries a good share of the bytes, not just a request or two.
  constexpr std::uint64_t SHARE = 2u << 20;

  const Ran up = s3({"up", "files", source, "--interface", "127.0.0.1", "--interface", "127.0.0.2"});
  EXPECT_EQ(up.out, "Uploaded " + source + " -> big.bin\n");
  expect_both_interfaces_moved_bytes(up.err);
  EXPECT_EQ(bucket_keys(world, BUCKET), std::vector<std::string>{"big.bin"});
  const auto after_up = counters.read();
  std::uint64_t sent = 0;
  for (const auto& address : sources) {
    EXPECT_GT(after_up.at(address).sent, SHARE) << address;
    sent += after_up.at(address).sent;
  }
  EXPECT_GE(sent, 40u << 20);

  const std::string target = ivy_->home() + "/copy.bin";
  const Ran down = s3({"down", "files", "big.bin", target, "--interface", "127.0.0.1", "--interface", "127.0.0.2"});
  EXPECT_EQ(down.out, "Saved big.bin -> " + target + "\n");
  expect_both_interfaces_moved_bytes(down.err);
  EXPECT_EQ(file_blake3(target), file_blake3(source));
  const auto after_down = counters.read();
  std::uint64_t received = 0;
  for (const auto& address : sources) {
    const std::uint64_t got = after_down.at(address).received - after_up.at(address).received;
    EXPECT_GT(got, SHARE) << address;
    received += got;
  }
  EXPECT_GE(received, 40u << 20);

  const Ran tuned = s3({"autotune", "files", "--mb", "1"});
  EXPECT_EQ(tuned.err, "Autotuning 'files' (1 MiB probe, ~5 MiB traffic: 1 up + 4 down)…\n");
  const auto lines = lines_of(tuned.out);
  ASSERT_EQ(lines.size(), 6u) << tuned.out;
  EXPECT_EQ(lines[0], "Parallelism  Throughput");
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(lines[i + 1]);
    EXPECT_TRUE(lines[i + 1].starts_with("  " + std::to_string(1u << i)));
    EXPECT_TRUE(lines[i + 1].ends_with(" Mbps)"));
  }
  EXPECT_TRUE(std::regex_match(lines[5], std::regex("Recommended: --parallel (1|2|4|8)"))) << lines[5];
  EXPECT_EQ(bucket_keys(world, BUCKET), std::vector<std::string>{"big.bin"});
  EXPECT_TRUE(world.s3_keys("users/").empty());
}

TEST_F(Integrations, AFileCopiedFromTheBucketThroughAMountedFolderArrivesWhole) {
  CloudWorld& world = *world_;
  add_bucket();
  const std::string mount = ivy_->home() + "/nas";
  const Ran added = s3({"add", "--name", "nas", "--provider", "local-mount", "--bucket", mount, "--prefix", "backup"});
  EXPECT_TRUE(std::regex_match(added.out, std::regex("Saved integration 'nas' \\(s3-[0-9]+-0\\)\\.\n"))) << added.out;
  EXPECT_EQ(s3({"test", "nas"}).out, "OK — 'nas' is reachable.\n");
  EXPECT_TRUE(fs::is_directory(mount));

  const std::string source = ivy_->home() + "/report.bin";
  write_random_file(source, 17u << 20, 31);
  s3({"up", "files", source, "reports"});
  // The copy: down from the bucket, up into the mounted folder, down from there again.
  const std::string staged = ivy_->home() + "/staged";
  fs::create_directories(staged);
  s3({"down", "files", "reports/report.bin", staged});
  // The prefix applies where the verb takes a folder (up, list), not to one key (down, mv).
  EXPECT_EQ(s3({"up", "nas", staged + "/report.bin", "2026"}).out,
            "Uploaded " + staged + "/report.bin -> backup/2026/report.bin\n");
  EXPECT_EQ(file_blake3(mount + "/backup/2026/report.bin"), file_blake3(source));
  EXPECT_EQ(s3({"list", "nas", "2026"}).out, "       17.8 MB  report.bin\n");
  const std::string back = ivy_->home() + "/back.bin";
  s3({"down", "nas", "backup/2026/report.bin", back});
  EXPECT_EQ(file_blake3(back), file_blake3(source));

  EXPECT_EQ(s3({"mv", "nas", "backup/2026/report.bin", "backup/2026/old.bin"}).out,
            "Moved backup/2026/report.bin -> backup/2026/old.bin\n");
  EXPECT_FALSE(fs::exists(mount + "/backup/2026/report.bin"));
  EXPECT_EQ(file_blake3(mount + "/backup/2026/old.bin"), file_blake3(source));
  EXPECT_EQ(bucket_keys(world, BUCKET), std::vector<std::string>{"reports/report.bin"});
}

}  // namespace
}  // namespace quarn::e2e
