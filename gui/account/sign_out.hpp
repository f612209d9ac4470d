#pragma once
// The window's sign-out, one for the account panel and the settings page's profile section.

#include "gui/state/app_records.hpp"
#include "gui/state/shared.hpp"

namespace quarn::gui {

class GuiApp;

// Signs this process out (no active account, its cached key dropped, the stored sign-in deleted,
// a failure ignored), drops the hub bearer and the identity seed, clears the account's fields and
// its messages and raises `generation` once, so every running sign-in or two-factor job discards
// its result; `signing_in` stays. `clear_hub_cache` also forgets the hub's plan and its cached
// limits, which the account panel keeps so its plan line stays until the next limits arrive.
// Blocks on the credential store.
void sign_out_account(const Shared<SignInState>& sign_in, bool clear_hub_cache);

// The same from a click: run on the runtime's blocking pool, then a frame, so the frame never
// waits for the credential store.
void start_sign_out(GuiApp& app, bool clear_hub_cache);

}  // namespace quarn::gui
