#pragma once
// AddressSanitizer reports kept as files. A fault seen once in many runs under load is gone with
// the terminal it was printed on; the test program keeps each report, headed by the test that was
// running, in a file of its own besides printing it. Nothing happens in a build without the
// sanitizer.

#include <filesystem>

namespace quarn::testing {

// Where the reports go unless told otherwise: build/artefacts/sanitizers/ in the source tree.
std::filesystem::path sanitizer_report_dir();

// From now on each report of this process is also written to `dir`/<program>-<pid>.txt. Call it
// early (a file-scope initializer of a test file will do); a later call replaces the folder.
void keep_sanitizer_reports(const std::filesystem::path& dir = sanitizer_report_dir());

}  // namespace quarn::testing
