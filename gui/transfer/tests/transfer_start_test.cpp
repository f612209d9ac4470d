// The transfer start on headless frames of the real application: refusals, the code rule, the
// person offer, and the options gathered from the settings and the environment.

#include "gui/transfer/transfer_start.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <imgui.h>

#include "agent/catalog/hash_pool.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "core/base64.hpp"
#include "core/code.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/settings/security_profile.hpp"
#include "core/text.hpp"
#include "gui/pages/speedtest/speedtest_run.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "transport/cipher.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// Each test drives the real application against its own hub. Sessions started here run on the
// application's runtime and have to end before the members are destroyed, which the destructor
// sees to.
class TransferStart : public ::testing::Test {
 protected:
  // A hub of its own, where a started session waits for a peer that never comes, and an IP-echo
  // service on loopback.
  TransferStart() {
    // The hub listens on port 0, so the system picks a free port and the banner tells which. A
    // missing banner gives 0, caught by a non-fatal check because gtest's fatal ones cannot be
    // used in a constructor.
    const auto port = hub::testing::banner_port(hub_.wait_for_err("quarn-signal listening on ")).value_or(0);
    EXPECT_NE(port, 0);
    app().signal_url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    app().transfer_peer.set(TransferPeer{});
  }
  // The destructor body runs before any member goes, so the hub and the application are still
  // there while the session winds down.
  ~TransferStart() override { end_session(); }

  // A session still running is cancelled and waited for: what it holds lives on the runtime.
  void end_session() {
    // With no task, or one that is not a TransferJob, the cast gives null and there is nothing to
    // wait for. Tests can therefore call this at any point.
    auto job = std::dynamic_pointer_cast<TransferJob>(app().transfer_task);
    if (!job) return;
    job->cancel();
    // cancel() only asks the job to stop; finished() runs on the application's executor while this
    // thread waits for its end.
    auto ended = boost::asio::co_spawn(app().runtime->executor(), job->finished(), boost::asio::use_future);
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  GuiApp& app() { return frames_.app(); }

  // One small hashed file in the send list.
  void add_file() {
    const std::string path = dir_.path() + "/a.txt";
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the catalog is built from it.
    std::ofstream(path) << "hello";
    auto added = build_send_catalog(*app().send_catalog, path);
    // A fatal check here leaves add_file only; the calling test goes on with its next statement.
    ASSERT_TRUE(added) << added.error().message;
    ASSERT_TRUE(run_hash_pool(app().send_catalog, added->jobs));
  }

  std::uint8_t state() { return app().transfer.copy().state; }

  // Members are built in this order, so the environment is set before the hub and the application
  // start, and restored after both are gone. Unsetting the TURN variables keeps values of the
  // machine running the tests out of the options.
  EnvOverride env_{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"},
                   {"QUARN_TURN_URL", std::nullopt},
                   {"QUARN_TURN_SECRET", std::nullopt},
                   {"QUARN_TURN_USER", std::nullopt},
                   {"QUARN_TURN_PASS", std::nullopt}};
  quarn::testing::TempDir dir_{"quarn-gui-start"};
  hub::testing::HubChild hub_{{"-addr", "127.0.0.1:0"}};
  GuiFrames frames_;
};

TEST_F(TransferStart, ASecondStartOnlyAddsTheNotice) {
  // The receive page works from the typed code, so this start needs no file in the list.
  app().page = PAGE_RECEIVE;
  app().room_code = "typed-code-of-the-receiver-abcdef";
  start_transfer_session(app());
  ASSERT_EQ(state(), SESSION_CONNECTING);
  const std::uint64_t epoch = app().transfer.copy().epoch;
  // Copies of the pointers taken before the second start: comparing them later shows that the job
  // and its queue are the same objects, not equal new ones.
  const auto task = app().transfer_task;
  const auto requests = app().file_requests;

  start_transfer_session(app());
  // The whole list is compared, so the first start must have added no notice and the second
  // exactly one.
  EXPECT_EQ(app().notices,
            std::vector<std::string>{"A transfer session is already running — stop it before starting another."});
  EXPECT_EQ(app().transfer.copy().epoch, epoch);
  EXPECT_EQ(app().transfer_task, task);
  EXPECT_EQ(app().file_requests, requests);
  EXPECT_EQ(app().room_code, "typed-code-of-the-receiver-abcdef");
}

// With an empty send list the start returns before it changes anything: the code stays, no task is
// made and the session's page stays unset.
TEST_F(TransferStart, TheSendPageWithoutFilesStartsNothing) {
  app().page = PAGE_SEND;
  app().room_code = "kept";
  start_transfer_session(app());
  EXPECT_EQ(state(), SESSION_IDLE);
  EXPECT_TRUE(app().notices.empty());
  EXPECT_EQ(app().room_code, "kept");
  EXPECT_EQ(app().transfer_task, nullptr);
  EXPECT_EQ(app().transfer_page, PAGE_NONE);
}

TEST_F(TransferStart, ASendGetsAFreshCodeOfTheChosenKind) {
  add_file();
  app().page = PAGE_SEND;
  for (const bool words : {true, false}) {
    SCOPED_TRACE(words);
    if (app().transfer_task) app().transfer_task->cancel();
    // The second round needs a record that is no longer active; otherwise the start would be
    // refused as a second session and the code would stay "old".
    app().transfer.with([](SessionStatus& s) { s.state = SESSION_DONE; });
    app().gen_words = words;
    app().room_code = "old";
    start_transfer_session(app());
    EXPECT_EQ(state(), SESSION_CONNECTING);
    ASSERT_NE(app().transfer_task, nullptr);
    const std::string& code = app().room_code;
    if (words) {
      // Eleven hyphens separate twelve parts.
      EXPECT_EQ(std::count(code.begin(), code.end(), '-'), 11) << code;
    } else {
      EXPECT_EQ(code.size(), 30u);
      // npos means that no character falls outside the alphabet, so the code has no hyphens
      // either.
      EXPECT_EQ(code.find_first_not_of(BASE32_ALPHABET), std::string::npos) << code;
    }
    EXPECT_EQ(app().transfer_page, PAGE_SEND);
  }
  // This stops the last session early; the destructor then waits for its end.
  app().transfer_task->cancel();
}

TEST_F(TransferStart, APendingReceiveOfferIsTakenOnlyWithoutAnotherCode) {
  struct Case {
    std::string typed;
    bool taken;
  };
  // An empty field and an earlier "t#" code both give way to the pending offer. A code of another
  // form was typed by the user and wins over it.
  for (const Case& c : {Case{"", true}, Case{"t#earlier", true}, Case{"someone-elses-code-typed-here", false}}) {
    SCOPED_TRACE(c.typed);
    // The session of the previous round has to be over before the record is set back to idle, so
    // that it cannot write into the new round.
    end_session();
    app().transfer.with([](SessionStatus& s) { s.state = SESSION_IDLE; });
    app().page = PAGE_RECEIVE;
    app().room_code = c.typed;
    app().session_target = SessionTarget{"t#minted-room", "ann", "offer-7", true};
    start_transfer_session(app());
    const TransferPeer peer = app().transfer_peer.copy();
    if (c.taken) {
      EXPECT_EQ(app().room_code, "t#minted-room");
      // Taking the offer uses it up, so a later start cannot take it again.
      EXPECT_FALSE(app().session_target);
      EXPECT_EQ(peer.tag, "ann");
      EXPECT_EQ(peer.offer_id, "offer-7");
      // Taking an offer does not count as verifying the person.
      EXPECT_FALSE(peer.verified);
    } else {
      EXPECT_EQ(app().room_code, c.typed);
      // The offer is not lost: it stays pending while the typed code is used.
      EXPECT_TRUE(app().session_target);
      // The rounds before this one set "ann" as the peer, and that name must not stay on a session
      // with someone else's code.
      EXPECT_FALSE(peer.tag);
    }
  }
}

TEST_F(TransferStart, TurnOverrideFromTheEnvironment) {
  // The list is split at commas, each part is trimmed and the blank one in the middle is dropped,
  // which leaves two servers.
  env_.set("QUARN_TURN_URL", "turn:a.example:3478, ,turn:b.example:3478");
  // Without a secret, user or password the servers carry empty credentials.
  auto plain = session_options(app(), false).turn_servers;
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].url, "turn:a.example:3478");
  EXPECT_EQ(plain[1].url, "turn:b.example:3478");
  EXPECT_EQ(plain[0].user, "");
  EXPECT_EQ(plain[1].credential, "");

  // The white space around the secret must not become part of the key: the check below signs with
  // plain "s3cret".
  env_.set("QUARN_TURN_SECRET", "  s3cret\n");
  // The clock is read before and after the call, so the expiry has a lower and an upper bound and
  // a second passing in between does not fail the test.
  const std::uint64_t before = unix_now_seconds();
  auto rest = session_options(app(), false).turn_servers;
  const std::uint64_t after = unix_now_seconds();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].user, rest[1].user);
  EXPECT_EQ(rest[0].credential, rest[1].credential);
  // The user name starts with the expiry as Unix time in decimal, one hour ahead. stoull throws if
  // it does not start with a number.
  const std::uint64_t expiry = std::stoull(rest[0].user);
  EXPECT_GE(expiry, before + 3600);
  EXPECT_LE(expiry, after + 3600);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const std::string key = "s3cret";
  // The credential is worked out again independently: HMAC-SHA1 over the user name with the secret
  // as key, then base64. SHA-1 fills 20 bytes of the larger buffer, and len limits the encoding to
  // those.
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(rest[0].user.data()), rest[0].user.size(), mac, &len);
  EXPECT_EQ(rest[0].credential, base64_encode(std::span<const std::uint8_t>(mac, len)));

  env_.unset("QUARN_TURN_URL");
  // The secret is still set here; without a server URL it gives no servers.
  EXPECT_TRUE(session_options(app(), false).turn_servers.empty());
}

TEST_F(TransferStart, FanOutOnlyForAnOwnSendOffTheLocalNetwork) {
  app().settings.allow_fanout = true;
  app().page = PAGE_SEND;
  // The second argument tells a person transfer from an own one. From this one combination that
  // allows fan-out, the checks below change one condition at a time: the person, the local
  // network, the page and the setting.
  EXPECT_TRUE(session_options(app(), false).fanout);
  EXPECT_FALSE(session_options(app(), true).fanout);  // a person transfer
  app().local_network = true;
  const SessionOptions lan = session_options(app(), false);
  EXPECT_TRUE(lan.lan);
  EXPECT_FALSE(lan.fanout);
  EXPECT_FALSE(session_options(app(), true).lan);  // a person transfer never runs on the local network only
  app().local_network = false;
  app().page = PAGE_RECEIVE;
  EXPECT_FALSE(session_options(app(), false).fanout);
  app().page = PAGE_SEND;
  app().settings.allow_fanout = false;
  EXPECT_FALSE(session_options(app(), false).fanout);
}

TEST_F(TransferStart, OptionsFollowTheSettings) {
  AppSettings& st = app().settings;
  // The setting is in megabits per second and the option in bytes: 8 * 1,000,000 / 8 = 1,000,000.
  st.bandwidth_mbps = 8;
  st.selected_ifaces = std::vector<std::string>{"10.0.0.2", "wlan0"};
  st.relay = true;
  st.no_fallback = true;
  st.force_turn = true;
  st.multiconnect = true;
  st.transport = "https";
  st.compress_codec = "lz4";
  st.compress_level = "max";
  st.cipher = "chacha20";
  const SessionOptions o = session_options(app(), false);
  EXPECT_EQ(o.first_wait, std::chrono::seconds(600));
  EXPECT_EQ(o.later_wait, std::chrono::seconds(45));
  EXPECT_EQ(o.bandwidth_limit, 1'000'000u);
  ASSERT_EQ(o.bind_addresses.size(), 1u);
  EXPECT_TRUE(o.relay && o.no_fallback && o.force_turn && o.multiconnect);
  EXPECT_EQ(o.transport, TransportKind::Https);
  EXPECT_EQ(o.compress_codec, 2);
  EXPECT_EQ(o.compress_level, 2);
  // No benchmark has run in this test, so both rates are 0.
  EXPECT_EQ(o.cipher, (CipherPolicy{CipherChoice::ChaCha20Poly1305, 0, 0}));
  // The wait is passed separately, because the first and later waits differ: 600 s and 45 s. Here
  // 45 s become a signal timeout of 45,000 ms.
  const ConnectOptions c = connect_options(o, std::chrono::seconds(45));
  EXPECT_EQ(c.signal_timeout, std::chrono::milliseconds(45'000));
  EXPECT_TRUE(c.force_relay && c.no_fallback && c.force_turn && c.multiconnect);
  EXPECT_EQ(c.interfaces.size(), 1u);
  EXPECT_EQ(c.cipher, o.cipher);
}

// The session's connections, and the speed test's to the hub, take the settings' cipher and the last
// benchmark's AEAD rates from their own options.
TEST_F(TransferStart, TheSessionCarriesItsOwnCipherPolicy) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<double> chacha_bps;  // none: a benchmark from before the ChaCha20 stage
    CipherPolicy want;
  };
  // The rates count only as a pair. Each report has an AES rate of 1.0e9, but when the ChaCha20
  // rate is missing or -1.0 both come out as 0, and the chosen cipher is kept all the same.
  const Case cases[] = {
      {std::nullopt, 2.0e9, {CipherChoice::Auto, 1.0e9, 2.0e9}},
      {"aes256", 2.0e9, {CipherChoice::Aes256Gcm, 1.0e9, 2.0e9}},
      {"chacha20", std::nullopt, {CipherChoice::ChaCha20Poly1305, 0, 0}},
      {"auto", -1.0, {CipherChoice::Auto, 0, 0}},  // a rate that is not positive gives no rates
  };
  for (const Case& c : cases) {
    app().settings.cipher = c.setting;
    BenchReport report;
    report.crypto_bps = 1.0e9;
    report.crypto_chacha_bps = c.chacha_bps;
    app().last_bench = report;
    const SessionOptions o = session_options(app(), false);
    EXPECT_EQ(o.cipher, c.want) << c.setting.value_or("(none)");
    EXPECT_EQ(connect_options(o, std::chrono::seconds(45)).cipher, c.want);
    // The speed test builds its request on its own path, so it is checked against the same policy.
    EXPECT_EQ(speedtest_request_for(app()).cipher, c.want);
  }
  app().last_bench.reset();
  EXPECT_EQ(session_options(app(), false).cipher.aes_gcm_bps, 0);
}

// Each new session takes the level and the enforce switch in force when it starts; a later change
// does not reach one already started.
TEST_F(TransferStart, TheSessionCarriesTheSecurityLevelOfItsStart) {
  app().active_security_profile = SecurityProfile::Paranoid;
  app().enforce_verification = true;
  // The level and the switch are copied into the options here. connect_options gets no application
  // to read from, so the changes below cannot reach this session.
  const SessionOptions o = session_options(app(), false);
  app().active_security_profile = SecurityProfile::Simple;
  app().enforce_verification = false;
  EXPECT_EQ(connect_options(o, std::chrono::seconds(45)).security, (SecurityOptions{SecurityProfile::Paranoid, true}));
  // Options gathered after the change carry the new values.
  EXPECT_EQ(session_options(app(), false).security(), (SecurityOptions{SecurityProfile::Simple, false}));
}

// Sessions of one window process each put their code to their own question under their own level:
// the paranoid one asks its window, the simple one passes without asking, and neither asks the
// other's. Without a question a session fails closed (nothing process-wide answers).
TEST_F(TransferStart, EachSessionAsksItsOwnQuestionUnderItsOwnLevel) {
  // What one question was asked. The handler and the test share it, and the lock guards the list
  // in case handlers run on several threads.
  struct Asked {
    std::mutex mu;
    std::vector<std::string> codes;
  };
  const auto question = [](std::shared_ptr<Asked> asked, bool answer) -> SasHandler {
    // The prompt is taken by value, so it lives in the coroutine's own frame. The lock is released
    // before the coroutine returns.
    return [asked, answer](quarn::SasPrompt p) -> boost::asio::awaitable<bool> {
      {
        std::lock_guard lock(asked->mu);
        asked->codes.push_back(p.sas);
      }
      co_return answer;
    };
  };
  const auto first = std::make_shared<Asked>();
  const auto second = std::make_shared<Asked>();
  SessionRequest paranoid;
  paranoid.options.security_profile = SecurityProfile::Paranoid;
  // This question answers no and the simple one yes, so each result can be traced to its own
  // handler.
  paranoid.ask = question(first, false);
  SessionRequest simple;
  simple.options.security_profile = SecurityProfile::Simple;
  simple.ask = question(second, true);
  // No question is set here, and the paranoid level needs one, so the answer has to be no.
  SessionRequest unasked;
  unasked.options.security_profile = SecurityProfile::Paranoid;

  // The qualified name is needed: inside quarn::gui a plain SasPrompt is the window's own type,
  // with a code and an answer callback.
  quarn::SasPrompt p;
  p.sas = "24681357";
  p.room_code = "own-question-room-0123456789";
  p.peer_fingerprint = "fp-own-question";
  p.role = SAS_ROLE_SENDER;
  boost::asio::io_context io;
  // All three steps get the same prompt and share one context. They are only queued here; run()
  // carries them out and returns when none is left, so the futures are ready when they are read.
  auto refused = boost::asio::co_spawn(io, session_sas_step(paranoid)(p), boost::asio::use_future);
  auto passed = boost::asio::co_spawn(io, session_sas_step(simple)(p), boost::asio::use_future);
  auto closed = boost::asio::co_spawn(io, session_sas_step(unasked)(p), boost::asio::use_future);
  io.run();
  EXPECT_FALSE(refused.get());
  EXPECT_TRUE(passed.get());
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(first->codes, std::vector<std::string>{"24681357"});
  // The simple session passed without its question being asked, so its result does not come from
  // the handler's yes.
  EXPECT_TRUE(second->codes.empty());
}

}  // namespace
}  // namespace quarn::gui
