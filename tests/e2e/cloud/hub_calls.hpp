#pragma once
// What the share and send tests do beside the program: call the hub's routes through the front
// with curl (as the owner, with an access token from the provider's device grant, or as anyone),
// visit from a second address of this side, and open the share page in Chromium.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "signal-server/tests/share_page_browser.hpp"
#include "tests/e2e/cloud/world.hpp"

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
    using quarn::testing::run_command;
    auto* idp = world_.idp();
    if (!idp) {
      why = "no provider in this world";
      return {};
    }
    const auto start = run_command({"curl", "-sS", "-d", "client_id=" + idp->client_id(), "-d",
                                    "scope=openid offline_access api", idp->issuer() + "/device/auth"});
    const auto started = nlohmann::json::parse(start.output, nullptr, false);
    if (!started.is_object() || !started.contains("device_code") || !started.contains("user_code")) {
      why = "device/auth: " + start.output;
      return {};
    }
    idp->forget_browser_session();
    if (auto refused = idp->approve_device(started["user_code"].get<std::string>(), login); !refused.empty()) {
      why = refused;
      return {};
    }
    const auto granted = run_command({"curl", "-sS", "-d", "grant_type=urn:ietf:params:oauth:grant-type:device_code",
                                      "-d", "device_code=" + started["device_code"].get<std::string>(), "-d",
                                      "client_id=" + idp->client_id(), idp->issuer() + "/token"});
    const auto token = nlohmann::json::parse(granted.output, nullptr, false);
    if (!token.is_object() || !token.contains("access_token")) {
      why = "token: " + granted.output;
      return {};
    }
    return token["access_token"].get<std::string>();
  }

  // curl through the front: `args`, then the URL (a path is taken below the front's base).
  Fetched fetch(std::vector<std::string> args, const std::string& url) const {
    const std::string stem = fmt::format("{}/call{}", dir_.path(), serial_++);
    args.insert(args.begin(), {"-o", stem + ".body", "-D", stem + ".head", "-w", "%{http_code}"});
    const auto ran = world_.curl(args, url);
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
  std::string front_key_pin() const {
    const std::string script = fmt::format(
        "openssl s_client -connect {}:443 </dev/null 2>/dev/null | openssl x509 -pubkey -noout |"
        " openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64",
        world_.host());
    auto r = quarn::testing::run_command({"sh", "-c", script});
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == ' ')) r.output.pop_back();
    return r.exit_code == 0 ? r.output : std::string();
  }

  // Runs a script of the share page's browser tests against the front, with `extra` JSON members
  // added to the configuration (url, profile, downloads and sync folders are set here).
  std::map<std::string, std::string> browse(const std::string& script, const std::string& url,
                                            const std::string& extra = {}) const {
    std::filesystem::create_directories(dir_.path() + "/sync");
    const std::string config = "{\"url\":" + json::quote(url) + ",\"sync\":" + json::quote(dir_.path() + "/sync") +
                               ",\"profile\":" + json::quote(dir_.path() + "/profile") +
                               ",\"downloads\":" + json::quote(dir_.path() + "/downloads") +
                               ",\"pin\":" + json::quote(front_key_pin()) + ",\"script\":" + json::quote(script) +
                               extra + "}";
    // The runner takes scripts of the page tests' folder; this one lives beside this header.
    return quarn::hub::testing::PageBrowser::run("../../tests/e2e/cloud/front_page.js", config);
  }

  const std::string& scratch() const { return dir_.path(); }

 private:
  CloudWorld& world_;
  quarn::testing::TempDir dir_{"quarn-hub-calls"};
  mutable std::atomic<unsigned> serial_{0};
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
    auto added = quarn::testing::run_command({"ip", "addr", "add", addr_ + "/32", "dev", "n" + stem});
    if (added.exit_code != 0) {
      error_ = "ip addr add: " + added.output;
      return;
    }
    auto routed = world.in_ns({"ip", "route", "add", addr_ + "/32", "dev", "f" + stem});
    if (routed.exit_code != 0) error_ = "ip route add in the namespace: " + routed.output;
  }
  ~SecondVisitor() {
    if (!addr_.empty())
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
