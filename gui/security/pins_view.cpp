#include "gui/security/pins_view.hpp"

#include <optional>
#include <utility>

#include "core/runtime.hpp"
#include "gui/tags/contact_jobs.hpp"
#include "gui/tags/tag_jobs.hpp"

namespace quarn::gui {

void reload_pins(GuiApp& app) {
  if (!app.runtime) return;
  // Read on the blocking pool and posted as PinsLoaded; a read that failed leaves the pins as they were.
  start_tag_job_if(app.tag_view, TagJobSite{app.runtime->executor(), app.repaint}, app.signal_url,
                   [](TagJob job) -> boost::asio::awaitable<std::optional<TagMsg>> {
                     auto reading = spawn_blocking(
                         [] { return Result<std::vector<PinnedEntry>>(load_pinned_keys()); }, "pinned keys",
                         ErrorKind::Io);
                     auto pins = co_await std::move(reading);
                     if (!pins) co_return std::nullopt;
                     co_return TagMsg(tag_msg::PinsLoaded{job.stamp, std::move(*pins)});
                   });
}

}  // namespace quarn::gui
