#pragma once
// The self-updater: the check of the signed release manifest on the product site, the staging of
// the offered package (streamed into a private folder, hashed while written, kept only when its
// digest matches the signed one) and the hand-over of the staged package to the desktop's package
// installer. Nothing from the site is believed before the manifest's signature verified, and only
// the package the last verified manifest offered can be staged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "gui/app/repaint.hpp"
#include "gui/state/app_records.hpp"
#include "gui/state/shared.hpp"
#include "gui/update/release_manifest.hpp"

namespace quarn::gui {

// The package this build installs.
#if defined(__aarch64__)
inline constexpr std::string_view UPDATE_PLATFORM = "linux-aarch64";
#else
inline constexpr std::string_view UPDATE_PLATFORM = "linux-x86_64";
#endif
inline constexpr std::string_view UPDATE_KIND = "deb";

inline constexpr std::size_t MANIFEST_MAX_BYTES = 1024 * 1024;
inline constexpr std::size_t SIGNATURE_MAX_BYTES = 1024;
inline constexpr std::uint64_t PACKAGE_MAX_BYTES = 256ull * 1024 * 1024;

// What tests and benchmarks change: TLS roots trusted beside the system's, how long a download may
// go without a byte, and manifest-signing keys of their own. Those keys count beside the build's
// only while the site is on this machine, as the test key does; the signature is checked all the
// same.
struct UpdaterOptions {
  std::vector<std::string> extra_root_pems;
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  std::vector<ReleaseKey> loopback_release_keys;
};
// Replaces the options; gives the ones replaced.
UpdaterOptions set_updater_options(UpdaterOptions options);

// Hands a staged package to the desktop's installer; xdg-open by default. Gives the one replaced.
using PackageOpener = std::function<bool(const std::string& path)>;
PackageOpener set_package_opener(PackageOpener opener);

// Whether `url` lies on `origin` ("scheme://host[:port]", no trailing "/"): it begins with the
// origin and "/", and its scheme, host and port are the origin's, with no user part.
bool on_site_origin(std::string_view url, std::string_view origin);

// The first asset of `assets` this build could install from `origin`: the build's platform and
// kind, a 64-hex-digit digest (white space around it ignored) and an address on the site.
std::optional<ReleaseAsset> choose_release_asset(const std::vector<ReleaseAsset>& assets, std::string_view origin);

// The manifest check; ends by writing UpToDate, Available or Failed, then asks for a frame.
boost::asio::awaitable<void> check_for_update(Shared<UpdateState> state, RepaintHandle repaint = {});
// Writes Checking, then starts check_for_update on `executor`; returns at once.
void spawn_update_check(Shared<UpdateState> state, const boost::asio::any_io_executor& executor,
                        RepaintHandle repaint = {});

// Downloads and verifies the offered package (after the caller wrote Downloading); ends by writing
// Ready or Failed. Only the asset the last verified manifest of this run offered, under the same
// version, is accepted.
boost::asio::awaitable<void> stage_update(std::string version, ReleaseAsset asset, Shared<UpdateState> state,
                                          RepaintHandle repaint = {});

// What this run staged: the file, its digest, and the descriptor held open since it was verified.
struct StagedInstallerInfo {
  std::filesystem::path path;
  std::string sha256;
};
std::optional<StagedInstallerInfo> staged_installer();
// Forgets what this run staged and verified (a new run, for tests).
void forget_staged_update();

// The install action's checks and hand-over, blocking (run it off the UI thread): the staged
// record must be this run's and name `ready.installer`; the held descriptor is hashed again; the
// path must still name the same file, ours and read-only; then the opener gets the path. Errors
// carry the text to show.
Result<void> open_staged_installer(const UpdateReady& ready);

// Runs open_staged_installer on the blocking pool: a failure is written as Failed; a success sets
// `close_requested`. Either way a frame is asked for.
void install_staged_update(Shared<UpdateState> state, UpdateReady ready, Shared<bool> close_requested,
                           RepaintHandle repaint = {});

}  // namespace quarn::gui
