#pragma once
// The room code of a transfer: the check every code typed by a person goes through, and where the
// sending and the receiving side take their code from (the option, QUARN_CODE, a fresh code, or a
// prompt on the terminal).

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/grammar/command_line.hpp"
#include "core/error.hpp"

namespace quarn::cli {

// Shorter codes are guessable on a public hub.
inline constexpr std::size_t MIN_ROOM_CODE_BYTES = 26;
// The hub refuses longer room names ("code too long") only after the dial.
inline constexpr std::size_t MAX_ROOM_CODE_BYTES = 128;
inline constexpr std::string_view ROOM_CODE_PROMPT = "Room code: ";
inline constexpr std::string_view CODE_REQUIRED_TEXT = "--code is required: use the code the sender is showing";
// "{CODE_ALPHABET_TEXT}: character N is X ({CODE_FORM_TEXT})"
inline constexpr std::string_view CODE_ALPHABET_TEXT = "--code may only contain letters, digits, '-' and '_'";
inline constexpr std::string_view CODE_FORM_TEXT = "a code looks like the twelve words joined by '-' that `quarn send` shows";

// The code, or the usage error that refuses it.
using RoomCodeResult = Result<std::string>;

// Refuses a person-to-person rendezvous token ("t#…"), a code shorter than 26 bytes and one with a
// byte other than an ASCII letter, a digit, '-' and '_' (a one-to-many sub-room id, the code, "#"
// and 32 hex digits, passes as its code does); gives the code unchanged otherwise.
RoomCodeResult check_room_code(std::string_view code);

// QUARN_CODE when it is set, valid UTF-8 and not empty (not trimmed); none otherwise.
std::optional<std::string> room_code_from_env();

// --code (even empty), else QUARN_CODE, each checked; else a fresh twelve-word code, not checked.
RoomCodeResult resolve_send_code(const PathArgs& args);

// Reads one line from standard input without its line end; none on a read error or at the end of
// the input. It blocks, so it runs on the blocking pool.
using RoomCodeLineReader = std::function<std::optional<std::string>()>;
RoomCodeLineReader stdin_line_reader();

// --code, else QUARN_CODE, each checked; else writes "Room code: " to standard error and reads one
// line (`read_line`, standard input when empty). The answer is trimmed; a failed read, the end of
// the input, a blank or a non-UTF-8 answer give CODE_REQUIRED_TEXT, anything else is checked. When
// no line was read, a line end follows the prompt.
boost::asio::awaitable<RoomCodeResult> resolve_recv_code(const PathArgs& args, RoomCodeLineReader read_line = {});

}  // namespace quarn::cli
