// `quarn recv` against the engine's host (the one the daemon and the desktop run), in this process,
// through the real hub, while the host's offer changes under it: a selected file taken off the offer
// ends the receive as soon as the rest is in, naming it; a selected file the host passes over
// because it is not hashed in time is asked for again on a new connection and arrives.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "agent/catalog/hash_pool.hpp"
#include "agent/jobs/host_job.hpp"
#include "agent/jobs/host_offer.hpp"
#include "core/runtime.hpp"
#include "tests/e2e/e2e_fixture.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;

// Polls `done` up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A host serving `code` over an offer of a.bin (left unhashed until the test hashes it) and b.bin.
struct Host {
  quarn::testing::TempDir work{"quarn-e2e-host"};
  std::string src = work.path() + "/src";
  std::shared_ptr<SharedCatalog> catalog = new_shared_catalog();
  std::vector<HashJob> jobs;
  Runtime rt{4};
  std::shared_ptr<TransferJob> job;

  Host(const std::string& signal_url, const std::string& code, std::chrono::milliseconds ready_wait) {
    write_random_file(src + "/a.bin", 3'000'000, 11);
    write_random_file(src + "/b.bin", 70'000, 12);
    auto added = add_offer_paths(*catalog, {src + "/a.bin", src + "/b.bin"});
    EXPECT_TRUE(added) << added.error().message;
    if (!added) return;
    jobs = std::move(added->jobs);
    EXPECT_TRUE(run_hash_pool(catalog, {jobs[1]}));
    HostJobRequest request;
    request.room_code = code;
    request.signal_url = signal_url;
    request.catalog = catalog;
    request.first_wait = 180s;
    request.later_wait = 60s;
    HostJobSeams seams;
    // The product's sender session, with the host's wait for a file still hashing shortened.
    seams.send = [ready_wait](SenderArgs args) {
      args.ready_wait = ready_wait;
      return run_sender(std::move(args));
    };
    JobOptions options;
    options.progress_every = 0ms;
    job = start_host_job(rt.executor(), std::move(request), std::move(options), {}, std::move(seams));
  }
  ~Host() {
    if (job) job->cancel();
  }
  void hash_a() { EXPECT_TRUE(run_hash_pool(catalog, {jobs[0]})); }
  // The host has read a receiver's selection (its batch set the totals).
  bool selection_read() const { return job->progress()->total_bytes.load() > 0; }
};

TEST(HostOfferChanges, ASelectedFileTakenOffTheOfferEndsTheReceiveOnceTheRestIsIn) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  const std::string code = fresh_code();
  // The host waits for a.bin's hashing as long as the test needs.
  Host host(hub.url(), code, 120s);
  ASSERT_TRUE(host.job);
  Peer receiver;
  const std::string out = receiver.home() + "/in";
  Proc recv = receiver.run({"--yes", "recv", "--signal", hub.url(), "--code", code, "--out", out});
  ASSERT_TRUE(eventually([&] { return host.selection_read() || !recv.running(); })) << recv.err();
  ASSERT_TRUE(recv.running()) << recv.err();
  ASSERT_TRUE(remove_offer_entry(*host.catalog, 1));
  host.hash_a();
  // Well inside the receiver's own wait for a Hello (45 s): the update said b.bin is gone.
  EXPECT_EQ(recv.wait(30s), 1) << recv.err();
  EXPECT_NE(recv.err().find("quarn: error: the sender did not send \"b.bin\" (no longer offered, or not ready in time)"),
            std::string::npos)
      << recv.err();
  EXPECT_EQ(recv.err().find("retrying in"), std::string::npos) << recv.err();
  EXPECT_EQ(contents(out + "/a.bin"), contents(host.src + "/a.bin"));
  EXPECT_FALSE(fs::exists(out + "/b.bin"));
}

TEST(HostOfferChanges, AFileNotHashedInTimeIsAskedForAgainOnANewConnection) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  const std::string code = fresh_code();
  Host host(hub.url(), code, 2s);
  ASSERT_TRUE(host.job);
  Peer receiver;
  const std::string out = receiver.home() + "/in";
  Proc recv = receiver.run({"--yes", "recv", "--signal", hub.url(), "--code", code, "--out", out});
  // The host passes a.bin over and sends b.bin; the receiver then reconnects for a.bin.
  ASSERT_TRUE(recv.wait_for_err("retrying in", 120s)) << recv.err();
  EXPECT_NE(recv.err().find("the sender did not send \"a.bin\""), std::string::npos) << recv.err();
  host.hash_a();
  EXPECT_EQ(recv.wait(120s), 0) << recv.err();
  EXPECT_EQ(compare_trees(host.src, out), "");
}

}  // namespace
}  // namespace quarn::e2e
