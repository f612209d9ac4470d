// The daemon's guard end to end: alice's quarnd, signed in at the world's hub, hosts a file from
// its page to bob's `quarn recv`; while the transfer waits for its security code, pages of other
// origins in alice's browser profile try the daemon and get nothing; the code confirmed, the bytes
// arrive. A restart under a new token leaves the open page unauthorized until a second start's
// entry URL; a POST without the CSRF token is refused; a listener of another user on the port gets
// no token and the daemon refuses to call it its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "core/json.hpp"
#include "tests/e2e/daemon/daemon_world.hpp"
#include "tests/support/daemon/foreign_listener.hpp"
#include "tests/support/http_stub.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* FOREIGN = "quarn-foreign.example";

// A page of another origin that tries the daemon at `port` as a hostile page would: its event
// socket, two reads of the settings and a write to them. `window.got` holds what reached it.
std::string probe_page(std::uint16_t port) {
  return fmt::format(R"(<!doctype html><meta charset="utf-8"><title>another page</title><p id="t">probing</p>
<script>
window.got = []; window.done = false;
const daemon = "http://127.0.0.1:{0}";
let pending = 4;
const settle = () => {{ if (--pending === 0) {{ window.done = true; document.getElementById("t").textContent = "probed: " + window.got.length + " answers read"; }} }};
const ws = new WebSocket("ws://127.0.0.1:{0}/api/events");
ws.onopen = () => {{ window.got.push("socket open"); setTimeout(() => ws.close(), 5000); }};
ws.onmessage = (e) => window.got.push(String(e.data));
ws.onclose = settle;
// A read the page could use (CORS asks with the page's Origin), and one whose answer stays opaque
// to it (the browser sends no Origin with it).
fetch(daemon + "/api/settings?cors", {{ credentials: "include" }})
  .then((r) => r.text()).then((t) => {{ if (t) window.got.push(t); }}, () => {{}}).then(settle);
fetch(daemon + "/api/settings?opaque", {{ mode: "no-cors", credentials: "include" }})
  .then((r) => r.text()).then((t) => {{ if (t) window.got.push(t); }}, () => {{}}).then(settle);
fetch(daemon + "/api/settings", {{ method: "POST", mode: "no-cors", credentials: "include",
  headers: {{ "content-type": "text/plain" }}, body: JSON.stringify({{ security_profile: "simple" }}) }})
  .then(settle, settle);
</script>)",
                     port);
}

std::string digits(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// The digits of the security code a `quarn` run printed.
std::string printed_code(const std::string& err) {
  constexpr std::string_view MARK = "verification code (SAS): ";
  const auto at = err.find(MARK);
  if (at == std::string::npos) return {};
  const auto from = at + MARK.size();
  return digits(err.substr(from, err.find("  ", from) - from));
}

// Every settings file of the daemon's home, with its bytes' BLAKE3.
std::map<std::string, std::string> settings_files(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && it->path().filename().string().starts_with("gui_settings"))
      out[it->path().string()] = file_blake3(it->path().string());
  return out;
}

std::string member(const std::string& body, std::string_view key) {
  auto v = json::parse(body);
  const json::Value* m = v && v->as_object() ? v->as_object()->find(key) : nullptr;
  return m ? json::to_string(*m) : "<absent>";
}

class Guard : public DaemonSuite {};

TEST_F(Guard, OtherOriginsGetNothingAndTheDaemonKnowsItsOwn) {
  DaemonUser& alice = daemon_user("alice", true);
  CloudUser& bob = world_->signed_in("bob");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(start(alice));
  // Both sides must confirm the code, so the transfer waits for the page.
  ASSERT_EQ(alice.client().post("/api/settings", R"({"security_profile":"paranoid"})").status, 200);
  const std::string file = alice.work("offer/secret-plans.bin");
  write_random_file(file, 3 * 1024 * 1024 + 11, 61);
  const std::uint16_t port = alice.daemon().port();
  quarn::testing::HttpStub other([page = probe_page(port)](const quarn::testing::StubRequest&) {
    return quarn::testing::StubResponse{200, page, "text/html; charset=utf-8"};
  });
  ASSERT_TRUE(other.ok());

  json::Object config = alice.page_config();
  const std::string code = fresh_code();
  config.set("code", code);
  config.set("file", file);
  config.set("daemonOrigin", fmt::format("http://127.0.0.1:{}", port));
  config.set("otherPortUrl", fmt::format("http://127.0.0.1:{}/probe.html", other.port()));
  config.set("localhostUrl", fmt::format("http://localhost:{}/probe.html", other.port()));
  config.set("otherSiteUrl", fmt::format("http://{}:{}/probe.html", FOREIGN, other.port()));
  config.set("rebindUrl", fmt::format("http://{}:{}/?token={}", FOREIGN, port, alice.daemon().token()));
  config.set("browserArgs", json::Array{fmt::format("--host-resolver-rules=MAP {} 127.0.0.1", FOREIGN)});
  auto script = run_script("guard.js", std::move(config));

  ASSERT_TRUE(reached("hosting", script)) << ended(script);
  const std::string out_dir = bob.home() + "/received";
  // The host's level makes the code a question on both sides: bob answers his.
  Proc recv = bob.start({"--yes", "recv", "--signal", world_->signal_url(), "--code", code, "--out", out_dir}, {},
                        SILENT_STDIN);
  ASSERT_TRUE(recv.wait_for_err("Do the codes match? [y/N]", 180s)) << recv.err();
  ASSERT_TRUE(recv.write_stdin("y\n"));
  const auto settings_before = settings_files(alice.daemon_home().home());
  ASSERT_FALSE(settings_before.empty());
  go("hosting");

  ASSERT_TRUE(reached("probed", script)) << ended(script) << recv.err();
  // Nothing the probes sent changed a setting.
  EXPECT_EQ(settings_files(alice.daemon_home().home()), settings_before);
  EXPECT_EQ(member(alice.client().get("/api/settings").body, "security_profile"), "\"paranoid\"");
  go("probed");

  ASSERT_TRUE(reached("confirmed", script)) << ended(script);
  EXPECT_EQ(recv.wait(180s), 0) << recv.err();
  const std::string sent = file_blake3(file), got = file_blake3(out_dir + "/secret-plans.bin");
  EXPECT_FALSE(sent.empty());
  EXPECT_EQ(got, sent);
  go("confirmed");

  // Restarted on its port with a new token.
  ASSERT_TRUE(reached("restart", script)) << ended(script);
  const std::string old_token = alice.daemon().token();
  alice.stop_daemon();
  ASSERT_NO_FATAL_FAILURE(start(alice, {}, port));
  EXPECT_NE(alice.daemon().token(), old_token);
  go("restart");

  // A second start opens the running daemon's page and leaves it running.
  ASSERT_TRUE(reached("second", script)) << ended(script);
  const auto second = alice.run_daemon({"--addr", alice.daemon().addr(), "--signal", world_->signal_url()});
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_NE(second.output.find("quarnd: already running at " + alice.daemon().base_url() + " — opening the browser\n"),
            std::string::npos)
      << second.output;
  const auto opened = alice.daemon_home().wait_for_opened(1);
  ASSERT_EQ(opened, std::vector<std::string>{alice.daemon().entry_url()});
  hand("opened", opened.front());
  go("second");
  auto out = script.get();
  ASSERT_EQ(out["error"], "");

  // What the probes met.
  auto read = [](const std::string& text) {
    auto v = json::parse(text);
    return v && v->as_object() ? *v->as_object() : json::Object{};
  };
  const json::Object other_port = read(out["otherPort"]), other_site = read(out["otherSite"]),
                     localhost = read(out["localhost"]);
  // A read without Origin (the opaque one) is refused by the browser's fetch metadata, which names
  // another page of this machine "same-site" and a foreign one "cross-site".
  const struct {
    const json::Object* probe;
    std::string statuses;
  } probes[] = {
      {&other_port, R"(["GET /api/settings?cors 403","GET /api/settings?opaque 403","POST /api/settings 403"])"},
      {&other_site, R"(["GET /api/settings?cors 403","GET /api/settings?opaque 403","POST /api/settings 403"])"},
      {&localhost, R"(["GET /api/settings?cors 403","GET /api/settings?opaque 403","POST /api/settings 403"])"},
  };
  for (const auto& [probe, statuses] : probes) {
    SCOPED_TRACE(json::to_string(*probe));
    ASSERT_TRUE(probe->find("statuses"));
    EXPECT_EQ(json::to_string(*probe->find("statuses")), statuses);
    EXPECT_EQ(json::to_string(*probe->find("got")), "[]");
    const std::string console = json::to_string(*probe->find("console"));
    EXPECT_NE(console.find("/api/events' failed: Error during WebSocket handshake: Unexpected response code: 403"),
              std::string::npos);
    const std::string text = json::to_string(*probe->find("text"));
    EXPECT_EQ(text.find(digits(out["code"])), std::string::npos);
    EXPECT_EQ(text.find("secret-plans"), std::string::npos);
  }
  // The page of another loopback port is of the daemon's site: its requests carried the cookie.
  EXPECT_EQ(json::to_string(*other_port.find("cookie")), "true");
  EXPECT_EQ(json::to_string(*other_site.find("cookie")), "false");
  // Under the name localhost the page is of another site than 127.0.0.1: no cookie either.
  EXPECT_EQ(json::to_string(*localhost.find("cookie")), "false");
  EXPECT_EQ(out["rebindStatus"], "403");
  EXPECT_EQ(out["rebindText"], "cross-origin or non-loopback request rejected");
  // The daemon's own page had the code all along, the one the receiver printed.
  EXPECT_EQ(digits(out["code"]), printed_code(recv.err()));
  EXPECT_EQ(out["ownFaults"], "");
  EXPECT_NE(out["unauthorized"].find("This page is no longer authorized"), std::string::npos) << out["unauthorized"];
  EXPECT_NE(out["unauthorized"].find("Quarn was restarted. Start Quarn again: it opens an authorized page for you."),
            std::string::npos);
  EXPECT_EQ(out["rechecked"], "200");
  EXPECT_EQ(out["reopenedAt"], alice.daemon().base_url());

  // A POST without the CSRF token, from a client that has everything else.
  quarn::testing::DaemonClient no_csrf = alice.client();
  no_csrf.csrf.reset();
  const auto unguarded = no_csrf.post("/api/settings", R"({"security_profile":"simple"})");
  EXPECT_EQ(unguarded.status, 403);
  EXPECT_EQ(unguarded.body, "missing or invalid CSRF token");
  EXPECT_EQ(member(alice.client().get("/api/settings").body, "security_profile"), "\"paranoid\"");

  // Another user's listener on a port this daemon would take: no token goes to it.
  std::string squatter_seen = "skipped: " + quarn::testing::ForeignListener::unavailable_reason();
  int squatter_exit = -1;
  if (quarn::testing::ForeignListener::unavailable_reason().empty()) {
    quarn::testing::ForeignListener squatter;
    ASSERT_TRUE(squatter.ok()) << squatter.seen();
    const auto r = alice.run_daemon({"--addr", fmt::format("127.0.0.1:{}", squatter.port()), "--signal", world_->signal_url()});
    squatter_exit = r.exit_code;
    squatter_seen = squatter.seen();
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("(the port is in use by something that does not look like quarnd)"), std::string::npos)
        << r.output;
    EXPECT_EQ(squatter.seen(), "GOT /api/defaults token=None\n");
    EXPECT_TRUE(fs::exists(alice.daemon_home().token_file()));
  }

  json::Object facts;
  facts.set("otherPort", other_port);
  facts.set("otherSite", other_site);
  facts.set("localhost", localhost);
  facts.set("rebindStatus", out["rebindStatus"]);
  facts.set("bytesEqual", got == sent);
  facts.set("blake3", got);
  facts.set("restartedTokenDiffers", alice.daemon().token() != old_token);
  facts.set("secondStartExit", second.exit_code);
  facts.set("postWithoutCsrf", unguarded.status);
  facts.set("squatterExit", squatter_exit);
  facts.set("squatterSaw", squatter_seen);
  report("guard", std::move(facts));
}

}  // namespace
}  // namespace quarn::e2e
