#pragma once
// Opening a signed-in account: it becomes the process's active account and, the first time on an
// installation, inherits the files and the identity seed of the older single-user layout.
// Best effort throughout: problems become "quarn: ..." notice lines (core/notices.hpp).

#include <cstdint>
#include <string_view>

namespace quarn::auth {

// Legacy identity-seed adoption in this process: not yet attempted, finished, or failed (the
// credential store could not be used; the next process tries again).
enum class SeedAdoption : std::uint8_t { NotAttempted = 0, Finished = 1, Failed = 2 };

// An id that is blank after trimming signs the process out instead.
void open_account_profile(std::string_view account_id);

SeedAdoption seed_adoption_outcome();

// Back to "not attempted", so that tests can run the adoption more than once per process.
void reset_seed_adoption();

}  // namespace quarn::auth
