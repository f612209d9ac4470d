// The security-code bridge against the daemon's real router in this process: the pin table under
// every security level, the page's answers through /api/confirm-sas, questions that time out, and
// several questions open at once. Pins live in a pin file of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/doorbell.hpp"
#include "core/env.hpp"
#include "core/runtime.hpp"
#include "core/settings/security_profile.hpp"
#include "tag/pins.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/process.hpp"
#include "webd/session/sas_bridge.hpp"

namespace quarn::webd {
namespace {

namespace asio = boost::asio;

// The fixture's tag session is bound to this room. A question for a different "t#" room gets no
// peer tag, even with the same key.
constexpr const char* ROOM = "t#room-of-ann";
constexpr const char* TAG = "ann";
constexpr const char* KEY = "key-A";
constexpr const char* OTHER_KEY = "key-B";

// The bridge's clock: the wait asks for its duration and ends when the test lets the time pass.
struct FakeClock {
  // Guards the asked duration, which a runtime thread writes and the test's thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::chrono::milliseconds> asked;
  std::shared_ptr<Doorbell> passes = std::make_shared<Doorbell>();
  SasBridgeSeams seams() {
    // The lambda keeps a pointer to this clock, so the clock must outlive every handler made from
    // these seams.
    return {.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      {
        // The lock ends with this small block. Held across the co_await below, it would shut out
        // the test's thread, and the coroutine might resume on a thread that does not own the
        // mutex.
        std::lock_guard lock(mu);
        asked = d;
      }
      cv.notify_all();
      auto bell = passes;
      // Returning from here is what the bridge takes for the time having run out. A test that does
      // not ring the bell leaves the question open until it is answered or cancelled.
      co_await bell->wait();
    }};
  }
  // The question reaches the page before its wait starts, so a test that checks the wait waits for it.
  std::optional<std::chrono::milliseconds> wait_asked() {
    std::unique_lock lock(mu);
    // The predicate covers a wait that was asked for before this call. If none comes in 60 seconds
    // the result is empty, and the caller's comparison fails.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked.has_value(); });
    return asked;
  }
};

class SasBridge : public ::testing::Test {
 protected:
  // The handler is built here, after the tag session is in place, from the same daemon state that
  // serves the page's answers. That shared state is how a POST finds the question it answers.
  void SetUp() override {
    daemon_.state().tag->tag_session = TagSession{ROOM, TAG, std::string(KEY), false};
    handler_ = web_sas_handler(daemon_.state(), clock_.seams());
  }

  // An empty key stands for a peer that presented none. The security level is left at its default
  // unless the test sets it, and relayed = 1 is what the question later shows as relay_limited.
  SasPrompt prompt(std::optional<std::string> key, std::string room = ROOM, bool peer_requires = false) {
    SasPrompt p;
    p.sas = "48151623";
    p.room_code = std::move(room);
    p.identity_binding = std::move(key);
    p.role = SAS_ROLE_RECEIVER;
    p.relayed = 1;
    p.peer_require_verify = peer_requires ? 1 : 0;
    return p;
  }
  // Starts the handler on the runtime and returns at once, so the test's thread is free to play
  // the page while the question is open.
  std::future<bool> ask(SasPrompt p) { return asio::co_spawn(rt_.executor(), handler_(std::move(p)), asio::use_future); }
  // The next question sent to the pages.
  std::optional<ProgressEvent> question() {
    // Takes the next event whatever it is, and std::get throws on one that is not a ProgressEvent.
    // Tests therefore take their questions in the order they asked them.
    auto f = asio::co_spawn(rt_.executor(), events_.next(), asio::use_future);
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    auto e = f.get();
    if (!e) return std::nullopt;
    return std::get<ProgressEvent>(*e);
  }
  quarn::testing::DaemonReply answer(const std::string& id, bool accept, bool with_csrf = true) {
    auto client = daemon_.client();
    // Without the token the same POST must be refused. Only this call's client loses it, as each
    // call makes its own.
    if (!with_csrf) client.csrf.reset();
    return client.post("/api/confirm-sas", R"({"confirmId":")" + id + R"(","accept":)" + (accept ? "true" : "false") + "}");
  }
  // Uses EXPECT because ASSERT cannot return from a function with a value. The future is spent by
  // get(), so call this once for each question.
  static bool result(std::future<bool>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }
  // Writes a whole new file, so the pin given here replaces whatever was stored. The default
  // last_verified of 1 lies far in the past, so a later "greater than 1" proves that the time was
  // renewed.
  void pin(std::string key, bool verified, std::int64_t last_verified = 1) {
    tag::PinFile file;
    file.pins[TAG] = tag::Pin{std::move(key), verified, 1, last_verified};
    ASSERT_TRUE(tag::save_pin_file(file));
  }

  // The order of these members matters. The directory must exist before the variable that names a
  // path in it, and that variable must be set before the daemon is made, or the test could touch
  // the user's real pins. The subscription comes after the daemon it reads from, and before any
  // question is asked.
  quarn::testing::TempDir dir_{"quarn-sas-bridge"};
  EnvOverride pins_env_{{"QUARN_TAG_PINS_PATH", dir_.path() + "/tag_pins.json"}};
  quarn::testing::InProcessDaemon daemon_;
  Runtime rt_{2};
  FakeClock clock_;
  SasHandler handler_;
  Broadcast<WsEvent>::Receiver events_ = daemon_.state().sessions->events.subscribe();
};

TEST(SasVerdict, TheSevenRowsOfThePinTable) {
  struct Row {
    const char* name;
    std::optional<std::string> peer_key, pinned;
    bool verified;
    // The verdict for the same input with the last argument false, then true. They differ in one
    // row only: a matching verified pin confirms by itself when unblocked and asks when blocked.
    KeyVerdict unblocked, blocked;
  };
  const Row rows[] = {
      {"key, no pin", "A", std::nullopt, false, KeyVerdict::FirstTime, KeyVerdict::FirstTime},
      {"key, same pin unverified", "A", "A", false, KeyVerdict::FirstTime, KeyVerdict::FirstTime},
      {"key, same pin verified", "A", "A", true, KeyVerdict::Confirm, KeyVerdict::Ask},
      {"key, another pin", "A", "B", true, KeyVerdict::KeyChanged, KeyVerdict::KeyChanged},
      {"no key, no pin", std::nullopt, std::nullopt, false, KeyVerdict::Ask, KeyVerdict::Ask},
      {"no key, pin unverified", std::nullopt, "B", false, KeyVerdict::Ask, KeyVerdict::Ask},
      {"no key, pin verified", std::nullopt, "B", true, KeyVerdict::KeyMissing, KeyVerdict::KeyMissing},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(key_verdict(r.peer_key, r.pinned, r.verified, false), r.unblocked) << r.name;
    EXPECT_EQ(key_verdict(r.peer_key, r.pinned, r.verified, true), r.blocked) << r.name;
  }
}

TEST_F(SasBridge, AVerifiedPinAnswersByItselfUnlessTheLevelDemandsTheQuestion) {
  struct Level {
    const char* name;
    SecurityProfile profile;
    bool enforce;
    bool peer_requires;
    bool asks;
  };
  const Level levels[] = {
      {"simple", SecurityProfile::Simple, false, false, false},
      {"standard", SecurityProfile::Standard, false, false, false},
      {"standard, the peer asks", SecurityProfile::Standard, false, true, true},
      {"paranoid", SecurityProfile::Paranoid, false, false, true},
      {"enforce_verification", SecurityProfile::Simple, true, false, true},
  };
  for (const auto& l : levels) {
    // The transfer's level decides.
    pin(KEY, true, 1);
    // An earlier row may have left this true, and the check below would then pass without the
    // bridge doing anything.
    daemon_.state().tag->tag_session->verified = false;
    SasPrompt p = prompt(std::string(KEY), ROOM, l.peer_requires);
    p.security = {l.profile, l.enforce};
    auto asked = ask(std::move(p));
    if (!l.asks) {
      EXPECT_TRUE(result(asked)) << l.name;
      // The handler has already ended, so a question would be in the queue by now; an empty queue
      // means that none was sent.
      EXPECT_FALSE(events_.try_next()) << l.name;
      EXPECT_TRUE(daemon_.state().tag->tag_session->verified) << l.name;
      EXPECT_GT(tag::tag_pin(TAG)->last_verified, 1) << l.name;
      continue;
    }
    auto q = question();
    ASSERT_TRUE(q) << l.name;
    EXPECT_EQ(q->peer_tag, TAG);
    // The key matches its verified pin, so the question is asked because of the level alone and
    // carries none of the warnings.
    EXPECT_FALSE(q->first_time || q->key_changed || q->key_missing) << l.name;
    EXPECT_EQ(answer(q->confirm_id, true).status, 200);
    EXPECT_TRUE(result(asked)) << l.name;
    EXPECT_GT(tag::tag_pin(TAG)->last_verified, 1) << l.name;
  }
}

// An accept stores the presented key as verified, also over a different old pin. A reject leaves
// the pin as it was. With no key presented there is nothing to store, so accepting a missing key
// keeps the old pin.
TEST_F(SasBridge, TheQuestionCarriesTheVerdictAndOnlyAnAcceptPins) {
  struct Case {
    const char* name;
    std::optional<std::string> pinned;
    bool verified;
    std::optional<std::string> presented;
    const char* flag;  // firstTime, keyChanged, keyMissing or none
    bool accept;
    std::optional<tag::Pin> after;  // pubkey and verified; the times are checked apart
  };
  const Case cases[] = {
      {"first key, accepted", std::nullopt, false, KEY, "firstTime", true, tag::Pin{KEY, true}},
      {"first key, rejected", std::nullopt, false, KEY, "firstTime", false, std::nullopt},
      {"unverified pin, accepted", KEY, false, KEY, "firstTime", true, tag::Pin{KEY, true}},
      {"changed key, accepted", OTHER_KEY, true, KEY, "keyChanged", true, tag::Pin{KEY, true}},
      {"changed key, rejected", OTHER_KEY, true, KEY, "keyChanged", false, tag::Pin{OTHER_KEY, true}},
      {"missing key, accepted", OTHER_KEY, true, std::nullopt, "keyMissing", true, tag::Pin{OTHER_KEY, true}},
      {"no key, no pin", std::nullopt, false, std::nullopt, nullptr, true, std::nullopt},
  };
  for (const auto& c : cases) {
    (void)tag::forget_pin(TAG);
    // Each case starts with no pin or with exactly its own, so the result of the case before
    // cannot leak in.
    if (c.pinned) pin(*c.pinned, c.verified);
    auto asked = ask(prompt(c.presented));
    auto q = question();
    ASSERT_TRUE(q) << c.name;
    EXPECT_EQ(q->state, "sasConfirm");
    EXPECT_EQ(q->role, "receiving");
    // The question uses its own confirm id as the transfer id.
    EXPECT_EQ(q->transfer_id, q->confirm_id);
    EXPECT_EQ(q->confirm_id.size(), 32u);
    EXPECT_EQ(q->sas, "48151623");
    EXPECT_TRUE(q->relay_limited);
    EXPECT_EQ(q->peer_tag, TAG) << c.name;
    const std::string flag = q->first_time ? "firstTime" : q->key_changed ? "keyChanged" : q->key_missing ? "keyMissing" : "";
    EXPECT_EQ(flag, c.flag ? c.flag : "") << c.name;
    const auto reply = answer(q->confirm_id, c.accept);
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.body, "");
    // The result is awaited before the pin file is read, because the answer's reply alone does not
    // show that the handler has finished with the pin.
    EXPECT_EQ(result(asked), c.accept) << c.name;
    const auto now = tag::tag_pin(TAG);
    // Stops on a mismatch, so that a pin found below always has an expected one to compare with.
    ASSERT_EQ(now.has_value(), c.after.has_value()) << c.name;
    if (now) {
      EXPECT_EQ(now->pubkey, c.after->pubkey) << c.name;
      EXPECT_EQ(now->verified, c.after->verified) << c.name;
    }
  }
}

// The key is the tag's own and the answer is yes, yet nothing is pinned, because the room is not
// the one the tag session belongs to.
TEST_F(SasBridge, AnotherPersonToPersonRoomAsksWithoutTheTagAndPinsNothing) {
  auto asked = ask(prompt(std::string(KEY), "t#another-room"));
  auto q = question();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->peer_tag, "");
  EXPECT_FALSE(q->first_time || q->key_changed || q->key_missing);
  EXPECT_EQ(answer(q->confirm_id, true).status, 200);
  EXPECT_TRUE(result(asked));
  EXPECT_FALSE(tag::tag_pin(TAG));
}

TEST_F(SasBridge, AnUnansweredQuestionEndsFalseAfterItsWaitAndALaterAnswerFindsNothing) {
  auto asked = ask(prompt(std::nullopt, "ordinary-room-code-of-thirty-chars"));
  auto q = question();
  ASSERT_TRUE(q);
  EXPECT_EQ(clock_.wait_asked(), std::chrono::milliseconds(SAS_ANSWER_WAIT));
  // Rung only once the wait is known to have been asked for, so the question ends by its timeout
  // and by nothing else.
  clock_.passes->ring();
  EXPECT_FALSE(result(asked));
  const auto late = answer(q->confirm_id, true);
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body, "no pending SAS confirmation");
  EXPECT_EQ(late.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(SasBridge, TwoOpenQuestionsAreAnsweredApartAndARefusedPostLeavesItsQuestionOpen) {
  auto first = ask(prompt(std::nullopt, "first-room-code-of-thirty-chars-a"));
  // The first question is taken off the queue before the second is asked, which ties each confirm
  // id to its own future.
  auto q1 = question();
  auto second = ask(prompt(std::nullopt, "second-room-code-of-thirty-chars-b"));
  auto q2 = question();
  ASSERT_TRUE(q1 && q2);
  EXPECT_NE(q1->confirm_id, q2->confirm_id);

  const auto refused = answer(q2->confirm_id, true, false);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "missing or invalid CSRF token");
  // The same id is accepted now, which shows that the refused POST did not use the question up.
  EXPECT_EQ(answer(q2->confirm_id, true).status, 200);
  EXPECT_TRUE(result(second));
  // A wait of zero only polls, so it shows that answering the second question did not settle the
  // first.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still open
  EXPECT_EQ(answer(q1->confirm_id, false).status, 200);
  EXPECT_FALSE(result(first));
  // The right length for an id, but no open question has it.
  EXPECT_EQ(answer("00000000000000000000000000000000", true).status, 404);
}

TEST_F(SasBridge, ATransferThatStopsWaitingTakesItsQuestionWithIt) {
  // The transfer's connection closed first: its wait for the answer is cancelled.
  auto strand = asio::make_strand(rt_.executor());
  // A cancellation signal may not be used from two threads at once, so both the binding of its
  // slot and the emit below are posted to one strand.
  asio::cancellation_signal stop;
  std::promise<void> ended;
  asio::post(strand, [&] {
    asio::co_spawn(strand, handler_(prompt(std::nullopt, "closing-room-code-of-thirty-chars")),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, bool) { ended.set_value(); }));
  });
  auto q = question();
  ASSERT_TRUE(q);
  // Terminal is the type that a co_spawned coroutine reacts to by default; a weaker type would be
  // ignored unless the coroutine had asked for it.
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
  // The handler must have ended before the late answer is posted, or the 404 would depend on
  // timing. It also keeps the locals captured by reference alive for as long as they are used.
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(answer(q->confirm_id, true).status, 404);
}

}  // namespace
}  // namespace quarn::webd
