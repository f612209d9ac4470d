// The open connection's two measurements and the Google sign-in of the editor. The speed test moves
// a 16 MiB probe up and back at the view's parallelism (and over its bonded addresses), the
// auto-tune reads a 32 MiB probe at 1, 2, 4 and 8 ranges at once; both leave nothing behind. The
// speed test runs as a job: its phases and its end are events on the job the view holds. The
// sign-in hands the consent address to the desktop's browser and waits for Google's redirect.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/display_text.hpp"
#include "core/jobs/job_events.hpp"
#include "core/jobs/job_handle.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "platform/browser.hpp"
#include "s3/gdrive_sign_in.hpp"
#include "s3/speed_probe.hpp"
#include "s3/storage_config.hpp"
#include "s3/storage_speedtest.hpp"

namespace quarn::gui {

namespace {

namespace rp = storage_reply;

constexpr std::uint64_t SPEED_PROBE_BYTES = 16u << 20;
constexpr std::uint64_t AUTOTUNE_PROBE_BYTES = 32u << 20;

s3::DriveSignInLimits g_sign_in_limits;

boost::asio::awaitable<StorageReply> s3_speedtest_task(StorageSnapshot snap, std::shared_ptr<jobs::JobReporter> job) {
  s3::RoundTripPlan plan;
  plan.key = s3::object_key(snap.client.prefix, "",
                            s3::timed_object_name(".quarn-speedtest-", std::chrono::system_clock::now()));
  plan.size = SPEED_PROBE_BYTES;
  plan.parallel = std::max<std::uint32_t>(snap.client.parallelism, 1);
  // The probe is made before the clock starts, so the rates are the link's and not the generator's.
  plan.payload_first = true;
  plan.drive_read = s3::DriveReadBack::Whole;
  plan.reporter = job;
  auto measuring = s3::storage_round_trip(snap.client, std::move(plan));
  auto measured = co_await std::move(measuring);
  job->emit(jobs::Finished{measured ? Result<void>{} : Result<void>(std::unexpected(measured.error()))});
  if (!measured)
    co_return rp::SpeedTested{snap.generation, std::move(snap.connection_id), std::unexpected(std::move(measured.error()))};
  SpeedResult result;
  result.upload_bytes_per_sec = measured->up_bps();
  result.download_bytes_per_sec = measured->down_bps();
  result.probe_bytes = SPEED_PROBE_BYTES;
  co_return rp::SpeedTested{snap.generation, std::move(snap.connection_id), result};
}

boost::asio::awaitable<StorageReply> s3_autotune_task(StorageSnapshot snap) {
  auto probing = s3::storage_speed_probe(snap.client, AUTOTUNE_PROBE_BYTES);
  auto probed = co_await std::move(probing);
  if (!probed)
    co_return rp::Autotuned{snap.generation, std::move(snap.connection_id), std::unexpected(std::move(probed.error()))};
  rp::Tuned tuned;
  tuned.best = probed->recommended;
  for (const s3::ProbeSample& s : probed->samples) tuned.curve.push_back({s.level, s.bytes_per_sec});
  co_return rp::Autotuned{snap.generation, std::move(snap.connection_id), std::move(tuned)};
}

// Google's consent page, or the loopback stand-in of a test; any other address is not opened.
bool openable_consent_address(std::string_view url) {
  if (url.starts_with("https://")) return true;
  constexpr std::string_view LOOPBACK = "http://127.0.0.1";
  return url.starts_with(LOOPBACK) && (url.size() == LOOPBACK.size() || url[LOOPBACK.size()] == ':' ||
                                       url[LOOPBACK.size()] == '/');
}

boost::asio::awaitable<StorageReply> drive_sign_in_task(std::uint64_t editor_generation, s3::DriveSignInLimits limits) {
  // A browser that does not start is no failure of its own: the wait for the redirect ends it.
  auto open = [](const std::string& url) {
    if (openable_consent_address(url)) (void)platform::open_in_browser(url);
  };
  auto signing_in = s3::drive_browser_sign_in(open, limits);
  auto signed_in = co_await std::move(signing_in);
  if (!signed_in) {
    // Google's error and its description come from the redirect, which any local page can send.
    Error e = std::move(signed_in.error());
    e.message = escape_unsafe_chars(e.message);
    co_return rp::DriveSignedIn{editor_generation, std::unexpected(std::move(e))};
  }
  co_return rp::DriveSignedIn{editor_generation,
                              rp::SignedIn{std::move(signed_in->refresh_token), std::move(signed_in->email)}};
}

}  // namespace

void set_drive_sign_in_limits(s3::DriveSignInLimits limits) { g_sign_in_limits = limits; }

void spawn_s3_speedtest(StorageView& v, StorageSnapshot snapshot, const StorageSite& site) {
  v.speedtest_job = std::make_shared<jobs::JobReporter>();
  v.speedtest_job_cursor = 0;
  v.speedtest_phase.clear();
  start_storage_task(v, site, s3_speedtest_task(std::move(snapshot), v.speedtest_job));
}

void spawn_s3_autotune(StorageView& v, StorageSnapshot snapshot, const StorageSite& site) {
  start_storage_task(v, site, s3_autotune_task(std::move(snapshot)));
}

void spawn_drive_sign_in(StorageView& v, const StorageSite& site) {
  start_storage_task(v, site, drive_sign_in_task(v.editor_generation, g_sign_in_limits));
}

}  // namespace quarn::gui
