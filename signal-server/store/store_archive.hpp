#pragma once
// The history archive files: one per UTC month of `connected_at`, "sessions-{YYYY}-{MM}.jsonl.gz",
// made of whole gzip members whose text is one JSON object per line. Appends add one member; a
// rewrite replaces a file by one member through a temporary file and a rename. Every append and
// rewrite in the process runs under one lock. Blocking: run these on the blocking pool.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "signal-server/base/console.hpp"

namespace quarn::hub {

// "YYYY-MM" of the UTC month holding `unix_seconds`.
std::string utc_month_key(std::int64_t unix_seconds);

// "sessions-{YYYY}-{MM}.jsonl.gz" of the UTC month holding `unix_seconds`.
std::string archive_file_name(std::int64_t unix_seconds);

// One complete gzip member: no name, comment or extra field, mtime 0, OS byte 255.
std::string gzip_member(std::string_view data);

// Appends one member per file, in ascending name order; `batch` maps a file name to the text of
// whole lines. A torn tail left by an interrupted append is cut off first (with a console line);
// a failed write cuts the file back to its earlier length. Stops at the first error.
Result<void> append_archive_batch(const std::string& folder, const std::map<std::string, std::string>& batch,
                                  const Console& console);

// What a rewrite does with one line.
struct LineDecision {
  enum class Action { Keep, Replace, Drop };
  Action action = Action::Keep;
  std::string text;  // the replacement (one JSON value) for Replace

  static LineDecision keep() { return {}; }
  static LineDecision drop() { return {Action::Drop, {}}; }
  static LineDecision replace(std::string text) { return {Action::Replace, std::move(text)}; }
};
using LineDecider = std::function<LineDecision(const json::Value& line)>;

// Applies the decision to every line of every archive file of the folder and rewrites the files
// that changed; the number of lines replaced or dropped. A missing folder gives 0. An unparsable
// line stops the rewrite (kind Invalid) with this file untouched and earlier ones rewritten.
Result<std::uint64_t> rewrite_archives(const std::string& folder, const LineDecider& decide, const Console& console);

}  // namespace quarn::hub
