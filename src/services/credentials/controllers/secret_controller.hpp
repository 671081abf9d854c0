#pragma once
// Commands that turn the page's secrets into their protected form and back.

#include <memory>
#include <string>

#include "core/result.hpp"
#include "services/credentials/credential_store.hpp"

namespace quorin::secret_controller {

[[nodiscard]] Expected<std::string> protect_secret(std::shared_ptr<credentials::CredentialStore> store,
                                                   std::string plain);
[[nodiscard]] Expected<std::string> unprotect_secret(std::shared_ptr<credentials::CredentialStore> store,
                                                     std::string protected_text);

}  // namespace quorin::secret_controller
