#include "gui/app/firewall_worker.hpp"

#include <thread>
#include <utility>

namespace quarn::gui {

namespace {

void spawn_job(GuiApp& app, FirewallRuleJob job) {
  app.firewall_state.with([](FirewallState& s) {
    s.adding = true;
    s.message.reset();
  });
  // The thread owns its handle on the cell and asks for a frame once the outcome is in.
  std::thread([cell = app.firewall_state, repaint = app.repaint, job = std::move(job)] {
    job(cell);
    repaint.request();
  }).detach();
}

}  // namespace

void spawn_add_firewall_rule(GuiApp& app, FirewallRuleJob add) { spawn_job(app, std::move(add)); }
void spawn_remove_firewall_rule(GuiApp& app, FirewallRuleJob remove) { spawn_job(app, std::move(remove)); }

}  // namespace quarn::gui
