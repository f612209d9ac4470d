#include "cli/commands/room_code.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "cli/shell/output.hpp"
#include "core/code.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "nat/room.hpp"

namespace quarn::cli {

namespace {

constexpr std::string_view RENDEZVOUS_TOKEN_TEXT =
    "that is a quarntag rendezvous token, not a room code — the offer flow uses it for you "
    "(`quarn tag offers accept <id>`)";

// The code given on the command line or in the environment, checked; none when neither gives one.
std::optional<RoomCodeResult> given_code(const PathArgs& args) {
  if (args.code) return check_room_code(*args.code);
  if (auto env = room_code_from_env()) return check_room_code(*env);
  return std::nullopt;
}

bool code_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The sub-room id a one-to-many sender's hub hands a receiver passes as the code it extends.
std::string_view code_part(std::string_view code) {
  const std::size_t hash = code.rfind('#');
  if (hash != std::string_view::npos && is_sub_room_of(code, code.substr(0, hash))) return code.substr(0, hash);
  return code;
}

// What the refused byte is, without repeating the code (it admits to the room).
std::string byte_text(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == ' ') return "a space";
  if (u >= 0x80) return "a non-ASCII character";
  if (u < 0x20 || u == 0x7f) return "a control character";
  return fmt::format("'{}'", c);
}

}  // namespace

RoomCodeResult check_room_code(std::string_view code) {
  // The token test comes first, so a long "t#…" text is named for what it is.
  if (code.starts_with("t#")) return fail(ErrorKind::Invalid, std::string(RENDEZVOUS_TOKEN_TEXT));
  if (code.size() < MIN_ROOM_CODE_BYTES) {
    return fail(ErrorKind::Invalid,
                fmt::format("--code is too short for a public signaling server: have {} chars, need at least {}",
                            code.size(), MIN_ROOM_CODE_BYTES));
  }
  const std::string_view checked = code_part(code);
  if (checked.size() > MAX_ROOM_CODE_BYTES) {
    return fail(ErrorKind::Invalid, fmt::format("--code is too long for a signaling server: have {} chars, at most {}",
                                                checked.size(), MAX_ROOM_CODE_BYTES));
  }
  std::size_t character = 0;
  for (const char c : checked) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++character;
    if (!code_byte(c))
      return fail(ErrorKind::Invalid, fmt::format("{}: character {} is {} ({})", CODE_ALPHABET_TEXT, character,
                                                byte_text(c), CODE_FORM_TEXT));
  }
  return std::string(code);
}

std::optional<std::string> room_code_from_env() {
  auto value = env_value("QUARN_CODE");
  if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

RoomCodeResult resolve_send_code(const PathArgs& args) {
  if (auto given = given_code(args)) return std::move(*given);
  return generate_word_code();
}

RoomCodeLineReader stdin_line_reader() {
  return []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
}

boost::asio::awaitable<RoomCodeResult> resolve_recv_code(const PathArgs& args, RoomCodeLineReader read_line) {
  if (auto given = given_code(args)) co_return std::move(*given);
  if (!read_line) read_line = stdin_line_reader();

  write_stderr(ROOM_CODE_PROMPT);
  std::fflush(stderr);  // a failed flush leaves the prompt unseen, nothing worse
  // The terminal is waited on from the blocking pool so the runtime's workers stay free.
  std::function<Result<std::optional<std::string>>()> read = [reader = std::move(read_line)]() {
    return Result<std::optional<std::string>>(reader());
  };
  auto answered = co_await spawn_blocking(std::move(read));
  // Without a typed line the terminal echoed no line end: the error must not run on after the prompt.
  if (!answered || !*answered) {
    write_stderr("\n");
    co_return fail(ErrorKind::Invalid, std::string(CODE_REQUIRED_TEXT));
  }
  if (!is_valid_utf8(**answered)) co_return fail(ErrorKind::Invalid, std::string(CODE_REQUIRED_TEXT));
  const std::string_view typed = trim_white_space(**answered);
  if (typed.empty()) co_return fail(ErrorKind::Invalid, std::string(CODE_REQUIRED_TEXT));
  co_return check_room_code(typed);
}

}  // namespace quarn::cli
