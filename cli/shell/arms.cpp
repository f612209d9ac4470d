#include "cli/cloud/cloud_command.hpp"
#include "cli/commands/arms.hpp"
#include "cli/commands/measurement_arms.hpp"
#include "cli/commands/receive.hpp"
#include "cli/commands/send.hpp"
#include "cli/shell/dispatch.hpp"
#include "cli/storage/storage_command.hpp"
#include "cli/tag/tag_command.hpp"

namespace quarn::cli {

// Each command family adds its registration here as it is built.
void install_command_arms() {
  install_account_command_arms();
  install_cloud_command_arm();
  install_measurement_command_arms();
  install_receive_command_arm();
  install_send_command_arms();
  install_storage_command_arm();
  install_tag_command_arm();
}

}  // namespace quarn::cli
