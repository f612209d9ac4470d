// The daemon's command line, its listen-address rule and its URLs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/version.hpp"
#include "webd/shell/daemon_args.hpp"
#include "webd/shell/listen_rule.hpp"

namespace quarn::webd {
namespace {

// One accepted command line and the fields it must produce. In open, nullopt means that neither
// --open nor --no-open was given, which differs from an explicit false. The flags at the end
// default to false, so a row spells them out just when it needs one of them.
struct ArgsCase {
  const char* name;
  std::vector<std::string> argv;
  std::string addr;
  std::optional<bool> open;
  bool console = false;
  bool help = false;
};

// Options are read left to right and a later one overrides an earlier one, so "--no-open --open"
// ends as true and the reverse order as false.
TEST(DaemonArgs, Table) {
  const ArgsCase cases[] = {
      {"defaults", {}, "127.0.0.1:7777", std::nullopt},
      {"the last of two values wins", {"--addr", "a:1", "--addr", "b:2"}, "b:2", std::nullopt},
      {"no-open then open opens", {"--no-open", "--open"}, "127.0.0.1:7777", true},
      {"open then no-open does not", {"--open", "--no-open"}, "127.0.0.1:7777", false},
      {"console", {"--console"}, "127.0.0.1:7777", std::nullopt, true},
      {"short help", {"-h"}, "127.0.0.1:7777", std::nullopt, false, true},
      {"long help after options", {"--addr", "[::1]:9", "--help"}, "[::1]:9", std::nullopt, false, true},
      {"help stops the reading", {"--help", "--nope"}, "127.0.0.1:7777", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DaemonArgs a = parse_daemon_args(c.argv);
    EXPECT_EQ(a.addr, c.addr);
    EXPECT_EQ(a.open, c.open);
    EXPECT_EQ(a.console, c.console);
    EXPECT_EQ(a.help, c.help);
    // Checked for each row, help included: "--help --nope" has to come back without a refusal,
    // because reading ends at --help and the unknown option is not reached.
    EXPECT_EQ(a.refusal, "");
  }
}

// What the daemon cannot use ends its start: the line names the option and a right value.
TEST(DaemonArgs, RefusedCommandLines) {
  // The same phrase ends the message for a missing value and sits in the middle of the one for a
  // bad value, so both are built from it.
  const std::string listen = "a listen address such as 127.0.0.1:7777 or [::1]:7777";
  // The argument after --addr is taken as its value even when it looks like an option: "--addr
  // --console" complains about the value "--console" and does not report a missing one. A port
  // must also fit 16 bits, so 77777 is refused although the address part is fine.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--addr"}, "quarnd: --addr needs a value: " + listen},
      {{"--addr", "--console"}, "quarnd: --addr needs " + listen + ", not \"--console\""},
      {{"--addr", "7777"}, "quarnd: --addr needs " + listen + ", not \"7777\""},
      {{"--addr", "127.0.0.1:77777"}, "quarnd: --addr needs " + listen + ", not \"127.0.0.1:77777\""},
      {{"--signal-addr"}, "quarnd: --signal-addr needs a value: a listen address such as 127.0.0.1:8080"},
      {{"--embed-signal", "--signal-addr", "x"},
       "quarnd: --signal-addr needs a listen address such as 127.0.0.1:8080, not \"x\""},
      {{"--signal"}, "quarnd: --signal needs a value: a hub URL such as wss://hub.example/ws"},
      {{"--signal", "https://hub.example/ws"},
       "quarnd: --signal needs a hub URL such as wss://hub.example/ws, not \"https://hub.example/ws\""},
      {{"--signal", "wss://"}, "quarnd: --signal needs a hub URL such as wss://hub.example/ws, not \"wss://\""},
      {{"--ADDR", "x"}, "quarnd: unknown option --ADDR"},
      {{"--console=1"}, "quarnd: unknown option --console=1"},
      {{"-v"}, "quarnd: unknown option -v"},
      {{"--console", "serve"}, "quarnd: unexpected argument \"serve\""},
      // The first refusal stops the reading: a later help is not looked at.
      {{"--nope", "--help"}, "quarnd: unknown option --nope"},
  };
  for (const auto& [argv, why] : cases) {
    // Several rows start with --addr and share this trace; the compared message tells them apart.
    SCOPED_TRACE(argv.front());
    const DaemonArgs a = parse_daemon_args(argv);
    EXPECT_EQ(a.refusal, why);
    EXPECT_FALSE(a.help);
  }
}

// The hub address has its default even while embed_signal is false, so giving --embed-signal alone
// is enough to get a usable address.
TEST(DaemonArgs, HubOptions) {
  const std::vector<std::string> none;
  const DaemonArgs defaults = parse_daemon_args(none);
  EXPECT_EQ(defaults.signal_url, DEFAULT_SIGNAL_URL);
  EXPECT_EQ(defaults.signal_addr, "127.0.0.1:8080");
  EXPECT_FALSE(defaults.embed_signal);

  const std::vector<std::string> argv{"--signal", "ws://127.0.0.1:9/ws", "--embed-signal", "--signal-addr",
                                      "127.0.0.1:9"};
  const DaemonArgs a = parse_daemon_args(argv);
  EXPECT_EQ(a.signal_url, "ws://127.0.0.1:9/ws");
  EXPECT_TRUE(a.embed_signal);
  EXPECT_EQ(a.signal_addr, "127.0.0.1:9");
}

// The rule judges the text as written and resolves no names. Any 127.x.y.z counts, as does the
// long form of ::1, and a missing closing bracket is tolerated. Upper-case LOCALHOST, an
// unbracketed ::1, octets with leading zeros and the IPv4-mapped form do not count, so they need
// the allowed hosts like any exposed address.
TEST(ListenRule, LoopbackAddresses) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:7777", true},
      {"[::1]:7777", true},
      {"localhost:7777", true},
      {"127.8.9.10:7777", true},
      {"[0:0:0:0:0:0:0:1]:7777", true},
      {"[::1", true},
      {"LOCALHOST:7777", false},
      {"::1:7777", false},
      {"0.0.0.0:7777", false},
      {"[::ffff:127.0.0.1]:7777", false},
      {"127.000.0.1:7777", false},
      {"128.0.0.1:7777", false},
      {"box.lan", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_addr(c.addr), c.loopback) << c.addr;
}

TEST(ListenRule, RefusalAndAllowedHosts) {
  const std::string refused_line =
      "quarnd: refusing to bind non-loopback address 0.0.0.0:7777 without QUARN_WEBD_ALLOWED_HOSTS set — export it "
      "to the hostname(s) you will reach the UI by (e.g. QUARN_WEBD_ALLOWED_HOSTS=mybox.local) to opt into network "
      "exposure, or bind 127.0.0.1.";
  EXPECT_EQ(listen_refusal("0.0.0.0:7777", {}), refused_line);
  for (const char* addr : {"LOCALHOST:7777", "::1:7777"}) {
    SCOPED_TRACE(addr);
    auto line = listen_refusal(addr, {});
    ASSERT_TRUE(line);
    // The address is echoed as it was typed, without lower-casing or adding brackets.
    EXPECT_NE(line->find(std::string("address ") + addr + " without"), std::string::npos);
  }
  for (const char* addr : {"[::1]:7777", "localhost:7777", "127.0.0.1:7777"}) {
    EXPECT_EQ(listen_refusal(addr, {}), std::nullopt) << addr;
    EXPECT_EQ(exposure_warning(addr), std::nullopt) << addr;
  }

  // Entries are trimmed and lower-cased, and blank ones dropped: " Box.LAN ,, " splits into three
  // pieces, of which one survives.
  const auto hosts = parse_allowed_hosts(" Box.LAN ,, ");
  EXPECT_EQ(hosts, std::vector<std::string>{"box.lan"});
  EXPECT_EQ(listen_refusal("0.0.0.0:7777", hosts), std::nullopt);
  // Listing a host lifts the refusal but not the warning, and an exposed address does not open the
  // browser by default.
  EXPECT_TRUE(exposure_warning("0.0.0.0:7777"));
  EXPECT_FALSE(should_open_browser(std::nullopt, "0.0.0.0:7777"));

  EXPECT_EQ(parse_allowed_hosts(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(parse_allowed_hosts(""), std::vector<std::string>{});
  // Bytes that are not valid UTF-8 count as no list at all, so an exposed address would still be
  // refused.
  EXPECT_EQ(parse_allowed_hosts("\xff\xfe"), std::vector<std::string>{});
  // Order and duplicates are kept: the repeated A.example appears twice in the result.
  EXPECT_EQ(parse_allowed_hosts("A.example, b.EXAMPLE ,A.example"),
            (std::vector<std::string>{"a.example", "b.example", "a.example"}));
}

// An explicit choice beats the address in both directions; the address decides just when the
// choice is nullopt.
TEST(ListenRule, BrowserChoiceAndUrls) {
  EXPECT_TRUE(should_open_browser(std::nullopt, "127.0.0.1:7777"));
  EXPECT_TRUE(should_open_browser(true, "0.0.0.0:7777"));
  EXPECT_FALSE(should_open_browser(false, "127.0.0.1:7777"));
  EXPECT_EQ(base_url("localhost:7777"), "http://localhost:7777/");
  // The token goes in as it is, without percent-encoding.
  EXPECT_EQ(entry_url("[::1]:7777", "a b&c"), "http://[::1]:7777/?token=a b&c");
}

}  // namespace
}  // namespace quarn::webd
