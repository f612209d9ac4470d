#pragma once
// The session history store and the one-shot import of an older history file.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "signal-server/console.hpp"

namespace quarn {
class Runtime;
}

namespace quarn::hub {

// The history store keeps its own pool beside the one `run` opens.
inline constexpr std::size_t HISTORY_POOL_SIZE = 16;

// Copies the session rows of an old SQLite history file into PostgreSQL; the number of rows copied.
Result<std::uint64_t> import_sqlite_history(const std::string& pg_url, const std::string& path);

// Opens the store and its retention task when a database address is configured.
void open_history_store(const std::optional<std::string>& pg_url, Runtime& rt, const Console& console);

}  // namespace quarn::hub
