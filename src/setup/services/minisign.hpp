#pragma once
// Minisign public keys and signatures, checked with libsodium's Ed25519: the key id of the
// signature must be the key's, the signature must hold over the file (prehashed with BLAKE2b-512,
// "ED", or over the bytes themselves, the legacy "Ed"), and the global signature over the
// trusted comment must hold too, so that the comment cannot be changed either.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorin::setup {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};

  // The key id as minisign prints it: 16 upper-case hexadecimal digits.
  [[nodiscard]] std::string key_id_text() const;
};

// The key from the base64 text of a minisign public-key file (a comment line and the key line).
[[nodiscard]] Expected<MinisignKey> parse_minisign_public_key(std::string_view base64_file);

// Checks data against the base64 text of a minisign signature file (untrusted comment,
// signature, trusted comment, global signature).
[[nodiscard]] Status verify_minisign(const MinisignKey& key, std::string_view base64_signature_file,
                                     std::string_view data);
// The same for a file, read as it is checked: the prehashed form hashes it piece by piece, so
// that the program's memory does not grow with the file's size.
[[nodiscard]] Status verify_minisign_file(const MinisignKey& key, std::string_view base64_signature_file,
                                          const std::filesystem::path& file);

}  // namespace quorin::setup
