/*
 * Hands sign-in to the shared account-job starter, as AccountJob::SignIn.
 */
#include "gui/pages/sign_in_job.hpp"

#include "gui/account/sign_in_jobs.hpp"

namespace quarn::gui {

void spawn_sign_in(GuiApp& app) { start_account_job(app, AccountJob::SignIn); }

}  // namespace quarn::gui
