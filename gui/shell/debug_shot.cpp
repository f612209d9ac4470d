/*
 * Serves screenshot requests left as a file in a watched directory. A background thread sleeps
 * until inotify reports a file named "shot" and then only calls the wake callback; take() reads
 * and removes the file on its caller's thread and turns its text into a PNG path. The caller
 * passes that path and the pixels to write_png_file. The destructor stops the thread through a
 * pipe before it closes the descriptors the thread polls.
 */
#include "gui/shell/debug_shot.hpp"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace quarn::gui {

std::string shot_name(std::string_view request) {
  while (!request.empty() && (request.back() == '\n' || request.back() == '\r' || request.back() == ' '))
    request.remove_suffix(1);
  bool plain = !request.empty() && request.size() <= 128 && request.front() != '.';
  for (char c : request)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      plain = false;
  // One bad character rejects the whole name instead of being dropped: "a.png\n" gives "a.png",
  // but "../a.png" gives "shot.png". With no slash allowed, the result stays inside the directory
  // it is joined to.
  if (!plain || !request.ends_with(".png")) return "shot.png";
  return std::string(request);
}

Result<void> write_png_file(const std::filesystem::path& path, int width, int height,
                            const std::vector<std::uint8_t>& rgba) {
  // The cast comes first so the product is computed in size_t, not int. A 2 by 3 image must bring
  // exactly 24 bytes.
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
    return fail(ErrorKind::Invalid, "shot: image size does not match its pixels");
  // The temporary sits beside its target because a rename replaces a file in one step only within
  // one filesystem.
  const auto tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(ErrorKind::Io, "shot: cannot create " + tmp.string());
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    return fail(ErrorKind::Io, "shot: cannot open " + tmp.string());
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  const bool ok = png_image_write_to_stdio(&image, f, 0, rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  // fclose flushes what stdio still buffers, so a full disk may show up only here. It also closes
  // fd, which the stream has owned since fdopen succeeded.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) {
    std::filesystem::remove(tmp);
    return fail(ErrorKind::Io, "shot: cannot write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return fail(ErrorKind::Io, "shot: " + ec.message());
  return {};
}

ShotRequests::ShotRequests(std::filesystem::path dir, std::function<void()> wake)
    : dir_(std::move(dir)), wake_(std::move(wake)) {
  inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Without the thread nothing calls wake_, yet take() still finds requests, since it looks at the
  // file itself.
  if (inotify_ < 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  ::inotify_add_watch(inotify_, dir_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  thread_ = std::thread([this] {
    char buf[4096] __attribute__((aligned(alignof(inotify_event))));
    while (true) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      bool requested = false;
      ssize_t n;
      // The descriptor is non-blocking, so this drains the queue and ends when read fails with
      // nothing left; several events in one batch give one wake.
      while ((n = ::read(inotify_, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (ev->len && std::string_view(ev->name) == "shot") requested = true;
          // Records vary in length: len counts the name with its padding, and is 0 when there is
          // none.
          p += sizeof(inotify_event) + ev->len;
        }
      }
      if (requested) wake_();
    }
  });
}

ShotRequests::~ShotRequests() {
  if (stop_pipe_[1] >= 0) {
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], "x", 1);
  }
  // Joined before the closes below, because the thread still uses these descriptors until it
  // returns.
  if (thread_.joinable()) thread_.join();
  for (int fd : {inotify_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) ::close(fd);
}

std::optional<std::filesystem::path> ShotRequests::take() {
  const auto request = dir_ / "shot";
  std::error_code ec;
  // symlink_status does not follow links, so a symlink named "shot" is not taken as a request.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(request, ec))) return std::nullopt;
  std::string text;
  {
    std::ifstream in(request);
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str().substr(0, 256);
  }
  std::filesystem::remove(request, ec);
  return dir_ / shot_name(text);
}

}  // namespace quarn::gui
