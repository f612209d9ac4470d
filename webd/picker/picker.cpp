/*
 * Turns the text printed by a chooser into items, keeps what was chosen in two shared sets of the
 * state, and answers whether a path given later falls under those choices. Recording and both
 * checks resolve paths through the same canonical form, so different spellings of one file compare
 * equal. Each set has its own lock and poisoned flag, read only while that lock is held. The
 * dialog claim stands apart: it uses just an atomic flag.
 */
#include "webd/picker/picker.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace quarn::webd {

namespace fs = std::filesystem;

namespace {

// Each byte that does not start or continue a well-formed sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The lead byte fixes the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte such
    // as 0x80 matches no case and gives 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      // Indexed by length, this refuses overlong forms: C0 AF decodes to 0x2F, below the 0x80 a
      // two-byte sequence must reach. Surrogates and values above 0x10FFFF fail too.
      const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

// Unicode white space at either end, ASCII and the multi-byte spaces alike.
std::string_view trim_unicode_space(std::string_view s) {
  static constexpr std::string_view wide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  const auto ascii = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // Passes repeat until nothing changes, because ASCII and wide spaces may alternate. The
  // emptiness test must come first, as front() and back() need a character.
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (ascii(s.front())) {
      s.remove_prefix(1);
      changed = true;
    } else if (ascii(s.back())) {
      s.remove_suffix(1);
      changed = true;
    }
    for (auto w : wide) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        changed = true;
      }
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        changed = true;
      }
    }
  }
  return s;
}

std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

std::vector<PickedItem> picked_items_from_output(std::string_view output) {
  const std::string text = lossy_utf8(output);
  std::vector<PickedItem> items;
  std::size_t from = 0;
  // With "<=" the text after the last newline is read even when empty; from then becomes size + 1
  // and the loop ends.
  while (from <= text.size()) {
    auto at = text.find('\n', from);
    if (at == std::string::npos) at = text.size();
    std::string_view line(text.data() + from, at - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    from = at + 1;
    line = trim_unicode_space(line);
    if (line.empty()) continue;
    std::error_code ec;
    const fs::path path{std::string(line)};
    const auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) continue;
    PickedItem item;
    item.path = std::string(line);
    const auto sep = line.find_last_of("/\\");
    item.name = std::string(sep == std::string_view::npos ? line : line.substr(sep + 1));
    item.is_dir = fs::is_directory(st);
    if (fs::is_regular_file(st)) {
      const auto size = fs::file_size(path, ec);
      if (!ec) item.size = size;
    } else if (item.is_dir) {
      // The length the file system reports for the folder entry itself.
      struct ::stat sb{};
      if (::stat(item.path.c_str(), &sb) == 0) item.size = static_cast<std::uint64_t>(sb.st_size);
    }
    items.push_back(std::move(item));
  }
  return items;
}

boost::asio::awaitable<void> record_picked_items(const AppState& state, std::span<const PickedItem> items) {
  {
    // The inner block releases this lock before the next is awaited, so the two are never held
    // together, and a poisoned first set does not stop the second.
    auto held = co_await state.picked_paths->lock.lock();
    auto& picked = *state.picked_paths;
    if (!picked.poisoned) {
      PoisonOnThrow poison(picked.poisoned);
      for (const auto& item : items)
        if (auto c = resolved(item.path)) picked.value.insert(std::move(*c));
    }
  }
  auto held = co_await state.granted_dirs->lock.lock();
  auto& granted = *state.granted_dirs;
  if (granted.poisoned) co_return;
  PoisonOnThrow poison(granted.poisoned);
  for (const auto& item : items)
    if (item.is_dir)
      if (auto c = resolved(item.path)) granted.value.insert(std::move(*c));
}

boost::asio::awaitable<Result<void>> picked_path_known(const AppState& state, std::span<const std::string> paths) {
  auto held = co_await state.picked_paths->lock.lock();
  if (state.picked_paths->poisoned) co_return fail(ErrorKind::Other, std::string(PICKER_STATE_UNAVAILABLE));
  PoisonOnThrow poison(state.picked_paths->poisoned);
  for (const auto& p : paths) {
    // A relative path is refused before resolving, which would otherwise depend on the working
    // directory.
    const fs::path path(p);
    if (!path.is_absolute()) co_return fail(ErrorKind::Auth, p);
    auto c = resolved(path);
    if (!c || !state.picked_paths->value.contains(*c)) co_return fail(ErrorKind::Auth, p);
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> path_is_granted(const AppState& state, std::string_view text) {
  const std::string given(text);
  const fs::path path(given);
  if (!path.is_absolute()) co_return fail(ErrorKind::Auth, given);
  auto held = co_await state.granted_dirs->lock.lock();
  if (state.granted_dirs->poisoned) co_return fail(ErrorKind::Other, std::string(PICKER_STATE_UNAVAILABLE));
  PoisonOnThrow poison(state.granted_dirs->poisoned);
  // The nearest ancestor that exists; what lies below it may not climb back out.
  fs::path at = path;
  std::optional<fs::path> c;
  // For /g/new/x with only /g existing, x and new are dropped and /g resolves. For /g/new/../x,
  // the ".." is met before anything resolves, so the path is refused.
  while (!(c = resolved(at))) {
    const auto last = at.filename();
    if (last == "..") co_return fail(ErrorKind::Auth, given);
    const auto parent = at.parent_path();
    if (parent == at) co_return fail(ErrorKind::Auth, given);
    at = parent;
  }
  // Climbs from the resolved ancestor to the root by whole components, so a grant on /g covers
  // /g/sub but not /g2.
  for (fs::path p = *c;; p = p.parent_path()) {
    if (state.granted_dirs->value.contains(p)) co_return Result<void>{};
    if (p == p.parent_path()) break;
  }
  co_return fail(ErrorKind::Auth, given);
}

std::optional<DialogClaim> DialogClaim::take(std::shared_ptr<std::atomic<bool>> flag) {
  bool expected = false;
  // Test and set are one atomic step, so of two simultaneous callers just one gets the claim.
  if (!flag->compare_exchange_strong(expected, true)) return std::nullopt;
  return DialogClaim(std::move(flag));
}

DialogClaim::~DialogClaim() {
  // A moved-from claim holds a null pointer and must leave the flag alone, since the new owner
  // still holds it.
  if (flag_) flag_->store(false);
}

}  // namespace quarn::webd
