// Two accounts at the hub program with PostgreSQL behind its tag service, driven through the
// dispatcher as a user would: both claim, become contacts, write to each other and read the
// conversation; a key bob replaces at the hub shows as changed against alice's pin and stops the
// security-code prompt with the identity alarm; alice's inbox hears of bob's offer, and a hub
// without the tag service is no inbox at all.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/detached.hpp>
#include <fmt/core.h>

#include "cli/shell/sas_prompt.hpp"
#include "cli/shell/sas_prompt_slots.hpp"
#include "cli/tag/identity_alarm.hpp"
#include "cli/tag/tests/tag_fixture.hpp"
#include "core/identity.hpp"
#include "core/random.hpp"
#include "signal/bearer.hpp"
#include "signal/tag_inbox.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tag/operations.hpp"
#include "tag/pins.hpp"
#include "tag/seed.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::cli::testing {
namespace {

// Starts a hub child process for each test and plays several accounts in turn from this one
// process. become() makes a subject active, mints its token on first use and derives its profile
// key; as() does that before running a command against the hub. Where a test needs a returned
// value or a step outside the commands, it calls the client operations directly on its own
// Runtime. Pins, seeds and the dispatcher's token follow the active account, so a direct call must
// come after the right become().
constexpr const char* AUDIENCE = "quarn-api";

// Awaits the operation and hands its result to the waiting thread through the promise.
template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> op, std::shared_ptr<std::promise<T>> promise) {
  promise->set_value(co_await std::move(op));
}

// A client operation on `rt`, for results that cannot be default-constructed.
template <class T>
T on(Runtime& rt, boost::asio::awaitable<T> op, int line) {
  // Shared with the coroutine, which holds its own reference, so the promise stays valid whichever
  // side finishes first.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(rt.executor(), fulfil(std::move(op), promise), boost::asio::detached);
  // After 30 seconds the process is aborted instead of returning: there is no T to return, and the
  // coroutine may still be using objects of the caller. The failure names the caller's line, which
  // is passed in as __LINE__.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "client operation of line " << line << " did not complete";
    std::abort();
  }
  return future.get();
}

class TagHub : public quarn::testing::PostgresSuite {
 protected:
  static void SetUpTestSuite() {
    PostgresSuite::SetUpTestSuite();
    // One keyring session serves the whole suite; it starts after PostgreSQL and is ended before
    // it.
    keyring_ = std::make_unique<quarn::testing::KeyringSession>();
  }
  static void TearDownTestSuite() {
    keyring_.reset();
    PostgresSuite::TearDownTestSuite();
  }

  void SetUp() override {
    PostgresSuite::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be asked for here
    // before anything uses the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(keyring_->ok()) << keyring_->error();
    create_database("taghubcli");
    // The key set stub must be up before the hub starts, because the hub is given the stub's
    // address as its token issuer.
    ASSERT_TRUE(jwks_.ok());
    // Port 0 lets the system choose a free port; the real one is read from the hub's own startup
    // output below.
    hub_.emplace(std::vector<std::string>{"-addr", "127.0.0.1:0"},
                 std::map<std::string, std::string>{{"QUARN_PG", url()},
                                                    {"QUARN_REQUIRE_AUTH", "on"},
                                                    {"QUARN_OIDC_ISSUER", issuer()},
                                                    {"QUARN_OIDC_AUDIENCE", AUDIENCE}});
    const std::string err = hub_->wait_for_err("quarn-signal: auth");
    const auto port = hub::testing::banner_port(err);
    ASSERT_TRUE(port) << err;
    signal_url_ = fmt::format("ws://127.0.0.1:{}/ws", *port);

    clear_command_arms();
    DispatchServices services;
    // The account is looked up at each call, so the token follows become(). at() throws for an
    // account that has never become active. The lambda holds this fixture, which is why TearDown
    // clears the services.
    services.access_token = [this]() { return given(tokens_.at(*active_account())); };
    services.sas_question = [](bool) { return SasHandler{}; };
    set_dispatch_services(services);
    install_command_arms();
  }
  // These settings live outside the fixture and would carry over into the next test, including the
  // peer name that the alarm test gives to the prompt.
  void TearDown() override {
    clear_command_arms();
    set_dispatch_services({});
    set_tag_services({});
    set_sas_prompt_context();
    set_active_account(std::nullopt);
  }

  // Takes the token by value, so the coroutine keeps its own copy. The work starts only when
  // awaited, and a reference to a caller's temporary could be gone by then.
  static boost::asio::awaitable<Result<std::string>> given(std::string token) { co_return token; }

  std::string issuer() const { return jwks_.base_url() + "/realms/q"; }

  // Makes `sub` the active, unlocked account with a token the hub accepts.
  void become(const std::string& sub) {
    // Minted once per subject and reused; it is good for an hour. Tests also read the stored token
    // for clients they build themselves.
    if (!tokens_.contains(sub)) {
      const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                           .count();
      // The kid must match the one in the served key set, and the issuer and audience must match
      // what the hub was started with.
      tokens_[sub] = key_.token(
          R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
          fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"{}","preferred_username":"{}@example.com"}})",
                      issuer(), AUDIENCE, exp, sub, sub));
    }
    set_active_account(sub);
    // Gives each account its own key material. The byte is the name's length plus its first
    // letter: 5 + 97 = 102 for alice, 3 + 98 = 101 for bob.
    derive_profile_key(quarn::test::key_material(sub, static_cast<std::uint8_t>(sub.size() + sub[0])));
    ASSERT_TRUE(cached_profile_key());
  }

  TagRun as(const std::string& sub, std::vector<std::string> args, bool json = false) {
    become(sub);
    // run_tag puts "tag" in front afterwards, so the command reads `tag --signal <url> me`, with
    // --json before it when asked for.
    args.insert(args.begin(), {"--signal", signal_url_});
    return run_tag(std::move(args), json);
  }

  // The order of these members matters: the environment needs the folder, the key set needs the
  // signing key, and the stub serves the key set. Destruction runs the other way, so the hub goes
  // before the stub that it gets keys from.
  quarn::testing::TempDir root_{"quarn-taghub"};
  quarn::testing::ScopedEnv root_env_{"QUARN_CONFIG_ROOT", root_.path()};
  // Without the override, the tag service's address comes from the signal address given to each
  // command.
  quarn::testing::ScopedEnv no_override_{"QUARN_TAG_URL", std::nullopt};
  quarn::testing::RsaSigner key_;
  std::string key_set_ = R"({"keys":[)" + key_.jwk("k1") + "]}";
  // Serves the public half of the signing key under the issuer's path and answers 404 to anything
  // else.
  HttpStub jwks_{[this](const StubRequest& r) {
    if (r.path != "/realms/q/protocol/openid-connect/certs") return StubResponse{404, "{}"};
    return StubResponse{200, key_set_};
  }};
  std::optional<hub::testing::HubChild> hub_;
  std::string signal_url_;
  std::map<std::string, std::string> tokens_;
  static inline std::unique_ptr<quarn::testing::KeyringSession> keyring_;
};

TEST_F(TagHub, TwoAccountsClaimBecomeContactsAndWrite) {
  auto me = as("alice", {"me"});
  ASSERT_TRUE(me.ok) << me.error;
  EXPECT_EQ(me.out, "(no @tag yet — claim one with `quarn tag claim <name>`)\n");
  for (const char* who : {"alice", "bob"}) {
    auto claimed = as(who, {"claim", fmt::format("@{}", who)});
    ASSERT_TRUE(claimed.ok) << who << ": " << claimed.error;
    EXPECT_EQ(claimed.out, fmt::format("claimed @{} — people can send to you by name now.\n", who));
  }
  // carol is a third account that owns no tag. Only the start is compared, since suggestions may
  // follow.
  const std::string taken = as("carol", {"claim", "alice"}).error;
  EXPECT_TRUE(taken.starts_with("that tag is taken")) << taken;
  EXPECT_EQ(as("alice", {"me"}).out, "@alice\ndiscoverable: yes\nidentity key: registered\n");
  // rfind from position 0 is a prefix test: the reply may go on with free alternatives.
  EXPECT_EQ(as("bob", {"check", "alice"}).out.rfind("@alice is taken\n", 0), 0u);

  // One request seen from both ends: alice asks, and bob's listing must show it as asked by the
  // other side before he can accept.
  ASSERT_TRUE(as("alice", {"contacts", "add", "bob"}).ok);
  auto pending = as("bob", {"contacts"});
  ASSERT_TRUE(pending.ok) << pending.error;
  EXPECT_NE(pending.out.find("@alice                   pending (they asked) "), std::string::npos) << pending.out;
  auto accepted = as("bob", {"contacts", "accept", "alice"});
  ASSERT_TRUE(accepted.ok) << accepted.error;
  EXPECT_EQ(accepted.out, "@alice is now a trusted contact\n");

  auto to_bob = as("alice", {"msg", "bob", "hello", "bob"});
  ASSERT_TRUE(to_bob.ok) << to_bob.error;
  EXPECT_EQ(to_bob.out, "sent to @bob\n");
  // The line break must survive the hub and come back in alice's log as two indented lines.
  ASSERT_TRUE(as("bob", {"msg", "alice", "hi alice\nsecond line"}).ok);
  auto log = as("alice", {"log", "bob"});
  ASSERT_TRUE(log.ok) << log.error;
  EXPECT_NE(log.out.find("  you:\n      hello bob\n"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("  @bob:\n      hi alice\n      second line\n"), std::string::npos) << log.out;
  // Oldest first, across both directions of the conversation.
  EXPECT_LT(log.out.find("hello bob"), log.out.find("hi alice"));
  // For bob the directions are swapped: alice's message came first and is "in", his own answer is
  // "out".
  const std::string events = as("bob", {"log", "alice"}, true).out;
  EXPECT_LT(events.find(R"("dir":"in")"), events.find(R"("dir":"out")")) << events;

  // Turning discovery off must keep the tag and the registered key; only the discoverable line
  // changes.
  auto hidden = as("alice", {"disable"});
  ASSERT_TRUE(hidden.ok) << hidden.error;
  EXPECT_EQ(as("alice", {"me"}).out,
            "@alice\ndiscoverable: no — nobody can send to you (`quarn tag enable`)\nidentity key: registered\n");
  ASSERT_TRUE(as("alice", {"enable"}).ok);
}

TEST_F(TagHub, AKeyReplacedAtTheHubIsToldApartFromThePin) {
  ASSERT_TRUE(as("alice", {"claim", "alice"}).ok);
  ASSERT_TRUE(as("bob", {"claim", "bob"}).ok);
  ASSERT_TRUE(as("alice", {"contacts", "add", "bob"}).ok);
  ASSERT_TRUE(as("bob", {"contacts", "accept", "alice"}).ok);

  // Alice pins the key bob registered when he claimed.
  become("bob");
  // Returns the seed that bob's claim already stored, so the key derived from it is the one the
  // hub holds. It works on the active account, hence the become() before it.
  auto bob_seed = quarn::tag::ensure_tag_seed();
  ASSERT_TRUE(bob_seed) << bob_seed.error().message;
  const std::string old_key = quarn::tag::tag_public_key_text(*bob_seed);
  become("alice");
  // Written as already verified, and into alice's pins because she is active now.
  ASSERT_TRUE(quarn::tag::record_tag_pin("bob", old_key, true));

  auto before = as("alice", {"contacts"}, true);
  ASSERT_TRUE(before.ok) << before.error;
  // The starting point: the hub's key equals the pin. Without this check, a later "changed" could
  // come from a wrong pin instead of the new key.
  EXPECT_NE(before.out.find(R"("keyChanged":false)"), std::string::npos) << before.out;
  EXPECT_NE(as("alice", {"contacts"}).out.find(" verified   "), std::string::npos);

  // Bob publishes another key: alice's listing says so.
  Ed25519Seed fresh{};
  random_bytes(fresh);
  const std::string new_key = quarn::tag::tag_public_key_text(fresh);
  become("bob");
  // The runtime outlives the client: its pooled connections close on the runtime's sockets.
  Runtime rt(2);
  auto client = quarn::tag::tag_client(signal_url_);
  // A fixed token, so this client goes on speaking for bob whoever becomes active later.
  client.token = [token = tokens_.at("bob")]() { return given(token); };
  // Publishes directly to the hub and leaves bob's stored seed alone. A new claim would send the
  // old key again.
  auto published = boost::asio::co_spawn(rt.executor(), quarn::tag::publish_tag_pubkey(client, new_key),
                                         boost::asio::use_future)
                       .get();
  ASSERT_TRUE(published) << published.error().display();

  auto human = as("alice", {"contacts"});
  ASSERT_TRUE(human.ok) << human.error;
  // The contact stays trusted; only the key column reports the change.
  EXPECT_NE(human.out.find("@bob                     trusted              "), std::string::npos) << human.out;
  EXPECT_NE(human.out.find(" changed    "), std::string::npos) << human.out;
  auto json = as("alice", {"contacts"}, true);
  EXPECT_NE(json.out.find(R"("keyChanged":true)"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("tag":"bob")"), std::string::npos) << json.out;

  // The prompt of a transfer with bob, shown the new key, raises the alarm and does not confirm.
  std::string written;
  // Answers "y" to whatever is asked, so a false result cannot come from the user declining.
  PromptTerminal terminal{[&](std::string_view s) { written += s; }, []() -> std::optional<std::string> { return "y"; }};
  // Tells the prompt which peer the transfer is with, so it can compare the presented key with
  // that peer's pin.
  set_sas_prompt_context("bob");
  SasRequest request;
  request.code = "12345678";
  request.room_code = "t#0123456789abcdef";
  request.presented_key = new_key;
  const bool confirmed =
      boost::asio::co_spawn(rt.executor(), sas_verify_prompt(request, true, terminal), boost::asio::use_future).get();
  EXPECT_FALSE(confirmed);
  EXPECT_NE(written.find(tag_identity_alarm("bob", true)), std::string::npos) << written;
  // Neither the listing nor the prompt may replace the pin: alice still holds the old key, marked
  // verified, so the next attempt raises the alarm again.
  auto pin = quarn::tag::tag_pin("bob");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->pubkey, old_key);
  EXPECT_TRUE(pin->verified);
}

// Offers made at the hub show in both accounts' listings; bob declines one, alice withdraws the
// other, and neither is pending afterwards.
TEST_F(TagHub, OffersAreListedBothWaysAndAnswered) {
  ASSERT_TRUE(as("alice", {"claim", "alice"}).ok);
  ASSERT_TRUE(as("bob", {"claim", "bob"}).ok);
  EXPECT_EQ(as("bob", {"offers"}).out, "(no pending offers)\n");

  become("alice");
  Runtime rt(2);
  auto client = quarn::tag::tag_client(signal_url_);
  client.token = [token = tokens_.at("alice")]() { return given(token); };
  // Three files of 512 bytes make 1536, the total passed below and shown as 1.5 KB.
  const std::vector<TagFile> files = {{"a", 512}, {"b", 512}, {"c", 512}};
  std::vector<std::string> ids;
  // Two offers, one for bob to decline and one for alice to withdraw.
  for (int i = 0; i < 2; ++i) {
    auto created = boost::asio::co_spawn(rt.executor(), quarn::tag::create_tag_offer(client, "bob", files, 1536),
                                         boost::asio::use_future)
                       .get();
    ASSERT_TRUE(created) << created.error().display();
    ids.push_back(created->offer_id);
  }

  auto in = as("bob", {"offers"});
  ASSERT_TRUE(in.ok) << in.error;
  // The offer is marked STRANGER because the two never became contacts in this test. Each id is
  // searched for on its own, so the order of the listing does not matter.
  for (const auto& id : ids)
    EXPECT_NE(in.out.find(fmt::format("in   {}  ← @alice  (STRANGER)  1.5 KB in 3 file(s): a, b, c\n     expires ", id)),
              std::string::npos)
        << in.out;
  EXPECT_NE(in.out.find(" from now\n"), std::string::npos) << in.out;
  auto out = as("alice", {"offers"}, true);
  ASSERT_TRUE(out.ok) << out.error;
  for (const auto& id : ids) EXPECT_NE(out.out.find(fmt::format(R"("id":"{}","state":")", id)), std::string::npos) << out.out;
  EXPECT_NE(out.out.find(R"("dir":"out")"), std::string::npos) << out.out;

  // Alice cannot take her own offer, nor answer it as its recipient would.
  EXPECT_EQ(as("alice", {"offers", "accept", ids[0]}).error, "no such pending offer (see `quarn tag offers`)");
  auto declined = as("bob", {"offers", "decline", ids[0]});
  ASSERT_TRUE(declined.ok) << declined.error;
  EXPECT_EQ(declined.out, fmt::format("declined {}\n", ids[0]));
  auto canceled = as("alice", {"offers", "cancel", ids[1]}, true);
  ASSERT_TRUE(canceled.ok) << canceled.error;
  // In JSON mode the event names the operation and the id. Doubled braces print as single ones.
  EXPECT_EQ(canceled.out, fmt::format(R"({{"event":"offerOp","id":"{}","op":"cancel"}})" "\n", ids[1]));
  // A withdrawn offer is no longer there to decline.
  EXPECT_FALSE(as("bob", {"offers", "decline", ids[1]}).ok);

  EXPECT_EQ(as("bob", {"offers"}).out, "(no pending offers)\n");
}

TEST_F(TagHub, TheInboxHearsOfAnOfferAndAHubWithoutTagsHasNone) {
  ASSERT_TRUE(as("alice", {"claim", "alice"}).ok);
  ASSERT_TRUE(as("bob", {"claim", "bob"}).ok);
  Runtime rt(2);
  // The dial asks the dispatcher's token source, which speaks for the active account.
  become("alice");
  // Set for the dial alone and cleared right after it, before the test goes on as bob.
  set_signal_bearer(tokens_.at("alice"));
  auto inbox = on(rt, open_tag_inbox(signal_url_), __LINE__);
  set_signal_bearer(std::nullopt);
  ASSERT_TRUE(inbox) << inbox.error().message;

  become("bob");
  auto client = quarn::tag::tag_client(signal_url_);
  client.token = [token = tokens_.at("bob")]() { return given(token); };
  auto created = boost::asio::co_spawn(rt.executor(), quarn::tag::create_tag_offer(client, "alice", {{"a", 1}}, 1),
                                       boost::asio::use_future)
                     .get();
  ASSERT_TRUE(created) << created.error().display();
  std::optional<TagEvent> offer;
  // Other events may come first, so up to ten are read until an offer arrives. Each read is
  // bounded by on(), and an empty result means the inbox has ended, which fails the test.
  for (int i = 0; i < 10 && !(offer && offer->kind == "offer"); ++i) {
    offer = on(rt, next_inbox_event(*inbox), __LINE__);
    ASSERT_TRUE(offer);
  }
  EXPECT_EQ(offer->id, created->offer_id);
  EXPECT_EQ(offer->from, "bob");

  // The hub going away ends the inbox. The same offer may still be queued once more before the end:
  // the hub lists what is waiting when the inbox connects and also pushes what arrives, and the
  // create can fall between the two.
  hub_.reset();
  std::optional<TagEvent> after;
  // Skips repeats of the same offer and stops at the end of the inbox or at anything else. Only
  // the end satisfies the check that follows.
  for (int i = 0; i < 3; ++i) {
    after = on(rt, next_inbox_event(*inbox), __LINE__);
    if (!after || after->kind != "offer" || after->id != created->offer_id) break;
  }
  EXPECT_EQ(after, std::nullopt);

  // A hub without the tag service hears a signed-in connection with limits that lack "tag"; an open
  // hub sends an anonymous connection no limits at all.
  hub::testing::HubChild plain(std::vector<std::string>{"-addr", "127.0.0.1:0"},
                               std::map<std::string, std::string>{{"QUARN_REQUIRE_AUTH", "on"},
                                                                  {"QUARN_OIDC_ISSUER", issuer()},
                                                                  {"QUARN_OIDC_AUDIENCE", AUDIENCE}});
  // Started without QUARN_PG, so this hub has no tag service. It accepts the same issuer and
  // audience, so the token of bob, who is still active, signs the connection in.
  const auto port = hub::testing::banner_port(plain.wait_for_err("quarn-signal: auth"));
  ASSERT_TRUE(port);
  const std::string plain_url = fmt::format("ws://127.0.0.1:{}/ws", *port);
  auto refused = on(rt, open_tag_inbox(plain_url), __LINE__);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, R"(no tag capability: the signaling server does not advertise "tag")");
  // Without a token source the next connection is anonymous.
  set_signal_token_provider({});
  hub::testing::HubChild open(std::vector<std::string>{"-addr", "127.0.0.1:0"});
  // This hub runs without sign-in, so the test waits for its listening line and not the one about
  // auth.
  const auto open_port = hub::testing::banner_port(open.wait_for_err("quarn-signal listening on "));
  ASSERT_TRUE(open_port);
  TagInboxOptions quick;
  // No limits will come, so the whole wait is spent. One second keeps the test short and stays
  // well below the 30 seconds that on() allows.
  quick.limits_wait = std::chrono::milliseconds(1000);
  auto anonymous = on(rt, open_tag_inbox(fmt::format("ws://127.0.0.1:{}/ws", *open_port), quick), __LINE__);
  ASSERT_FALSE(anonymous);
  // The wording differs from the refusal above, so a user can tell missing limits from limits that
  // lack "tag".
  EXPECT_EQ(anonymous.error().message,
            "no tag capability: the signaling server sent no connect-time limits (an older or anonymous server)");
}

}  // namespace
}  // namespace quarn::cli::testing
