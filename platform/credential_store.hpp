#pragma once
// The OS credential store: on Linux the desktop's Secret Service (gnome-keyring, KWallet) over the
// D-Bus session bus, reached through libsecret. Every credential is one item of the default
// collection carrying the service and entry names as attributes, so each address holds one secret.
//
// Failures carry cause texts for users: "Couldn't access platform secure storage: ..." when no
// Secret Service answers (cause Unavailable), "Platform secure storage failure: ..." for everything
// else. A missing item is not a failure.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"

namespace quarn::platform {

template <class T>
using CredentialResult = OsResult<T>;

class CredentialStore {
 public:
  // Connects to the session bus (a connection of its own) and opens a session with the Secret
  // Service. One handle serves any number of calls, from one thread at a time.
  static CredentialResult<CredentialStore> open();

  CredentialStore(CredentialStore&&) noexcept;
  CredentialStore& operator=(CredentialStore&&) noexcept;
  ~CredentialStore();

  // The stored bytes exactly as written, or none when the address holds nothing.
  CredentialResult<std::optional<std::string>> read(std::string_view service, std::string_view entry);
  // Creates or replaces the item; `label` is what credential managers show for it.
  CredentialResult<void> write(std::string_view service, std::string_view entry, std::string_view label,
                               std::string_view secret);
  // Removes the item; an address that holds nothing counts as removed.
  CredentialResult<void> remove(std::string_view service, std::string_view entry);

 private:
  struct Impl;
  explicit CredentialStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::platform
