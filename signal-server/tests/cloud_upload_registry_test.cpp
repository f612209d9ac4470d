// The table of uploads in progress: who may act on an upload, which paths are being uploaded, abort,
// and the sweep of idle uploads with their staging and bookings (real PostgreSQL, local folder).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/tests/cloud_upload_fixture.hpp"
#include "signal-server/http/detail/reply.hpp"

namespace quarn::hub {
namespace {

using testing::CloudUploadFixture;
// Adds nothing to the fixture; deriving from it only gives these tests a suite name of their own.
class CloudUploadRegistry : public CloudUploadFixture {};
using testing::Refusal;
using testing::refusal_of;
using testing::T0;

UploadCaller account(std::string sub) { return UploadCaller{UploadCaller::Account{std::move(sub)}}; }
UploadCaller portal(std::string owner, std::string package) {
  return UploadCaller{UploadCaller::PortalPackage{std::move(owner), std::move(package), "tok-" + package}};
}

// An account is told 403 when the owner differs, even for a package's upload, and the owner's own
// account gets 404 for an upload that belongs to a package. A portal gets 404 on every mismatch,
// whether of owner, of package or because the upload has no package. Owner names are compared with
// case, so "alicE" is not "alice".
TEST(UploadOwnership, AccountsAndPortalsReachOnlyTheirOwnUploads) {
  PendingUpload mine;
  mine.owner = "alice";
  // Copied before the package is set, so the two uploads share an owner and differ only in their
  // package.
  PendingUpload package = mine;
  package.package = "p1";
  const Refusal not_yours{403, R"({"error":"not your upload"})"};
  const Refusal not_found{404, R"({"error":"no such upload"})"};
  struct Case {
    const PendingUpload* upload;
    UploadCaller caller;
    // Empty means the caller is let through.
    std::optional<Refusal> want;
  };
  const std::vector<Case> cases = {
      {&mine, account("alice"), std::nullopt},
      {&mine, account("bob"), not_yours},
      {&mine, account("alicE"), not_yours},
      {&package, account("alice"), not_found},
      {&package, account("bob"), not_yours},
      {&package, portal("alice", "p1"), std::nullopt},
      {&package, portal("alice", "p2"), not_found},
      {&package, portal("bob", "p1"), not_found},
      {&mine, portal("alice", "p1"), not_found},
  };
  for (const auto& c : cases) {
    auto got = check_upload_owner(*c.upload, c.caller, "no such upload");
    // The error goes through error_reply first, so the status and JSON body of the reply are
    // compared, not the internal error.
    EXPECT_EQ(got ? std::nullopt : std::optional(refusal_of(error_reply(got.error()))), c.want) << c.caller.owner_sub();
  }
}

// The key for an upload and the key for the caller acting on it must come out the same, or the two
// would be counted apart. With a package set, the owner no longer appears in the key.
TEST(UploadOwnership, OwnerKeysCountAPackageApartFromItsOwner) {
  PendingUpload upload;
  upload.owner = "alice";
  EXPECT_EQ(owner_key(upload), "alice");
  upload.package = "p1";
  EXPECT_EQ(owner_key(upload), "pkg:p1");
  EXPECT_EQ(owner_key(account("alice")), "alice");
  EXPECT_EQ(owner_key(portal("alice", "p1")), "pkg:p1");
}

// Asking for the folder "docs" adds up docs/a.txt and docs/sub/b.txt, 10 + 20 = 30 bytes in two
// uploads. The file "docs" itself and docs2/c.txt stay out, so a shared prefix alone is no match.
// Each size is distinct, so a wrong total shows which upload slipped in.
TEST_F(CloudUploadRegistry, ActivePathsMatchTheFileOrWhatLiesBelowTheFolder) {
  register_upload("alice", "docs", 1);
  register_upload("alice", "docs/a.txt", 10);
  register_upload("alice", "docs/sub/b.txt", 20);
  register_upload("alice", "docs2/c.txt", 40);
  register_upload("alice", "twice.txt", 100);
  // A second upload of the same path is a separate entry; both count, giving 100 + 200 = 300
  // bytes.
  const std::string twice = register_upload("alice", "twice.txt", 200);
  register_upload("alice", "pkg/d.txt", 400, "p1");
  register_upload("bob", "docs/a.txt", 800);
  {
    // The registry's map is changed under its mutex, and the block releases it before the lookups
    // below.
    std::lock_guard lock(config->uploads->mutex);
    config->uploads->uploads.at(twice).received = 7;
  }
  struct Case {
    std::string sub, path;
    bool folder;
    // Number of uploads, their declared bytes and the bytes received so far; empty when nothing
    // matches.
    std::optional<ActiveUploadTotals> want;
  };
  const std::vector<Case> cases = {
      {"alice", "docs", true, ActiveUploadTotals{2, 30, 0}},
      {"alice", "docs", false, ActiveUploadTotals{1, 1, 0}},
      {"alice", "doc", true, std::nullopt},
      {"alice", "twice.txt", false, ActiveUploadTotals{2, 300, 7}},
      {"alice", "pkg", true, ActiveUploadTotals{1, 400, 0}},
      {"bob", "docs", true, ActiveUploadTotals{1, 800, 0}},
      {"carol", "docs", true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_in_active_upload(*config, c.sub, c.path, c.folder), c.want) << c.sub << " " << c.path << c.folder;
}

TEST_F(CloudUploadRegistry, AbortRefusesOthersAndDiscardsTheOwnersUpload) {
  const std::string id = register_upload("alice", "docs/a.bin", 100);
  const std::string package = register_upload("alice", "inbox/b.bin", 50, "p1");
  store_part("alice", id, 0, "0123456789");
  // A part that lost its index is still under the staging folder.
  ASSERT_TRUE(on_rt(config->object_store->put(staged_part_key("alice", id, 3), "xyz")));
  {
    std::lock_guard lock(config->uploads->mutex);
    config->uploads->uploads.at(id).wasted = 5;
  }
  struct Case {
    std::string id;
    UploadCaller caller;
    std::optional<Refusal> refused;
  };
  const std::vector<Case> refusals = {
      {id, account("bob"), Refusal{403, R"({"error":"not your upload"})"}},
      {package, account("alice"), Refusal{404, R"({"error":"no such upload"})"}},
      {id, portal("alice", "p1"), Refusal{404, R"({"error":"no such upload"})"}},
  };
  for (const auto& c : refusals) {
    auto got = on_rt(abort_upload(*config, c.id, c.caller));
    ASSERT_FALSE(got);
    EXPECT_EQ(refusal_of(got.error()), *c.refused);
  }
  // A refused abort must leave the upload in place, for the plain one and the package's alike.
  EXPECT_TRUE(registered(id));
  EXPECT_TRUE(registered(package));

  // Aborting an id that was never registered succeeds, but with no totals, which tells it apart
  // from an abort that discarded something.
  auto never = on_rt(abort_upload(*config, std::string(32, 'f'), account("alice")));
  ASSERT_TRUE(never);
  EXPECT_EQ(json::to_string(never->first), R"({"ok":true})");
  EXPECT_EQ(never->second, std::nullopt);

  // Taken before the abort, so the bytes and object count below are checked as differences.
  const auto before = usage("alice");
  auto done = on_rt(abort_upload(*config, id, account("alice")));
  ASSERT_TRUE(done);
  EXPECT_EQ(json::to_string(done->first), R"({"ok":true})");
  // Declared size, bytes stored (the ten characters of part 0) and bytes wasted.
  EXPECT_EQ(done->second, (AbortedUpload{100, 10, 5}));
  EXPECT_FALSE(registered(id));
  // Part 3 was put straight into the store, so this holds only if the abort clears the whole
  // staging folder and not just the parts the registry knows.
  EXPECT_EQ(staged_objects("alice", id), 0u);
  // The month keeps the bytes that arrived: 10 stored and 5 refused.
  EXPECT_EQ(usage("alice"), (CloudUploadFixture::Usage{before.bytes - 100, before.objects - 1, 150 - 100 + 15}));

  // Repeating the abort answers like an unknown id, so a client may safely send it twice.
  auto again = on_rt(abort_upload(*config, id, account("alice")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, std::nullopt);
}

TEST_F(CloudUploadRegistry, SweepRemovesUploadsIdlePastTheirLimit) {
  config->package_upload_ttl_secs = 60;
  const std::string stays = register_upload("alice", "a.bin", 100);
  now = T0 - 1;
  const std::string goes = register_upload("alice", "b.bin", 50);
  now = T0 + 40;
  const std::string package = register_upload("alice", "c.bin", 30, "p1");
  store_part("alice", goes, 0, "12345");

  // The package's upload has been idle for exactly 60 seconds here, which is still within its
  // limit; one second more and it goes.
  now = T0 + 40 + 60;
  sweep_stale_uploads(config, rt_.executor());
  EXPECT_TRUE(registered(package));
  now = T0 + 40 + 61;
  sweep_stale_uploads(config, rt_.executor());
  EXPECT_FALSE(registered(package));
  // The short package limit does not touch account uploads, even older ones.
  EXPECT_TRUE(registered(stays));
  EXPECT_TRUE(registered(goes));

  // b.bin was registered at T0 - 1, so its idle time is now 21601 seconds. The part stored at T0 +
  // 40 did not restart that count, as the logged idle_secs below shows.
  now = T0 + 21600;
  sweep_stale_uploads(config, rt_.executor());
  EXPECT_TRUE(registered(stays));
  EXPECT_FALSE(registered(goes));
  // The registry entry is gone as soon as the sweep returns, but the booking and the log line
  // follow on the executor, so both are waited for before the staging folder and totals are read.
  ASSERT_TRUE(testing::eventually([&] { return usage("alice").objects == 1; }));
  ASSERT_TRUE(testing::eventually([&] { return log.text().find("\"idle_secs\":21601") != std::string::npos; }));
  EXPECT_EQ(staged_objects("alice", goes), 0u);
  // What stays booked: the live upload, and the 5 bytes that arrived for the swept one.
  EXPECT_EQ(usage("alice"), (CloudUploadFixture::Usage{100, 1, 105}));
  const std::string text = log.text();
  const std::string event = R"("event":"cloud_upload_swept")";
  std::size_t events = 0;
  for (auto at = text.find(event); at != std::string::npos; at = text.find(event, at + 1)) ++events;
  // One event for the package's upload and one for b.bin; the first pass, which removed nothing,
  // logged none.
  EXPECT_EQ(events, 2u);
  EXPECT_NE(text.find(R"("package":"p1")"), std::string::npos);
  EXPECT_NE(text.find(R"("age_secs":21601)"), std::string::npos);
}

}  // namespace
}  // namespace quarn::hub
