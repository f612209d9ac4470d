#include "tag/profile_unlock.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include "core/kept_profile_key.hpp"
#include "core/runtime.hpp"
#include "core/sealed.hpp"
#include "core/shared_file_lock.hpp"
#include "core/userdirs.hpp"
#include "tag/operations.hpp"

namespace quarn::tag {

namespace asio = boost::asio;

namespace {

enum class KeptOutcome { Unlocked, NothingKept, Refused };

// The kept key tried on a sealed profile. One it does not open is forgotten, so that the hub's
// replaces it; any other failure ends the unlock.
Result<KeptOutcome> unlock_with_kept(const std::string& account, const std::string& signal_url,
                                     const StorageProfileIds& ids, const SealLines& lines) {
  if (!profile_sealed()) return KeptOutcome::NothingKept;
  auto kept = read_kept_profile_key(signal_url);
  // A store that cannot be read now is no reason to stay locked: the hub is asked instead.
  if (!kept || !*kept) return KeptOutcome::NothingKept;
  auto sealed = seal_local_profile(account, (*kept)->material, (*kept)->generation, signal_url, ids, lines);
  if (sealed) return KeptOutcome::Unlocked;
  if (!is_profile_locked(sealed.error()) || active_account() != account) return std::unexpected(std::move(sealed.error()));
  (void)forget_kept_profile_key(account);
  return KeptOutcome::Refused;
}

// Seals with the hub's key and keeps it for the next starts once it has opened the profile.
Result<void> unlock_with_fetched(const std::string& account, const ProfileKey& key, const std::string& signal_url,
                                 const StorageProfileIds& ids, const SealLines& lines) {
  auto sealed = seal_local_profile(account, key.key, key.generation, signal_url, ids, lines);
  // Not keeping it only costs the next start a fetch.
  if (sealed) (void)keep_profile_key(key.key, key.generation, signal_url);
  return sealed;
}

// How long a start waits for another program of the account that is asking the hub; past it the
// hub is asked anyway, since the holder may be stuck on a hub that does not answer.
constexpr std::chrono::seconds FETCH_TURN_WAIT{30};
constexpr std::chrono::milliseconds FETCH_TURN_POLL{20};

// The account's programs ask the hub one at a time ("profile-key.<account>.lock" in the
// configuration root, leaving the account's own folder as it was), so that a burst of starts with
// nothing kept spends one of the hub's few fetches a minute, not one each. The turn is polled
// without holding a pool thread, which the holder's sealing needs. An empty lock when the root
// cannot take one: the hub is asked regardless.
asio::awaitable<SharedFileLock> take_fetch_turn(std::string account) {
  auto root = resolve_app_dirs();
  if (!root) co_return SharedFileLock();
  const auto file = *root / ("profile-key." + account_dir_name(account));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + FETCH_TURN_WAIT;
  for (;;) {
    auto attempt = lock_shared_file(file, std::chrono::milliseconds(0));
    auto lock = co_await std::move(attempt);
    if (lock) co_return std::move(*lock);
    if (lock.error().kind != ErrorKind::Timeout || std::chrono::steady_clock::now() >= deadline)
      co_return SharedFileLock();
    timer.expires_after(FETCH_TURN_POLL);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
  }
}

template <class T, class F>
asio::awaitable<Result<T>> on_pool(F work) {
  auto out = std::make_shared<std::optional<Result<T>>>();
  std::function<void()> job = [out, work = std::move(work)] { out->emplace(work()); };
  auto ran = co_await run_blocking(std::move(job));
  if (!ran || !out->has_value())
    co_return fail(ErrorKind::Other, fmt::format("seal task: {}", missing_result_text(ran)));
  co_return std::move(**out);
}

}  // namespace

asio::awaitable<Result<ProfileKeyOutcome>> unlock_profile_with_key(TagClient client, std::string signal_url,
                                                                  StorageProfileIds storage_profile_ids, SealLines lines) {
  const auto account = active_account();
  if (!account) co_return ProfileKeyOutcome::Done;
  auto try_kept = on_pool<KeptOutcome>([account = *account, signal_url, storage_profile_ids, lines] {
    return unlock_with_kept(account, signal_url, storage_profile_ids, lines);
  });
  auto kept = co_await std::move(try_kept);
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  if (*kept == KeptOutcome::Unlocked) co_return ProfileKeyOutcome::Done;

  // Held until the fetched key is kept; the program that had the turn before may have kept one.
  auto turn = take_fetch_turn(*account);
  const SharedFileLock held = co_await std::move(turn);
  if (held.held()) {
    auto try_again = on_pool<KeptOutcome>([account = *account, signal_url, storage_profile_ids, lines] {
      return unlock_with_kept(account, signal_url, storage_profile_ids, lines);
    });
    auto again = co_await std::move(try_again);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (*again == KeptOutcome::Unlocked) co_return ProfileKeyOutcome::Done;
  }

  auto fetch = fetch_profile_key(client);
  auto key = co_await std::move(fetch);
  if (!key) {
    using V = TagError::Variant;
    if (key.error().variant == V::Unsupported) co_return ProfileKeyOutcome::NotOffered;
    if (key.error().variant == V::NotSignedIn) co_return ProfileKeyOutcome::NotSignedIn;
    co_return fail(key.error().kind, format_tag_error(key.error()));
  }
  auto material = std::make_shared<ProfileKey>(std::move(*key));
  auto seal = on_pool<void>([account = *account, material, signal_url, storage_profile_ids, lines] {
    return unlock_with_fetched(account, *material, signal_url, storage_profile_ids, lines);
  });
  auto sealed = co_await std::move(seal);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  co_return ProfileKeyOutcome::Done;
}

}  // namespace quarn::tag
