// The operations on a running session's shared records: connection events, the public address
// lookup against an IP-echo stub on loopback, file requests and the disconnect.

#include "gui/transfer/session_updates.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/env.hpp"
#include "core/text.hpp"
#include "core/runtime.hpp"
#include "gui/app/gui_app.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/http_stub.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;

// The record, meter and hook of one session, all at epoch 4. The lookup is a counter, so no
// connection event in these tests reaches the network. The hook points back to this object and
// must not run after it is gone.
struct HookWorld {
  Shared<SessionStatus> status{SessionStatus{.epoch = 4, .state = SESSION_CONNECTING}};
  std::shared_ptr<ProgressMeter> meter = std::make_shared<ProgressMeter>();
  int lookups = 0;
  ConnectionHook hook() {
    ConnectionHook h;
    h.status = status;
    h.epoch = 4;
    h.meter = meter;
    h.lan = true;
    // The hook has to hand over its own meter, since that is where a lookup stores the address.
    h.lookup_address = [this](std::shared_ptr<ProgressMeter> m) {
      EXPECT_EQ(m, meter);
      ++lookups;
    };
    return h;
  }
};

TEST(ConnectionEvents, AttemptsKeepTheTextUntilTheSecond) {
  struct Case {
    std::uint32_t attempt;
    std::string text;
  };
  // Attempts 0 and 1 leave the reason of the lost connection readable; attempt 2 replaces it with
  // the plain text.
  for (const Case& c : {Case{0, "reconnecting… (hub gone)"}, Case{1, "reconnecting… (hub gone)"},
                        Case{2, "reconnecting…"}}) {
    SCOPED_TRACE(c.attempt);
    HookWorld w;
    // The record starts as connected, so the step back to connecting is a visible change for each
    // attempt.
    w.status.with([](SessionStatus& s) {
      s.state = SESSION_CONNECTED;
      s.status_text = "reconnecting… (hub gone)";
    });
    on_connection_event(w.hook(), ConnectionAttempt{c.attempt});
    EXPECT_EQ(w.status.copy().state, SESSION_CONNECTING);
    EXPECT_EQ(w.status.copy().status_text, c.text);
    // An attempt starts no address lookup; that waits for a connection.
    EXPECT_EQ(w.lookups, 0);
  }
}

TEST(ConnectionEvents, ConnectedReplacesTheHandleAndLooksUpTheAddress) {
  HookWorld w;
  // A text left from the retries, which the connect has to clear.
  w.status.with([](SessionStatus& s) { s.status_text = "reconnecting…"; });
  // Stand-ins for two QUIC connections: only their identity matters to the record. Each shares the
  // lifetime of an owner of its own (the aliasing form), so nothing is ever written through the
  // made-up address, whether or not this file sees the connection's definition.
  auto first = std::shared_ptr<QuicConnection>(std::make_shared<int>(1), reinterpret_cast<QuicConnection*>(0x10));
  auto second = std::shared_ptr<QuicConnection>(std::make_shared<int>(2), reinterpret_cast<QuicConnection*>(0x20));
  // A weak pointer watches the first owner without keeping it alive, so it tells whether the
  // record still holds the connection.
  std::weak_ptr<QuicConnection> first_seen = first;
  on_connection_event(w.hook(), ConnectionConnected{"quic-direct", first, false, 1, false});
  // With the test's own reference gone, the record's is the last one.
  first.reset();
  ASSERT_FALSE(first_seen.expired());  // the record holds it
  // Each value of this event differs from the first one's, so a field left over from the first
  // connection fails a check below.
  on_connection_event(w.hook(), ConnectionConnected{"https-relay", second, true, 2, true});
  EXPECT_TRUE(first_seen.expired());  // released for the second
  const SessionStatus s = w.status.copy();
  EXPECT_EQ(s.state, SESSION_CONNECTED);
  EXPECT_EQ(s.route, "https-relay");
  EXPECT_TRUE(s.relayed);
  EXPECT_EQ(s.transport, 2);
  EXPECT_EQ(s.transport_kind, 2);
  EXPECT_TRUE(s.ipv6);
  // This comes from the hook; the event carries no such value.
  EXPECT_TRUE(s.lan);
  EXPECT_EQ(s.connection, second);
  EXPECT_EQ(s.status_text, "");
  EXPECT_TRUE(s.started_at);
  // One lookup for each of the two connects: a new connection may come with a new public address.
  EXPECT_EQ(w.lookups, 2);
}

TEST(ConnectionEvents, RetryShowsTheReasonAndALaterEpochWritesNothing) {
  HookWorld w;
  // The wait of 5 s does not appear in the text, just the reason.
  on_connection_event(w.hook(), ConnectionRetry{5s, "connection lost"});
  EXPECT_EQ(w.status.copy().status_text, "reconnecting… (connection lost)");
  EXPECT_EQ(w.status.copy().state, SESSION_CONNECTING);

  // The record as a disconnect leaves it: the epoch moves to 5 in the same locked step that writes
  // the final state, while the hook made below still carries 4.
  w.status.with([](SessionStatus& s) {
    ++s.epoch;
    s.state = SESSION_DONE;
    s.status_text = "disconnected";
  });
  on_connection_event(w.hook(), ConnectionConnected{"quic-direct", nullptr, false, 1, false});
  on_connection_event(w.hook(), ConnectionRetry{1s, "late"});
  EXPECT_EQ(w.status.copy().state, SESSION_DONE);
  EXPECT_EQ(w.status.copy().status_text, "disconnected");
  // The epoch is checked before the lookup too, not just before the write.
  EXPECT_EQ(w.lookups, 0);
}

class PublicAddress : public ::testing::Test {
 protected:
  // The task's result is read from the meter, not from the future. wait_for does not rethrow, so a
  // task that failed or is still running shows as a missing address.
  std::optional<std::string> look_up(const std::string& url, std::chrono::milliseconds limit = 6s) {
    auto meter = std::make_shared<ProgressMeter>();
    boost::asio::co_spawn(rt_.executor(), public_address_task(meter, url, limit), boost::asio::use_future)
        .wait_for(60s);
    return own_pub_ip(*meter);
  }
  Runtime rt_{2};
};

TEST_F(PublicAddress, OnlyAnAddressIsStored) {
  struct Case {
    std::string body;
    std::optional<std::string> stored;
  };
  for (const Case& c : {Case{" 203.0.113.5\n", "203.0.113.5"}, Case{"2001:db8::5\r\n", "2001:db8::5"},
                        Case{"hello", std::nullopt}, Case{"203.0.113.5 extra", std::nullopt},
                        Case{"203.0.113.5:80", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.body);
    HttpStub echo([&](const StubRequest&) { return StubResponse{200, c.body, "text/plain"}; });
    EXPECT_EQ(look_up(echo.base_url() + "/"), c.stored);
    // A body that is refused is not asked for again.
    EXPECT_EQ(echo.count("/"), 1u);
  }
}

TEST_F(PublicAddress, AHungEchoIsGivenUpAtTheLimit) {
  // The answer comes after the limit: a lookup that waited for it would store it.
  HttpStub echo([](const StubRequest&) { return StubResponse{200, "203.0.113.5", "text/plain", 8s}; });
  // The limit of 300 ms is far below the stub's 8 s, and look_up itself waits up to 60 s, so a
  // task that ignored its limit would have had time to store the address.
  EXPECT_EQ(look_up(echo.base_url() + "/", 300ms), std::nullopt);
}

TEST(IpEchoUrl, AnOverrideCountsOnlyTowardsThisMachine) {
  struct Case {
    std::optional<std::string> wanted;
    bool used;
  };
  // The build's own service (the test tree builds a closed loopback port in, so no test reaches out).
  const std::string builtin = [] {
    // The variable is unset here, so a value in the environment of the test run cannot pass for
    // the built-in one.
    EnvOverride unset{{"QUARN_IP_ECHO_URL", std::nullopt}};
    return ip_echo_url();
  }();
  for (const Case& c : {Case{"http://127.0.0.1:8123/ip", true}, Case{" http://localhost:8123/ \n", true},
                        Case{"https://[::1]:8443/", true}, Case{"https://echo.example/", false},
                        Case{"http://10.0.0.1/", false}, Case{"not a url", false}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.wanted.value_or("(unset)"));
    EnvOverride env{{"QUARN_IP_ECHO_URL", c.wanted}};
    const std::string url = ip_echo_url();
    if (c.used) {
      EXPECT_EQ(url, std::string(trim_white_space(*c.wanted)));
    } else {
      EXPECT_EQ(url, builtin);
    }
  }
}

TEST(FileRequests, TheRowIsMarkedWhetherOrNotTheQueueTookIt) {
  // The third value of a row is its state: "a" is on offer, and "b" has the state 2, which a new
  // request sets back to 1.
  Shared<SessionStatus> status(SessionStatus{.files = {FileRow{"a", 1, 0}, FileRow{"b", 2, 2}}});
  auto queue = std::make_shared<FileRequestQueue>(FILE_REQUEST_CAPACITY);
  request_file(queue, status, 1);
  EXPECT_EQ(status.copy().files[1].state, 1);
  // A single request travels as a list of one index, the same message form that a request for many
  // files uses.
  EXPECT_EQ(queue->try_pop(), std::vector<std::uint32_t>{1});
  request_file(queue, status, 2);  // past the end: sent, nothing marked
  EXPECT_EQ(queue->try_pop(), std::vector<std::uint32_t>{2});
  EXPECT_EQ(status.copy().files[0].state, 0);

  // The pops above left the queue empty, so this loop fills it exactly, and the request after it
  // finds no room.
  for (std::uint32_t i = 0; i < FILE_REQUEST_CAPACITY; ++i) request_file(queue, status, 0);
  request_file(queue, status, 0);  // full: dropped
  EXPECT_EQ(queue->size(), FILE_REQUEST_CAPACITY);
  queue->close_producer();
  request_file(nullptr, status, 0);  // no session's queue
  EXPECT_EQ(status.copy().files[0].state, 1);
}

// Download all of a folder larger than the queue's 64 messages: one message holds every index.
TEST(FileRequests, DownloadAllIsOneMessageAndMarksOnlyWhatTheQueueTook) {
  // 100 rows are more than the queue has places, so one message per file could not fit.
  SessionStatus start;
  start.files.resize(100);
  std::vector<std::uint32_t> all(100);
  for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  // Counts the rows in state 1, the requested ones.
  const auto marked = [](const Shared<SessionStatus>& status) {
    std::size_t n = 0;
    for (const FileRow& row : status.copy().files) n += row.state == 1 ? 1 : 0;
    return n;
  };

  Shared<SessionStatus> status(start);
  auto queue = std::make_shared<FileRequestQueue>(FILE_REQUEST_CAPACITY);
  request_files(queue, status, all);
  EXPECT_EQ(queue->size(), 1u);
  EXPECT_EQ(queue->try_pop(), all);
  EXPECT_EQ(marked(status), 100u);

  Shared<SessionStatus> full(start);
  // The queue is filled directly, not through request_files, so the rows of this second record
  // stay untouched until the request under test.
  for (std::uint32_t i = 0; i < FILE_REQUEST_CAPACITY; ++i) ASSERT_TRUE(queue->offer({0}));
  request_files(queue, full, all);
  EXPECT_EQ(queue->size(), FILE_REQUEST_CAPACITY);
  // A refused message leaves all rows as they were. Marked rows would look requested although the
  // session never heard of them.
  EXPECT_EQ(marked(full), 0u);
  // No queue and a closed queue are refused like the full one, and mark nothing either.
  request_files(nullptr, full, all);
  queue->close_producer();
  request_files(queue, full, all);
  EXPECT_EQ(marked(full), 0u);
}

class Disconnect : public ::testing::Test {
 protected:
  GuiApp& app() { return frames_.app(); }
  quarn::gui::testing::GuiFrames frames_;
};

// A job handle that records the cancel.
struct CancelRecorder final : jobs::JobHandle {
  // The flag is the one thing recorded; the other operations just return empty results to satisfy
  // the interface.
  bool cancelled = false;
  jobs::JobSnapshot status() const override { return {}; }
  jobs::SnapshotDelta poll(std::uint64_t) const override { return {}; }
  Result<void> pause() override { return {}; }
  Result<void> resume(std::optional<std::vector<std::uint32_t>>) override { return {}; }
  void cancel() override { cancelled = true; }
  Result<void> answer_security_code(bool) override { return {}; }
};

TEST_F(Disconnect, ARunningSessionStopsAndNothingLateRevivesIt) {
  // The test keeps its own pointers to the job and both queues: the disconnect clears the
  // application's, and the cancel and the closing can then be seen only through these.
  auto task = std::make_shared<CancelRecorder>();
  auto requests = std::make_shared<FileRequestQueue>(FILE_REQUEST_CAPACITY);
  auto pauses = std::make_shared<PauseRequestQueue>(PAUSE_REQUEST_CAPACITY);
  app().transfer_task = task;
  app().file_requests = requests;
  app().pause_requests = pauses;
  // Epoch 7 is repeated in the hook below. If the two differed from the start, the late events
  // would be ignored for the wrong reason.
  app().transfer.set(SessionStatus{.epoch = 7, .state = SESSION_CONNECTED, .sas = "12345678"});
  app().transfer_peer.set(TransferPeer{"ann", "offer-1", true});
  std::optional<bool> answered;
  SasPrompt prompt;
  prompt.code = "12345678";
  prompt.answer = [&](bool yes) { answered = yes; };
  app().sas_prompts.with([&](SasPrompts& q) { q.push_back(prompt); });
  // Drops the test's copy of the prompt and its handler, so the queue holds the last one.
  prompt = SasPrompt{};

  // The session's connection hook, still running after the disconnect.
  HookWorld w;
  // The hook keeps the lookup counter of w but writes to the application's record.
  ConnectionHook hook = w.hook();
  hook.status = app().transfer;
  hook.epoch = 7;
  disconnect_session(app());
  on_connection_event(hook, ConnectionConnected{"quic-direct", nullptr, false, 1, false});
  on_connection_event(hook, ConnectionRetry{1s, "late"});

  EXPECT_TRUE(task->cancelled);
  EXPECT_EQ(app().transfer_task, nullptr);
  EXPECT_EQ(app().file_requests, nullptr);
  EXPECT_EQ(app().pause_requests, nullptr);
  // offer reports false on a closed queue, which tells that the queue was closed and not merely
  // let go.
  EXPECT_FALSE(requests->offer({1}));  // closed for the session's reader
  EXPECT_FALSE(pauses->offer(1));
  EXPECT_TRUE(app().sas_prompts.copy().empty());
  EXPECT_EQ(answered, std::nullopt);  // dropped, not answered here: the handler's guard says no
  const TransferPeer peer = app().transfer_peer.copy();
  EXPECT_FALSE(peer.tag);
  EXPECT_FALSE(peer.offer_id);
  const SessionStatus s = app().transfer.copy();
  EXPECT_EQ(s.state, SESSION_DONE);
  EXPECT_EQ(s.status_text, "disconnected");
  EXPECT_EQ(s.sas, "");
  // Just a step past 7 matters: it is what makes the hook's epoch stale. The exact number is left
  // open.
  EXPECT_GT(s.epoch, 7u);
  EXPECT_EQ(w.lookups, 0);
  EXPECT_FALSE(transfer_active(app()));
}

TEST_F(Disconnect, WithoutASessionOnlyThePromptsAndThePeerGo) {
  app().room_code = "kept-code";
  app().transfer_peer.set(TransferPeer{"bob", "offer-2", false});
  app().sas_prompts.with([](SasPrompts& q) { q.push_back(SasPrompt{}); });
  disconnect_session(app());
  EXPECT_TRUE(app().sas_prompts.copy().empty());
  EXPECT_FALSE(app().transfer_peer.copy().tag);
  // The record ends as done even though no session ran, with the same text as after a real one.
  EXPECT_EQ(app().transfer.copy().state, SESSION_DONE);
  EXPECT_EQ(app().transfer.copy().status_text, "disconnected");
  // The room code is the user's input, not part of the session, so a disconnect keeps it.
  EXPECT_EQ(app().room_code, "kept-code");
}

}  // namespace
}  // namespace quarn::gui
