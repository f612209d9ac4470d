/*
 * Draws the branding section's logo area every frame and keeps slow picture work off it. A chosen
 * path goes through start_logo_import to a blocking job, whose result is pushed onto the work
 * channel. The crop held in app.brand is edited by the canvas and the zoom slider; a change from
 * either drops its encoding and restarts a delay, after which crop_tool sends a copy of the square
 * to be encoded. Save needs a finished encoding, so an upload cannot start from a square that has
 * just moved. Jobs carry a generation number, which ties a result to the choice or crop it was
 * made from.
 */
#include "gui/pages/logo_card.hpp"

#include <fstream>
#include <filesystem>
#include <iterator>
#include <span>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <imgui.h>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/image/resize_image.hpp"
#include "gui/pages/brand_tasks.hpp"
#include "gui/pages/frames.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

namespace asio = boost::asio;

namespace {

// The gap is a zero-width ImGui item, so the style's own item spacing is added to the height asked
// for.
void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }
ImU32 packed(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
Rgba accent() { return current_palette().selection_bg; }
// The alpha of 150 replaces the palette's own, which leaves the text at about 59 % opacity (150 /
// 255).
Rgba dimmed() {
  Rgba t = current_palette().text;
  t.a = 150;
  return t;
}

// "image/png" becomes "PNG" and "image/svg+xml" becomes "SVG+XML". Only a to z are changed, by
// arithmetic, so the locale plays no part and other bytes pass through.
std::string upper_format(std::string_view mime) {
  std::string out;
  // Every leading "image/" goes.
  while (mime.starts_with("image/")) mime.remove_prefix(6);
  for (char c : mime) out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

// Text centred in a rectangle, at `size_pt`.
void centred_text(ImDrawList* draw, ImVec2 min, ImVec2 max, std::string_view text, float size_pt, Rgba colour) {
  ImFont* font = ImGui::GetFont();
  const float px = size_pt * pt_scale();
  // The huge width limit and the wrap width of 0 measure the text as one unwrapped line. Both ends
  // of the text are passed because a string_view need not end in a null.
  const ImVec2 size = font->CalcTextSizeA(px, 1e9f, 0, text.data(), text.data() + text.size());
  const ImVec2 at((min.x + max.x - size.x) / 2, (min.y + max.y - size.y) / 2);
  draw->AddText(font, px, at, packed(colour), text.data(), text.data() + text.size());
}

// The clicks of one frame. The row only ever sets these flags and does not clear them, so it must
// be given a fresh object each frame.
struct LogoButtons {
  bool choose = false;
  bool remove = false;
};

void brand_logo_buttons(ItemTable& items, bool has_logo, bool busy, LogoButtons& out) {
  const std::string choose = has_logo ? translate_or("brand.replace_logo", "Replace\xE2\x80\xA6")
                                      : translate_or("brand.choose_logo", "Choose logo\xE2\x80\xA6");
  if (kit_button(items, has_logo ? "brand.replace_logo" : "brand.choose_logo", choose, !busy)) out.choose = true;
  if (!has_logo) return;
  ImGui::SameLine();
  if (kit_button(items, "brand.remove_logo", translate_or("brand.remove_logo", "Remove logo"), !busy)) out.remove = true;
}

// The tile has three states: the picture once its texture exists, a glyph when a logo is stored
// but has no texture, and a plain text when there is none. The record is dereferenced without a
// test, so it must be present before this is called.
void draw_brand_logo_row(GuiApp& app, bool busy, LogoButtons& out) {
  const BrandState& b = app.brand;
  const records::Branding& r = *b.record;
  const float s = pt_scale();
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + 128 * s, min.y + 128 * s);
  // The button reserves the tile's 128 points in the layout, since painting through the draw list
  // does not move the cursor. Its click is ignored.
  ImGui::InvisibleButton("##brand.logo_tile", ImVec2(128 * s, 128 * s), ImGuiButtonFlags_None);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const Palette& p = current_palette();
  draw->AddRectFilled(min, max, packed(p.extreme_bg), 8 * s);
  draw->AddRect(min, max, packed(p.window_stroke.colour), 8 * s, 0, 1 * s);
  // The picture fills the tile less 8 points on each side, 112 × 112 points. An image has no text
  // of its own, so the item table gets a fixed word for it.
  if (b.logo_texture) {
    draw->AddImage(reinterpret_cast<ImTextureID>(b.logo_texture->id), ImVec2(min.x + 8 * s, min.y + 8 * s),
                   ImVec2(max.x - 8 * s, max.y - 8 * s));
    app.items.add_text("[brand-logo]");
  } else if (r.has_logo) {
    centred_text(draw, min, max, icon_glyph(Icon::Picture), 40, dimmed());
    app.items.add_text(std::string(icon_glyph(Icon::Picture)));
  } else {
    const std::string none = translate_or("brand.no_logo", "No logo yet");
    centred_text(draw, min, max, none, 13, dimmed());
    app.items.add_text(none);
  }
  ImGui::SameLine(0, 12 * s);
  ImGui::BeginGroup();
  if (r.has_logo) muted_label(app.items, stored_logo_line(r));
  brand_logo_buttons(app.items, r.has_logo, busy, out);
  ImGui::EndGroup();
}

// --- Off the frame ---

void spawn_import(GuiApp& app, std::string path, std::uint64_t generation) {
  // The coroutine lambda captures nothing and takes all it needs as parameters. Those are kept in
  // the coroutine's own frame, while captures would be gone with the lambda object once
  // spawn_import returns, with the job still waiting.
  auto job = [](std::string path, std::uint64_t generation, EventChannel<LogoWork>::Sender tx,
                RepaintHandle repaint) -> asio::awaitable<void> {
    auto work = [path = std::move(path), generation]() -> Result<logo_work::Imported> {
      return read_logo_file(path, generation);
    };
    auto op = spawn_blocking(std::move(work));
    auto done = co_await std::move(op);
    // Two kinds of failure meet here. A refused file is a normal result with the error in its
    // source, while a blocking job that failed itself gives no result, so one is built from its
    // message. Either way an answer with the right generation is pushed.
    logo_work::Imported result = done ? std::move(*done)
                                      : logo_work::Imported{generation, std::unexpected(done.error().message), {}};
    // The push comes before the repaint request, so the frame it wakes finds the result already in
    // the channel.
    tx.push(std::move(result));
    repaint.request();
  };
  asio::co_spawn(app.runtime->executor(), job(std::move(path), generation, app.brand.work_tx, app.repaint),
                 asio::detached);
}

// The job shares ownership of the source and copies the square and the generation. The user can
// therefore go on dragging, or cancel and destroy the crop, while it runs.
void spawn_encode(GuiApp& app, const LogoCrop& crop) {
  auto job = [](std::shared_ptr<const DecodedImage> source, CropSquare square, std::uint64_t generation,
                EventChannel<LogoWork>::Sender tx, RepaintHandle repaint) -> asio::awaitable<void> {
    auto work = [source, square]() -> Result<std::optional<EncodedLogo>> { return encode_brand_logo(*source, square); };
    auto op = spawn_blocking(std::move(work));
    auto done = co_await std::move(op);
    // A failed job arrives as an empty encoding and its message is dropped.
    tx.push(logo_work::Encoded{generation, done ? std::move(*done) : std::nullopt});
    repaint.request();
  };
  asio::co_spawn(app.runtime->executor(),
                 job(crop.source, crop.square, crop.generation, app.brand.work_tx, app.repaint), asio::detached);
}

// --- The crop tool ---

bool logo_zoom_row(ItemTable& items, LogoCrop& crop) {
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or("brand.zoom", "Zoom"));
  ImGui::SameLine();
  // The slider edits a copy, and the crop is changed only through set_crop_zoom and only when the
  // slider moved. The upper limit is asked for again each frame because it depends on the square.
  float zoom = crop.square.zoom;
  ImGui::SetNextItemWidth(220 * pt_scale());
  const bool moved = ImGui::SliderFloat("##brand.zoom", &zoom, 1.f, zoom_maximum(crop.square), "%.2f");
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({"##brand.zoom", "brand.zoom", fmt::format("{:.2f}", zoom), {min.x, min.y, size.x, size.y}, true});
  if (!moved) return false;
  set_crop_zoom(crop.square, zoom);
  return true;
}

struct SaveRow {
  bool save = false;
  bool cancel = false;
};

// Save is enabled only with an encoding in hand and nothing busy; Cancel has no such condition.
// Until the encoding is there, a spinner stands where its label will be.
SaveRow logo_save_row(GuiApp& app, const std::optional<EncodedLogo>& encoded, bool busy) {
  ItemTable& items = app.items;
  SaveRow out;
  const Rgba a = accent();
  // Four colours and one style variable are pushed for the Save button alone. The pops below must
  // match these counts and come before the next widget, or the accent colours would spread to the
  // rest of the row.
  ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(a.r, a.g, a.b, a.a));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(a.r, a.g, a.b, 230));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(a.r, a.g, a.b, 200));
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6 * pt_scale());
  out.save = kit_button(items, "brand.save_logo", translate_or("brand.save_logo", "Save"), encoded && !busy);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  if (busy) {
    ImGui::SameLine();
    spinner(14, &app.repaint);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    muted_label(items, translate_or("brand.uploading", "uploading\xE2\x80\xA6"));
  }
  ImGui::SameLine();
  if (encoded) {
    ImGui::AlignTextToFramePadding();
    muted_label(items, encoded_logo_label(*encoded));
  } else {
    spinner(12, &app.repaint);
  }
  ImGui::SameLine();
  out.cancel = kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"));
  return out;
}

// The canvas: the picture scaled into 320 × 320 points, the square over it with its four handles.
// Gives whether the square changed.
bool crop_canvas(GuiApp& app, LogoCrop& crop) {
  const float s = pt_scale();
  const float canvas = CROP_CANVAS_PT * s;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // This item claims the whole canvas in the layout. The handles and the square are then placed
  // over it by moving the cursor, and `after` remembers where the layout has to go on.
  ImGui::Dummy(ImVec2(canvas, canvas));
  const ImVec2 after = ImGui::GetCursorScreenPos();
  const ImVec2 centre(origin.x + canvas / 2, origin.y + canvas / 2);
  CropSquare& q = crop.square;
  const CropSquare before = q;
  // Screen pixels per picture pixel, chosen so that the longer side fills the canvas. With a 320
  // pixel canvas and a 1000 × 500 picture, k is 0.32 and the picture is drawn 320 × 160, starting
  // 80 pixels below the canvas top. Mouse movement is divided by k to get back: 16 screen pixels
  // are 50 picture pixels.
  const float k = canvas / static_cast<float>(std::max(q.width, q.height));
  const ImVec2 image_size(q.width * k, q.height * k);
  const ImVec2 image_min(centre.x - image_size.x / 2, centre.y - image_size.y / 2);
  const ImVec2 image_max(image_min.x + image_size.x, image_min.y + image_size.y);
  auto screen = [&](float x, float y) { return ImVec2(image_min.x + x * k, image_min.y + y * k); };
  const bool canvas_hovered = ImGui::IsMouseHoveringRect(origin, ImVec2(origin.x + canvas, origin.y + canvas));
  const ImVec2 delta = ImGui::GetIO().MouseDelta;

  // Handles first: where they overlap the square, the handle takes the press.
  const float half = q.side / 2;
  // The order is top left, top right, bottom left, bottom right. The index is what
  // drag_crop_corner receives, and the square's size below is taken from corners 3 and 0, so the
  // order must stay.
  const ImVec2 corners[4] = {screen(q.center_x - half, q.center_y - half), screen(q.center_x + half, q.center_y - half),
                             screen(q.center_x - half, q.center_y + half), screen(q.center_x + half, q.center_y + half)};
  bool dragged = false;
  int active = -1;
  for (int i = 0; i < 4; ++i) {
    // The area that takes the press is 14 points wide, larger than the 9 points painted, which
    // makes a handle easier to catch.
    ImGui::SetCursorScreenPos(ImVec2(corners[i].x - 7 * s, corners[i].y - 7 * s));
    const std::string id = fmt::format("##brand.crop_corner_{}", i);
    ImGui::InvisibleButton(id.c_str(), ImVec2(14 * s, 14 * s));
    const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
    app.items.add_item({id, "", "", {min.x, min.y, size.x, size.y}, true});
    // An ImGui item stays active until the mouse button is released, even when the pointer leaves
    // it, so a fast drag does not lose its handle.
    if (ImGui::IsItemActive()) active = i;
  }
  ImGui::SetCursorScreenPos(corners[0]);
  // ImGui asserts on an invisible button of zero size, so a tiny square still gets one pixel each
  // way.
  const ImVec2 square_size(std::max(corners[3].x - corners[0].x, 1.f), std::max(corners[3].y - corners[0].y, 1.f));
  ImGui::InvisibleButton("##brand.crop_square", square_size);
  {
    const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
    app.items.add_item({"##brand.crop_square", "", "", {min.x, min.y, size.x, size.y}, true});
  }
  const bool square_hovered = ImGui::IsItemHovered();
  const bool square_active = ImGui::IsItemActive();
  // A held handle or square counts as dragged even while the mouse rests, which keeps the arrow
  // keys working; the crop itself is touched only when there is movement.
  if (active >= 0) {
    dragged = true;
    if (delta.x != 0 || delta.y != 0) drag_crop_corner(q, active, delta.x / k, delta.y / k);
  } else if (square_active) {
    dragged = true;
    if (delta.x != 0 || delta.y != 0) move_crop(q, delta.x / k, delta.y / k);
  }
  // 0 to 3 name the held corner, 4 the square itself and -1 nothing.
  crop.dragged = active >= 0 ? active : square_active ? 4 : -1;

  // Keys nudge while the pointer is over the canvas or the square is held.
  if (canvas_hovered || dragged) {
    // The step is in picture pixels, not screen pixels, so it goes to move_crop without dividing
    // by k. Opposite arrows cancel out, and a held key repeats.
    const float step = ImGui::GetIO().KeyShift ? 10.f : 1.f;
    auto pressed = [](ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), true); };
    float nx = 0, ny = 0;
    if (pressed(ImGuiKey_LeftArrow)) nx -= step;
    if (pressed(ImGuiKey_RightArrow)) nx += step;
    if (pressed(ImGuiKey_UpArrow)) ny -= step;
    if (pressed(ImGuiKey_DownArrow)) ny += step;
    if (nx != 0 || ny != 0) move_crop(q, nx, ny);
  }
  if (square_hovered || square_active) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);

  // Painting, with the square as it is after this frame's changes.
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (crop.source_texture.id != 0)
    draw->AddImage(reinterpret_cast<ImTextureID>(crop.source_texture.id), image_min, image_max);
  const float h2 = q.side / 2;
  const ImVec2 sq_min = screen(q.center_x - h2, q.center_y - h2), sq_max = screen(q.center_x + h2, q.center_y + h2);
  const ImU32 shade = IM_COL32(0, 0, 0, 140);
  // Four bands darken what the crop leaves out. The upper and lower ones span the full width, the
  // side ones only the square's height, so no two overlap and the shade is even in the corners.
  draw->AddRectFilled(image_min, ImVec2(image_max.x, sq_min.y), shade);
  draw->AddRectFilled(ImVec2(image_min.x, sq_max.y), image_max, shade);
  draw->AddRectFilled(ImVec2(image_min.x, sq_min.y), ImVec2(sq_min.x, sq_max.y), shade);
  draw->AddRectFilled(ImVec2(sq_max.x, sq_min.y), ImVec2(image_max.x, sq_max.y), shade);
  const ImU32 line = packed(accent());
  draw->AddRect(sq_min, sq_max, line, 0, 0, 1.5f * s);
  const ImVec2 painted[4] = {sq_min, ImVec2(sq_max.x, sq_min.y), ImVec2(sq_min.x, sq_max.y), sq_max};
  for (const ImVec2& c : painted) {
    const ImVec2 a(c.x - 4.5f * s, c.y - 4.5f * s), b(c.x + 4.5f * s, c.y + 4.5f * s);
    draw->AddRectFilled(a, b, IM_COL32(255, 255, 255, 255), 1.5f * s);
    draw->AddRect(a, b, line, 1.5f * s, 0, 1 * s);
  }
  // The cursor goes back below the canvas, and the empty item makes ImGui take the moved cursor
  // into the window's extent.
  ImGui::SetCursorScreenPos(after);
  ImGui::Dummy(ImVec2(0, 0));
  // Comparing with the state at entry means that a drag or key press that leaves the square where
  // it was does not cost the user the finished encoding.
  return q.center_x != before.center_x || q.center_y != before.center_y || q.side != before.side;
}

void crop_tool(GuiApp& app, bool busy) {
  BrandState& b = app.brand;
  LogoCrop& crop = *b.crop;
  ItemTable& items = app.items;
  space(10);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6 * pt_scale()));
  ImGui::Separator();
  ImGui::PopStyleVar();
  space(6);
  strong_label(items, translate_or("brand.crop_title", "Crop your logo"));
  // Small and weak.
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
  small_label(items, translate_or("brand.crop_hint",
                                  "Drag the square to move it, pull a corner to resize it; the arrow keys nudge it by a "
                                  "pixel (Shift: ten)."));
  ImGui::PopStyleColor();
  space(6);

  const auto now = app_clock().mono_now();
  // Clearing the time makes this fire once for each pause. A change at 0 ms and another at 200 ms
  // give a single encode, no earlier than 450 ms.
  if (crop.changed_at && now - *crop.changed_at >= LOGO_ENCODE_DELAY) {
    crop.changed_at.reset();
    crop.encoding = true;
    spawn_encode(app, crop);
    app.repaint.request();
  }

  bool changed = crop_canvas(app, crop);
  space(6);
  // The slider row must stay on the left of the ||. The other way round, a change on the canvas
  // would skip the call and the row would vanish for that frame.
  changed = logo_zoom_row(items, crop) || changed;
  if (changed) crop_changed(crop);
  space(6);
  const SaveRow row = logo_save_row(app, crop.encoded, busy);
  const bool cancel = row.cancel || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  // Cancel is handled before Save and wins if both come in one frame. The texture's id is queued
  // in `released` and not freed here, because this frame's draw list already refers to it. After
  // the reset `crop` dangles, so nothing may follow but the return.
  if (cancel) {
    if (crop.source_texture.id != 0) b.released.push_back(crop.source_texture.id);
    b.crop.reset();
    return;
  }
  if (row.save && crop.encoded && !b.busy) start_brand_logo_upload(app, *crop.encoded);
}

}  // namespace

// An encode already running is not stopped. Raising the generation is what lets its late result be
// recognised as stale.
void crop_changed(LogoCrop& crop) {
  crop.encoded.reset();
  crop.encoding = false;
  crop.changed_at = app_clock().mono_now();
  ++crop.generation;
}

std::string stored_logo_line(const records::Branding& record) {
  const std::string mime = upper_format(record.logo_mime.value_or(""));
  // The size as a signed count: one past the largest shows as the largest.
  const std::uint64_t bytes = record.logo_bytes.value_or(0);
  const auto size = static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX));
  return translate_args("brand.logo_stored", "Stored logo: {mime}, {size}",
                        {{"mime", mime}, {"size", format_bytes(size)}});
}

logo_work::Imported read_logo_file(const std::string& path, std::uint64_t generation) {
  // The result starts out as a failure, so every early return below refuses the file with
  // "unreadable" unless a better message was put in.
  logo_work::Imported out{generation, std::unexpected(std::string("unreadable")), {}};
  std::error_code ec;
  // status() follows symbolic links, so a link to a regular file is accepted.
  const auto status = std::filesystem::status(path, ec);
  // Only a regular file: a FIFO or a device would block the read or never end.
  if (ec || !std::filesystem::is_regular_file(status)) return out;
  const auto size = std::filesystem::file_size(path, ec);
  // The first size test avoids reading a huge file at all; the one after the read covers a file
  // that grew in between.
  if (ec || size > LOGO_IMPORT_MAX_BYTES) return out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > LOGO_IMPORT_MAX_BYTES) return out;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto image = decode_image(std::span(data, bytes.size()), 1 << 16, LOGO_IMPORT_MAX_PIXELS);
  if (!image) {
    out.source = std::unexpected(image.error().message);
    return out;
  }
  if (image->width < static_cast<int>(LOGO_MIN_SIDE) || image->height < static_cast<int>(LOGO_MIN_SIDE)) return out;
  const auto [w, h] = fit_within(image->width, image->height, LOGO_PREVIEW_SIDE);
  // The preview has to be made before the source, because the move on the next line empties the
  // image. A picture that already fits is copied unscaled.
  out.preview = (w == image->width && h == image->height) ? *image : resize_image(*image, w, h, ResizeFilter::Triangle);
  out.source = std::make_shared<const DecodedImage>(std::move(*image));
  return out;
}

// Earlier imports keep running. The counter is raised before it is passed on, so only the newest
// job carries the current number.
void start_logo_import(GuiApp& app, std::string path) {
  BrandState& b = app.brand;
  b.importing = true;
  spawn_import(app, std::move(path), ++b.import_generation);
}

void import_brand_logo(GuiApp& app, bool busy) {
  BrandState& b = app.brand;
  strong_label(app.items, translate_or("brand.logo", "Logo"));
  space(6);
  LogoButtons buttons;
  draw_brand_logo_row(app, busy, buttons);
  if (buttons.choose) {
    platform::PickRequest request{platform::PickKind::File, translate_or("brand.choose_logo", "Choose logo\xE2\x80\xA6"),
                                  "", platform::PickFilter{"PNG / JPEG / WebP", {"png", "jpg", "jpeg", "webp"}}};
    // The callback holds its own copy of the repaint handle and no reference to this frame's
    // locals, so it can run after this function has returned.
    RepaintHandle repaint = app.repaint;
    (void)b.picker.open(std::move(request), [repaint] { repaint.request(); });
  }
  // The chooser may answer many frames after the click, so it is asked every frame. Only the first
  // chosen path is used.
  if (auto picked = b.picker.take()) {
    // A cancel, or a chooser that failed to start, changes nothing.
    if (*picked && !(*picked)->empty()) start_logo_import(app, (*picked)->front());
  }
  if (buttons.remove && !b.busy) start_brand_logo_removal(app);
  if (b.importing) {
    spinner(14, &app.repaint);
  }
  if (b.crop) crop_tool(app, busy);
}

}  // namespace quarn::gui
