#pragma once
// The settings page's branding record: the brand as the hub last reported it, the stored logo's
// texture, the name being edited, the open crop tool, and the channels its tasks answer on. Only
// the frame reads and writes it; tasks own a sender and answer with exactly one message each.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "core/async/event_channel.hpp"
#include "gui/image/decode_image.hpp"
#include "gui/image/logo_crop.hpp"
#include "platform/file_picker.hpp"
#include "signal/records/branding.hpp"

namespace quarn::gui {

// What a branding task reports. The error side is the hub client's text as shown.
using BrandResult = std::expected<records::Branding, std::string>;

namespace brand_msg {
struct Loaded {
  BrandResult record;
  // The stored logo, fetched and decoded by the task; none when not fetched, not there or not
  // decodable.
  std::optional<DecodedImage> logo;
};
struct NameSaved {
  BrandResult record;
};
struct LogoSaved {
  BrandResult record;
  std::optional<DecodedImage> uploaded;  // the bytes sent, decoded by the task
};
struct LogoRemoved {
  BrandResult record;
};
}  // namespace brand_msg

using BrandingMessage = std::variant<brand_msg::Loaded, brand_msg::NameSaved, brand_msg::LogoSaved, brand_msg::LogoRemoved>;

// Pictures decoded off the frame, and crops encoded off it. Each names the generation it was made
// for; one for an older file or crop is dropped.
namespace logo_work {
// A chosen file read and decoded: the picture and its preview (at most 1024 on a side), or the
// reason it was refused.
struct Imported {
  std::uint64_t generation = 0;
  std::expected<std::shared_ptr<const DecodedImage>, std::string> source;
  DecodedImage preview;
};
struct Encoded {
  std::uint64_t generation = 0;
  std::optional<EncodedLogo> logo;
};
}  // namespace logo_work

using LogoWork = std::variant<logo_work::Imported, logo_work::Encoded>;

struct BrandTexture {
  std::uintptr_t id = 0;  // ImTextureID
  int width = 0;
  int height = 0;
};

// The crop tool over one chosen picture.
struct LogoCrop {
  BrandTexture source_texture;                   // "brand-logo-source", 0 until the frame made it
  std::shared_ptr<const DecodedImage> source;    // full resolution
  CropSquare square;
  std::optional<std::chrono::steady_clock::time_point> changed_at;  // set: an encoding is pending
  std::optional<EncodedLogo> encoded;
  std::uint64_t generation = 0;  // bumped on every change; an encoding carries the one it was made for
  bool encoding = false;         // an encoding runs off the frame
  int dragged = -1;              // -1 none, 0-3 a corner, 4 the square
};

struct BrandState {
  BrandState()
      : channel(std::make_unique<EventChannel<BrandingMessage>>()),
        tx(channel->sender()),
        work(std::make_unique<EventChannel<LogoWork>>()),
        work_tx(work->sender()) {}

  std::optional<std::int64_t> logo_version;  // `updatedAt` of the logo the texture shows
  std::optional<records::Branding> record;
  std::optional<BrandTexture> logo_texture;  // "brand-logo"
  std::optional<LogoCrop> crop;
  std::string name_draft;
  std::optional<std::string> error;
  std::optional<std::string> notice;
  bool load_requested = false;
  bool loading = false;
  bool busy = false;

  // The hub client the tasks copy, built for `client_url` on first use and again for another
  // address; copies share its HTTP client.
  std::optional<cloud::CloudClient> client;
  std::string client_url;

  // The chooser of a logo file; its result waits until the card takes it.
  platform::FilePicker picker;
  std::uint64_t import_generation = 0;  // the newest file chosen
  bool importing = false;
  // Textures no longer shown, let go by the frame's results step.
  std::vector<std::uintptr_t> released;

  std::unique_ptr<EventChannel<BrandingMessage>> channel;
  EventChannel<BrandingMessage>::Sender tx;
  std::unique_ptr<EventChannel<LogoWork>> work;
  EventChannel<LogoWork>::Sender work_tx;
};

}  // namespace quarn::gui
