// The real quarn_signal program as a child process: banner, flags, exit statuses.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <fstream>
#include <map>
#include <memory>

#include "signal-server/hub/cli.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/mmdb.hpp"
#include "tests/support/ports.hpp"

namespace quarn::hub::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A mark to wait for at start-up. The hub prints its limits after the listening, version policy
// and activity log lines, as the full text in the first test shows, so those can be checked once
// this one has appeared.
const std::string LIMITS_MARK = "quarn-signal: limits";

// Holds a TCP port the way another program would: [::] dual-stack, or one IPv4 address.
class PortHolder {
 public:
  explicit PortHolder(bool any_v6) {
    if (any_v6) {
      // SOCK_CLOEXEC keeps the descriptor out of the hub processes the tests start; an inherited
      // copy would hold the port after this object is gone.
      fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int zero = 0;
      // Has to come before bind, since Linux refuses to change this option on a bound socket. With
      // it at 0 the socket takes the port for IPv4 as well.
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      // Zeroed, the address is [::] and the port is 0, which lets the kernel pick a free one.
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // On Linux a listening socket keeps its port taken even from a bind that sets SO_REUSEADDR, so
    // the hub's bind fails whichever options it uses.
    listen(fd_, 1);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The port was left to the kernel, so its number has to be asked for; sockaddr_storage has
    // room for either family.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(any_v6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  }
  // The port is free again from here on, so the holder must outlive the hub that is meant to find
  // it taken.
  ~PortHolder() { close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(HubProgram, BareStartPrintsTheBannerAndServes404) {
  // Port 0 lets the kernel choose, so tests running side by side do not collide; banner_port()
  // then reads the chosen number from the text. The wait is for the auth line because it is the
  // last line compared below.
  HubChild hub({"-addr", ":0"});
  const auto err = hub.wait_for_err("quarn-signal: auth");
  const auto port = banner_port(err);
  ASSERT_TRUE(port) << err;
  const std::string expected = fmt::format(
      "quarn-signal: history is disabled (QUARN_PG unset)\n"
      "quarn-signal listening on [::]:{0} (WebSocket endpoint ws://[::]:{0}/ws); relay DISABLED\n"
      "  version policy: none (QUARN_VERSION_POLICY unset)\n"
      "  activity log: geoip=off history=off admin_api=off trust_proxy=false log_archive=off\n"
      "quarn-signal: limits — max_conns=10000 max_conns_per_ip=64 control=16/s(burst 32)\n"
      "quarn-signal: auth disabled (open signaling)\n",
      *port);
  // The whole text is compared, so a line added to the banner, dropped or moved has to be changed
  // here too.
  EXPECT_EQ(err, expected);
  // Dual stack: IPv4 and IPv6 clients reach the same listener.
  EXPECT_THAT(http_get(*port, "/nowhere"), HasSubstr("HTTP/1.1 404 Not Found"));
  // The admin path answers 401 rather than 404 even though this hub was started without an admin
  // token.
  EXPECT_THAT(http_get(*port, "/admin/stats", true), HasSubstr("HTTP/1.1 401 Unauthorized"));
  EXPECT_TRUE(hub.running());
}

TEST(HubProgram, ZeroLimitsShowUnlimitedAndChaosLineShowsDelay) {
  // A delay alone is enough to bring out the CHAOS line, with loss and dup shown at 0.00.
  HubChild hub({"-addr", "127.0.0.1:0", "-max-conns", "0", "-max-conns-per-ip", "0", "-chaos-delay-ms", "250"});
  const auto err = hub.wait_for_err(LIMITS_MARK);
  EXPECT_THAT(err, HasSubstr("max_conns=unlimited max_conns_per_ip=unlimited control=16/s(burst 32)"));
  EXPECT_THAT(err, HasSubstr("\n  CHAOS: loss=0.00 dup=0.00 latency=250ms (relay fault injection)\n"));
}

TEST(HubProgram, EnableRelayBindsTheDefaultRelayPort) {
  // The default relay port is a fixed number, so this test cannot move to a free one and has to
  // give way when something else listens there.
  if (quarn::testing::tcp_port_open(8443)) GTEST_SKIP() << "port 8443 is taken on this machine";
  HubChild hub({"-addr", "127.0.0.1:0", "-max-rooms", "10", "-enable-relay"});
  const auto err = hub.wait_for_err(LIMITS_MARK);
  // No rate flag is given, so this is the default: 1048576 bytes, 1 MiB, per second.
  EXPECT_THAT(err, HasSubstr("); relay ENABLED (1048576 B/s)\n"));
  // Another program on this machine may take the port between the look above and the hub's bind.
  if (err.find("cannot bind TCP relay") != std::string::npos) GTEST_SKIP() << "port 8443 was taken meanwhile";
  EXPECT_THAT(err, HasSubstr("quarn-signal: TCP rendezvous relay listening on [::]:8443\n"));
  // The line in the log is not taken as proof: a connection to the port has to succeed too.
  EXPECT_TRUE(quarn::testing::tcp_port_open(8443));
}

TEST(HubProgram, RelayAddressWithoutEnableRelayStartsNothing) {
  // Only -enable-relay turns the relay on; an address and a rate by themselves do not. The test
  // also starts the hub with the two-dash spelling --addr, and -1 is taken as the rate's value in
  // spite of its dash.
  HubChild hub({"--addr", "127.0.0.1:0", "-relay-tcp-addr", "127.0.0.1:0", "-relay-bytes-per-sec", "-1"});
  const auto err = hub.wait_for_err(LIMITS_MARK);
  EXPECT_THAT(err, HasSubstr("relay DISABLED"));
  EXPECT_THAT(err, Not(HasSubstr("TCP rendezvous relay")));
}

TEST(HubProgram, TakenRelayPortLeavesTheHubServing) {
  PortHolder taken(false);
  const auto relay = fmt::format("127.0.0.1:{}", taken.port());
  HubChild hub({"-addr", "127.0.0.1:0", "-enable-relay", "-relay-bytes-per-sec", "-1", "-relay-tcp-addr", relay});
  const auto err = hub.wait_for_err(LIMITS_MARK);
  // The banner reports the setting, so it says ENABLED although the bind fails; the failure has a
  // line of its own.
  EXPECT_THAT(err, HasSubstr("relay ENABLED (no limit)"));
  EXPECT_THAT(err, HasSubstr(fmt::format("quarn-signal: cannot bind TCP relay {}: Address already in use", relay)));
  const auto port = banner_port(err);
  ASSERT_TRUE(port);
  // A relay that cannot bind is not fatal, unlike a taken HTTP port, which ends the program with
  // status 1.
  EXPECT_THAT(http_get(*port, "/"), HasSubstr("404"));
}

// A hub killed while clients are connected leaves those connections in TIME_WAIT on its port; the
// next hub on the same explicit address binds it at once and serves.
TEST(HubProgram, RestartAfterSigkillBindsTheSameAddressAtOnce) {
  // An explicit port is needed here: with port 0 the second hub would be given another number and
  // the bind would prove nothing.
  const auto addr = fmt::format("127.0.0.1:{}", quarn::testing::free_tcp_port());
  // Held by pointer so that the test can end this hub halfway through, while the client sockets
  // live on.
  auto first = std::make_unique<HubChild>(std::vector<std::string>{"-addr", addr});
  const auto err = first->wait_for_err(LIMITS_MARK);
  const auto port = banner_port(err);
  ASSERT_TRUE(port) << err;
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(connect_loopback(*port));
  for (int fd : clients) ASSERT_GE(fd, 0);
  // A request answered shows the connections were accepted before the kill.
  EXPECT_THAT(http_get(*port, "/"), HasSubstr("404"));
  first.reset();  // SIGKILL, then wait for the process to end
  // Taken after the first hub has ended, so only the second start is timed.
  const auto restarted_at = std::chrono::steady_clock::now();
  HubChild second({"-addr", addr});
  const auto err2 = second.wait_for_err(LIMITS_MARK);
  EXPECT_THAT(err2, Not(HasSubstr("cannot bind"))) << err2;
  // Both sides are optionals; the first was checked to hold a port, so equality also means the
  // second banner named one.
  EXPECT_EQ(banner_port(err2), port) << err2;
  EXPECT_THAT(http_get(*port, "/"), HasSubstr("404"));
  // Linux keeps a connection in TIME_WAIT for 60 seconds, so a hub that had to wait for it to pass
  // would miss this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - restarted_at, std::chrono::seconds(30));
  // The client ends stay open until here, so they are still there while the second hub binds.
  for (int fd : clients) close(fd);
}

TEST(HubProgram, TakenHttpPortEndsWithStatusOne) {
  // Held on [::] for both families, because an address without a host, such as :8080, makes the
  // hub listen on [::].
  PortHolder taken(true);
  const auto addr = fmt::format(":{}", taken.port());
  const auto r = run_hub({"-addr", addr, "-enable-relay"});
  EXPECT_EQ(r.status, 1);
  // The comparison is exact, so nothing else may be printed: although the relay is enabled, no
  // relay line appears before the HTTP bind fails. 98 is Linux's number for an address in use.
  EXPECT_EQ(r.err, fmt::format("quarn-signal: cannot bind {}: Address already in use (os error 98)\n", addr));
}

TEST(HubProgram, MissingOrBadValuesEndWithStatusTwoBeforeAnyBind) {
  // Two kinds of mistake have different texts. A flag that ends the command line "needs a value";
  // a flag followed by something unfit quotes it, and that includes another flag's name, so in
  // `-addr -enable-relay` the second word is read as the address. 4294967295 is the largest 32-bit
  // unsigned number. The flag is echoed with the dashes it was typed with.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--addr"}, "quarn-signal: --addr needs a value: a listen address such as :8080, 127.0.0.1:8080 or [::1]:8080"},
      {{"-addr", "-enable-relay"},
       "quarn-signal: -addr needs a listen address such as :8080, 127.0.0.1:8080 or [::1]:8080, not "
       "\"-enable-relay\""},
      {{"-addr", "127.0.0.1:0", "-max-conns", "abc"},
       "quarn-signal: -max-conns needs a whole number from 0 to 4294967295 (0 = unlimited), not \"abc\""},
      {{"-addr", "127.0.0.1:0", "-relay-bytes-per-sec", "x"},
       "quarn-signal: -relay-bytes-per-sec needs a whole number of bytes per second (0 or below = no limit), not "
       "\"x\""},
      {{"-addr", "127.0.0.1:0", "-chaos-loss", "2"},
       "quarn-signal: -chaos-loss needs a share from 0 to 1, such as 0.05, not \"2\""},
      {{"-addr", "127.0.0.1:0", "-migrate-sqlite"},
       "quarn-signal: -migrate-sqlite needs a value: the path of the SQLite file to import"},
  };
  for (const auto& [args, why] : cases) {
    const auto r = run_hub(args);
    EXPECT_EQ(r.status, 2) << args.back();
    // Error and usage make up the whole of stderr, so no banner line came before them. The last
    // argument names the failing case.
    EXPECT_EQ(r.err, why + "\n" + usage_text()) << args.back();
  }
}

TEST(HubProgram, HelpAfterOtherFlagsPrintsOnlyUsage) {
  // The policy "[" is broken JSON and would end a normal start with status 2, so status 0 shows
  // that help is answered before the policy is looked at.
  const auto r = run_hub({"-addr", ":0", "-enable-relay", "-h", "-max-conns", "3"}, {{"QUARN_VERSION_POLICY", "["}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, usage_text());
  // The usage goes to stderr even when it was asked for.
  EXPECT_EQ(r.out, "");
}

TEST(HubProgram, UnknownFlagsPrintTheUsageAndEndWithStatusTwo) {
  for (const char* flag : {"-adr", "-version", "--verbose"}) {
    // The first unknown flag ends the run, so the ":0" behind it is not reported.
    const auto r = run_hub({flag, ":0"});
    EXPECT_EQ(r.status, 2) << flag;
    EXPECT_EQ(r.err, fmt::format("quarn-signal: unknown flag {}\n{}", flag, usage_text())) << flag;
  }
  const auto help = run_hub({"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, usage_text());
}

TEST(HubProgram, ImportWithoutDatabaseEndsWithStatusOneAfterTheNote) {
  // Two variables play a part: QUARN_DB_PATH brings out the note, the flag asks for the import.
  // The note comes first and does not stop the program; the missing QUARN_PG does.
  const auto r = run_hub({"-migrate-sqlite", "/tmp/old.db"}, {{"QUARN_DB_PATH", "/var/lib/old.db"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "quarn-signal: NOTE — history moved from SQLite to PostgreSQL. QUARN_DB_PATH is no longer used; set "
            "QUARN_PG (postgres://…) and import the old file once with `quarn-signal -migrate-sqlite <path>`.\n"
            "quarn-signal: -migrate-sqlite needs QUARN_PG set\n");
  // The environment variable asks for the import just as the flag does. Without QUARN_DB_PATH
  // there is no note, and the hub ends instead of starting to serve.
  const auto from_env = run_hub({}, {{"QUARN_MIGRATE_SQLITE", "/tmp/old.db"}});
  EXPECT_EQ(from_env.status, 1);
  EXPECT_EQ(from_env.err, "quarn-signal: -migrate-sqlite needs QUARN_PG set\n");
}

TEST(HubProgram, ValidatePolicyWithoutPolicyIsDormant) {
  // An import without QUARN_PG would end with status 1, so status 0 shows that -validate-policy is
  // handled first and the import is not tried.
  const auto r = run_hub({"-validate-policy", "-migrate-sqlite", "/tmp/x.db"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "quarn-signal: QUARN_VERSION_POLICY is unset — policy dormant.\n");
  EXPECT_EQ(r.out, "");
}

TEST(HubProgram, BannerShowsEnvironmentSwitches) {
  // Each value probes a different reading. The list holds one good network and one malformed
  // entry, so the count is 1 and the switch " Yes " no longer shows. A QUARN_PG of blanks counts
  // as unset and leaves history off. The archive directory keeps its leading space, hence
  // "log_archive= /var/log/quarn" below.
  HubChild hub({"-addr", "127.0.0.1:0"}, {{"QUARN_TRUST_PROXY", " Yes "},
                                          {"QUARN_TRUSTED_PROXIES", "10.0.0.0/8, gateway"},
                                          {"QUARN_GEOIP_DB", "/nowhere.mmdb"},
                                          {"QUARN_ADMIN_TOKEN", " tok"},
                                          {"QUARN_PG", "   "},
                                          {"QUARN_LOG_ARCHIVE_DIR", " /var/log/quarn"}});
  const auto err = hub.wait_for_err(LIMITS_MARK);
  EXPECT_THAT(err, HasSubstr("quarn-signal: WARNING — ignoring malformed QUARN_TRUSTED_PROXIES entry gateway\n"
                             "quarn-signal: trusting forwarding headers only from 1 proxy network(s)\n"));
  EXPECT_THAT(err, HasSubstr("  activity log: geoip=off (cannot load /nowhere.mmdb: No such file or directory) "
                             "history=off admin_api=on trust_proxy=1 listed proxy network(s) log_archive= "
                             "/var/log/quarn\n"));
}

// The banner's geoip and history values say what the hub could use, not only what was configured.
TEST(HubProgram, BannerTellsAnUnloadableAddressDatabaseAndAnUnreachableHistory) {
  TempDir dir("quarn-banner");
  const std::string good = dir.path() + "/city.mmdb", junk = dir.path() + "/junk.mmdb";
  ASSERT_TRUE(quarn::testing::write_city_mmdb(good, {{"203.0.113.0/24", "NL", "Amsterdam"}}));
  std::ofstream(junk) << "not a database";
  // A port nobody listens on refuses the connection at once, so the database is configured but out
  // of reach.
  const std::string nobody = "postgresql://quarn@127.0.0.1:" + std::to_string(quarn::testing::free_tcp_port()) + "/x";
  struct Case {
    std::string geoip;
    std::string shown;
  };
  // The junk file exists but is no database, which is a different failure from a missing file. The
  // expected text stops after the colon, leaving the reason open.
  for (const auto& c : {Case{good, "geoip=on "}, Case{junk, "geoip=off (cannot load " + junk + ": "}}) {
    HubChild hub({"-addr", "127.0.0.1:0"}, {{"QUARN_GEOIP_DB", c.geoip}, {"QUARN_PG", nobody}});
    const auto err = hub.wait_for_err(LIMITS_MARK);
    EXPECT_THAT(err, HasSubstr("  activity log: " + c.shown)) << err;
    // history=on reflects the setting; the UNREACHABLE line below it tells that the first contact
    // failed, and the hub starts all the same.
    EXPECT_THAT(err, HasSubstr("history=on")) << err;
    EXPECT_THAT(err, HasSubstr("\n  history database UNREACHABLE at start: pg pool: ")) << err;
    EXPECT_THAT(err, HasSubstr("(session rows wait in memory until it answers)\n")) << err;
  }
}

// The banner says whose forwarding headers the hub believes: listed networks win over the switch.
TEST(HubProgram, BannerTellsWhichProxiesAreTrusted) {
  // A null pointer leaves the variable out of the child's environment, which is not the same as
  // setting it empty.
  struct Case {
    const char* trust_proxy;
    const char* trusted_proxies;
    std::string shown;
  };
  for (const auto& c : {
           Case{nullptr, nullptr, "false"},
           Case{"on", nullptr, "true"},
           Case{nullptr, "127.0.0.1", "1 listed proxy network(s)"},
           Case{"off", "10.0.0.0/8 fd00::/8,127.0.0.1", "3 listed proxy network(s)"},
           Case{"yes", "gateway", "true"},
       }) {
    SCOPED_TRACE(c.shown);
    std::map<std::string, std::string> env;
    if (c.trust_proxy) env["QUARN_TRUST_PROXY"] = c.trust_proxy;
    if (c.trusted_proxies) env["QUARN_TRUSTED_PROXIES"] = c.trusted_proxies;
    HubChild hub({"-addr", "127.0.0.1:0"}, env);
    const auto err = hub.wait_for_err(LIMITS_MARK);
    // The neighbouring text on both sides pins the whole value, so nothing extra could stand after
    // "true" or the count unnoticed.
    EXPECT_THAT(err, HasSubstr(" trust_proxy=" + c.shown + " log_archive=off\n")) << err;
  }
}

// A relay rate of 0 or below is no limit, and the banner says so instead of printing the number.
TEST(HubProgram, BannerShowsTheRelayRate) {
  struct Case {
    const char* rate;
    const char* shown;
  };
  for (const auto& c : {Case{"0", "ENABLED (no limit)"}, Case{"-5", "ENABLED (no limit)"},
                        Case{"1", "ENABLED (1 B/s)"}, Case{"2097152", "ENABLED (2097152 B/s)"}}) {
    SCOPED_TRACE(c.rate);
    HubChild hub({"-addr", "127.0.0.1:0", "-enable-relay", "-relay-bytes-per-sec", c.rate, "-relay-tcp-addr",
                  "127.0.0.1:0"});
    const auto err = hub.wait_for_err(LIMITS_MARK);
    // The newline at the end makes sure nothing follows the rate.
    EXPECT_THAT(err, HasSubstr(std::string("); relay ") + c.shown + "\n")) << err;
  }
}

TEST(HubProgram, PolicyWithAnUnknownKeyIsEnforcedInPart) {
  // Blanks around the JSON are accepted. `hardAfter` is the one unknown key; the two others are
  // valid and stay in force.
  HubChild hub({"-addr", "127.0.0.1:0"},
               {{"QUARN_VERSION_POLICY", R"(  {"minApp":"1.2","hardAfter":"2030-01-01","notice":"upgrade"} )"}});
  const auto err = hub.wait_for_err(LIMITS_MARK);
  EXPECT_THAT(err, HasSubstr("quarn-signal: WARNING — QUARN_VERSION_POLICY contains field(s) this build does not "
                             "know; enforcing the recognized subset."));
  EXPECT_THAT(err, HasSubstr("(QUARN_VERSION_POLICY: bad JSON: unknown field `hardAfter`"));
  // This line shows what is enforced: `hardAfter` is gone and `rejectUnversioned`, which was not
  // set, appears with its default false.
  EXPECT_THAT(err, HasSubstr("\n  version policy ACTIVE: "
                             R"({"minApp":"1.2","rejectUnversioned":false,"notice":"upgrade"})"
                             "\n"));
  EXPECT_TRUE(hub.running());
}

TEST(HubProgram, RefusedPolicyEndsWithStatusTwo) {
  const std::string fix =
      "  fix QUARN_VERSION_POLICY (or unset it), then redeploy; check an edit first with "
      "`quarn-signal -validate-policy`.\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-addr", ":0"},
                                               std::vector<std::string>{"-validate-policy"}}) {
    // Unknown keys are forgiven only if the rest is a valid policy. Here "bad" is no version, so
    // the start is refused, yet the message still names the first problem, the unknown key. A
    // start and a -validate-policy run must agree on this.
    const auto extra_and_bad = run_hub(args, {{"QUARN_VERSION_POLICY", R"({"hardAfter":"x","minApp":"bad"})"}});
    EXPECT_EQ(extra_and_bad.status, 2);
    EXPECT_THAT(extra_and_bad.err, ::testing::StartsWith("quarn-signal: REFUSING TO START — QUARN_VERSION_POLICY: "
                                                         "bad JSON: unknown field `hardAfter`"));
    EXPECT_THAT(extra_and_bad.err, ::testing::EndsWith(fix));
    EXPECT_EQ(extra_and_bad.out, "");
  }
  // Valid JSON of the wrong shape is refused as well, and so is text that is no JSON at all,
  // below.
  const auto array = run_hub({}, {{"QUARN_VERSION_POLICY", "[1]"}});
  EXPECT_EQ(array.status, 2);
  EXPECT_THAT(array.err, HasSubstr("REFUSING TO START — QUARN_VERSION_POLICY: bad JSON: invalid type: sequence"));
  const auto not_json = run_hub({}, {{"QUARN_VERSION_POLICY", "minApp=1.2"}});
  EXPECT_EQ(not_json.status, 2);
  EXPECT_THAT(not_json.err, HasSubstr("REFUSING TO START — QUARN_VERSION_POLICY: bad JSON: "));
}

// Every broken policy stops the start, a value that is not UTF-8 as well: read as unset, it would
// start the hub enforcing nothing.
TEST(HubProgram, PolicyThatIsNotUtf8IsRefused) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-addr", "127.0.0.1:0"},
                                               std::vector<std::string>{"-validate-policy"}}) {
    // \xe9 announces a three-byte UTF-8 sequence, but a quote follows it, so the sequence is
    // broken.
    const auto r = run_hub(args, {{"QUARN_VERSION_POLICY", "{\"notice\":\"caf\xe9\"}"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, ::testing::StartsWith("quarn-signal: REFUSING TO START — QUARN_VERSION_POLICY: not valid "
                                             "UTF-8\n  fix QUARN_VERSION_POLICY"));
    EXPECT_EQ(r.out, "");
  }
}

TEST(HubProgram, ValidatePolicyPrintsTheIndentedForm) {
  const auto r = run_hub({"-validate-policy"},
                         {{"QUARN_VERSION_POLICY", R"({"blockedApps":["0.9.1"],"minApp":{"windows":"2.0","*":"1.0"},
                           "rejectUnversioned":true})"}});
  EXPECT_EQ(r.status, 0);
  // The output has its own order, whatever the input's: `minApp` comes before `blockedApps` though
  // it was written second, and "*" comes before "windows". The unset `notice` is left out.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"minApp\": {\n"
            "    \"*\": \"1.0\",\n"
            "    \"windows\": \"2.0\"\n"
            "  },\n"
            "  \"blockedApps\": [\n"
            "    \"0.9.1\"\n"
            "  ],\n"
            "  \"rejectUnversioned\": true\n"
            "}\n");
  // The verdict goes to stderr, so stdout holds nothing but the JSON and can be passed on to
  // another program.
  EXPECT_EQ(r.err, "quarn-signal: QUARN_VERSION_POLICY is valid.\n");

  // With its only key unknown, the policy shrinks to the defaults: it is valid, with a warning,
  // and demands nothing.
  const auto recovered = run_hub({"-validate-policy"}, {{"QUARN_VERSION_POLICY", R"({"future":1})"}});
  EXPECT_EQ(recovered.status, 0);
  EXPECT_EQ(recovered.out, "{\n  \"rejectUnversioned\": false\n}\n");
  EXPECT_THAT(recovered.err, HasSubstr("WARNING"));
  EXPECT_THAT(recovered.err, ::testing::EndsWith("\nquarn-signal: QUARN_VERSION_POLICY is valid.\n"));
}

}  // namespace
}  // namespace quarn::hub::testing
