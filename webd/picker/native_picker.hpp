#pragma once
// The desktop's file or folder chooser as the daemon runs it: the platform's zenity chooser, or,
// when QUARN_WEBD_PICKER names a program, that program, whose standard output lists the paths
// (one per line) a chooser would give; the daemon's process tests choose with it. Blocking: run it
// on the blocking pool.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "webd/picker/picker.hpp"

namespace quarn::webd {

inline constexpr std::string_view PICKER_ENV = "QUARN_WEBD_PICKER";

// The chosen items in order; empty when the user cancelled. Errors carry the text "/api/pick"
// puts after "file picker: ".
Result<std::vector<PickedItem>> run_native_picker(bool folder);

// The chooser on the blocking pool. The claim travels with the dialog's work and ends when the
// dialog does, so a request that went away meanwhile cannot open a second dialog over the first.
// Errors carry the chooser's text, or "no result".
boost::asio::awaitable<Result<std::vector<PickedItem>>> choose_with_claim(DialogClaim claim, bool folder);

}  // namespace quarn::webd
