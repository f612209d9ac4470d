/*
 * Runs a hub inside the test process and hands tests its raw HTTP answers, with the state behind
 * the pages set by SQL. A test calls start() first and, once that returns without a skip or
 * failure, writes rows with add_portal(), set_plan() or set_brand() and then sends requests. Test
 * and hub share one clock, so a time worked out from now() is on the hub's own scale. The token
 * add_portal() returns is the handle to the row it wrote.
 */
#pragma once
// The uploader's side of portals on the hub in-process: PostgreSQL, the folder store, the process
// clock replaced by the fixture's, loopback as the trusted proxy so each request names its network
// in X-Forwarded-For, and portals, owners, brands and packages written straight into the tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/portal/portal_package.hpp"
#include "signal-server/pages/portal_public.hpp"
#include "signal-server/limits/share_access.hpp"
#include "signal-server/tests/cloud_fixture.hpp"

namespace quarn::hub::testing {

inline constexpr const char* OWNER = "owner-5c0ffee1";
// NET_A and NET_A_OTHER_HOST agree in their first four groups, 2001:db8:a:1, so they are two hosts
// of one /64. NET_B differs in the third group and lies outside it.
inline constexpr const char* NET_A = "2001:db8:a:1::7";
inline constexpr const char* NET_A_OTHER_HOST = "2001:db8:a:1:ffff::9";
inline constexpr const char* NET_B = "2001:db8:b:1::7";

inline std::string error_json(std::string_view message) { return R"({"error":)" + json::quote(message) + "}"; }

// A portal row as a test wants it; the rest takes the table's defaults.
struct PortalSpec {
  std::string name = "Invoices";
  std::string message = "";
  std::string dest_path = "Inbox";
  bool require_email = false;
  std::optional<std::string> password;
  // Written as stored bytes when set, bypassing `password`.
  std::optional<std::string> raw_salt_hex;
  // Each raw value replaces its own column only: set alone, it is paired with the half made from
  // `password`, or with NULL.
  std::optional<std::string> raw_hash_hex;
  // The cast comes before the shift because 10 << 30 (10737418240) does not fit a 32-bit int.
  std::int64_t max_package_bytes = std::int64_t(10) << 30;
  std::int64_t max_daily_bytes = std::int64_t(20) << 30;
  std::int64_t day_bytes = 0;
  std::int64_t day_start = 0;
  std::optional<std::int64_t> expires_at;
  bool enabled = true;
  bool revoked = false;
  std::string owner = OWNER;
  // None: the owner gets no usage row (and reads as Free).
  std::optional<std::string> plan = "basic";
};

class PortalUploaderFixture : public CloudHubFixture {
 protected:
  void SetUp() override {
    CloudHubFixture::SetUp();
    set_app_clock(&clock);
  }
  void TearDown() override {
    CloudHubFixture::TearDown();
    set_app_clock(nullptr);
  }

  // The public portal routes are only a default for an empty list, while the loopback proxy is
  // added to whatever list the caller passes.
  void start(CloudHubOptions options = {}) {
    if (options.routes.empty()) options.routes = ServedRows{portal_public_routes()};
    options.hub.trusted_proxies.push_back(ProxyNetwork{*IpAddr::parse("127.0.0.0"), 8});
    // Read before the move below, which may leave `options` emptied.
    const bool tables = options.with_database;
    start_hub(std::move(options));
    // A skip or a fatal failure in a helper only returns from that helper, so it has to be looked
    // for here. A test calling start() has to do the same before it goes on.
    if (IsSkipped()) return;
    if (tables) {
      ASSERT_TRUE(on_hub(cloud_db(cloud())));
    }
  }

  std::int64_t now() const { return clock.unix_now(); }

  // One request from `network`, with extra header lines ("Name: value\r\n").
  Answer request(const std::string& method, const std::string& target, const std::string& body = {},
                 const std::string& headers = {}, const std::string& network = NET_A) {
    // `headers` is pasted in front of the blank line that ends the head, so each line in it must
    // bring its own \r\n. Only POST and PUT announce a body length; an empty body there is sent as
    // Content-Length: 0.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n";
    req += "X-Forwarded-For: " + network + "\r\n" + headers;
    if (method == "POST" || method == "PUT") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    return parse_answer(http_request(port, req));
  }
  static std::string pass_header(const std::string& value) { return "X-Quarn-Portal-Pass: " + value + "\r\n"; }

  static bool has(const Answer& a, const std::string& piece) { return a.head.find(piece) != std::string::npos; }
  static bool no_store_headers(const Answer& a) {
    // The leading \r\n ties each name to the start of a header line. The values are matched as
    // prefixes.
    return has(a, "\r\ncache-control: no-store") && has(a, "\r\nreferrer-policy: no-referrer") &&
           has(a, "\r\nx-content-type-options: nosniff") && has(a, "\r\nx-robots-tag: noindex");
  }
  static bool none_of_the_headers(const Answer& a) {
    // No \r\n here: for absence, a name found anywhere in the head counts against it.
    return !has(a, "cache-control:") && !has(a, "referrer-policy:") && !has(a, "x-content-type-options:") &&
           !has(a, "x-robots-tag:");
  }
  // The Retry-After value, -1 without one.
  static long retry_after(const Answer& a) {
    const auto at = a.head.find("\r\nretry-after: ");
    if (at == std::string::npos) return -1;
    // 15 is the length of the searched text, \r\n included. stol stops at the first character that
    // is no digit, so "60\r\n..." gives 60.
    return std::stol(a.head.substr(at + 15));
  }

  static std::string literal(const std::optional<std::string>& text) {
    if (!text) return "NULL";
    std::string out = "'";
    // A quote is doubled, so O'Brien becomes 'O''Brien'. No value is the bare word NULL, which
    // differs from the empty string ''.
    for (char c : *text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  static std::string literal(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "NULL"; }

  std::string add_portal(const PortalSpec& s = {}) {
    const std::string token = random_hex_id();
    std::string salt = "NULL", hash = "NULL";
    if (s.password) {
      const ShareSalt raw = new_share_salt();
      const auto h = share_password_hash(raw, *s.password);
      EXPECT_TRUE(h);
      salt = "'\\x" + hex_encode(raw) + "'::bytea";
      hash = "'\\x" + hex_encode(*h) + "'::bytea";
    }
    // Placed after the password branch so that stored bytes given by the test win.
    if (s.raw_salt_hex) salt = "'\\x" + *s.raw_salt_hex + "'::bytea";
    if (s.raw_hash_hex) hash = "'\\x" + *s.raw_hash_hex + "'::bytea";
    sql(fmt::format(
        "INSERT INTO cloud_portals (token, owner_sub, name, message, dest_path, require_email, pass_salt, pass_hash, "
        "max_package_bytes, max_daily_bytes, day_bytes, day_start, expires_at, enabled, revoked, created_at) "
        "VALUES ('{}', {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, 1)",
        token, literal(s.owner), literal(s.name), literal(s.message), literal(s.dest_path), s.require_email, salt,
        hash, s.max_package_bytes, s.max_daily_bytes, s.day_bytes, s.day_start, literal(s.expires_at), s.enabled,
        s.revoked));
    // The usage row belongs to the owner, not the portal: a second portal of the same owner with
    // another plan changes it for both, and a portal without a plan leaves an existing row alone.
    if (s.plan) set_plan(s.owner, *s.plan);
    return token;
  }
  void set_plan(const std::string& sub, const std::string& plan) {
    sql(fmt::format("INSERT INTO cloud_usage (user_sub, plan) VALUES ({0}, {1}) ON CONFLICT (user_sub) DO UPDATE "
                    "SET plan = {1}",
                    literal(sub), literal(plan)));
  }
  void set_brand(const std::string& sub, const std::string& name, bool logo) {
    sql(fmt::format("INSERT INTO cloud_branding (user_sub, name, logo_mime, logo_bytes, updated_at) VALUES "
                    "({}, {}, {}, {}, 5)",
                    literal(sub), literal(name), logo ? "'image/png'" : "NULL", logo ? "10" : "NULL"));
  }
  // `table` is pasted in as it is, so a condition may follow the name: "cloud_portals WHERE
  // revoked".
  std::int64_t count(const std::string& table) { return sql("SELECT count(*) FROM " + table)[0][0].as<std::int64_t>(); }
};

}  // namespace quarn::hub::testing
