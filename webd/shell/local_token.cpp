/*
 * Makes, reads and publishes the daemon's local access token. The token comes from the environment
 * or from the generator, and write_token_file puts it on disk through a temporary file, which
 * read_token_file never sees under the final name before it is complete.
 */
#include "webd/shell/local_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace quarn::webd {

namespace {

Error io_error(std::string_view step, int err) {
  return Error(ErrorKind::Io, fmt::format("{}: {} (os error {})", step, std::strerror(err), err));
}

}  // namespace

std::string random_hex_token() {
  std::array<std::uint8_t, 32> bytes{};
  random_bytes(bytes);
  return hex_encode(bytes);
}

std::string local_token_from(std::optional<std::string_view> env_value,
                             const std::function<std::string()>& generate) {
  // " abc " gives "abc"; a value of blanks alone falls through to generate().
  if (env_value && is_valid_utf8(*env_value)) {
    const std::string_view trimmed = trim_white_space(*env_value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return generate();
}

std::string local_token_from_env() {
  const auto value = env_value(TOKEN_VAR);
  return local_token_from(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

Result<std::filesystem::path> write_token_file(const std::filesystem::path& dir, std::string_view token) {
  const std::filesystem::path target = dir / TOKEN_FILE_NAME;
  // mkstemp creates the file anew (O_EXCL) with mode 0600.
  std::string temp = (dir / ".webd-token.XXXXXX").string();
  // mkstemp fills in the X's inside `temp` itself, so the clean-up and the rename below use the
  // real name.
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd.ok()) return std::unexpected(io_error(fmt::format("create {}", temp), errno));
  // Each failure after creation goes through here, so no temporary file is meant to stay and the
  // old token file is untouched. `err` is taken before unlink can change errno.
  auto give_up = [&](std::string_view step, int err) {
    ::unlink(temp.c_str());
    return std::unexpected(io_error(step, err));
  };
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return give_up("chmod", errno);
  std::size_t done = 0;
  while (done < token.size()) {
    const ssize_t n = ::write(fd.get(), token.data() + done, token.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up("write", errno);
    // A write may take only part of the bytes; the next round goes on from `done`.
    done += static_cast<std::size_t>(n);
  }
  // The bytes reach the disk before the rename, so a crash should not leave the final name on an
  // unwritten file.
  if (::fsync(fd.get()) != 0) return give_up("sync", errno);
  fd.reset();
  // rename replaces the name itself: a link at the target is replaced, its target left alone.
  if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(fmt::format("rename to {}", target.string()), errno);
  return target;
}

std::optional<std::string> read_token_file(const std::filesystem::path& dir) {
  std::ifstream in(dir / TOKEN_FILE_NAME, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string content = text.str();
  const std::string_view trimmed = trim_white_space(content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace quarn::webd
