#pragma once
// The branding section's hub work. A starter runs on the frame: it checks and sets the section's
// flag, clears the texts the Part's rules clear, and starts its task on the application's runtime
// without keeping a handle. Each task sends exactly one BrandingMessage and asks for a frame, also
// when it is dropped unfinished (the runtime stopping): then its error is "cancelled".

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/state/brand_state.hpp"

namespace quarn::gui {

// The stored logo is read up to 4 MiB and decoded within 4096 × 4096.
inline constexpr std::size_t BRAND_LOGO_FETCH_LIMIT = 4 * 1024 * 1024;
inline constexpr int BRAND_LOGO_MAX_SIDE = 4096;

// The load; nothing while one runs.
void spawn_cloud_task(GuiApp& app);
// The name field trimmed; nothing while a save, upload or removal runs.
void start_brand_name_save(GuiApp& app);
void start_brand_logo_upload(GuiApp& app, EncodedLogo logo);
void start_brand_logo_removal(GuiApp& app);

// The tasks themselves, for tests that run them on a runtime of their own.
using BrandSender = EventChannel<BrandingMessage>::Sender;
// GET /branding, then the logo unless `known_version` equals the record's `updatedAt`.
boost::asio::awaitable<void> load_branding_task(cloud::CloudClient client, BrandSender tx, RepaintHandle repaint,
                                                std::optional<std::int64_t> known_version);
boost::asio::awaitable<void> save_brand_name_task(cloud::CloudClient client, BrandSender tx, RepaintHandle repaint,
                                                  std::string name);
boost::asio::awaitable<void> upload_brand_logo_task(cloud::CloudClient client, BrandSender tx, RepaintHandle repaint,
                                                    std::string bytes, std::string mime);
boost::asio::awaitable<void> remove_brand_logo_task(cloud::CloudClient client, BrandSender tx, RepaintHandle repaint);

// Logo bytes as a picture, within BRAND_LOGO_MAX_SIDE; none when they do not decode.
std::optional<DecodedImage> decode_brand_logo(const std::string& bytes);

}  // namespace quarn::gui
