#include "setup/services/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/types/text_lines.hpp"

namespace quorin::setup {

namespace {

constexpr std::size_t kSignatureBytes = 64;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a text, each without its line end; a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : TextLines(text)) lines.push_back(line);
  return lines;
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::string MinisignKey::key_id_text() const {
  std::string out;
  std::array<char, 3> digit{};
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    std::snprintf(digit.data(), digit.size(), "%02X", *it);
    out += digit.data();
  }
  return out;
}

Expected<MinisignKey> parse_minisign_public_key(std::string_view base64_file) {
  auto file = from_base64(base64_file);
  if (!file) return err("Invalid public key: not base64");
  const auto lines = lines_of(*file);
  if (lines.size() < 2) return err("Invalid public key: expected a comment line and a key line");
  auto raw = from_base64(lines[1]);
  if (!raw || raw->size() != 2 + 8 + 32) return err("Invalid public key: the key line does not decode");
  if (raw->compare(0, 2, "Ed") != 0) return err("Invalid public key: not an Ed25519 key");
  MinisignKey key;
  std::copy_n(bytes(*raw) + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes(*raw) + 10, key.public_key.size(), key.public_key.begin());
  return key;
}

Status verify_minisign(const MinisignKey& key, std::string_view base64_signature_file,
                       std::string_view data) {
  if (!sodium_ready())
    return err("Failed to verify the update signature: the signature library did not start");
  auto file = from_base64(base64_signature_file);
  if (!file) return err("Failed to decode the update signature: not base64");
  const auto lines = lines_of(*file);
  if (lines.size() < 4 || lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    return err("Failed to decode the update signature: expected four lines with a trusted comment");
  }
  auto signature = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  if (!signature || signature->size() != 2 + 8 + kSignatureBytes || !global ||
      global->size() != kSignatureBytes) {
    return err("Failed to decode the update signature: the signature lines do not decode");
  }
  const std::string algorithm = signature->substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") {
    return err("Failed to decode the update signature: unknown signature algorithm");
  }
  if (!std::equal(key.key_id.begin(), key.key_id.end(), bytes(*signature) + 2)) {
    MinisignKey other;
    std::copy_n(bytes(*signature) + 2, other.key_id.size(), other.key_id.begin());
    return err("The update signature was made with another key (key id " + other.key_id_text() +
               ", expected " + key.key_id_text() + ")");
  }
  const unsigned char* sig = bytes(*signature) + 10;

  int checked = -1;
  if (algorithm == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes(data), data.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.public_key.data());
  } else {
    checked = crypto_sign_verify_detached(sig, bytes(data), data.size(), key.public_key.data());
  }
  if (checked != 0) return err("The update signature does not match the downloaded file");

  std::string comment_signed(reinterpret_cast<const char*>(sig), kSignatureBytes);
  comment_signed.append(lines[2].substr(kTrustedPrefix.size()));
  if (crypto_sign_verify_detached(bytes(*global), bytes(comment_signed), comment_signed.size(),
                                  key.public_key.data()) != 0) {
    return err("The trusted comment of the update signature does not match its global signature");
  }
  return {};
}

}  // namespace quorin::setup
