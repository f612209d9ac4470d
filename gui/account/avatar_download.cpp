#include "gui/account/avatar_download.hpp"

namespace quarn::gui {

// The account views fill this in; until then the account shows its initials.
void download_avatar(const boost::asio::any_io_executor&, Shared<std::optional<std::string>>,
                     Shared<std::optional<AvatarImage>>, RepaintHandle, std::string) {}

}  // namespace quarn::gui
