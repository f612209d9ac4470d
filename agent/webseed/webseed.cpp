#include "agent/webseed/webseed.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/queue.hpp"
#include "core/display_text.hpp"
#include "core/runtime.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

constexpr std::uint64_t MS_PER_MISSING_CHUNK = 250;
constexpr std::uint64_t DEADLINE_FLOOR_MS = 30'000;
constexpr std::uint64_t DEADLINE_CAP_MS = 300'000;
constexpr std::string_view SKIP_SUFFIX = "; skipping this seed for the rest of the transfer";

WebSeedOptions with_defaults(WebSeedOptions o) {
  if (!o.resolver) o.resolver = system_seed_resolver();
  if (!o.clock.now || !o.clock.sleep) o.clock = steady_web_seed_clock();
  if (!o.print) o.print = [](const std::string&) {};
  o.workers = std::clamp<std::uint32_t>(o.workers, 1, 32);
  return o;
}

// Vets the seed's host on the blocking pool and builds its client, pinned to the vetted addresses.
asio::awaitable<Result<std::shared_ptr<const http::Client>>> seed_client(const WebSeedPull& pull,
                                                                         const WebSeedOptions& o) {
  http::ClientOptions options;
  options.timeout = WEB_SEED_REQUEST_LIMIT;
  options.connect_timeout = WEB_SEED_CONNECT_LIMIT;
  options.max_body_bytes = static_cast<std::size_t>(pull.manifest.chunk_size);
  options.keep_partial_answers = true;
  if (!webseed_allow_local()) {
    std::function<Result<SeedResolution>()> vet = [resolver = o.resolver, url = pull.address]() -> Result<SeedResolution> {
      return resolve_seed_host(url, resolver);
    };
    auto vetted = co_await spawn_blocking(std::move(vet));
    if (!vetted) co_return std::unexpected(std::move(vetted.error()).context("web-seed: resolver task failed"));
    if (auto* refused = std::get_if<SeedRefusal>(&*vetted)) co_return fail(ErrorKind::Invalid, refused->text);
    if (auto* pin = std::get_if<SeedPin>(&*vetted)) {
      http::PinnedHost pinned{pin->host, {}};
      for (const auto& e : pin->endpoints) pinned.endpoints.emplace_back(e.address.to_string(), e.port);
      options.pin = std::move(pinned);
    }
  }
  auto client = http::Client::create(options);
  if (!client) co_return std::unexpected(std::move(client.error()).context("web-seed client"));
  co_return std::make_shared<const http::Client>(std::move(*client));
}

// Runs the workers side by side and returns when every one of them has ended.
asio::awaitable<void> run_workers(std::shared_ptr<PullContext> ctx, std::uint32_t workers) {
  auto ex = co_await asio::this_coro::executor;
  auto ended = detail::AsyncQueue<std::uint32_t>::create();
  for (std::uint32_t i = 0; i < workers; ++i) {
    auto worker = web_seed_worker(ctx);
    // A worker's own failure shows in the pull's slots; an escaped exception changes nothing here.
    asio::co_spawn(ex, std::move(worker), [ended](std::exception_ptr) { ended->push(1); });
  }
  std::uint32_t left = workers;
  while (left > 0) {
    if (ended->try_pop()) {
      --left;
      continue;
    }
    co_await ended->wait();
  }
}

}  // namespace

std::optional<milliseconds> web_seed_pull_duration(std::uint64_t missing, PullSecsSetting setting) {
  using K = PullSecsSetting::Kind;
  if (setting.kind == K::Disabled) return std::nullopt;
  if (setting.kind == K::Seconds) {
    const auto max_secs = static_cast<std::uint64_t>(milliseconds::max().count() / 1000);
    return milliseconds(static_cast<std::int64_t>(std::min(setting.secs, max_secs)) * 1000);
  }
  const std::uint64_t ms =
      missing > DEADLINE_CAP_MS / MS_PER_MISSING_CHUNK ? DEADLINE_CAP_MS : missing * MS_PER_MISSING_CHUNK;
  return milliseconds(static_cast<std::int64_t>(std::clamp(ms, DEADLINE_FLOOR_MS, DEADLINE_CAP_MS)));
}

std::string compact_duration(milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string out = std::to_string(ms / 1000);
  if (const auto frac = ms % 1000; frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

asio::awaitable<Result<std::uint64_t>> run_web_seed_pull(WebSeedPull pull, WebSeedOptions options) {
  const WebSeedOptions o = with_defaults(std::move(options));
  const FileManifest& m = pull.manifest;
  if (!pull.cv_layer || pull.cv_layer->size() != m.chunk_count)
    co_return fail(ErrorKind::Invalid, "web-seed: cv layer length does not match the manifest");
  if (pull.ejected && webseed_lookup(*pull.ejected, pull.address)) co_return 0;

  auto client = co_await seed_client(pull, o);
  if (!client) co_return std::unexpected(std::move(client.error()));

  auto ctx = std::make_shared<PullContext>();
  for (std::uint64_t i = 0; i < m.chunk_count; ++i)
    if (!pull.journal->is_chunk_done(i)) ctx->queue.push_back(i);
  const std::uint64_t missing = ctx->queue.size();
  const auto duration = web_seed_pull_duration(missing, read_webseed_pull_secs());
  const auto now = o.clock.now();
  // A deadline past the clock's range never arrives: the same as none.
  if (duration && *duration < std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::time_point::max() - now))
    ctx->pull_deadline = now + *duration;
  ctx->file_size = m.size;
  ctx->chunk_size = m.chunk_size;
  ctx->chunk_count = m.chunk_count;
  ctx->url = pull.address;
  ctx->journal = pull.journal;
  ctx->client = std::move(*client);
  ctx->cv_layer = pull.cv_layer;
  ctx->destination = pull.partial;
  ctx->clock = o.clock;
  ctx->trouble_limit = o.workers == 1 ? 3 : 2 * o.workers;

  co_await run_workers(ctx, o.workers);
  (void)pull.journal->flush_resume_sidecar();  // the pulled chunks go on record before the ResumeState

  const std::uint64_t pulled = ctx->pulled.load();
  {
    std::lock_guard lock(ctx->io_mu);
    if (ctx->io_failure) co_return std::unexpected(*ctx->io_failure);
  }
  std::optional<SeedFailure> failure;
  {
    std::lock_guard lock(ctx->failure_mu);
    failure = std::move(ctx->first_failure);
    ctx->first_failure.reset();
  }
  if (!failure) co_return pulled;
  const std::string suffix = pull.ejected ? std::string(SKIP_SUFFIX) : std::string();
  auto eject = [&] {
    if (pull.ejected) eject_webseed(*pull.ejected, pull.address);
  };
  switch (failure->kind) {
    case SeedFailure::Kind::Failed:
      eject();
      o.print(fmt::format("[receiver] web-seed: ejecting seed after {}/{} chunk(s): {} — the sender delivers the rest{}",
                          pulled, missing, escape_unsafe_chars(failure->text), suffix));
      co_return pulled;
    case SeedFailure::Kind::DeadlineReached: {
      const bool nothing = pulled == 0;
      if (nothing) eject();
      o.print(fmt::format("[receiver] web-seed: pull deadline ({}) reached after {}/{} chunk(s) — proceeding; the "
                          "sender delivers the rest (QUARN_WEBSEED_PULL_SECS){}",
                          compact_duration(duration.value_or(milliseconds(0))), pulled, missing,
                          nothing ? suffix : std::string()));
      co_return pulled;
    }
    case SeedFailure::Kind::HashMismatch:
      eject();
      co_return fail(ErrorKind::Invalid, failure->text + suffix);
  }
  co_return pulled;
}

std::optional<std::string> web_seed_report_line(const std::string& file_name,
                                                const Result<std::uint64_t>& result,
                                                std::uint64_t chunk_count) {
  if (!result) return "[receiver] web-seed for " + escape_unsafe_chars(file_name) + ": " + escape_unsafe_chars(result.error().message);
  if (*result == 0) return std::nullopt;
  return fmt::format("[receiver] web-seed: pulled {}/{} chunk(s) of {}", *result, chunk_count,
                     escape_unsafe_chars(file_name));
}

HttpWebSeeds::HttpWebSeeds(WebSeedOptions options) : options_(with_defaults(std::move(options))) {}

asio::awaitable<bool> HttpWebSeeds::seed_address_allowed(std::string address) {
  std::function<Result<bool>()> check = [resolver = options_.resolver, address = std::move(address)]() -> Result<bool> {
    return quarn::seed_address_allowed(address, resolver);
  };
  auto allowed = co_await spawn_blocking(std::move(check));
  co_return allowed && *allowed;
}

asio::awaitable<void> HttpWebSeeds::pull(WebSeedPull pull) {
  const std::string name = pull.manifest.name;
  const std::uint64_t chunk_count = pull.manifest.chunk_count;
  auto result = co_await run_web_seed_pull(std::move(pull), options_);
  if (auto line = web_seed_report_line(name, result, chunk_count)) options_.print(*line);
}

}  // namespace quarn
