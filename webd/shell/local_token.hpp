#pragma once
// The local access token that lets a browser use the daemon's API, and the file `webd-token` that
// publishes it to the user and to a later copy of the daemon. The token is written only there, in
// the entry-URL line and to the browser launch; nothing else logs it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::webd {

inline constexpr std::string_view TOKEN_VAR = "QUARN_WEBD_TOKEN";
inline constexpr std::string_view TOKEN_FILE_NAME = "webd-token";

// 32 bytes of the secure random source as 64 lowercase hex digits.
std::string random_hex_token();

// The variable's value trimmed when it is valid UTF-8 and not blank; otherwise a fresh random token.
std::string local_token_from(std::optional<std::string_view> env_value,
                             const std::function<std::string()>& generate = random_hex_token);
std::string local_token_from_env();

// Writes exactly the token's bytes to `dir`/webd-token, readable by the owner alone: a new file in
// the folder renamed over the old name, so whatever was there (a link planted to point elsewhere
// included) is replaced and never followed. Gives the file's path.
Result<std::filesystem::path> write_token_file(const std::filesystem::path& dir, std::string_view token);

// The token a running daemon published in `dir`: the file's content trimmed, none when it is empty
// or cannot be read.
std::optional<std::string> read_token_file(const std::filesystem::path& dir);

}  // namespace quarn::webd
