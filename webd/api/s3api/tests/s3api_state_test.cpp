// The storage API's shared state and the helpers its routes share: what stopping jobs leaves, the
// connection dropped only for its own id, the interface addresses kept, the connection form made a
// saved record, and the failure reply's "missing".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "webd/api/s3api/s3api_frame.hpp"
#include "webd/api/s3api/s3api_state.hpp"

namespace quarn::webd {
namespace {

// Exercises the shared storage state and the helper functions directly, with no daemon or store
// behind them. A test fills the fields by hand, makes one call and reads copies back to see what
// was cleared and what stayed. Connections get an empty client, so only their id matters. Each
// state test builds its own state, but the counter behind new profile ids outlives a single call,
// so ids are compared with each other and not with a fixed number.
void connect_for_state_test(StorageState& st, const std::string& id) {
  st.connection.with([&](std::optional<StorageConnection>& c) { c = StorageConnection{id, {}}; });
}

TEST(StorageApiState, StoppingJobsMovesTheGenerationAndLeavesTransfers) {
  StorageState st;
  // With nothing running both still move the generation.
  st.cancel_current_job();
  // The generation counts on through this test: the two idle calls give 1 and 2, the full stop 3
  // and the stopped pending connect 4. A call added in between shifts the later numbers.
  EXPECT_EQ(st.generation.load(), 1u);
  EXPECT_FALSE(st.cancel_pending_connect());
  EXPECT_EQ(st.generation.load(), 2u);

  // Everything of the account's storage work but the transfers.
  auto connect_stop = std::make_shared<jobs::CancelSlot>();
  // The test shares ownership of both slots, so it can still ask them whether they were cancelled
  // after the state has dropped its own pointers.
  auto sign_in_stop = std::make_shared<jobs::CancelSlot>();
  st.pending_connect.with([&](auto& p) { p = PendingConnect{2, "a", connect_stop}; });
  connect_for_state_test(st, "a");
  st.connect_error.with([](auto& e) { e = "earlier"; });
  // Every member that is checked afterwards is filled here, since one that was empty from the
  // start would pass without having been cleared.
  st.drive_signin.with([&](DriveSignIn& d) {
    d = DriveSignIn{"me@example.test", "e", "token", sign_in_stop, true};
  });
  st.transfers.with([](auto& t) { t.push_back({"t1"}); });
  st.next_transfer_id = 1;
  st.file_dialog_busy->store(true);
  st.cancel_current_job();
  EXPECT_EQ(st.generation.load(), 3u);
  EXPECT_TRUE(connect_stop->cancelled());
  EXPECT_TRUE(sign_in_stop->cancelled());
  EXPECT_FALSE(st.pending_connect.copy() || st.connection.copy() || st.connect_error.copy());
  const DriveSignIn d = st.drive_signin.copy();
  EXPECT_FALSE(d.email || d.error || d.token || d.abort_handle || d.running);
  EXPECT_EQ(st.transfers.copy().size(), 1u);
  // The counter must not start over while old rows remain, or a new transfer could get the id of
  // one of them.
  EXPECT_EQ(st.next_transfer_id.load(), 1u);
  EXPECT_TRUE(st.file_dialog_busy->load());

  // A pending connect alone: stopped and gone, the connection and error left.
  auto stop = std::make_shared<jobs::CancelSlot>();
  st.pending_connect.with([&](auto& p) { p = PendingConnect{4, "b", stop}; });
  connect_for_state_test(st, "c");
  st.connect_error.with([](auto& e) { e = "kept"; });
  EXPECT_TRUE(st.cancel_pending_connect());
  EXPECT_TRUE(stop->cancelled());
  EXPECT_EQ(st.generation.load(), 4u);
  EXPECT_FALSE(st.pending_connect.copy());
  EXPECT_TRUE(st.connection.copy());
  EXPECT_EQ(st.connect_error.copy(), "kept");
}

TEST(StorageApiState, OnlyTheConnectedIdItselfDisconnects) {
  StorageState st;
  EXPECT_FALSE(st.disconnect_if_connected("s3-1"));
  EXPECT_FALSE(st.current_client());
  connect_for_state_test(st, "s3-12");
  // Near misses of "s3-12": a prefix, a longer id, another case, a trailing space and nothing at
  // all. The comparison is exact, with no trimming or folding.
  for (const char* other : {"s3-1", "s3-123", "S3-12", "s3-12 ", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(st.disconnect_if_connected(other));
    EXPECT_TRUE(st.current_client());
  }
  // Dropping a connection does not move the generation, unlike the two calls that stop jobs.
  const auto before = st.generation.load();
  EXPECT_TRUE(st.disconnect_if_connected("s3-12"));
  EXPECT_FALSE(st.current_client());
  EXPECT_EQ(st.generation.load(), before);
}

TEST(StorageApiState, InterfaceAddressesAreTheTextsThatParse) {
  const std::vector<std::string> texts = {"10.0.0.5", "fe80::1", "eth0", " 10.0.0.6", "", "10.0.0.256"};
  const auto kept = parse_interface_addresses(texts);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].to_string(), "10.0.0.5");
  EXPECT_EQ(kept[1].to_string(), "fe80::1");
}

TEST(StorageApiState, TheFormBecomesATrimmedRecord) {
  records::SaveReq form;
  // The no-break space here and the em space in the name show that trimming goes beyond ASCII
  // blanks.
  form.id = "  s3-given\u00a0";
  form.name = "\u2003 Backups ";
  form.provider = " minio\n";
  form.endpoint = " http://nas:9000 ";
  form.region = " eu-west-1 ";
  form.bucket = " bk ";
  form.access_key = " AK ";
  form.secret = " kept apart ";
  // Blanks go first and then the slashes at both ends, so this becomes "photos/2024" with its
  // inner slash kept.
  form.prefix = " //photos/2024/ ";
  form.path_style = true;
  form.allow_http = true;
  form.checksum = true;
  const s3::Profile p = new_profile_from_form(form);
  EXPECT_EQ(p.id, "s3-given");
  EXPECT_EQ(p.name, "Backups");
  EXPECT_EQ(p.provider_id, "minio");
  EXPECT_EQ(p.endpoint, "http://nas:9000");
  EXPECT_EQ(p.region, "eu-west-1");
  EXPECT_EQ(p.bucket, "bk");
  EXPECT_EQ(p.access_key, "AK");
  EXPECT_EQ(p.prefix, "photos/2024");
  EXPECT_TRUE(p.path_style && p.allow_http && p.checksum);

  // Without an id, a new one each time: "s3-", the time and a counter, both in hexadecimal.
  form.id = " ";
  // The blank id set above is trimmed to nothing and so counts as not given.
  const std::string a = new_profile_from_form(form).id;
  const std::string b = new_profile_from_form(form).id;
  for (const std::string& id : {a, b}) {
    ASSERT_TRUE(id.starts_with("s3-")) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-", 3), std::string::npos) << id;
  }
  // An id holds more than one dash, so the counter is what follows the last one: "s3-18f-a" would
  // give 10.
  const auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1), nullptr, 16); };
  EXPECT_EQ(counter(b), counter(a) + 1);
}

TEST(StorageApiState, TheFailureReplyTellsOfAMissingBucket) {
  // Either the error code or the sentence is enough, in any letter case: the second message has
  // only the code and the third only the words. An empty message is not taken for a missing
  // bucket.
  const struct {
    std::string message;
    bool missing;
  } cases[] = {
      {"list bk: 404 Not Found: NoSuchBucket: The specified bucket does not exist", true},
      {"nosuchBUCKET", true},
      {"the Bucket Does Not Exist", true},
      {"403 Forbidden: AccessDenied: Access Denied", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto reply = storage_error_reply(c.message);
    // A storage failure is still answered with status 200, so a caller has to read "ok" in the
    // body to notice it.
    EXPECT_EQ(reply.result_int(), 200u);
    json::Object expected;
    expected.set("error", c.message);
    expected.set("missing", c.missing);
    expected.set("ok", false);
    EXPECT_EQ(reply.body(), json::to_string(json::Value(std::move(expected))));
  }
  EXPECT_EQ(storage_cancelled_reply().body(), R"({"cancelled":true,"ok":false})");
}

}  // namespace
}  // namespace quarn::webd
