// Connecting saved connections against s3rver and against an S3 stand-in whose listing is held:
// the state report through each outcome, a missing bucket made and then connected, and a job that
// a newer connect, a cancel or an account change stops never reaching the state.

#include <future>
#include <string>

#include "webd/api/s3api/tests/s3api_fixture.hpp"

namespace quarn::webd {
namespace {

using namespace s3api_testing;
using namespace std::chrono_literals;

// Replies are compared as whole strings, so these literals keep the exact key order the daemon
// writes. A field added to the state report breaks every comparison with them.
const std::string EMPTY_STATE =
    R"({"connectedId":null,"connecting":false,"connectingId":null,"error":null,"missing":false})";
const std::string CANCELLED = R"({"cancelled":true,"ok":false})";

// The id is pasted in unescaped, so this works only for ids that need no JSON escaping.
std::string connected_state(const std::string& id) {
  return R"({"connectedId":")" + id + R"(","connecting":false,"connectingId":null,"error":null,"missing":false})";
}

class StorageConnect : public StorageApiTest {
 protected:
  std::string connect_body(const std::string& id) { return R"({"id":")" + id + R"("})"; }
  DaemonReply connect(const std::string& id) { return client().post("/api/s3/connect", connect_body(id)); }
  // The client and the body are made on the calling thread and moved into the task. The async
  // policy matters: a deferred task would send nothing until get(), and the wait for the held
  // listing would never see it arrive.
  std::future<DaemonReply> connect_async(const std::string& id) {
    return std::async(std::launch::async, [c = client(), body = connect_body(id)] { return c.post("/api/s3/connect", body); });
  }
  std::string state() { return client().get("/api/s3/state").body; }
  // A timeout gives a default reply, which fails the caller's comparison instead of waiting on in
  // get(). The future is spent by get(), so call this once for each.
  static DaemonReply reply_of(std::future<DaemonReply>& f) {
    return f.wait_for(180s) == std::future_status::ready ? f.get() : DaemonReply{};
  }
};

TEST_F(StorageConnect, TheReportFollowsSuccessFailureAndAMissingBucket) {
  quarn::testing::S3rver s3;
  ASSERT_TRUE(s3.ok()) << s3.error();
  EXPECT_EQ(state(), EMPTY_STATE);

  const std::string good = save(s3_form("good", s3.endpoint(), s3.bucket(), "sk-connect"));
  const auto ok = connect(good);
  EXPECT_EQ(ok.body, R"({"id":")" + good + R"(","ok":true})");
  EXPECT_EQ(state(), connected_state(good));
  ASSERT_TRUE(storage().current_client());
  EXPECT_EQ(storage().current_client()->profile.bucket, s3.bucket());

  // An unknown id: the connection above is gone, the error kept.
  EXPECT_EQ(connect("nope").body, R"({"error":"no such integration","missing":false,"ok":false})");
  EXPECT_EQ(state(), R"({"connectedId":null,"connecting":false,"connectingId":null,"error":"no such integration","missing":false})");

  // A bucket s3rver does not have: "missing" in the reply and the report, then made and connected.
  const std::string absent = save(s3_form("absent", s3.endpoint(), "fresh-bucket", "sk-connect"));
  const auto failed = connect(absent);
  // member_of returns the member's JSON text, so booleans compare as words and strings keep their
  // quotes.
  EXPECT_EQ(member_of(failed.body, "ok"), "false") << failed.body;
  EXPECT_EQ(member_of(failed.body, "missing"), "true") << failed.body;
  EXPECT_EQ(member_of(state(), "missing"), "true");
  EXPECT_EQ(member_of(state(), "error"), member_of(failed.body, "error"));
  // The bucket is made from the saved id while nothing is connected. Making it does not stand in
  // for connecting, hence the separate connect after it.
  EXPECT_EQ(client().post("/api/s3/create-bucket", connect_body(absent)).body, R"({"ok":true})");
  EXPECT_EQ(connect(absent).body, R"({"id":")" + absent + R"(","ok":true})");
  EXPECT_EQ(state(), connected_state(absent));

  // Disconnecting drops it; so does nothing else: a second disconnect is as good.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(client().post("/api/s3/disconnect").body, R"({"ok":true})");
    EXPECT_EQ(state(), EMPTY_STATE);
  }
  // With no job running a cancel still succeeds; "cancelled" tells whether there was one to stop.
  EXPECT_EQ(client().post("/api/s3/connect-cancel").body, R"({"cancelled":false,"ok":true})");
}

TEST_F(StorageConnect, AStoppedJobAnswersCancelledAndNeverConnects) {
  quarn::testing::S3rver s3;
  ASSERT_TRUE(s3.ok()) << s3.error();
  const std::string quick = save(s3_form("quick", s3.endpoint(), s3.bucket(), "sk-quick"));

  enum class Stop { NewerConnect, ConnectCancel, AccountChange };
  for (Stop how : {Stop::NewerConnect, Stop::ConnectCancel, Stop::AccountChange}) {
    SCOPED_TRACE(static_cast<int>(how));
    HeldListing held;
    ASSERT_TRUE(held.ok());
    const std::string slow = save(s3_form("slow", held.endpoint(), "held", "sk-slow"));
    // Holding before the connect, and waiting for the listing to arrive before reading the state,
    // pins the job in mid-connect. Otherwise it could be finished, or not yet begun, when the stop
    // comes.
    held.hold();
    auto pending = connect_async(slow);
    ASSERT_TRUE(held.wait_arrived(1));
    EXPECT_EQ(state(), R"({"connectedId":null,"connecting":true,"connectingId":")" + slow +
                           R"(","error":null,"missing":false})");
    switch (how) {
      case Stop::NewerConnect:
        EXPECT_EQ(connect(quick).body, R"({"id":")" + quick + R"(","ok":true})");
        break;
      case Stop::ConnectCancel:
        EXPECT_EQ(client().post("/api/s3/connect-cancel").body, R"({"cancelled":true,"ok":true})");
        break;
      case Stop::AccountChange:
        // This stop is called on the storage object itself, not through a route.
        storage().cancel_current_job();
        break;
    }
    // The reply is awaited while the listing is still held, so it can come only from the stop and
    // not from the listing's own answer.
    EXPECT_EQ(reply_of(pending).body, CANCELLED);
    // Its listing answered late changes nothing.
    held.release();
    EXPECT_EQ(state(), how == Stop::NewerConnect ? connected_state(quick) : EMPTY_STATE);
    // The newer connect leaves "quick" connected, so each round clears the connection before the
    // next begins.
    EXPECT_EQ(client().post("/api/s3/disconnect").body, R"({"ok":true})");
  }
}

TEST_F(StorageConnect, ReconnectingTheConnectedIdDropsItFirst) {
  HeldListing held;
  ASSERT_TRUE(held.ok());
  const std::string id = save(s3_form("held", held.endpoint(), "held", "sk-again"));
  EXPECT_EQ(connect(id).body, R"({"id":")" + id + R"(","ok":true})");
  // The first connect had to complete, so the hold starts only now. Reading the state with the
  // second listing held shows that the old client goes at the start of a reconnect, not when the
  // new one replaces it.
  held.hold();
  auto again = connect_async(id);
  ASSERT_TRUE(held.wait_arrived(1));
  EXPECT_EQ(member_of(state(), "connectedId"), "null");
  EXPECT_FALSE(storage().current_client());
  held.release();
  EXPECT_EQ(reply_of(again).body, R"({"id":")" + id + R"(","ok":true})");
  EXPECT_EQ(state(), connected_state(id));
}

TEST_F(StorageConnect, AnUnreadableSecretNamesTheRead) {
  quarn::testing::S3rver s3;
  ASSERT_TRUE(s3.ok()) << s3.error();
  const std::string id = save(s3_form("nokey", s3.endpoint(), s3.bucket(), "sk-gone"));
  // Only the keyring entry is removed; the saved profile stays, so the connect gets as far as
  // reading the secret.
  ASSERT_EQ(keyring_->secret_tool({"clear", "service", "quarn.s3", "entry", id}).exit_code, 0);
  const auto reply = connect(id);
  // Only the beginning is compared, because the rest of the text comes from the credential store.
  EXPECT_TRUE(member_of(reply.body, "error").starts_with(R"("could not read the saved secret: OS keychain: )")) << reply.body;
  EXPECT_EQ(member_of(state(), "error"), member_of(reply.body, "error"));
}

}  // namespace
}  // namespace quarn::webd
