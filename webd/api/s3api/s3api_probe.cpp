#include "webd/api/s3api/s3api_probe.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "s3/speed_probe.hpp"
#include "s3/storage_config.hpp"
#include "s3/storage_speedtest.hpp"
#include "webd/api/s3api/s3api_frame.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;

constexpr std::uint64_t SPEEDTEST_BYTES = 16u << 20;
constexpr std::uint64_t AUTOTUNE_BYTES = 32u << 20;

json::Value finite_or_null(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(nullptr); }

// Holds the daemon's one probe flag from a successful claim until the reply is built, however the
// handler ends.
class ProbeClaim {
 public:
  explicit ProbeClaim(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  ProbeClaim(ProbeClaim&& other) noexcept : flag_(std::move(other.flag_)) {}
  ProbeClaim& operator=(ProbeClaim&&) = delete;
  ~ProbeClaim() {
    if (flag_) flag_->store(false);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct Probe {
  s3::StorageClient client;
  ProbeClaim claim;
};

// The body, the CSRF check, the connected client and the claim of the probe flag, in that order.
asio::awaitable<std::expected<Probe, httpd::StringResponse>> start_probe(WebRequest& req) {
  auto reading = read_storage_any_body(req);
  if (auto refused = co_await std::move(reading)) co_return std::unexpected(std::move(*refused));
  StorageState& st = storage_of(req);
  auto client = st.current_client();
  if (!client) co_return std::unexpected(storage_error_reply("not connected"));
  bool idle = false;
  if (!st.speed_probe_busy->compare_exchange_strong(idle, true))
    co_return std::unexpected(storage_error_reply("a speed probe is already running"));
  co_return Probe{std::move(*client), ProbeClaim(st.speed_probe_busy)};
}

asio::awaitable<httpd::StringResponse> speedtest_reply(WebRequest& req) {
  auto starting = start_probe(req);
  auto probe = co_await std::move(starting);
  if (!probe) co_return std::move(probe.error());
  s3::RoundTripPlan plan;
  plan.key = s3::object_key(probe->client.prefix, "",
                            s3::timed_object_name(".quarn-speedtest-", std::chrono::system_clock::now()));
  plan.size = SPEEDTEST_BYTES;
  plan.parallel = probe->client.parallelism;
  plan.payload_first = true;
  plan.drive_read = s3::DriveReadBack::Whole;
  auto measuring = s3::storage_round_trip(probe->client, std::move(plan));
  auto measured = co_await std::move(measuring);
  if (!measured) co_return storage_error_reply(measured.error().message);
  json::Object o;
  o.set("bytes", measured->sent);
  o.set("downBps", finite_or_null(measured->down_bps()));
  o.set("upBps", finite_or_null(measured->up_bps()));
  co_return storage_ok(std::move(o));
}

asio::awaitable<httpd::StringResponse> autotune_reply(WebRequest& req) {
  auto starting = start_probe(req);
  auto probe = co_await std::move(starting);
  if (!probe) co_return std::move(probe.error());
  auto probing = s3::storage_speed_probe(probe->client, AUTOTUNE_BYTES);
  auto probed = co_await std::move(probing);
  if (!probed) co_return storage_error_reply(probed.error().message);
  json::Array samples;
  for (const s3::ProbeSample& s : probed->samples) {
    json::Object o;
    o.set("bps", finite_or_null(s.bytes_per_sec));
    o.set("parallel", s.level);
    samples.push_back(json::Value(std::move(o)));
  }
  json::Object o;
  o.set("recommended", probed->recommended);
  o.set("samples", std::move(samples));
  co_return storage_ok(std::move(o));
}

}  // namespace

asio::awaitable<void> post_s3_speedtest(WebRequest& req) {
  auto replying = respond_storage(req, speedtest_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> post_s3_autotune(WebRequest& req) {
  auto replying = respond_storage(req, autotune_reply(req));
  co_await std::move(replying);
}

}  // namespace quarn::webd
