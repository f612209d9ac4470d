#pragma once
// `quarn profile-reset`: starts a locked profile over by deleting the account's local files on this
// machine (never anything on the server, never the stored sign-in).

#include "core/error.hpp"
#include "core/profile_reset.hpp"

namespace quarn::cli {

// The reset itself is core's, shared with the daemon and the desktop program.
using quarn::default_profile_remover;
using quarn::profile_is_locked;
using quarn::ProfileRemover;
using quarn::reset_locked_profile;

Result<void> run_profile_reset(bool confirm, const ProfileRemover& remove = default_profile_remover());

}  // namespace quarn::cli
