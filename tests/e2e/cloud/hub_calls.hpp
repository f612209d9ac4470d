#pragma once
// What the share and send tests do beside the program: call the hub's routes through the front
// with curl (as the owner, with an access token from the provider's device grant, or as anyone),
// visit from a second address of this side, and open the share page in Chromium.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "signal-server/tests/share_page_browser.hpp"
#include "tests/e2e/cloud/provider_token.hpp"
#include "tests/e2e/cloud/world.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/host_network.hpp"
#include "tests/support/netns.hpp"

namespace quarn::e2e {

// One answer of the hub as curl saw it through the front.
struct Fetched {
  int status = 0;
  std::string headers, body, error;

  // The value of a response header (the last one of that name), empty when absent.
  std::string header(std::string_view name) const {
    std::string found;
    std::size_t at = 0;
    while (at < headers.size()) {
      const std::size_t end = std::min(headers.find('\n', at), headers.size());
      std::string_view line(headers.data() + at, end - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::size_t colon = line.find(':');
      if (colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        found = std::string(value);
      }
      at = end + 1;
    }
    return found;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class HubCalls {
 public:
  explicit HubCalls(CloudWorld& world) : world_(world) {}

  // An access token for `login` from the provider's device grant, as the program gets one; empty,
  // with the reason in `why`, when the provider refused.
  std::string access_token(const std::string& login, std::string& why) const {
    return provider_access_token(world_, login, why);
  }

  // curl through the front: `args`, then the URL (a path is taken below the front's base).
  Fetched fetch(std::vector<std::string> args, const std::string& url) const { return fetch_in({}, std::move(args), url); }
  // The same from the browser's namespace (once `browse` has made it), as the visitor the browser was.
  Fetched fetch_as_browser(std::vector<std::string> args, const std::string& url) const {
    return fetch_in(visitor_, std::move(args), url);
  }
  // The same as the owner, with the bearer token.
  Fetched as_owner(const std::string& token, std::vector<std::string> args, const std::string& url) const {
    args.insert(args.begin(), {"-H", "Authorization: Bearer " + token});
    return fetch(std::move(args), url);
  }
  // A JSON body sent as the owner.
  Fetched post_json(const std::string& token, const std::string& method, const std::string& url,
                    const std::string& body) const {
    return as_owner(token, {"-X", method, "-H", "Content-Type: application/json", "--data-binary", body}, url);
  }

  // The SHA-256 of the front's certificate key, base64, for Chromium to accept that certificate alone.
  std::string front_key_pin() const { return world_.front_spki(); }

  // Runs a script of the share page's browser tests against the front, with `extra` JSON members
  // added to the configuration (url, profile, downloads and sync folders are set here). The
  // browser runs in a namespace of its own, joined to the front's by a veth pair: Chromium drops
  // requests in flight when this side's interfaces change, which other worlds starting and
  // stopping beside this one do all the time.
  std::map<std::string, std::string> browse(const std::string& script, const std::string& url,
                                            const std::string& extra = {}) {
    std::map<std::string, std::string> out;
    if (auto why = visitor_namespace(); !why.empty()) {
      out["error"] = why;
      return out;
    }
    std::filesystem::create_directories(dir_.path() + "/sync");
    const std::string config = "{\"url\":" + json::quote(url) + ",\"sync\":" + json::quote(dir_.path() + "/sync") +
                               ",\"profile\":" + json::quote(dir_.path() + "/profile") +
                               ",\"downloads\":" + json::quote(dir_.path() + "/downloads") +
                               ",\"pin\":" + json::quote(front_key_pin()) + ",\"script\":" + json::quote(script) +
                               extra + "}";
    using quarn::hub::testing::PageBrowser;
    const auto done = visitors_.exec(
        visitor_,
        {"env", "QUARN_PUPPETEER=" + (PageBrowser::puppeteer_dir() / "node_modules" / "puppeteer-core").string(),
         "QUARN_CHROMIUM=" + PageBrowser::chromium(), "node",
         quarn::testing::source_path().string() + "/tests/e2e/cloud/front_page.js", config},
        std::chrono::seconds(240));
    // The script's last line is one flat JSON object of texts.
    const auto last = done.output.rfind("\n{");
    const auto parsed = last == std::string::npos ? nlohmann::json()
                                                  : nlohmann::json::parse(done.output.substr(last + 1), nullptr, false);
    if (!parsed.is_object()) {
      out["error"] = "no result: " + done.output;
      return out;
    }
    for (const auto& [key, value] : parsed.items())
      if (value.is_string()) out[key] = value.get<std::string>();
    if (done.exit_code != 0 && !out.contains("error")) out["error"] = done.output;
    return out;
  }

  const std::string& scratch() const { return dir_.path(); }

 private:
  // curl in a namespace ("" for this one).
  Fetched fetch_in(const std::string& ns, std::vector<std::string> args, const std::string& url) const {
    const std::string stem = fmt::format("{}/call{}", dir_.path(), serial_++);
    std::vector<std::string> argv{"curl", "-sS", "--cacert", world_.ca_file(), "-o", stem + ".body", "-D", stem + ".head",
                                  "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url.starts_with("/") ? world_.base_url() + url : url);
    const auto ran = ns.empty() ? quarn::testing::run_command(argv, {}, std::chrono::seconds(120))
                                : visitors_.exec(ns, argv, std::chrono::seconds(120));
    Fetched f;
    f.headers = quarn::testing::read_file_text(stem + ".head");
    f.body = quarn::testing::read_file_text(stem + ".body");
    if (ran.exit_code != 0) f.error = ran.output;
    try {
      f.status = std::stoi(ran.output.substr(ran.output.size() >= 3 ? ran.output.size() - 3 : 0));
    } catch (const std::exception&) {
      f.error += " (no status)";
    }
    return f;
  }

  // The browser's namespace, made on first use: 10.95.x.y/30 beside the world's 10.97.x.y/30, with
  // a route to the front's address. Empty when it is there.
  std::string visitor_namespace() {
    if (!visitor_.empty()) return {};
    const std::string near = world_.near_host();
    const auto dot = near.rfind('.');
    if (!near.starts_with("10.97.") || dot == std::string::npos) return "unexpected near address " + near;
    const std::string net = "10.95." + near.substr(6, dot - 6) + ".";
    const int low = std::stoi(near.substr(dot + 1));  // the /30's first host
    const std::string browser_addr = net + std::to_string(low), front_addr = net + std::to_string(low + 1);
    const std::string ns = visitors_.add("cb");
    // Without IPv6 the veth end gets no link-local address whose arrival, seconds later, would be
    // one more change for the browser to drop its requests over.
    for (const char* knob : {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"}) {
      const auto set = visitors_.exec(ns, {"sysctl", "-qw", knob});
      if (set.exit_code != 0) return std::string("sysctl ") + knob + ": " + set.output;
    }
    visitors_.link(ns, browser_addr + "/30", world_.ns(), front_addr + "/30");
    const auto routed = visitors_.exec(ns, {"ip", "route", "add", world_.host() + "/32", "via", front_addr});
    if (routed.exit_code != 0) return "ip route add in the browser's namespace: " + routed.output;
    visitor_ = ns;
    return {};
  }

  CloudWorld& world_;
  quarn::testing::TempDir dir_{"quarn-hub-calls"};
  mutable std::atomic<unsigned> serial_{0};
  quarn::testing::NetNamespaces visitors_;
  std::string visitor_;
};

// A second address on this side of the veth pair, routed back from the front's namespace, so the
// hub sees a visitor other than the one at world.near_host(). Gone with the world's namespace.
class SecondVisitor {
 public:
  explicit SecondVisitor(CloudWorld& world) : world_(world) {
    const std::string near = world.near_host();
    if (!near.starts_with("10.97.")) {
      error_ = "unexpected near address " + near;
      return;
    }
    addr_ = "10.96." + near.substr(6);
    const std::string stem = world.ns().substr(0, 13);
    const quarn::testing::HostNetworkLock change(quarn::testing::HostNetworkLock::Mode::Change);
    auto added = quarn::testing::run_command({"ip", "addr", "add", addr_ + "/32", "dev", "n" + stem});
    if (added.exit_code != 0) {
      error_ = "ip addr add: " + added.output;
      return;
    }
    auto routed = world.in_ns({"ip", "route", "add", addr_ + "/32", "dev", "f" + stem});
    if (routed.exit_code != 0) error_ = "ip route add in the namespace: " + routed.output;
  }
  ~SecondVisitor() {
    if (addr_.empty()) return;
    const quarn::testing::HostNetworkLock change(quarn::testing::HostNetworkLock::Mode::Change);
    quarn::testing::run_command({"ip", "addr", "del", addr_ + "/32", "dev", "n" + world_.ns().substr(0, 13)});
  }
  SecondVisitor(const SecondVisitor&) = delete;
  SecondVisitor& operator=(const SecondVisitor&) = delete;

  const std::string& error() const { return error_; }
  // curl arguments that send from this address.
  std::vector<std::string> from() const { return {"--interface", addr_}; }

 private:
  CloudWorld& world_;
  std::string addr_, error_;
};

// Unpacks an archive with Python's zipfile, which checks every entry's CRC first; empty on success.
inline std::string unpack(const std::string& zip, const std::string& into) {
  const auto r = quarn::testing::run_command(
      {"python3", "-c", "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); bad = z.testzip();"
                        " sys.exit('bad entry ' + bad) if bad else z.extractall(sys.argv[2])",
       zip, into});
  return r.exit_code == 0 ? std::string() : r.output;
}

// The share token at the end of a link the hub handed out.
inline std::string link_token(const std::string& url) {
  std::string_view u = url;
  while (!u.empty() && (u.back() == '\n' || u.back() == '\r')) u.remove_suffix(1);
  return std::string(u.substr(u.rfind('/') + 1));
}

// Lines of the front's log that start with `prefix` ("GET /storage/s/…").
inline std::vector<std::string> log_lines(const CloudWorld& world, const std::string& prefix) {
  std::vector<std::string> out;
  const std::string log = world.access_log();
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, end - at);
    if (line.starts_with(prefix)) out.push_back(line);
    at = end + 1;
  }
  return out;
}

}  // namespace quarn::e2e
