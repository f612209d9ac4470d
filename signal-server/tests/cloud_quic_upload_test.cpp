// Uploads over the hub's cloud QUIC endpoint with a real client on loopback: one put up to 8 MiB
// and a multipart writer above, the refusals and their statuses, a short or reset body giving the
// whole booking back, bytes past the size never read, overwrites, and uploads racing HTTP inits
// for an account's last bytes (real PostgreSQL, local folder behind a recording store).
#include "signal-server/planes/cloud_quic.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_upload_target.hpp"
#include "signal-server/tests/cloud_fixture.hpp"
#include "signal-server/tests/recording_store.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn::hub {
namespace {

namespace asio = boost::asio;
using testing::CloudHubFixture;
using testing::CloudHubOptions;
using testing::RecordingStore;
using Faulty = quarn::testing::FaultyObjectStore;

constexpr std::uint64_t MIB = std::uint64_t(1) << 20;
const std::string FREE_TEXT = "qCloud storage is not included in the Free plan — upgrade to store files in the cloud";

const DataPlaneIdentity& identity() {
  static const DataPlaneIdentity id = [] {
    auto made = make_data_plane_identity();
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }();
  return id;
}

struct Reply {
  unsigned status = 0;  // 200 for {"ok":true,...}
  std::string error;
  std::string raw;
};

Reply reply_of(const std::vector<std::uint8_t>& bytes) {
  Reply r;
  r.raw.assign(bytes.begin(), bytes.end());
  auto v = json::parse(r.raw);
  if (!v || !v->as_object()) return r;
  const auto& o = *v->as_object();
  if (const auto* ok = o.find("ok"); ok && ok->as_bool() && *ok->as_bool()) r.status = 200;
  if (const auto* status = o.find("status"); status && status->as_uint()) r.status = static_cast<unsigned>(*status->as_uint());
  if (const auto* error = o.find("error"); error && error->as_string()) r.error = *error->as_string();
  return r;
}

// What a client sends on one stream: the framed header, then body bytes, then the end (or a reset).
struct Upload {
  std::string token, path;
  std::uint64_t size = 0;
  std::uint64_t send_bytes = 0;  // body bytes actually sent
  char fill = 'q';
  bool finish = true;            // else the stream stays open after the bytes
  bool reset = false;            // reset the stream after the bytes instead of finishing
  // Polled before the reset, which waits until it holds (at most 30 s): a reset the hub gets
  // before it has read the header ends the stream before any upload starts.
  std::function<bool()> reset_when;
};

std::string header_frame(const Upload& u) {
  const std::string json = fmt::format(R"({{"token":{},"path":{},"size":{}}})", json::quote(u.token),
                                       json::quote(u.path), u.size);
  std::string frame(4, '\0');
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return frame + json;
}

class CloudQuicUpload : public CloudHubFixture {
 protected:
  void TearDown() override {
    // The endpoint's tasks hold the hub state: they end before the fixture drops it.
    if (endpoint_) endpoint_->close();
    client_conn_.reset();
    client_ep_.reset();
    endpoint_.reset();
    // The store's pooled connections belong to the runtime that opened them, the hub's or the QUIC
    // lane's (its uploads write to the store): the store goes while both runtimes still exist.
    store.reset();
    CloudHubFixture::TearDown();
    quic_rt_.reset();
  }
  void start(bool cloud = true, std::map<std::string, std::string> env = {}, bool s3 = false) {
    CloudHubOptions options;
    options.s3_backend = s3;
    options.faulty_store = true;
    options.env = std::move(env);
    options.routes = testing::ServedRows{cloud_upload_routes()};
    options.prepare = [this, cloud](HubState& s) {
      if (!cloud) {
        s.cloud_store.reset();
        return;
      }
      store = std::make_shared<RecordingStore>(s.cloud_store->object_store);
      s.cloud_store->object_store = store;
    };
    start_hub(std::move(options));
    if (IsSkipped()) return;
    if (cloud) {
      ASSERT_TRUE(on_hub(cloud_db(this->cloud())));
    }
    quic_rt_ = std::make_unique<Runtime>(2);
    Captured c;
    endpoint_ = start_cloud_quic_endpoint(quic_rt_->executor(), identity(), state, c.env(), c.console());
    ASSERT_TRUE(endpoint_);
    const auto& advertise = state->cloud_quic_info.get()->advertise;
    const auto port = static_cast<std::uint16_t>(std::stoi(advertise.substr(advertise.rfind(':') + 1)));
    quarn::testing::run_on(*quic_rt_, [&]() -> asio::awaitable<void> {
      client_ep_ = make_quic_endpoint_on(quic_rt_->executor(), quarn::testing::loopback_socket(*quic_rt_));
      auto me = make_self_signed_cert();
      auto cfg = quic_client_config(*me, identity().cert_sha256, build_crypto_provider(CipherPolicy{}));
      (*cfg)->alpn = std::string(CLOUD_QUIC_ALPN);
      auto conn = co_await client_ep_->connect(*SocketAddress::parse("127.0.0.1", port), *cfg);
      CO_ASSERT_TRUE(conn);
      client_conn_ = *conn;
    }());
    ASSERT_TRUE(client_conn_);
  }

  static asio::awaitable<Reply> run_upload(std::shared_ptr<QuicConnection> conn, Upload u) {
    auto bi = co_await conn->open_bi();
    if (!bi) co_return Reply{0, "open: " + bi.error().message, ""};
    const std::string head = header_frame(u);
    if (!co_await quarn::testing::send_all(*bi->send, quarn::testing::bytes(head))) co_return Reply{};
    std::string piece(MIB, u.fill);
    for (std::uint64_t sent = 0; sent < u.send_bytes;) {
      const auto n = std::min<std::uint64_t>(piece.size(), u.send_bytes - sent);
      if (!co_await quarn::testing::send_all(*bi->send, quarn::testing::bytes(std::string_view(piece).substr(0, n))))
        co_return Reply{};
      sent += n;
    }
    if (u.reset) {
      asio::steady_timer poll(co_await asio::this_coro::executor);
      for (int i = 0; i < 3000 && u.reset_when && !u.reset_when(); ++i) {
        poll.expires_after(std::chrono::milliseconds(10));
        co_await poll.async_wait(asio::use_awaitable);
      }
      bi->send->reset(7);
    } else if (u.finish) {
      (void)co_await bi->send->finish();
    }
    if (u.reset) {
      // The hub's reply, if any, cannot be relied on after a reset: only its settlement is looked at.
      std::vector<std::uint8_t> buf(4096);
      for (;;) {
        auto n = co_await bi->recv->read(buf);
        if (!n || *n == 0) break;
      }
      co_return Reply{};
    }
    co_return reply_of(co_await quarn::testing::read_all(*bi->recv));
  }
  Reply upload(Upload u) {
    auto done = asio::co_spawn(quic_rt_->executor(), run_upload(client_conn_, std::move(u)), asio::use_future);
    return done.get();
  }
  Upload premium(std::string path, std::uint64_t size, std::string sub = "alice") {
    return Upload{bearer(sub).substr(7), std::move(path), size, size};
  }

  struct Usage {
    std::int64_t bytes = 0, objects = 0, ingress = 0;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  Usage usage(const std::string& sub) {
    Usage out;
    if (auto rows = sql(fmt::format("SELECT bytes, objects FROM cloud_usage WHERE user_sub = '{}'", sub)); !rows.empty())
      out.bytes = rows[0][0].as<std::int64_t>(), out.objects = rows[0][1].as<std::int64_t>();
    if (auto rows = sql(fmt::format("SELECT ingress FROM cloud_traffic WHERE user_sub = '{}' AND ym = '{}'", sub,
                                    traffic_month()));
        !rows.empty())
      out.ingress = rows[0][0].as<std::int64_t>();
    return out;
  }
  std::optional<std::string> content(const std::string& sub, const std::string& path) {
    auto stream = on_hub(cloud().object_store->get(cloud_object_key(sub, path), std::nullopt));
    if (!stream) return std::nullopt;
    std::string out;
    for (;;) {
      auto piece = on_hub((*stream)->next());
      if (!piece || piece->empty()) break;
      out += *piece;
    }
    return out;
  }

  struct Captured {
    Console console() {
      return Console{[](std::string_view) {}, [](std::string_view) {}};
    }
    EnvLookup env() {
      return [](const std::string& n) -> std::optional<std::string> {
        if (n == "QUARN_CLOUD_QUIC_ADDR") return std::string("127.0.0.1:0");
        return std::nullopt;
      };
    }
  };

  void short_or_reset_bodies();

  std::shared_ptr<RecordingStore> store;
  std::unique_ptr<Runtime> quic_rt_;
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::shared_ptr<QuicEndpoint> client_ep_;
  std::shared_ptr<QuicConnection> client_conn_;
};

TEST_F(CloudQuicUpload, EightMibTakeOnePutAndOneByteMoreTwoParts) {
  start();
  const auto puts = store->calls(Faulty::Op::Put);
  Reply r = upload(premium("small.bin", 8'388'608));
  EXPECT_EQ(r.raw, R"({"ok":true,"size":8388608})");
  // The file's put and that of its booking record, which goes again once the file is stored.
  EXPECT_EQ(store->calls(Faulty::Op::Put), puts + 2);
  EXPECT_TRUE(store->writers().empty());
  r = upload(premium("large.bin", 8'388'609));
  EXPECT_EQ(r.raw, R"({"ok":true,"size":8388609})");
  ASSERT_EQ(store->writers().size(), 1u);
  EXPECT_EQ(store->writers()[0].parts, (std::vector<std::size_t>{5 * MIB, 3 * MIB + 1}));
  EXPECT_EQ(store->writers()[0].max_in_flight, 8u);
  EXPECT_EQ(content("alice", "large.bin"), std::string(8'388'609, 'q'));
  EXPECT_EQ(usage("alice"), (Usage{16'777'217, 2, 16'777'217}));
  EXPECT_TRUE(log.has(R"("event":"cloud_upload_quic")"));
  EXPECT_TRUE(log.has(R"("bytes":8388609,"plan":"premium")"));
}

TEST_F(CloudQuicUpload, RefusalsTakeTheirStatusFromTheirKind) {
  start(true, {{"QUARN_CLOUD_LIMITS", R"({"basic":[100,0,0],"max":[0,100,0]})"}});
  store->fail_key(cloud_object_key("alice", "unreadable.bin"));
  const std::string alice = bearer("alice").substr(7);
  struct Case {
    Upload up;
    unsigned status;
    std::string error;  // whole, or the beginning when it ends in "..."
  };
  const std::vector<Case> cases = {
      {{"not-a-token", "a.bin", 5, 0}, 401, "invalid token: ..."},
      {{bearer("").substr(7), "a.bin", 5, 0}, 401, "token has no subject"},
      {{alice, ".send/x/a.bin", 5, 0}, 400, "'.send' is a reserved name"},
      {{alice, " / ", 5, 0}, 400, "empty path"},
      {{alice, "a/../b", 5, 0}, 400, "invalid path component"},
      {{bearer("carol", std::nullopt).substr(7), "a.bin", 5, 0}, 403, FREE_TEXT},
      {{bearer("carol", "nonsense").substr(7), "a.bin", 5, 0}, 403, FREE_TEXT},
      {{alice, "a.bin", 0, 0}, 400, "size must be > 0"},
      {{alice, "huge.bin", 9'223'372'036'854'775'808ULL, 0}, 400, "declared size is out of range"},
      {{bearer("bob", "basic").substr(7), "a.bin", 101, 0}, 507, "quota exceeded: 0 of 100 bytes used"},
      {{bearer("dave", "max").substr(7), "a.bin", 101, 0}, 429, "ingress exceeded: 0 of 100 bytes used this month"},
      {{alice, "unreadable.bin", 5, 0}, 500, "head: injected fault"},
      // " PREMIUM " is premium: this one is stored.
      {{bearer("erin", " PREMIUM ").substr(7), "pkg:x.bin", 3, 3}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.up.path + " " + c.error);
    const Reply r = upload(c.up);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(r.error.starts_with(c.error.substr(0, c.error.size() - 3))) << r.error;
    } else {
      EXPECT_EQ(r.error, c.error);
    }
  }
  EXPECT_EQ(usage("alice"), Usage{});
  EXPECT_EQ(usage("bob"), Usage{});
  EXPECT_EQ(content("erin", "pkg:x.bin"), "qqq");

  // A quota or traffic refusal carries its figures beside the text, for the client to show.
  EXPECT_EQ(upload({bearer("bob", "basic").substr(7), "a.bin", 101, 0}).raw,
            R"({"error":"quota exceeded: 0 of 100 bytes used","limit":100,"ok":false,"status":507,"used":0})");
  EXPECT_EQ(upload({bearer("dave", "max").substr(7), "a.bin", 101, 0}).raw,
            R"({"error":"ingress exceeded: 0 of 100 bytes used this month","kind":"ingress","limit":100,"ok":false,)"
            R"("status":429,"used":0})");

  // Store failures after the booking are 500 with the step's text, and give the booking back.
  // The first put is the booking's record, the second the file's.
  store->fail_nth(Faulty::Op::Put, 1);
  Reply r = upload(premium("broken.bin", 10));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.error, "stage booking: injected fault");
  EXPECT_EQ(usage("alice"), Usage{});
  store->fail_nth(Faulty::Op::Put, 2);
  r = upload(premium("broken.bin", 10));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.error, "put: injected fault");
  store->fail_part(1);
  r = upload(premium("broken-large.bin", 9 * MIB));
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(r.error.starts_with("part: part refused") || r.error.starts_with("finish: part refused")) << r.error;
  EXPECT_TRUE(store->writers().back().aborted);
  EXPECT_EQ(usage("alice"), Usage{});
  EXPECT_EQ(content("alice", "broken.bin"), std::nullopt);
  EXPECT_EQ(content("alice", "broken-large.bin"), std::nullopt);
}

// A body that ends early or is reset, on one put and on the writer: the whole booking back, and a
// file it was sent over kept whole.
void CloudQuicUpload::short_or_reset_bodies() {
  ASSERT_EQ(upload(premium("keep.bin", 10)).status, 200u);
  const Usage before = usage("alice");
  struct Case {
    std::string path;
    std::uint64_t size, sent;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"new.bin", 20, 19, false},
      {"keep.bin", 20, 19, false},
      {"new-large.bin", 9 * MIB, 9 * MIB - 1, false},
      {"keep.bin", 9 * MIB, 9 * MIB - 1, false},
      {"reset.bin", 9 * MIB, 6 * MIB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Upload u = premium(c.path, c.size);
    u.send_bytes = c.sent;
    u.reset = c.reset;
    u.fill = 'n';
    const auto writers = store->writers().size();
    // The reset goes once the hub's upload has begun (its writer is there), not while the
    // header may still be on its way.
    if (c.reset) u.reset_when = [this, writers] { return store->writers().size() > writers; };
    const Reply r = upload(u);
    if (!c.reset) {
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(r.error, "body shorter than the declared size");
    } else {
      // The hub settles after it has read the reset; wait for that, not for a time.
      for (int i = 0; i < 3000 && !(store->writers().size() > writers && store->writers().back().aborted); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (int i = 0; i < 3000 && usage("alice") != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (c.size > 8 * MIB) {
      ASSERT_EQ(store->writers().size(), writers + 1);
      EXPECT_TRUE(store->writers().back().aborted);
    }
    EXPECT_EQ(usage("alice"), before);
    EXPECT_EQ(content("alice", c.path), c.path == "keep.bin" ? std::optional<std::string>(std::string(10, 'q')) : std::nullopt);
  }
}

TEST_F(CloudQuicUpload, AShortOrResetBodyGivesTheWholeBookingBack) {
  start();
  short_or_reset_bodies();
}

TEST_F(CloudQuicUpload, AShortOrResetBodyOnS3GivesTheWholeBookingBack) {
  start(true, {}, true);
  if (IsSkipped()) return;
  short_or_reset_bodies();
}

// What a later run needs if this one dies mid-body: the booking's record beside the upload for as
// long as the body arrives, gone with the booking once the upload has settled.
TEST_F(CloudQuicUpload, TheBookingIsRecordedBesideTheUploadWhileItsBodyArrives) {
  start();
  const auto records = [this] {
    std::size_t n = 0;
    auto pages = cloud().object_store->list_all(storage_root("alice") + "/.uploads/");
    for (;;) {
      auto page = on_hub(pages->next());
      if (!page || !*page) break;
      for (const auto& object : **page) n += object.key.ends_with("/booking");
    }
    return n;
  };
  bool recorded = false;
  Upload u = premium("mid.bin", 9 * MIB);
  u.send_bytes = 4 * MIB;
  u.reset = true;
  u.reset_when = [&] {
    recorded = records() == 1 && usage("alice").bytes == static_cast<std::int64_t>(9 * MIB);
    return recorded;
  };
  upload(u);
  EXPECT_TRUE(recorded);
  // The hub settles after it has read the reset; wait for that, not for a time.
  for (int i = 0; i < 12000 && (records() != 0 || usage("alice") != Usage{}); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(usage("alice"), Usage{});
}

TEST_F(CloudQuicUpload, BytesPastTheSizeAreNotReadAndAnOverwriteAddsThenReleases) {
  start();
  // The stream stays open with five bytes more: the reply comes after the tenth byte all the same.
  Upload u = premium("f.txt", 10);
  u.send_bytes = 15;
  u.finish = false;
  Reply r = upload(u);
  EXPECT_EQ(r.raw, R"({"ok":true,"size":10})");
  EXPECT_EQ(content("alice", "f.txt"), std::string(10, 'q'));
  EXPECT_EQ(usage("alice"), (Usage{10, 1, 10}));
  u = premium("f.txt", 4);
  u.fill = 'w';
  r = upload(u);
  EXPECT_EQ(r.raw, R"({"ok":true,"size":4})");
  EXPECT_EQ(content("alice", "f.txt"), "wwww");
  EXPECT_EQ(usage("alice"), (Usage{4, 1, 14}));
  EXPECT_EQ(cloud().key_locks->size(), 0u);
}

TEST_F(CloudQuicUpload, WithoutCloudStorageAValidTokenGets503) {
  start(false);
  Reply r = upload(Upload{"not-a-token", "a.bin", 5, 0});
  EXPECT_EQ(r.status, 401u);
  r = upload(premium("a.bin", 5));
  EXPECT_EQ(r.raw, R"({"error":"cloud storage is not configured","ok":false,"status":503})");
}

// QUIC uploads and HTTP inits of one account race for its last bytes: the bookings queue on the
// account's row, so exactly as many pass as fit.
TEST_F(CloudQuicUpload, UploadsAndInitsRacingForTheLastBytesNeverOverbook) {
  start(true, {{"QUARN_CLOUD_LIMITS", R"({"premium":[10000,0,0]})"}});
  const std::string auth = bearer("alice");
  std::vector<std::future<Reply>> quic;
  std::vector<std::future<testing::Answer>> inits;
  for (int i = 0; i < 10; ++i) {
    quic.push_back(asio::co_spawn(quic_rt_->executor(), run_upload(client_conn_, premium(fmt::format("q{}.bin", i), 1000)),
                                  asio::use_future));
    inits.push_back(std::async(std::launch::async, [this, auth, i] {
      return send("POST", "/storage/upload/init", auth, fmt::format(R"({{"path":"h{}.bin","size":1000}})", i));
    }));
  }
  int passed = 0;
  for (auto& q : quic) {
    const Reply r = q.get();
    if (r.status == 200) ++passed;
    else EXPECT_EQ(r.status, 507u) << r.raw;
  }
  for (auto& h : inits) {
    const auto a = h.get();
    if (a.status == 200) ++passed;
    else EXPECT_EQ(a.status, 507) << a.body;
  }
  EXPECT_EQ(passed, 10);
  EXPECT_EQ(usage("alice").bytes, 10000);
}

}  // namespace
}  // namespace quarn::hub
