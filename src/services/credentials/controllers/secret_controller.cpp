/*
 * Forwards both commands to the functions of the same names in credentials, passing the store by
 * reference while the shared_ptr parameter keeps it alive until the call returns.
 */
#include "services/credentials/controllers/secret_controller.hpp"

#include "services/credentials/protected_secret.hpp"

namespace quorin::secret_controller {

Expected<std::string> protect_secret(std::shared_ptr<credentials::CredentialStore> store, std::string plain) {
  return credentials::protect_secret(*store, plain);
}

Expected<std::string> unprotect_secret(std::shared_ptr<credentials::CredentialStore> store,
                                       std::string protected_text) {
  return credentials::unprotect_secret(*store, protected_text);
}

}  // namespace quorin::secret_controller
