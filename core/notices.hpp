#pragma once
// The lines for the user that the library's own best-effort steps give with nobody asking for them
// (a legacy file it could not adopt, a device salt it could not read, where secrets are kept when no
// Secret Service answers, a sign-in's instructions): each goes to the writer the program installed
// (the command line writes them on its standard error, the daemon in its log); with none they are
// dropped. The library itself writes nothing to a terminal. Each line keeps its level, so the
// writer can leave the details of the engine's workings to a verbose run.

#include <string_view>

#include "core/line_sink.hpp"

namespace quarn {

using NoticeWriter = LineSink;

// Installs the program's writer; an empty one drops every line from then on.
void set_notice_writer(NoticeWriter writer);

// One whole line, with its line end, to the program's writer.
void write_notice(std::string_view line, LineLevel level = LineLevel::User);

}  // namespace quarn
