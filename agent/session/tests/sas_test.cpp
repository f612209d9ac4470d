#include "agent/session/sas.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "core/async/doorbell.hpp"
#include "core/error_class.hpp"
#include "core/settings/security_profile.hpp"
#include "transport/tests/null_conn.hpp"

using namespace quarn;
namespace asio = boost::asio;

namespace {

// Runs one coroutine to its end on a private context.
bool run(asio::awaitable<bool> task) {
  asio::io_context ctx;
  bool result = false;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, bool r) {
    if (e) std::rethrow_exception(e);
    result = r;
  });
  ctx.run();
  return result;
}

int room_counter = 0;
// Every case gets its own room code so the process-wide confirmed set does not leak between them.
std::string fresh_room(std::string_view prefix) { return std::string(prefix) + std::to_string(++room_counter); }

SasPrompt prompt(std::string room, std::string fingerprint = "fp", std::uint8_t role = SAS_ROLE_SENDER,
                 bool require_verify = false) {
  SasPrompt p;
  p.sas = "01234567";
  p.peer_fingerprint = std::move(fingerprint);
  p.room_code = std::move(room);
  p.role = role;
  p.peer_require_verify = require_verify ? 1 : 0;
  return p;
}

struct Asked {
  std::atomic<int> calls{0};
};

SasHandler answering(std::shared_ptr<Asked> asked, bool answer) {
  return [asked, answer](SasPrompt) -> asio::awaitable<bool> {
    asked->calls++;
    co_return answer;
  };
}

constexpr SecurityOptions PARANOID{SecurityProfile::Paranoid, false};

class SasGate : public ::testing::Test {};

}  // namespace

TEST_F(SasGate, DecisionTable) {
  enum class Handler { None, Confirming, Rejecting };
  for (auto profile : {SecurityProfile::Simple, SecurityProfile::Standard, SecurityProfile::Paranoid})
    for (bool enforce : {false, true})
      for (bool require_verify : {false, true})
        for (std::string_view room_kind : {"ordinary", "t#", "t"})
          for (auto handler : {Handler::None, Handler::Confirming, Handler::Rejecting}) {
            const SecurityOptions security{profile, enforce};
            auto asked = std::make_shared<Asked>();
            SasHandler ask;
            if (handler != Handler::None) ask = answering(asked, handler == Handler::Confirming);
            const std::string room = room_kind == "t#" ? fresh_room("t#abc") : room_kind == "t" ? "t" : fresh_room("r");

            const bool must_ask = enforce || profile == SecurityProfile::Paranoid || room_kind == "t#" ||
                                  (profile == SecurityProfile::Standard && require_verify);
            // A fresh fingerprint keeps earlier confirmations (of the shared room "t") out of the way.
            const std::string fp = fresh_room("fp");
            const bool want = !must_ask || handler == Handler::Confirming;
            const bool got = run(sas_step(security, ask)(prompt(room, fp, SAS_ROLE_SENDER, require_verify)));
            SCOPED_TRACE(::testing::Message() << "profile " << int(profile) << " enforce " << enforce << " rv "
                                              << require_verify << " room " << room << " handler " << int(handler));
            EXPECT_EQ(got, want);
            EXPECT_EQ(asked->calls.load(), must_ask && handler != Handler::None ? 1 : 0);
          }
}

TEST_F(SasGate, RemembersConfirmedPeersOnly) {
  auto asked = std::make_shared<Asked>();
  const SasHandler confirming = sas_step(PARANOID, answering(asked, true));
  const std::string room = fresh_room("keep");
  EXPECT_TRUE(run(confirming(prompt(room, "fp1"))));
  EXPECT_EQ(asked->calls.load(), 1);
  EXPECT_TRUE(run(confirming(prompt(room, "fp1"))));
  EXPECT_EQ(asked->calls.load(), 1);
  EXPECT_TRUE(sas_confirmed(room, SAS_ROLE_SENDER, "fp1"));
  EXPECT_TRUE(run(confirming(prompt(room, "fp2"))));
  EXPECT_EQ(asked->calls.load(), 2);
  EXPECT_TRUE(run(confirming(prompt(room, "fp1", SAS_ROLE_RECEIVER))));
  EXPECT_EQ(asked->calls.load(), 3);

  // A remembered peer passes even for a job with nobody to ask.
  EXPECT_TRUE(run(sas_step(PARANOID, {})(prompt(room, "fp1"))));

  auto rejecting = std::make_shared<Asked>();
  const SasHandler refusing = sas_step(PARANOID, answering(rejecting, false));
  const std::string other = fresh_room("reject");
  EXPECT_FALSE(run(refusing(prompt(other))));
  EXPECT_FALSE(run(refusing(prompt(other))));
  EXPECT_EQ(rejecting->calls.load(), 2);
  EXPECT_FALSE(sas_confirmed(other, SAS_ROLE_SENDER, "fp"));
}

TEST_F(SasGate, ConcurrentCallsBothAskAndNoLockIsHeldWhileWaiting) {
  auto asked = std::make_shared<Asked>();
  const std::string room = fresh_room("both");
  const std::string inner_room = fresh_room("inner");
  // Each call waits until the other one has asked too, then confirms a second key from inside the
  // handler: that only finishes if the gate holds no lock across the wait.
  // The inner key is confirmed through the same question, as a second job of the front end would.
  auto ask = std::make_shared<SasHandler>();
  *ask = [asked, inner_room, self = std::weak_ptr<SasHandler>(ask)](SasPrompt p) -> asio::awaitable<bool> {
    if (p.room_code == inner_room) co_return true;
    asked->calls++;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000 && asked->calls.load() < 2; ++i) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    SasPrompt inner = p;
    inner.room_code = inner_room;
    co_return co_await confirm_sas_via(std::move(inner), PARANOID, *self.lock());
  };
  const SasHandler step = sas_step(PARANOID, *ask);

  asio::io_context ctx;
  int confirmed = 0;
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(ctx, step(prompt(room)), [&](std::exception_ptr e, bool r) {
      if (e) std::rethrow_exception(e);
      confirmed += r ? 1 : 0;
    });
  ctx.run();
  EXPECT_EQ(confirmed, 2);
  EXPECT_EQ(asked->calls.load(), 2);
  EXPECT_TRUE(sas_confirmed(room, SAS_ROLE_SENDER, "fp"));
  EXPECT_TRUE(sas_confirmed(inner_room, SAS_ROLE_SENDER, "fp"));
  EXPECT_TRUE(run(step(prompt(room))));
  EXPECT_EQ(asked->calls.load(), 2);
}

TEST_F(SasGate, AbortMessageDependsOnTheHandler) {
  EXPECT_EQ(sas_abort_message(SAS_ROLE_SENDER, false),
            "aborted send: no SAS confirmation handler is configured, so the security code could not be verified — "
            "refusing to transfer (this is a fail-closed safety check)");
  EXPECT_EQ(sas_abort_message(SAS_ROLE_RECEIVER, true),
            "aborted receive: the security code (SAS) was not confirmed — if the two codes differ, a "
            "man-in-the-middle is relaying your transfer");
}

// A connection the test closes as the peer would: closed() tells when the gate watches it, and after
// the close a stream call fails with the peer's close text and the kind it names, as a connection
// without QUIC reports it.
class PeerClosingConn : public quarn::testing::OpenNullConn {
 public:
  asio::awaitable<void> closed() const override {
    watched.ring();
    co_await OpenNullConn::closed();
  }
  void close(std::uint32_t, ByteView reason) const override {
    reason_ = std::string(reinterpret_cast<const char*>(reason.data()), reason.size());
    mark_closed();
  }
  asio::awaitable<Result<std::unique_ptr<DataStream>>> open_uni() const override {
    Error closed(ErrorKind::Closed, reason_);
    closed.wire = settling_close_kind(reason_);
    co_return std::unexpected(std::move(closed));
  }
  void peer_closes(std::string_view reason) const {
    close(0, ByteView(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  }
  mutable Doorbell watched;

 private:
  mutable std::string reason_;
};

Result<bool> run_gate(asio::awaitable<Result<bool>> task) {
  asio::io_context ctx;
  Result<bool> result = fail(ErrorKind::Other, "not run");
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, Result<bool> r) {
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  ctx.run();
  return result;
}

// The peer answers the same code and closes as this side's answer comes in: the order in which the
// two reach the gate decides nothing. Each prompt waits until the gate watches the connection, then
// the peer closes with its refusal, and only then does the prompt answer (or never, until told).
TEST_F(SasGate, AnAnswerMeetingThePeersRefusalIsReportedAsARefusal) {
  enum class Answer { No, Yes, Never };
  struct Case {
    const char* name;
    Answer answer;
    bool refused_here;  // false: the peer's refusal comes back as the close error
  };
  const Case cases[] = {
      {"a no as the peer closes", Answer::No, true},
      {"a yes as the peer closes", Answer::Yes, false},
      {"no answer before the peer closes", Answer::Never, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<PeerClosingConn>();
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto asking = [](std::shared_ptr<PeerClosingConn> conn, Answer answer,
                     std::shared_ptr<std::atomic<bool>> told) -> asio::awaitable<bool> {
      if (!co_await conn->watched.wait()) co_return false;
      conn->peer_closes("SAS not confirmed");
      if (answer != Answer::Never) co_return answer == Answer::Yes;
      asio::steady_timer bound(co_await asio::this_coro::executor, std::chrono::seconds(120));
      auto [ec] = co_await bound.async_wait(asio::as_tuple(asio::use_awaitable));
      *told = ec == asio::error::operation_aborted;
      co_return true;
    }(conn, c.answer, told);
    const Result<bool> r = run_gate(confirm_while_open(std::move(asking), conn.get()));
    if (c.refused_here) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_FALSE(*r);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Closed);
    EXPECT_EQ(wire_kind_of(r.error()), WireErrorKind::SasRejected);
    EXPECT_EQ(r.error().message, "the connection ended before the security code was confirmed (SAS not confirmed)");
    if (c.answer == Answer::Never) {
      EXPECT_TRUE(told->load());  // the prompt is taken away
    }
  }
}

TEST(SasBlocks, ProfileRule) {
  EXPECT_FALSE(sas_blocks(SecurityProfile::Simple, true));
  EXPECT_FALSE(sas_blocks(SecurityProfile::Standard, false));
  EXPECT_TRUE(sas_blocks(SecurityProfile::Standard, true));
  EXPECT_TRUE(sas_blocks(SecurityProfile::Paranoid, false));
}
