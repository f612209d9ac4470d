/*
 * Carries a picture from its web address to a texture in two halves that meet in the avatar slot.
 * A coroutine on the runtime has the blocking pool fetch and decode, then stores the pixels with
 * their source address and asks for a frame. Inside a frame, the UI thread turns those pixels into
 * a texture. Both halves compare the source with the current address, so a late picture for an
 * earlier address is not shown.
 */
#include "gui/account/avatar_download.hpp"

#include <span>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/http.hpp"
#include "core/runtime.hpp"
#include "gui/image/decode_image.hpp"

namespace quarn::gui {

bool avatar_url_allowed(std::string_view url) {
  const auto parts = http::split_url(url);
  if (!parts || parts->host.empty()) return false;
  return parts->scheme == "https" || (parts->scheme == "http" && http::is_loopback_host(parts->host));
}

boost::asio::awaitable<void> avatar_fetch_job(std::string url, Shared<std::optional<std::string>> avatar_url,
                                              Shared<std::optional<AvatarImage>> avatar_texture, RepaintHandle repaint) {
  if (!avatar_url_allowed(url)) co_return;
  // Takes its own copy of `url`, because the coroutine compares the address again after the work
  // has finished.
  auto work = [url]() -> Result<DecodedImage> {
    auto client = http::Client::create({.timeout = AVATAR_TIMEOUT, .max_body_bytes = AVATAR_MAX_BYTES});
    if (!client) return std::unexpected(std::move(client.error()));
    http::Request request;
    request.url = url;
    auto answer = client->send(request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status != 200) return fail(ErrorKind::NotFound, http::status_text(answer->status));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer->body.data());
    return decode_image(std::span(bytes, answer->body.size()), AVATAR_MAX_SIDE);
  };
  auto op = spawn_blocking(std::move(work));
  Result<DecodedImage> decoded = co_await std::move(op);
  if (!decoded) co_return;
  // An emptied address cell compares unequal to any string, so a picture finishing after the
  // address was cleared is dropped too.
  const bool current = avatar_url.with([&](const std::optional<std::string>& wanted) { return wanted == url; });
  if (!current) co_return;
  // The address may change between the check and the store; the frame then drops this picture
  // when it reads it (avatar_texture_id compares the address again).
  avatar_texture.set(AvatarImage{decoded->width, decoded->height, std::move(decoded->rgba), 0, url});
  repaint.request();
}

void download_avatar(const boost::asio::any_io_executor& executor, Shared<std::optional<std::string>> avatar_url,
                     Shared<std::optional<AvatarImage>> avatar_texture, RepaintHandle repaint, std::string url) {
  boost::asio::co_spawn(executor,
                        avatar_fetch_job(std::move(url), std::move(avatar_url), std::move(avatar_texture),
                                         std::move(repaint)),
                        boost::asio::detached);
}

std::optional<std::uintptr_t> avatar_texture_id(GuiApp& app, Frame& frame) {
  // Copied out before the picture's cell is entered, so the two cells are never held together
  // here.
  const std::optional<std::string> wanted = app.avatar_url.copy();
  return app.avatar_texture.with([&](std::optional<AvatarImage>& image) -> std::optional<std::uintptr_t> {
    if (!image) return std::nullopt;
    if (!wanted || image->source != *wanted) {
      image.reset();
      return std::nullopt;
    }
    // A texture of 0 means none yet. If creation fails, the pixels stay and the next call tries
    // again.
    if (image->texture == 0 && !image->rgba.empty() && frame.make_texture) {
      image->texture = frame.make_texture("avatar", image->width, image->height, image->rgba.data());
      // Swapping with an empty vector releases the memory, which clear() need not do; at the
      // largest size that is 4096 x 4096 x 4 = 67,108,864 bytes.
      if (image->texture != 0) std::vector<std::uint8_t>().swap(image->rgba);
    }
    if (image->texture == 0) return std::nullopt;
    return image->texture;
  });
}

}  // namespace quarn::gui
