// The frame every `quarn cloud` verb runs in: the client built from --signal, the environment and
// the saved setting; the lane option refused before anything is sent; the token kept from hubs it
// may not reach; and each failure's kind as the error event names it. A scripted hub on loopback
// stands in where the answers are faults.

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cli/cloud/cloud_command.hpp"
#include "cli/cloud/tests/cloud_fixture.hpp"
#include "cli/shell/output.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/json.hpp"
#include "core/settings/settings.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/nghttpx.hpp"

namespace quarn::cli::testing {
namespace {

using quarn::cloud::CloudHttpMode;

// Checks what the `quarn cloud` verbs share: how the client is configured, when the token is
// withheld, how failures are classed, and how names and paths are printed and sent. Most tests
// start a scripted hub, run a verb through the dispatcher in this process, then compare the
// captured output and the requests the hub received. One test calls cloud_command_client directly,
// and the last one starts the real program. This reply is the smallest status answer the tests
// need, with every limit at 0.
constexpr const char* STATUS_REPLY =
    R"({"plan":"premium","limits":{"storageBytes":0,"ingressBytes":0,"egressBytes":0},)"
    R"("usage":{"objects":0,"bytes":0},"traffic":{"month":"2026-12","ingress":0,"egress":0}})";

std::string stub_signal(const HttpStub& stub) { return fmt::format("ws://127.0.0.1:{}/ws", stub.port()); }

// GoogleTest builds a new fixture for each test, so the token count starts at 0 and the
// configuration root is fresh each time.
class CloudFrameTest : public ::testing::Test {
 protected:
  CloudRun cloud(std::vector<std::string> args, bool json = false) { return run_cloud(std::move(args), json); }
  // Counts how often the dispatcher asked for an access token. A count of 0 shows that a command
  // stopped before it even fetched one.
  int token_calls() const { return *state_.token_calls; }

  // Building this unsets the cloud variables of the surrounding shell and installs the command
  // arms; destroying it clears the arms and services again.
  CloudCliState state_;
};

TEST_F(CloudFrameTest, TheClientFollowsSignalEnvironmentSettingAndOptions) {
  // Designated initializers must follow the member order, so a new column has to be declared where
  // the rows will name it. The defaults describe the plain case: HTTP/1 and no QUIC.
  struct Row {
    std::string signal;
    std::optional<std::string> cloud_url, lane_env, saved, http_mode, quic_env;
    bool quic_option = false;
    std::string base;
    CloudHttpMode mode = CloudHttpMode::Http1;
    bool quic = false;
  };
  // The base drops trailing slashes and a final /ws segment before /storage is added, so /ws/
  // disappears but /wss stays. An override of " / " trims down to nothing and counts as unset. For
  // the lane, the option beats the saved setting, which beats the environment; an unknown saved
  // value such as spdy falls through to the environment, and an unknown environment value to
  // HTTP/1. The QUIC option wins over an environment value of 0.
  const std::vector<Row> rows = {
      {.signal = "wss://hub.example/ws", .base = "https://hub.example/storage"},
      {.signal = "wss://hub.example/ws/", .base = "https://hub.example/storage"},
      {.signal = "wss://hub.example", .base = "https://hub.example/storage"},
      {.signal = "https://hub.example/", .base = "https://hub.example/storage"},
      {.signal = "wss://hub.example/wss", .base = "https://hub.example/wss/storage"},
      {.signal = "ws://hub.example:8080/ws/", .base = "http://hub.example:8080/storage"},
      {.signal = "wss://hub.example/ws", .cloud_url = "https://hub.example/api/", .base = "https://hub.example/api"},
      {.signal = "wss://hub.example/ws", .cloud_url = " / ", .base = "https://hub.example/storage"},
      {.signal = "wss://h/ws", .http_mode = "H2", .base = "https://h/storage", .mode = CloudHttpMode::H2Adaptive},
      {.signal = "wss://h/ws", .lane_env = "auto", .base = "https://h/storage", .mode = CloudHttpMode::Auto},
      {.signal = "wss://h/ws", .lane_env = "auto", .saved = "h2-adaptive", .base = "https://h/storage",
       .mode = CloudHttpMode::H2Adaptive},
      {.signal = "wss://h/ws", .lane_env = "auto", .saved = "h2-adaptive", .http_mode = "http1",
       .base = "https://h/storage", .mode = CloudHttpMode::Http1},
      {.signal = "wss://h/ws", .lane_env = "auto", .saved = "spdy", .base = "https://h/storage",
       .mode = CloudHttpMode::Auto},
      {.signal = "wss://h/ws", .lane_env = "gopher", .base = "https://h/storage"},
      {.signal = "wss://h/ws", .quic_env = "Yes", .base = "https://h/storage", .quic = true},
      {.signal = "wss://h/ws", .quic_env = "0", .quic_option = true, .base = "https://h/storage", .quic = true},
      {.signal = "wss://h/ws", .quic_env = "0", .base = "https://h/storage"},
  };
  for (const auto& row : rows) {
    // Each row sets or unsets all three variables, and they are restored at the end of the pass,
    // so no row sees the values of the one before.
    quarn::testing::ScopedEnv url("QUARN_CLOUD_URL", row.cloud_url);
    quarn::testing::ScopedEnv lane("QUARN_CLOUD_HTTP", row.lane_env);
    quarn::testing::ScopedEnv quic("QUARN_CLOUD_QUIC", row.quic_env);
    AppSettings saved;
    // This is written even when the row has no saved lane; otherwise the previous row's setting
    // would still be in the shared configuration root.
    saved.cloud_http_mode = row.saved;
    ASSERT_TRUE(save_settings_checked(saved));
    // The command is built by hand and only its client is made, so nothing is sent and example
    // hosts need not exist.
    const Cloud args{cli::cloud::Status{}, row.signal, row.quic_option, row.http_mode};
    auto client = cloud_command_client(args);
    ASSERT_TRUE(client) << row.signal << ": " << client.error().message;
    // The label picks the lane text in the order the client should, option first, so a failing row
    // names the value that ought to have won.
    const std::string what = fmt::format("{} url={} mode={}", row.signal, row.cloud_url.value_or("-"),
                                         row.http_mode.value_or(row.saved.value_or(row.lane_env.value_or("-"))));
    EXPECT_EQ(client->base_url, row.base) << what;
    EXPECT_EQ(client->http_mode, row.mode) << what;
    EXPECT_EQ(client->quic, row.quic) << what;
  }
}

TEST_F(CloudFrameTest, AnUnknownLaneIsRefusedBeforeAnythingIsSent) {
  // The stub would answer a status request properly, so an empty request list means that the
  // command never sent one.
  HttpStub stub([](const StubRequest&) { return StubResponse{200, STATUS_REPLY}; });
  ASSERT_TRUE(stub.ok());
  // The lane option is read before the base is, so its error comes first even for a base the token
  // may not go to.
  const std::vector<std::optional<std::string>> bases = {std::nullopt, "http://hub.test/storage"};
  for (const auto& over : bases) {
    quarn::testing::ScopedEnv url("QUARN_CLOUD_URL", over);
    auto r = cloud({"--signal", stub_signal(stub), "--http-mode", "http3", "status"}, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "--http-mode 'http3': expected auto, h2-adaptive or http1");
    EXPECT_EQ(r.out, "");
  }
  // Both are checked because a token could be fetched and then not sent.
  EXPECT_EQ(token_calls(), 0);
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(CloudFrameTest, TheTokenGoesOnlyToTrustedBases) {
  HttpStub stub([](const StubRequest&) { return StubResponse{200, STATUS_REPLY}; });
  ASSERT_TRUE(stub.ok());
  http::StreamClientOptions pinned;
  // The name hub.test is pinned to the stub, so a request that slipped past the refusal would
  // arrive and be counted. Without the pin it could fail on name lookup and leave the list empty
  // for the wrong reason.
  pinned.pin = http::PinnedHost{"hub.test", {{"127.0.0.1", stub.port()}}};
  set_cloud_lane_options(pinned);
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> cloud_url;
  };
  // The first base comes from --signal. The second comes from QUARN_CLOUD_URL while --signal
  // points at loopback, which shows that the final base is judged and not the signal address.
  const std::vector<Row> refused = {
      {{"--signal", "ws://hub.test/ws", "status"}, std::nullopt},
      {{"--signal", stub_signal(stub), "ls"}, "http://hub.test/storage"},
  };
  for (const auto& row : refused) {
    quarn::testing::ScopedEnv url("QUARN_CLOUD_URL", row.cloud_url);
    auto r = cloud(row.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "refusing to send the sign-in token to http://hub.test/storage: use https:// and list the "
                         "host in QUARN_SIGNAL_TRUSTED_HOSTS");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(token_calls(), 0);
  EXPECT_TRUE(stub.requests().empty());

  // Over https, and listed, the same host is served.
  quarn::testing::Nghttpx front(stub.port(), {"hub.test"});
  // The skip comes after the refusal checks, so those still run on a machine where the TLS front
  // cannot start.
  if (!front.ok()) GTEST_SKIP() << front.error();
  // These options replace the plain pin: the name now leads to the TLS front, whose own CA must be
  // added as a root for the handshake to succeed.
  http::StreamClientOptions tls;
  tls.pin = http::PinnedHost{"hub.test", {{"127.0.0.1", front.port()}}};
  tls.extra_root_pems = {front.ca_pem()};
  set_cloud_lane_options(tls);
  quarn::testing::ScopedEnv hosts("QUARN_SIGNAL_TRUSTED_HOSTS", "hub.test");
  auto served = cloud({"--signal", "wss://hub.test/ws", "status"});
  ASSERT_TRUE(served.ok()) << served.error();
  EXPECT_NE(served.out.find("Plan:    premium\n"), std::string::npos) << served.out;
  // The stub is the one used for the refusals, so exactly one request also confirms that neither
  // of them reached it.
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0].target, "/storage/status");
  EXPECT_EQ(stub.requests()[0].headers.at("authorization"), "Bearer tok-cloud");
}

TEST_F(CloudFrameTest, EachFailureKeepsItsKindInTheErrorEvent) {
  struct Row {
    StubResponse reply;
    std::string message;
    std::string kind;
    bool transient = false;
  };
  const std::vector<Row> rows = {
      {{401, R"({"error":"token expired"})"}, "not signed in: token expired", "AuthRequired"},
      {{507, R"({"error":"storage quota exceeded","used":1536,"limit":1024})"},
       "storage quota exceeded (1.5 KB of 1.0 KB used)", "PlanLimit"},
      {{429, R"({"error":"limit","kind":"egress","used":2048,"limit":1024})"},
       "monthly egress limit exceeded (2.0 KB of 1.0 KB)", "PlanLimit"},
      {{429, R"({"error":"slow down"})"}, "429: slow down", "RateLimited", true},
      {{400, R"({"error":"timeout waiting for the lock"})"}, "400: timeout waiting for the lock", "Unknown"},
      {{504, ""}, "504: request failed", "Unknown"},
      {{404, R"({"error":"no such file"})"}, "404: no such file", "Unknown"},
      {{409, R"({"error":"busy","failed":"a/b","moved":2})"}, "409: busy (2 moved; stopped at a/b)", "Unknown"},
      {{400, "{\"error\":\"bad \\u001b[2Jname\\u0007\"}"}, "400: bad \\u{1b}[2Jname\\u{7}", "Unknown"},
  };
  // A 504 is waited out within the retry window; with none, the first one stands.
  quarn::testing::ScopedEnv no_wait("QUARN_CLOUD_BUSY_RETRY_SECS", "0");
  for (const auto& row : rows) {
    // The handler holds the row by reference, which is fine because the stub ends with the same
    // pass of the loop.
    HttpStub stub([&row](const StubRequest&) { return row.reply; });
    ASSERT_TRUE(stub.ok());
    auto r = cloud({"--signal", stub_signal(stub), "rm", "a.txt"}, true);
    ASSERT_FALSE(r.ok()) << row.message;
    EXPECT_EQ(r.error(), row.message);
    EXPECT_EQ(r.out, "") << row.message;
    // The event is built here from the returned error, since run_cloud hands the error back and
    // standard output stays empty.
    const json::Value event = error_event(r.result.error());
    EXPECT_EQ(*event.as_object()->find("kind")->as_string(), row.kind) << row.message;
    EXPECT_EQ(*event.as_object()->find("transient")->as_bool(), row.transient) << row.message;
  }

  // A hub that cannot be reached.
  std::uint16_t port = 0;
  // Binding a port and closing it again gives an address where nobody listens, so the connection
  // is refused at once instead of timing out.
  const int fd = quarn::testing::listen_on_loopback(port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto lost = cloud({"--signal", fmt::format("ws://127.0.0.1:{}/ws", port), "ls"});
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().starts_with("network: ")) << lost.error();
  const json::Value event = error_event(lost.result.error());
  EXPECT_EQ(*event.as_object()->find("kind")->as_string(), "ConnectionLost");
  EXPECT_EQ(*event.as_object()->find("transient")->as_bool(), true);

  // A success answer that is not what the verb reads.
  HttpStub garbled([](const StubRequest& r) {
    // This is valid JSON but lacks limits, usage and traffic, so it tests missing fields; the
    // other paths get text that is no JSON at all.
    if (r.path == "/storage/status") return StubResponse{200, R"({"plan":"premium"})"};
    return StubResponse{200, "not json", "text/plain"};
  });
  // mkdir and mv are included because they too must read their answer: a 200 status alone does not
  // count as success.
  const std::vector<std::vector<std::string>> verbs = {{"status"}, {"ls", "x"}, {"mkdir", "x"}, {"mv", "x", "y"}};
  for (const auto& verb : verbs) {
    std::vector<std::string> args = {"--signal", stub_signal(garbled)};
    args.insert(args.end(), verb.begin(), verb.end());
    auto bad = cloud(args);
    ASSERT_FALSE(bad.ok()) << verb[0];
    EXPECT_TRUE(bad.error().starts_with("bad response: ")) << verb[0] << ": " << bad.error();
    EXPECT_EQ(bad.out, "") << verb[0];
  }
}

TEST_F(CloudFrameTest, ListingLinesEscapeHubNamesAndEventsKeepThem) {
  const std::string odd = "bad\x1b[2J\a\u202ex";
  const std::string listing =
      R"({"path":"docs","entries":[{"isDir":true,"name":"photos","size":0},)"
      R"({"isDir":false,"modified":1700000000,"name":"a.txt","size":5},)"
      R"({"isDir":false,"modified":null,"name":"big.bin","size":1152921504606846976},)"
      R"({"isDir":false,"modified":7,"name":)" + json::quote(odd) + R"(,"size":2048}]})";
  HttpStub stub([&listing](const StubRequest& r) {
    if (r.query == "path=empty") return StubResponse{200, R"({"path":"empty","entries":[]})"};
    return StubResponse{200, listing};
  });
  ASSERT_TRUE(stub.ok());
  auto human = cloud({"--signal", stub_signal(stub), "ls", "docs"});
  ASSERT_TRUE(human.ok()) << human.error();
  // Sizes are right-aligned in ten columns, and a wider one pushes the name along instead of being
  // cut. Units step by 1000: 1152921504606846976 / 10^12 is 1152921.5 TB, and 2048 bytes is 2.0
  // KB. A folder shows a dash for its size and a slash after its name.
  EXPECT_EQ(human.out,
            "         -  photos/\n"
            "       5 B  a.txt\n"
            "1152921.5 TB  big.bin\n"
            "    2.0 KB  bad\\u{1b}[2J\\u{7}\\u{202e}x\n");

  auto events = cloud({"--signal", stub_signal(stub), "ls", "docs"}, true);
  ASSERT_TRUE(events.ok()) << events.error();
  // Events carry the name unchanged apart from JSON quoting, so a script can pass it back to the
  // hub. Sizes keep all their digits, and the folder without a modified time gets null, as big.bin
  // does.
  EXPECT_EQ(events.out,
            R"({"event":"entry","isDir":true,"modified":null,"name":"photos","path":"docs","size":0})"
            "\n"
            R"({"event":"entry","isDir":false,"modified":1700000000,"name":"a.txt","path":"docs","size":5})"
            "\n"
            R"({"event":"entry","isDir":false,"modified":null,"name":"big.bin","path":"docs","size":1152921504606846976})"
            "\n"
            R"({"event":"entry","isDir":false,"modified":7,"name":)" + json::quote(odd) + R"(,"path":"docs","size":2048})"
            "\n");

  // An empty folder gets a line for people but no event at all, so a script reads zero entries
  // from zero lines.
  EXPECT_EQ(cloud({"--signal", stub_signal(stub), "ls", "empty"}).out, "(empty)\n");
  EXPECT_EQ(cloud({"--signal", stub_signal(stub), "ls", "empty"}, true).out, "");
}

TEST_F(CloudFrameTest, PathsTravelAsTyped) {
  HttpStub stub([](const StubRequest& r) {
    if (r.path == "/storage/list") return StubResponse{200, R"({"entries":[]})"};
    return StubResponse{200, "{}"};
  });
  ASSERT_TRUE(stub.ok());
  struct Row {
    std::vector<std::string> args;
    std::string out, method, target, body;
  };
  const std::vector<Row> rows = {
      {{"ls", "a b/\xc3\xbc"}, "(empty)\n", "GET", "/storage/list?path=a%20b/%C3%BC", ""},
      {{"ls"}, "(empty)\n", "GET", "/storage/list?path=", ""},
      {{"rm", "a b/\xc3\xbc"}, "Deleted a b/\xc3\xbc\n", "DELETE", "/storage/file?path=a%20b/%C3%BC", ""},
      {{"rm", "--dir", "old"}, "Deleted old\n", "DELETE", "/storage/file?path=old&dir=1", ""},
      {{"mkdir", "a b/\xc3\xbc"}, "Created a b/\xc3\xbc/\n", "POST", "/storage/mkdir", "{\"path\":\"a b/\xc3\xbc\"}"},
      {{"mkdir", "a/b/"}, "Created a/b//\n", "POST", "/storage/mkdir", R"({"path":"a/b/"})"},
      {{"mv", "docs/a.txt", "docs"}, "", "POST", "/storage/move",
       R"({"dir":false,"from":"docs/a.txt","overwrite":false,"to":"docs"})"},
      {{"cp", "--dir", "--overwrite", " src", "dst "}, "", "POST", "/storage/copy",
       R"({"dir":true,"from":" src","overwrite":true,"to":"dst "})"},
  };
  for (const auto& row : rows) {
    // The stub serves all rows, so each one compares with the count before it; exactly one more
    // request also rules out a retry or an extra lookup.
    const std::size_t before = stub.requests().size();
    std::vector<std::string> args = {"--signal", stub_signal(stub)};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto r = cloud(args);
    // This local copy must outlive `sent`, which refers to its last element.
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), before + 1) << row.target;
    const auto& sent = requests.back();
    EXPECT_EQ(sent.method, row.method) << row.target;
    EXPECT_EQ(sent.target, row.target);
    EXPECT_EQ(sent.body, row.body) << row.target;
    // The mv and cp rows leave `out` empty, which skips the check of the result; for them only the
    // request matters.
    if (!row.out.empty()) {
      ASSERT_TRUE(r.ok()) << row.target << ": " << r.error();
      EXPECT_EQ(r.out, row.out) << row.target;
    }
  }
  // The event repeats the --dir flag, and for mkdir the path as typed, without the slash that the
  // human line adds.
  auto events = cloud({"--signal", stub_signal(stub), "rm", "x"}, true);
  EXPECT_EQ(events.out, R"({"dir":false,"event":"deleted","path":"x"})"
                        "\n");
  events = cloud({"--signal", stub_signal(stub), "rm", "--dir", "x"}, true);
  EXPECT_EQ(events.out, R"({"dir":true,"event":"deleted","path":"x"})"
                        "\n");
  events = cloud({"--signal", stub_signal(stub), "mkdir", "x/"}, true);
  EXPECT_EQ(events.out, R"({"event":"created","path":"x/"})"
                        "\n");
}

// The program itself: the message on standard error, the error event under --json, the status.
TEST(CloudProgramTest, SignedOutEndsWithStatusOneAndTheSignInAdvice) {
  HttpStub stub([](const StubRequest&) { return StubResponse{200, STATUS_REPLY}; });
  ASSERT_TRUE(stub.ok());
  // The stored sign-in is looked up in the credential store too: an empty private keyring.
  quarn::testing::KeyringSession keyring;
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  quarn::testing::TempDir root("quarn-cloudprog");
  // The private root, home and session bus keep the child from finding a sign-in of the person
  // running the tests.
  const std::map<std::string, std::string> env = {
      {"QUARN_CONFIG_ROOT", root.path()}, {"HOME", keyring.home()}, {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}};
  const std::string signal = stub_signal(stub);
  // The first "not signed in: " is the prefix that the 401 row above also shows; the rest is the
  // message of the failed token lookup.
  const std::string advice = "not signed in: not signed in \u2014 run `quarn login`";
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  // The expected text holds standard error and standard output together, so the --json case lists
  // the message first and the event after it. The last case has no sign-in either, yet reports the
  // lane, because the option is checked before a token is wanted.
  const std::vector<Case> cases = {
      {{"cloud", "--signal", signal, "status"}, "quarn: error: " + advice + "\n"},
      {{"cloud", "--signal", signal, "ls"}, "quarn: error: " + advice + "\n"},
      {{"--json", "cloud", "--signal", signal, "mv", "a", "b"},
       "quarn: error: " + advice + "\n" + R"({"event":"error","kind":"AuthRequired","message":)" +
           json::quote(advice) + R"(,"transient":false})" + "\n"},
      {{"cloud", "--signal", signal, "--http-mode", "http3", "status"},
       "quarn: error: --http-mode 'http3': expected auto, h2-adaptive or http1\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {quarn::testing::program_path("quarn")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = quarn::testing::run_command(argv, env);
    EXPECT_EQ(r.exit_code, 1) << c.args.back() << ": " << r.output;
    EXPECT_EQ(r.output, c.output) << c.args.back();
  }
  // No case may reach the hub, although it would have answered every request with success.
  EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
}  // namespace quarn::cli::testing
