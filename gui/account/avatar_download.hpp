#pragma once
// The signed-in account's picture: fetched and decoded on the runtime, stored in the avatar slot,
// then a repaint. The account views own the download; the frame only starts it.

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// Starts the download of `url` on `executor`; the task writes only `avatar_texture`, and only while
// `avatar_url` still holds `url`, then asks `repaint` for a frame.
void download_avatar(const boost::asio::any_io_executor& executor, Shared<std::optional<std::string>> avatar_url,
                     Shared<std::optional<AvatarImage>> avatar_texture, RepaintHandle repaint, std::string url);

}  // namespace quarn::gui
