#pragma once
// The object store over an Azure Blob container, by the Blob service's REST interface with
// requests signed by Shared Key. Writers upload 5 MiB blocks and commit them with one block list;
// a copy waits until the service has finished it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http_stream.hpp"
#include "s3/object_store.hpp"

namespace quarn::s3 {

struct AzureConfig {
  std::string account;
  std::string key;       // the account key, base64; never logged or put in an error text
  std::string endpoint;  // the blob service address; empty: https://{account}.blob.core.windows.net
  std::string container;
  bool allow_http = false;
};

// The emulator's development account at its standard loopback address, or at the origin that
// QUARN_AZURE_EMULATOR_URL gives, which must be an http(s) address of a loopback host.
Result<AzureConfig> azure_emulator_config(std::string container);

// Checks the settings without sending anything: a container, an account or an endpoint, a key that
// is base64, an https endpoint unless plain HTTP is allowed.
Result<std::unique_ptr<ObjectStore>> open_azure_store(AzureConfig config, http::StreamClient client);

}  // namespace quarn::s3
