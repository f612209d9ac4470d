#pragma once
// The public share routes and the archive routes on the hub in-process: PostgreSQL, tokens of the
// key-set server, the folder store, shares written as rows, and the helpers that read a streamed
// archive back (chunked framing, whether it ended) and ask the installed zip readers about it.

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/pages/share_public.hpp"
#include "signal-server/tests/cloud_fixture.hpp"

namespace quarn::hub::testing {

// A chunked body taken apart: the data, and whether its last chunk came.
struct Dechunked {
  std::string data;
  bool complete = false;
};
inline Dechunked dechunk(std::string_view body) {
  Dechunked out;
  for (;;) {
    const auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return out;
    const std::size_t size = std::stoull(std::string(body.substr(0, eol)), nullptr, 16);
    body.remove_prefix(eol + 2);
    if (size == 0) {
      out.complete = body.starts_with("\r\n");
      return out;
    }
    if (body.size() < size) {
      out.data.append(body);
      return out;
    }
    out.data.append(body.substr(0, size));
    body.remove_prefix(std::min(body.size(), size + 2));
  }
}

class SharePublicFixture : public CloudHubFixture {
 protected:
  const std::string ALICE = "alice-7d21";

  void start(CloudHubOptions options = {}) {
    if (options.routes.empty()) options.routes = ServedRows{share_public_routes()};
    options.hub.trust_proxy = true;  // tests name their clients with X-Forwarded-For
    start_hub(std::move(options));
    if (state && state->cloud_store) {
      ASSERT_TRUE(on_hub(cloud_db(cloud())));
    }
  }

  void put(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(on_hub(cloud().object_store->put(cloud_object_key(ALICE, path), bytes))) << path;
  }
  // The stored file's modification time, on the folder store.
  void set_modified(const std::string& path, std::int64_t unix_secs) {
    const std::string file = folder.path() + "/" + cloud_object_key(ALICE, path);
    const timeval times[2] = {{static_cast<time_t>(unix_secs), 0}, {static_cast<time_t>(unix_secs), 0}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0) << file;
  }

  // A share row; `extra` adds ", column = value" pairs as "columns|values".
  void share(const std::string& token, const std::string& path, bool dir, const std::string& columns = {},
             const std::string& values = {}) {
    sql("INSERT INTO cloud_shares (token, owner_sub, path, is_dir, created_at" + columns + ") VALUES ('" + token +
        "', '" + ALICE + "', '" + path + "', " + (dir ? "true" : "false") + ", 1" + values + ")");
  }
  void plan(const std::string& word) {
    sql("INSERT INTO cloud_usage (user_sub, plan) VALUES ('" + ALICE + "', '" + word +
        "') ON CONFLICT (user_sub) DO UPDATE SET plan = EXCLUDED.plan");
  }

  // One GET (or another method) with extra header lines, from the client `from` when given.
  Answer get(const std::string& target, const std::string& headers = {}, const std::string& from = {},
             const std::string& method = "GET") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n" + headers;
    if (!from.empty()) req += "X-Forwarded-For: " + from + "\r\n";
    return parse_answer(http_request(port, req + "\r\n"));
  }

  std::int64_t downloads(const std::string& token) {
    return sql("SELECT downloads FROM cloud_shares WHERE token = '" + token + "'")[0][0].as<std::int64_t>();
  }
  std::int64_t egress() {
    const auto rows = sql("SELECT COALESCE(SUM(egress), 0) FROM cloud_traffic WHERE user_sub = '" + ALICE + "'");
    return rows[0][0].as<std::int64_t>();
  }
  void set_egress(std::int64_t bytes) {
    sql("INSERT INTO cloud_traffic (user_sub, ym, egress) VALUES ('" + ALICE + "', '" + traffic_month() + "', " +
        std::to_string(bytes) + ") ON CONFLICT (user_sub, ym) DO UPDATE SET egress = EXCLUDED.egress");
  }

  // An upload in progress for the owner to `path`.
  void uploading(const std::string& id, const std::string& path, std::uint64_t size, std::uint64_t received) {
    PendingUpload upload;
    upload.owner = ALICE;
    upload.path = path;
    upload.size = size;
    upload.received = received;
    std::lock_guard lock(cloud().uploads->mutex);
    cloud().uploads->uploads[id] = std::move(upload);
  }

  // Statements waiting for a row lock in this test's database.
  int waiting_updates() {
    return sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
               "'Lock' AND query LIKE 'UPDATE cloud_shares%'")[0][0]
        .as<int>();
  }

  std::string write_temp(const std::string& name, const std::string& bytes) {
    const std::string path = scratch.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  quarn::testing::TempDir scratch{"quarn-zip-check"};
};

inline std::string error_json(std::string_view message) { return R"({"error":)" + json::quote(message) + "}"; }

inline bool has_header(const Answer& a, const std::string& line) { return a.head.find(line) != std::string::npos; }

inline bool public_no_store(const Answer& a) {
  return has_header(a, "cache-control: no-store") && has_header(a, "referrer-policy: no-referrer") &&
         has_header(a, "x-content-type-options: nosniff") && has_header(a, "x-robots-tag: noindex");
}

}  // namespace quarn::hub::testing
