// Completing multipart uploads: who may complete, the parts assembled in index order into 5 MiB
// writer parts with at most 8 in flight, the size held before a part is appended, every failure
// discarding the staging with the booking refunded and the destination as it was, and the
// replaced file's size released (real PostgreSQL; a local folder behind a recording store, and an
// s3rver bucket).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/integrity.hpp"
#include "s3/s3_store.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/tests/cloud_upload_fixture.hpp"
#include "signal-server/tests/recording_store.hpp"
#include "signal-server/base/unix_time.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::hub {
namespace {

using testing::CloudUploadFixture;
using testing::RecordingStore;
using testing::Refusal;
using testing::as_route_reply;
using testing::refusal_of;
using Faulty = quarn::testing::FaultyObjectStore;

constexpr std::uint64_t MIB = std::uint64_t(1) << 20;

// Builds a caller signed in as a plain account, the kind that may complete uploads registered
// without a package.
UploadCaller account(std::string sub) { return UploadCaller{UploadCaller::Account{std::move(sub)}}; }
// Builds a caller that acts for one package of an owner's portal. The third field is derived from
// the package, so portal("alice", "pkg-7") carries "tok-pkg-7".
UploadCaller portal(std::string owner, std::string package) {
  return UploadCaller{UploadCaller::PortalPackage{std::move(owner), std::move(package), "tok-" + package}};
}

// Equal bytes by their BLAKE3 hash, so a failure does not print 48 MiB.
Hash32 hash_of(std::string_view bytes) {
  return blake3_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The doubled braces are fmt's escapes for literal ones: ok_body(11) gives {"ok":true,"size":11}.
std::string ok_body(std::uint64_t size) { return fmt::format(R"({{"ok":true,"size":{}}})", size); }

// Adds a recording layer over the folder store and helpers that bring an upload to the point just
// before completion. Tests call staged, then complete, and compare the reply, the stored content,
// the usage rows and the writer records.
class CloudUploadComplete : public CloudUploadFixture {
 protected:
  void SetUp() override {
    CloudUploadFixture::SetUp();
    if (IsSkipped()) return;
    // The wrapper needs the store that the base SetUp opened, so it comes after it. The test and
    // the upload code share this one object, which lets a test set faults and read writer records
    // for the very calls that completion makes.
    store = std::make_shared<RecordingStore>(config->object_store);
    config->object_store = store;
  }

  // An upload of `declared` bytes whose parts are staged as given (none: never uploaded).
  std::string staged(const std::string& owner, const std::string& path, const std::vector<std::optional<std::string>>& parts,
                     std::uint64_t declared, std::optional<std::string> package = std::nullopt) {
    // Books and registers the declared size, which may differ on purpose from the sum of the
    // parts. That difference is what the size mismatch cases rely on.
    const std::string id = register_upload(owner, path, declared, std::move(package));
    {
      // The inner scope releases the mutex before the loop below, because store_part locks the
      // same one.
      std::lock_guard lock(config->uploads->mutex);
      // Replaces the count of 1 set by register_upload. Slots without bytes count too, so {"aa",
      // "bb", none, "dd"} gives 4 and index 2 is a gap, not the end.
      config->uploads->uploads.at(id).part_count = static_cast<std::uint32_t>(parts.size());
    }
    for (std::uint32_t i = 0; i < parts.size(); ++i)
      if (parts[i]) store_part(owner, id, i, *parts[i]);
    return id;
  }
  std::expected<json::Value, StringResponse> complete(const std::string& id, UploadCaller caller) {
    return as_route_reply(on_rt(complete_cloud_upload(config, id, std::move(caller))));
  }
  // Reads an object through the configured store, nullopt when it cannot be opened. An empty piece
  // marks the end; a failed read also ends the loop and returns what came before it.
  std::optional<std::string> content(const std::string& sub, const std::string& path) {
    auto stream = on_rt(config->object_store->get(cloud_object_key(sub, path), std::nullopt));
    if (!stream) return std::nullopt;
    std::string out;
    for (;;) {
      auto piece = on_rt((*stream)->next());
      if (!piece || piece->empty()) break;
      out += *piece;
    }
    return out;
  }
  // An object stored and booked as a finished upload would leave it.
  void existing(const std::string& sub, const std::string& path, const std::string& bytes) {
    // Books the same size as the object written below, so that a later overwrite has a matching
    // amount to release.
    ASSERT_TRUE(on_rt(reserve_upload_quota(*config, sub, Plan::Premium, plan_limits(*config, Plan::Premium), MONTH,
                                           bytes.size())));
    // Goes to the wrapped store directly, so this setup write does not pass through the recording
    // layer.
    ASSERT_TRUE(on_rt(store->inner().put(cloud_object_key(sub, path), bytes)));
  }

  // Runs outside a transaction block, so each statement takes effect at once and is visible to the
  // pool's own connections.
  void sql_exec(const std::string& text) {
    pqxx::connection c(url());
    pqxx::nontransaction tx(c);
    tx.exec(text);
  }

  std::shared_ptr<RecordingStore> store;
};

TEST_F(CloudUploadComplete, CompletesOnceAndOnlyForItsOwner) {
  const std::string id = staged("alice", "docs/a.txt", {"hello ", "world"}, 11);
  // A wrong account is told the upload is not its own, while a caller of the wrong kind gets the
  // same 404 as for an unknown id. Neither attempt may consume the entry.
  EXPECT_EQ(refusal_of(complete(id, account("bob")).error()), (Refusal{403, R"({"error":"not your upload"})"}));
  EXPECT_EQ(refusal_of(complete(id, portal("alice", "p1")).error()), (Refusal{404, R"({"error":"no such upload"})"}));
  EXPECT_TRUE(registered(id));

  auto done = complete(id, account("alice"));
  ASSERT_TRUE(done);
  EXPECT_EQ(json::to_string(*done), ok_body(11));
  EXPECT_EQ(content("alice", "docs/a.txt"), "hello world");
  EXPECT_EQ(staged_objects("alice", id), 0u);
  // The 6 + 5 bytes were booked at registration, and completing must not book them a second time.
  EXPECT_EQ(usage("alice"), (Usage{11, 1, 11}));
  EXPECT_EQ(refusal_of(complete(id, account("alice")).error()), (Refusal{404, R"({"error":"no such upload"})"}));
  EXPECT_TRUE(log.has(R"("event":"cloud_upload_multipart")"));
  EXPECT_TRUE(log.has(R"("bytes":11,"parts":2,"package":"-")"));

  // A portal's upload lands in the owner's storage: the owner's account cannot complete it.
  const std::string pkg = staged("alice", "inbox/b.txt", {"pkg"}, 3, "pkg-7");
  EXPECT_EQ(refusal_of(complete(pkg, account("alice")).error()), (Refusal{404, R"({"error":"no such upload"})"}));
  EXPECT_EQ(refusal_of(complete(pkg, portal("alice", "pkg-8")).error()), (Refusal{404, R"({"error":"no such upload"})"}));
  ASSERT_TRUE(complete(pkg, portal("alice", "pkg-7")));
  EXPECT_EQ(content("alice", "inbox/b.txt"), "pkg");
  EXPECT_TRUE(log.has(R"("parts":1,"package":"pkg-7")"));
}

TEST_F(CloudUploadComplete, FailuresDiscardTheStagingAndLeaveTheDestinationAsItWas) {
  existing("alice", "keep.txt", "old bytes");
  const std::string big(4 * MIB, 'x');
  struct Case {
    std::string path;
    std::vector<std::optional<std::string>> parts;
    std::uint64_t declared;
    Refusal want;
    std::uint64_t appended;  // what reached the writer before the refusal
    std::string logged;       // the internal cause, when there is one
  };
  // Sizes are checked as parts are assembled. In over.bin "aaa" makes 3 of 5 bytes and "bbb" would
  // make 6, so it is refused with 3 written; under.bin ends at 4 of 5. The gap cases write "aa"
  // and "bb" and never reach "dd".
  const std::vector<Case> cases = {
      {"gap.bin", {"aa", "bb", std::nullopt, "dd"}, 8, {400, R"({"error":"part 2 was never uploaded"})"}, 4, ""},
      {"keep.txt", {"aa", "bb", std::nullopt, "dd"}, 8, {400, R"({"error":"part 2 was never uploaded"})"}, 4, ""},
      {"over.bin", {"aaa", "bbb", "ccc"}, 5, {400, R"({"error":"assembled parts exceed the declared size"})"}, 3, ""},
      {"under.bin", {"aa", "bb"}, 5, {400, R"({"error":"assembled size does not match the declared size"})"}, 4, ""},
      {"keep.txt", {"aa", "bb"}, 5, {400, R"({"error":"assembled size does not match the declared size"})"}, 4, ""},
      // The writer's first part is refused; the next piece's wait for room meets it.
      {"chunk.bin", {big, big, big}, 12 * MIB, {500, R"({"error":"storage backend error"})"}, s3::MULTIPART_PART_BYTES,
       "assemble: part refused"},
      {"head.bin", {"aa"}, 2, {500, R"({"error":"storage backend error"})"}, 0, "head: injected fault"},
  };
  // Stays set for the whole loop, but only the head.bin case uses this key.
  store->fail_key(cloud_object_key("alice", "head.bin"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.want.body);
    // Taken before staged books the upload, so equal figures afterwards mean the whole booking was
    // returned.
    const Usage before = usage("alice");
    // Set again on every pass, so the fault for chunk.bin does not carry over into head.bin.
    store->fail_part(c.path == "chunk.bin" ? 1 : 0);
    // Writer records pile up across the cases, so each case compares against its own starting
    // count.
    const auto writers = store->writers().size();
    const std::string id = staged("alice", c.path, c.parts, c.declared);
    auto got = complete(id, account("alice"));
    ASSERT_FALSE(got);
    EXPECT_EQ(refusal_of(got.error()), c.want);
    EXPECT_FALSE(registered(id));
    EXPECT_EQ(staged_objects("alice", id), 0u);
    const Usage after = usage("alice");
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.objects, before.objects);
    const auto started = store->writers();
    // The look at the destination fails before a writer is opened, so no new record appears.
    if (c.path == "head.bin") {
      EXPECT_EQ(started.size(), writers);
    } else {
      // Stops here on a mismatch, because back() below would otherwise describe an earlier case's
      // writer or none.
      ASSERT_EQ(started.size(), writers + 1);
      EXPECT_EQ(started.back().written, c.appended);
      EXPECT_TRUE(started.back().aborted);
      EXPECT_FALSE(started.back().finished);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.has(c.logged));
    }
    // Only keep.txt existed beforehand and must still hold its old bytes; the other paths must
    // have no object.
    EXPECT_EQ(content("alice", c.path), c.path == "keep.txt" ? std::optional<std::string>("old bytes") : std::nullopt);
  }
}

TEST_F(CloudUploadComplete, PartsReachTheStoreInFiveMibPiecesWithAtMostEightInFlight) {
  // Three staged parts of 16 MiB and a short one: 48 MiB + 1 in nine full pieces and one byte.
  std::vector<std::optional<std::string>> parts;
  std::string whole;
  for (char fill : {'a', 'b', 'c'}) {
    parts.emplace_back(std::string(16 * MIB, fill));
    whole += *parts.back();
  }
  parts.emplace_back(std::string("z"));
  whole += "z";
  const std::string id = staged("alice", "big.bin", parts, whole.size());
  auto done = complete(id, account("alice"));
  ASSERT_TRUE(done);
  const auto record = store->writers().back();
  // The first figure is the limit the writer was given, the second the peak seen. The peak depends
  // on timing, so it is only bounded from above.
  EXPECT_EQ(record.max_in_flight, 8u);
  EXPECT_LE(record.most_in_flight, 8u);
  // Nine pieces of 5 MiB cover 45 MiB and leave 3 MiB + 1 byte. The pieces ignore staged part
  // borders: the fourth spans 15 to 20 MiB and so joins the end of the 'a' part to the start of
  // the 'b' part.
  std::vector<std::size_t> want(9, 5 * MIB);
  want.push_back(3 * MIB + 1);
  EXPECT_EQ(record.parts, want);
  EXPECT_EQ(hash_of(*content("alice", "big.bin")), hash_of(whole));
}

TEST_F(CloudUploadComplete, AnOverwriteReleasesTheOldFile) {
  existing("alice", "f.txt", std::string(10, 'o'));
  const Usage before = usage("alice");
  const std::string id = staged("alice", "f.txt", {"new!"}, 4);
  auto done = complete(id, account("alice"));
  ASSERT_TRUE(done);
  EXPECT_EQ(json::to_string(*done), ok_body(4));
  EXPECT_EQ(content("alice", "f.txt"), "new!");
  const Usage after = usage("alice");
  // Staging raises the booking from 10 to 14 bytes and completion releases the old 10, leaving 4.
  // The object count goes up by one and down by one in the same way.
  EXPECT_EQ(after.bytes, before.bytes + 4 - 10);
  EXPECT_EQ(after.objects, before.objects);
  // The lock entry for the destination key must be dropped once nobody holds it.
  EXPECT_EQ(config->key_locks->size(), 0u);
}

TEST_F(CloudUploadComplete, ASendThatExpiredMeanwhileIsRefusedAndItsStagingDiscarded) {
  const std::string send_id(32, 'a');
  const auto now = static_cast<std::int64_t>(unix_now());
  // The send is still valid for an hour while the part is staged. Moving expires_at into the past
  // afterwards places the expiry between staging and completion.
  sql_exec(fmt::format("INSERT INTO cloud_sends (id, owner_sub, created_at, expires_at) VALUES ('{}', 'alice', {}, {})",
                       send_id, now, now + 3600));
  const std::string path = ".send/" + send_id + "/a.txt";
  const std::string id = staged("alice", path, {"abc"}, 3);
  EXPECT_EQ(usage("alice").bytes, 3);
  sql_exec(fmt::format("UPDATE cloud_sends SET expires_at = {} WHERE id = '{}'", now - 1, send_id));
  auto got = complete(id, account("alice"));
  ASSERT_FALSE(got);
  EXPECT_EQ(refusal_of(got.error()), (Refusal{410, R"({"error":"this send has expired"})"}));
  EXPECT_FALSE(registered(id));
  EXPECT_EQ(staged_objects("alice", id), 0u);
  EXPECT_EQ(usage("alice").bytes, 0);
  EXPECT_EQ(content("alice", path), std::nullopt);
  // The refusal comes before any writer is opened for the destination.
  EXPECT_TRUE(store->writers().empty());
}

// The real S3 protocol: the object is the parts in order and the staging is gone.
TEST_F(CloudUploadComplete, OnS3TheObjectIsThePartsInOrder) {
  quarn::testing::S3rver server("complete");
  if (!server.ok()) GTEST_SKIP() << server.error();
  s3::Profile profile;
  profile.endpoint = server.endpoint();
  profile.path_style = true;
  profile.allow_http = true;
  profile.bucket = server.bucket();
  profile.access_key = quarn::testing::S3rver::access_key;
  auto client = quarn::http::StreamClient::create();
  ASSERT_TRUE(client);
  std::shared_ptr<s3::ObjectStore> s3store = s3::open_s3_store(profile, *client, quarn::testing::S3rver::secret_key);
  // Must precede staged, which puts the parts into whichever store is configured. The recording
  // layer is out of the path from here on.
  config->object_store = s3store;
  std::vector<std::optional<std::string>> parts;
  std::string whole;
  for (int i = 0; i < 3; ++i) {
    // Three parts of 4 MiB + 1 make 12 MiB + 3, so they do not line up with 5 MiB writer parts.
    // The differing letters and the digit at offset 7 make a swapped order change the hash.
    std::string part(4 * MIB + 1, static_cast<char>('a' + i));
    part[7] = static_cast<char>('0' + i);
    parts.emplace_back(part);
    whole += part;
  }
  const std::string id = staged("alice", "docs/s3.bin", parts, whole.size());
  auto done = complete(id, account("alice"));
  ASSERT_TRUE(done) << done.error().body();
  EXPECT_EQ(json::to_string(*done), ok_body(whole.size()));
  EXPECT_EQ(hash_of(*content("alice", "docs/s3.bin")), hash_of(whole));
  EXPECT_EQ(staged_objects("alice", id), 0u);
  // The config outlives the runtime during fixture teardown. Dropping its reference here lets the
  // store go with the local pointer at the end of the test, while the runtime still exists.
  config->object_store.reset();
}

}  // namespace
}  // namespace quarn::hub
