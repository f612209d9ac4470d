/*
 * Loads and changes the hub's branding in coroutines on the application's runtime. A starter
 * checks and sets a flag in `app.brand`, takes a copy of the cached client and spawns a task; the
 * task awaits the hub call, has any picture decoded off its own thread and pushes its answer
 * through `tx`. Nothing here clears `loading` or `busy` once set: the starters keep refusing until
 * the code that applies the message does so.
 */
#include "gui/pages/brand_tasks.hpp"

#include <span>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cloud/brand.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "gui/settings/settings_bridge.hpp"

namespace quarn::gui {

namespace asio = boost::asio;
using cloud::CloudClient;

namespace {

// Moves the record out, so a task calls it last, after its reads of `has_logo` and `updated_at`.
// An error goes on as display text.
BrandResult shown(cloud::CloudResult<records::Branding> r) {
  if (!r) return std::unexpected(r.error().display());
  return std::move(*r);
}

// Sends the task's one message: the one given, or, when the task ends without giving one, the
// fallback with its error "cancelled".
class OneAnswer {
 public:
  OneAnswer(BrandSender tx, RepaintHandle repaint, BrandingMessage fallback)
      : tx_(std::move(tx)), repaint_(std::move(repaint)), fallback_(std::move(fallback)) {}
  // A copy would hold the fallback too and answer a second time. Declaring the copy operations
  // also leaves the class without implicit moves.
  OneAnswer(const OneAnswer&) = delete;
  OneAnswer& operator=(const OneAnswer&) = delete;
  // Also runs when a suspended coroutine is destroyed, which is how an unfinished task still
  // answers.
  ~OneAnswer() {
    if (fallback_) send(std::move(*fallback_));
  }
  void send(BrandingMessage m) {
    // `m` is taken by value, so the destructor's `*fallback_` has been moved out before this
    // clears it. Clearing first also keeps the destructor from sending again after a normal
    // answer.
    fallback_.reset();
    tx_.push(std::move(m));  // a section that is gone drops it
    // Asked for after the push, so the frame it brings finds the message in the channel.
    repaint_.request();
  }

 private:
  BrandSender tx_;
  RepaintHandle repaint_;
  std::optional<BrandingMessage> fallback_;
};

BrandResult cancelled() { return std::unexpected(std::string("cancelled")); }

asio::awaitable<std::optional<DecodedImage>> decoded_off_frame(std::string bytes) {
  // The closure owns the bytes, so the worker reads nothing from the coroutine's frame.
  auto work = [bytes = std::move(bytes)]() -> Result<std::optional<DecodedImage>> { return decode_brand_logo(bytes); };
  auto op = spawn_blocking(std::move(work));
  auto out = co_await std::move(op);
  // A failed job and a picture that does not decode both come out as none.
  co_return out ? std::move(*out) : std::nullopt;
}

void spawn(GuiApp& app, asio::awaitable<void> task) {
  asio::co_spawn(app.runtime->executor(), std::move(task), asio::detached);
}

// The save, upload and removal share one flag: a second start while one runs sends nothing.
bool begin_change(BrandState& b) {
  if (b.busy) return false;
  b.busy = true;
  b.error.reset();
  b.notice.reset();
  return true;
}

// The cached client is rebuilt when the signalling address differs from the one it was made for.
// The cipher policy is set on every call, so a change in the window reaches the next task without
// a new client.
CloudClient brand_client(GuiApp& app) {
  BrandState& b = app.brand;
  if (!b.client || b.client_url != app.signal_url) {
    // The cloud view's trust settings (extra roots) hold for the branding calls too.
    b.client = cloud::new_cloud_client(app.signal_url, app.cloud.lane_options);
    b.client_url = app.signal_url;
  }
  b.client->cipher = window_cipher_policy(app);
  return *b.client;
}

}  // namespace

std::optional<DecodedImage> decode_brand_logo(const std::string& bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto image = decode_image(std::span(data, bytes.size()), BRAND_LOGO_MAX_SIDE);
  if (!image) return std::nullopt;
  return std::move(*image);
}

asio::awaitable<void> load_branding_task(CloudClient client, BrandSender tx, RepaintHandle repaint,
                                         std::optional<std::int64_t> known_version) {
  // Made before the first `co_await`, so a drop at any later suspension has an answer ready.
  OneAnswer answer(std::move(tx), std::move(repaint), brand_msg::Loaded{cancelled(), std::nullopt});
  auto asking = cloud::get_branding(client);
  auto record = co_await std::move(asking);
  std::optional<DecodedImage> logo;
  // Known 7 and record 7 skip the fetch; known 7 and record 8 do not, nor does a record without
  // `updated_at`. An unchanged logo is sent as none, just like a failed fetch.
  const bool unchanged = known_version && record && record->updated_at && *known_version == *record->updated_at;
  if (record && record->has_logo && !unchanged) {
    // A logo that cannot be fetched leaves the tile's placeholder; the load itself stands.
    auto fetching = cloud::fetch_brand_logo(client, BRAND_LOGO_FETCH_LIMIT);
    auto fetched = co_await std::move(fetching);
    if (fetched && *fetched) {
      auto decoding = decoded_off_frame(std::move((*fetched)->bytes));
      logo = co_await std::move(decoding);
    }
  }
  answer.send(brand_msg::Loaded{shown(std::move(record)), std::move(logo)});
}

asio::awaitable<void> save_brand_name_task(CloudClient client, BrandSender tx, RepaintHandle repaint, std::string name) {
  OneAnswer answer(std::move(tx), std::move(repaint), brand_msg::NameSaved{cancelled()});
  auto saving = cloud::set_brand_name(client, std::move(name));
  auto record = co_await std::move(saving);
  answer.send(brand_msg::NameSaved{shown(std::move(record))});
}

asio::awaitable<void> upload_brand_logo_task(CloudClient client, BrandSender tx, RepaintHandle repaint,
                                             std::string bytes, std::string mime) {
  OneAnswer answer(std::move(tx), std::move(repaint), brand_msg::LogoSaved{cancelled(), std::nullopt});
  // `bytes` is passed without a move because the same bytes are decoded below once the hub has
  // accepted them, which saves fetching the logo back.
  auto sending = cloud::upload_brand_logo(client, bytes, std::move(mime));
  auto record = co_await std::move(sending);
  std::optional<DecodedImage> shown_logo;
  if (record) {
    auto decoding = decoded_off_frame(std::move(bytes));
    shown_logo = co_await std::move(decoding);
  }
  answer.send(brand_msg::LogoSaved{shown(std::move(record)), std::move(shown_logo)});
}

asio::awaitable<void> remove_brand_logo_task(CloudClient client, BrandSender tx, RepaintHandle repaint) {
  OneAnswer answer(std::move(tx), std::move(repaint), brand_msg::LogoRemoved{cancelled()});
  auto removing = cloud::delete_brand_logo(client);
  auto record = co_await std::move(removing);
  answer.send(brand_msg::LogoRemoved{shown(std::move(record))});
}

void spawn_cloud_task(GuiApp& app) {
  BrandState& b = app.brand;
  // Separate from `busy`, so a load may run beside a save.
  if (b.loading) return;
  b.loading = true;
  b.error.reset();
  spawn(app, load_branding_task(brand_client(app), b.tx, app.repaint, b.logo_version));
}

void start_brand_name_save(GuiApp& app) {
  BrandState& b = app.brand;
  // Only the sent copy is trimmed; the draft stays as typed. A draft of nothing but spaces is sent
  // as an empty name.
  std::string name(trim_white_space(b.name_draft));
  if (!begin_change(b)) return;
  spawn(app, save_brand_name_task(brand_client(app), b.tx, app.repaint, std::move(name)));
}

void start_brand_logo_upload(GuiApp& app, EncodedLogo logo) {
  BrandState& b = app.brand;
  if (!begin_change(b)) return;
  spawn(app, upload_brand_logo_task(brand_client(app), b.tx, app.repaint, std::move(logo.bytes),
                                    std::move(logo.mime)));
}

void start_brand_logo_removal(GuiApp& app) {
  BrandState& b = app.brand;
  if (!begin_change(b)) return;
  spawn(app, remove_brand_logo_task(brand_client(app), b.tx, app.repaint));
}

}  // namespace quarn::gui
