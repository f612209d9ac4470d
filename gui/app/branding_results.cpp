/*
 * Applies the results of background branding work to app.brand on the frame, which is where
 * textures can be made. take_branding_results drains two queues: hub answers go through the apply
 * overloads, decoded and encoded pictures through apply_work, which drops results whose generation
 * is out of date. Textures that are replaced or closed are not freed on the spot; their ids
 * collect in b.released until the end of a drain. That lets forget_branding, which has no frame,
 * give up textures too.
 */
#include "gui/app/branding_results.hpp"

#include <utility>

#include "core/clock.hpp"
#include "gui/i18n/i18n.hpp"

namespace quarn::gui {
namespace {

void release(BrandState& b, std::optional<BrandTexture>& texture) {
  if (texture && texture->id != 0) b.released.push_back(texture->id);
  texture.reset();
}

void close_crop(BrandState& b) {
  if (b.crop && b.crop->source_texture.id != 0) b.released.push_back(b.crop->source_texture.id);
  b.crop.reset();
}

// Empty when the frame cannot make textures, the size is not positive or the returned id is 0, so
// id 0 stands for no texture throughout.
std::optional<BrandTexture> texture_of(Frame& frame, std::string_view name, const DecodedImage& image) {
  if (!frame.make_texture || image.width <= 0 || image.height <= 0) return std::nullopt;
  const std::uintptr_t id = frame.make_texture(name, image.width, image.height, image.rgba.data());
  if (id == 0) return std::nullopt;
  return BrandTexture{id, image.width, image.height};
}

// A new stored logo on screen; a picture that does not become a texture leaves the old one.
bool show_logo(BrandState& b, Frame& frame, const std::optional<DecodedImage>& image) {
  if (!image) return false;
  auto texture = texture_of(frame, "brand-logo", *image);
  if (!texture) return false;
  // The old texture is given up only once its replacement exists, so a failure above leaves the
  // logo on screen.
  release(b, b.logo_texture);
  b.logo_texture = *texture;
  return true;
}

void succeeded(GuiApp& app, std::string_view key, std::string_view english) {
  BrandState& b = app.brand;
  b.error.reset();
  b.notice = translate_or(key, english);
  app.brand_toast = b.notice;
}

void apply(GuiApp& app, Frame& frame, brand_msg::Loaded& m) {
  BrandState& b = app.brand;
  b.loading = false;
  if (!m.record) {
    b.error = std::move(m.record.error());
    return;
  }
  // r refers into m.record, so the record is moved into b only after the last use of r.
  const records::Branding& r = *m.record;
  b.name_draft = r.name;
  if (r.has_logo) {
    // The version moves only together with the picture: if no texture could be made, the old logo
    // keeps its old version.
    if (show_logo(b, frame, m.logo)) b.logo_version = r.updated_at;
  } else {
    release(b, b.logo_texture);
    b.logo_version.reset();
  }
  b.record = std::move(*m.record);
  b.error.reset();
}

void apply(GuiApp& app, Frame&, brand_msg::NameSaved& m) {
  BrandState& b = app.brand;
  b.busy = false;
  if (!m.record) {
    b.error = std::move(m.record.error());
    return;
  }
  b.name_draft = m.record->name;
  // The saved name's record brings its own updated_at, so a logo on screen takes over that stamp
  // without being loaded again.
  if (b.logo_texture) b.logo_version = m.record->updated_at;
  b.record = std::move(*m.record);
  succeeded(app, "brand.name_saved", "Brand name saved.");
}

void apply(GuiApp& app, Frame& frame, brand_msg::LogoSaved& m) {
  BrandState& b = app.brand;
  b.busy = false;
  if (!m.record) {
    b.error = std::move(m.record.error());
    return;
  }
  if (show_logo(b, frame, m.uploaded)) b.logo_version = m.record->updated_at;
  b.record = std::move(*m.record);
  // Reached only on success; after a failed upload the crop stays open with its error shown.
  close_crop(b);
  succeeded(app, "brand.logo_saved", "Logo saved.");
}

void apply(GuiApp& app, Frame&, brand_msg::LogoRemoved& m) {
  BrandState& b = app.brand;
  b.busy = false;
  if (!m.record) {
    b.error = std::move(m.record.error());
    return;
  }
  b.record = std::move(*m.record);
  release(b, b.logo_texture);
  b.logo_version.reset();
  succeeded(app, "brand.logo_removed", "Logo removed.");
}

void apply_work(GuiApp& app, Frame& frame, logo_work::Imported& w) {
  BrandState& b = app.brand;
  // Returning before importing is cleared leaves the flag to the newer import, which is still
  // running.
  if (w.generation != b.import_generation) return;  // another file was chosen since
  b.importing = false;
  if (!w.source) {
    // The open tool, if any, stays.
    b.error = translate_or("brand.unreadable",
                           "That file is not a readable PNG, JPEG or WebP image (at least 16\xC3\x97"
                           "16 pixels).");
    return;
  }
  b.error.reset();
  b.notice.reset();
  close_crop(b);
  const DecodedImage& source = **w.source;
  LogoCrop crop;
  // Without a preview texture the crop still opens and its texture id is simply not set here.
  if (auto texture = texture_of(frame, "brand-logo-source", w.preview)) crop.source_texture = *texture;
  // Measured on the full picture, not the preview, and before the move below, since source refers
  // into w.source.
  crop.square = initial_crop(static_cast<std::uint32_t>(source.width), static_cast<std::uint32_t>(source.height));
  crop.source = std::move(*w.source);
  crop.changed_at = app_clock().mono_now();
  b.crop = std::move(crop);
}

void apply_work(GuiApp& app, Frame&, logo_work::Encoded& w) {
  BrandState& b = app.brand;
  // The encoding flag stays untouched here, because it belongs to the crop's newer generation.
  if (!b.crop || b.crop->generation != w.generation) return;  // the crop changed since
  b.crop->encoding = false;
  b.crop->encoded = std::move(w.logo);
}

}  // namespace

void apply_branding_message(GuiApp& app, Frame& frame, BrandingMessage message) {
  std::visit([&](auto& m) { apply(app, frame, m); }, message);
}

void take_branding_results(GuiApp& app, Frame& frame) {
  BrandState& b = app.brand;
  while (auto message = b.channel->try_next()) {
    apply_branding_message(app, frame, std::move(*message));
    app.repaint.request();
  }
  while (auto work = b.work->try_next()) {
    std::visit([&](auto& w) { apply_work(app, frame, w); }, *work);
    app.repaint.request();
  }
  // Freed after both queues are drained, so ids given up by this pass's own messages go in the
  // same pass.
  if (frame.free_texture)
    for (const std::uintptr_t id : b.released) frame.free_texture(id);
  b.released.clear();
}

// Acts only while the settings view is hidden; with it open the request flag stays.
void branding_settings_closed(GuiApp& app, Frame&) {
  if (!app.show_settings) app.brand.load_requested = false;
}

void forget_branding(GuiApp& app) {
  BrandState& b = app.brand;
  release(b, b.logo_texture);
  close_crop(b);
  b.logo_version.reset();
  b.record.reset();
  b.name_draft.clear();
  b.error.reset();
  b.notice.reset();
  b.load_requested = false;
}

}  // namespace quarn::gui
