#pragma once
// The signed-in account's picture: fetched and decoded on the runtime, stored in the avatar slot,
// then a repaint; the texture is made from it on the UI thread when a view first draws it. The
// account views own the download; the frame only starts it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

inline constexpr std::size_t AVATAR_MAX_BYTES = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds AVATAR_TIMEOUT{15};
inline constexpr int AVATAR_MAX_SIDE = 4096;

// Pictures come only over https, or plain http from this machine.
bool avatar_url_allowed(std::string_view url);

// One download: a plain GET (no bearer, no redirect followed) bounded by AVATAR_TIMEOUT and
// AVATAR_MAX_BYTES, status 200 only, decoded within AVATAR_MAX_SIDE on the blocking pool. The
// picture is kept only while `avatar_url` still holds `url`; then a frame is asked for. Every
// failure ends it silently: the account keeps its initials.
boost::asio::awaitable<void> avatar_fetch_job(std::string url, Shared<std::optional<std::string>> avatar_url,
                                              Shared<std::optional<AvatarImage>> avatar_texture, RepaintHandle repaint);

// Starts avatar_fetch_job on `executor`.
void download_avatar(const boost::asio::any_io_executor& executor, Shared<std::optional<std::string>> avatar_url,
                     Shared<std::optional<AvatarImage>> avatar_texture, RepaintHandle repaint, std::string url);

// The picture's texture (ImTextureID), made through the frame on first use and its pixels let go;
// none while no picture for the current address is loaded or no texture could be made. A picture
// whose address is no longer the current one is dropped here.
std::optional<std::uintptr_t> avatar_texture_id(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
