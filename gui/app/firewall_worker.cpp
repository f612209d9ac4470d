#include "gui/app/firewall_worker.hpp"

#include <thread>
#include <utility>

namespace quarn::gui {

void spawn_add_firewall_rule(GuiApp& app, FirewallRuleAdder add) {
  app.firewall_state.with([](FirewallState& s) {
    s.changing = true;
    s.status_text.clear();
  });
  // The thread owns its handle on the cell and asks for a frame once the outcome is in.
  std::thread([cell = app.firewall_state, repaint = app.repaint, add = std::move(add)] {
    add(cell);
    repaint.request();
  }).detach();
}

void add_firewall_rule(Shared<FirewallState> cell) {
  cell.with([](FirewallState& s) { s.changing = false; });
}

}  // namespace quarn::gui
