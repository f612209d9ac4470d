/*
 * Takes a portal package from creation to stored bytes: a test starts the hub, creates a package
 * on a portal and passes the returned id and grant back into each later call. The route helpers
 * speak HTTP, while gate and book run the hub's coroutines directly and turn their errors into
 * replies. Further helpers read the tables, the in-flight counts and the store, so that a test can
 * compare a reply with what was recorded. A held request keeps one part unfinished while other
 * calls go on. start comes before any helper that uses the hub.
 */
#pragma once
// Portal packages driven through the uploader's routes on the hub in-process, with the store behind
// a FaultyObjectStore: packages created as the page creates them, bookings, multipart uploads, the
// parts the hub is receiving, and what the tables and the store hold afterwards.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/core.h>

#include "core/integrity.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/portal/portal_package_finish.hpp"
#include "signal-server/portal/portal_package_upload.hpp"
#include "signal-server/portal/portal_single_upload.hpp"
#include "signal-server/tests/portal_uploader_fixture.hpp"

namespace quarn::hub::testing {

// 64 bits wide, so sizes multiplied from it are computed in 64 bits too.
inline constexpr std::uint64_t MIB = std::uint64_t(1) << 20;

// A request whose body is held back part-way until the test lets it go on.
class HeldRequest {
 public:
  // Connects over loopback and sends the head with the opening bytes. A failure throws nothing, so
  // the caller has to look at ok().
  HeldRequest(std::uint16_t port, const std::string& head, const std::string& first) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The chain stops at the first failure, so connect never gets a negative descriptor and
    // nothing is sent on an unconnected socket.
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && send_all(head + first);
  }
  ~HeldRequest() {
    // Dropping the object without finish() closes the connection while the body is still short of
    // its announced length.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;
  bool ok() const { return ok_; }

  // Sends the remaining body, then reads until the hub closes the connection. The head must ask
  // for Connection: close, or the read could go on waiting after the reply. If the send fails, the
  // answer is a default one.
  Answer finish(const std::string& rest) {
    if (!send_all(rest)) return {};
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    return parse_answer(raw);
  }

 private:
  bool send_all(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      // send may take only some of the bytes, so the loop goes on from where it stopped.
      // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
      // SIGPIPE, which would end the test process.
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
};

class PortalUpload : public PortalUploaderFixture {
 protected:
  // Replaces whatever the caller set for the store and the routes; the other options pass through.
  void start(CloudHubOptions options = {}) {
    options.faulty_store = true;
    options.routes = ServedRows{portal_upload_routes(), portal_single_upload_routes(), portal_finish_routes(), portal_public_routes()};
    PortalUploaderFixture::start(std::move(options));
  }

  struct Package {
    std::string id;
    std::string grant;
  };
  // A package created through the route, declaring `files` ("path:size" pieces).
  Package create(const std::string& token, const std::vector<std::pair<std::string, std::uint64_t>>& files,
                 const std::string& fields = R"(,"senderName":"Ann")", const std::string& network = NET_A) {
    std::string list = "[";
    for (const auto& [path, size] : files)
      list += (list.size() > 1 ? "," : "") + fmt::format(R"({{"path":{},"size":{}}})", json::quote(path), size);
    // fields follows the file list directly, so it is either empty or starts with a comma.
    const Answer a = request("POST", "/storage/p/" + token + "/package", R"({"files":)" + list + "]" + fields + "}",
                             {}, network);
    EXPECT_EQ(a.status, 200) << a.body;
    const auto v = json::parse(a.body);
    if (!v || !v->as_object()) return {};
    return {*v->as_object()->find("packageId")->as_string(), *v->as_object()->find("grant")->as_string()};
  }
  std::expected<PackageGrant, StringResponse> gate(const std::string& token, const Package& p) {
    auto grant = on_hub(load_package_grant(cloud(), token, p.id, p.grant));
    if (!grant) return std::unexpected(cloud_error_reply(grant.error()));
    return std::move(*grant);
  }
  // Passes the gate first, since booking takes the loaded grant and not the id. The budget table
  // belongs to the caller, so several bookings can draw on the same one. network must be a valid
  // address.
  std::expected<std::string, StringResponse> book(const std::string& token, const Package& p, const std::string& path,
                                                  std::uint64_t size, BudgetTable& budgets,
                                                  const char* network = NET_A) {
    auto g = gate(token, p);
    EXPECT_TRUE(g);
    if (!g) return std::unexpected(std::move(g.error()));
    auto booked = on_hub(book_package_file(cloud(), budgets, *g, rate_key(*IpAddr::parse(network)), path, size));
    if (!booked) return std::unexpected(error_reply(booked.error()));
    return std::move(*booked);
  }
  Answer init(const std::string& token, const Package& p, const std::string& path, std::uint64_t size,
              const std::string& extra = R"(,"maxPartSize":4194304)", const std::string& network = NET_A) {
    // json::quote supplies the quotes around the path, so the template has none there. extra
    // starts with a comma unless it is empty.
    return request("POST", "/storage/p/" + token + "/upload/init",
                   fmt::format(R"({{"pkg":"{}","grant":"{}","path":{},"size":{}{}}})", p.id, p.grant, json::quote(path),
                               size, extra),
                   {}, network);
  }
  // Empty when the reply is no JSON object or names no upload, so callers can test for a refused
  // init.
  static std::string upload_id(const Answer& a) {
    const auto v = json::parse(a.body);
    if (!v || !v->as_object() || !v->as_object()->find("uploadId")) return "";
    return *v->as_object()->find("uploadId")->as_string();
  }
  // The values are joined unescaped and must already be fit for a URL.
  std::string query(const Package& p, const std::string& id) {
    return "pkg=" + p.id + "&grant=" + p.grant + "&id=" + id;
  }
  // n is text, so a test can also send a part number that is malformed.
  Answer part(const std::string& token, const Package& p, const std::string& id, const std::string& n,
              const std::string& bytes, const std::string& headers = {}) {
    return request("PUT", "/storage/p/" + token + "/upload/part?" + query(p, id) + "&n=" + n, bytes, headers);
  }
  Answer status(const std::string& token, const Package& p, const std::string& id) {
    return request("GET", "/storage/p/" + token + "/upload/status?" + query(p, id));
  }
  Answer complete(const std::string& token, const Package& p, const std::string& id) {
    return request("POST", "/storage/p/" + token + "/upload/complete",
                   fmt::format(R"({{"pkg":"{}","grant":"{}","uploadId":"{}"}})", p.id, p.grant, id));
  }
  // A part request from NET_A whose body stops after `first` bytes.
  std::unique_ptr<HeldRequest> hold_part(const std::string& token, const Package& p, const std::string& id,
                                         const std::string& n, std::size_t length, std::size_t first) {
    // Content-Length announces the whole body, so the hub goes on waiting for length - first
    // bytes: with 10 and 4, finish() has to supply 6. Connection: close is what lets finish() see
    // the end of the reply.
    const std::string head = "PUT /storage/p/" + token + "/upload/part?" + query(p, id) + "&n=" + n +
                             " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\nX-Forwarded-For: " + NET_A +
                             "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    auto held = std::make_unique<HeldRequest>(port, head, std::string(first, 'h'));
    EXPECT_TRUE(held->ok());
    return held;
  }
  // Parts being received under the portal's key.
  std::uint32_t in_flight(const std::string& token) {
    InflightParts& parts = *cloud().inflight;
    // The hub changes these counts while a test polls them, so the lookup holds the table's own
    // lock. A portal without an entry counts as 0.
    std::lock_guard lock(parts.mutex);
    const auto it = parts.counts.find("portal:" + token);
    return it == parts.counts.end() ? 0 : it->second;
  }
  // Waits, without any deadline of its own, until the hub has admitted `n` parts of the portal.
  void await_in_flight(const std::string& token, std::uint32_t n) {
    while (in_flight(token) < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::int64_t day_bytes(const std::string& token) {
    return sql("SELECT day_bytes FROM cloud_portals WHERE token = '" + token + "'")[0][0].as<std::int64_t>();
  }
  std::string folder_of(const Package& p) {
    // A package without a folder reads as '-'.
    const auto r = sql("SELECT coalesce(folder, '-') FROM cloud_packages WHERE id = '" + p.id + "'");
    return r[0][0].as<std::string>();
  }
  // files|bytes of the package, the file's uploaded flag, the owner's portal ingress of the month.
  std::string recorded(const Package& p, const std::string& path) {
    // concat_ws leaves out NULLs: a path with no file row drops the flag altogether, giving three
    // fields instead of four, while a file not yet uploaded shows 'f'.
    return sql(fmt::format(
                   "SELECT concat_ws('|', k.files, k.bytes, (SELECT uploaded_at IS NOT NULL FROM cloud_package_files "
                   "WHERE package_id = k.id AND path = '{}'), coalesce((SELECT sum(portal_ingress) FROM cloud_traffic "
                   "WHERE user_sub = k.owner_sub), 0)) FROM cloud_packages k WHERE k.id = '{}'",
                   path, p.id))[0][0]
        .as<std::string>();
  }
  // The stored object's bytes, read through the store in use.
  std::string stored_bytes(const std::string& path) {
    // Store and key are parameters, not captures, so the key lives in the coroutine's own frame.
    // Errors come back as text in angle brackets, which makes a failed comparison show the cause.
    auto read = on_hub([](s3::ObjectStore& store, std::string key) -> boost::asio::awaitable<std::string> {
      auto stream = co_await store.get(std::move(key), std::nullopt);
      if (!stream) co_return "<" + stream.error().message + ">";
      std::string out;
      for (;;) {
        auto chunk = co_await (*stream)->next();
        if (!chunk) co_return "<" + chunk.error().message + ">";
        // An empty chunk marks the end of the object.
        if (chunk->empty()) co_return out;
        out += *chunk;
      }
    }(*cloud().object_store, cloud_object_key(OWNER, path)));
    return read;
  }
  static Hash32 digest(std::string_view bytes) {
    return blake3_hash(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Starts an upload of `data` with 4 MiB parts and sends them last first; the upload id.
  std::string send_reversed(const std::string& token, const Package& p, const std::string& path,
                            const std::string& data) {
    const std::string id = upload_id(init(token, p, path, data.size()));
    EXPECT_FALSE(id.empty());
    // Rounds up: 5 MiB gives 2 parts, of which substr cuts the last to 1 MiB. Empty data gives
    // none.
    const std::size_t parts = (data.size() + 4 * MIB - 1) / (4 * MIB);
    // Testing before the decrement keeps the unsigned index from wrapping: 2 parts are sent as 1,
    // then 0.
    for (std::size_t n = parts; n-- > 0;) {
      const Answer a = part(token, p, id, std::to_string(n), data.substr(n * 4 * MIB, 4 * MIB));
      EXPECT_EQ(a.status, 200) << n << ": " << a.body;
      EXPECT_TRUE(no_store_headers(a));
    }
    return id;
  }
  // The bytes repeat every 251 positions, which does not divide 4 MiB, so neighbouring parts begin
  // at different points of the pattern and parts stored in the wrong order change the content.
  static std::string pattern(std::size_t n, char seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 7919) % 251);
    return out;
  }
};

}  // namespace quarn::hub::testing
