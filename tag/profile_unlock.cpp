#include "tag/profile_unlock.hpp"

#include <memory>
#include <optional>

#include <fmt/core.h>

#include "core/kept_profile_key.hpp"
#include "core/runtime.hpp"
#include "core/sealed.hpp"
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
