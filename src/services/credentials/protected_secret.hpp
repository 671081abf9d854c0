#pragma once
// The protected form of the page's secrets (kiosk tokens, the access-point password): an
// authenticated encryption under a key of the current user that lives in the credential store,
// so that the page's persisted state never holds them in the clear.
//
// A protected text is kProtectedPrefix followed by the standard base64 of a random nonce and
// the sealed bytes (XSalsa20-Poly1305, libsodium's crypto_secretbox). A text that was sealed
// under another key, or changed in any byte, does not open.

#include <array>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "services/credentials/credential_store.hpp"

namespace quorin::credentials {

// Every protected text starts with it; the number is the form's version.
inline constexpr std::string_view kProtectedPrefix = "protected:v1:";

using SecretKey = std::array<unsigned char, 32>;

// The protected form under the user's key, made and stored at the first use.
// Fails with "Failed to protect secret: " and the store's error.
[[nodiscard]] Expected<std::string> protect_secret(CredentialStore& store, std::string_view plain);
// The plain text back. Fails with "Failed to unprotect secret: " and why.
[[nodiscard]] Expected<std::string> unprotect_secret(CredentialStore& store, std::string_view protected_text);

// The same with a given key.
[[nodiscard]] std::string seal(const SecretKey& key, std::string_view plain);
[[nodiscard]] Expected<std::string> open(const SecretKey& key, std::string_view protected_text);

}  // namespace quorin::credentials
