/*
 * Turns plain text into the protected form and back with a key kept as base64 text in the
 * credential store. protect_secret fetches or creates that key, decodes it and hands it to seal;
 * unprotect_secret only reads it and hands it to open. seal and open need no store and agree on
 * one layout: nonce, authentication tag, then ciphertext. libsodium has to be initialised before
 * its other calls, so each public function starts with ensure_sodium.
 */
#include "services/credentials/protected_secret.hpp"

#include <sodium.h>

#include <cstdlib>
#include <vector>

namespace quorin::credentials {

namespace {

constexpr std::string_view kProtectFailed = "Failed to protect secret: ";
constexpr std::string_view kUnprotectFailed = "Failed to unprotect secret: ";
constexpr std::string_view kNotProtected = "the text is not in the protected form";
constexpr std::string_view kDoesNotOpen = "the text was protected under another key or has been changed";
constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL;

// libsodium reads the key through a bare pointer, so an array of another size must fail to
// compile.
static_assert(std::tuple_size_v<SecretKey> == crypto_secretbox_KEYBYTES);

// The key is found by this kind and name. Under a changed name protect_secret would make a new
// key, and texts sealed before would no longer open.
const EntryKey& page_key_entry() {
  static const EntryKey entry{EntryKind::PageKey, "page-state"};
  return entry;
}

// libsodium must be set up once before use; later calls only answer that it is.
void ensure_sodium() {
  if (sodium_init() < 0) std::abort();
}

std::string to_base64(const unsigned char* bytes, std::size_t length) {
  // The encoded length counts the terminating NUL: a 32-byte key needs 45, of which 44 characters
  // remain.
  std::string text(sodium_base64_encoded_len(length, kBase64), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, length, kBase64);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  // Room for the decoded bytes, rounded up: 44 characters give 36, of which a key fills 32.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at a foreign character without failing, so the
  // comparison below is what rejects trailing text.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        kBase64) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string new_key_text() {
  SecretKey key;
  crypto_secretbox_keygen(key.data());
  std::string text = to_base64(key.data(), key.size());
  sodium_memzero(key.data(), key.size());
  return text;
}

std::optional<SecretKey> key_from_text(std::string_view text) {
  auto bytes = from_base64(text);
  // The length is checked before the copy, because the array has no room for more bytes and fewer
  // would leave part of it unset.
  if (!bytes || bytes->size() != crypto_secretbox_KEYBYTES) return std::nullopt;
  SecretKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

}  // namespace

std::string seal(const SecretKey& key, std::string_view plain) {
  ensure_sodium();
  std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  unsigned char* nonce = sealed.data();
  // Each call draws a fresh nonce, so equal plain texts seal differently; a nonce must not repeat
  // under one key.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        key.data());
  return std::string(kProtectedPrefix) + to_base64(sealed.data(), sealed.size());
}

Expected<std::string> open(const SecretKey& key, std::string_view protected_text) {
  ensure_sodium();
  if (!protected_text.starts_with(kProtectedPrefix))
    return err(std::string(kUnprotectFailed) + std::string(kNotProtected));
  auto sealed = from_base64(protected_text.substr(kProtectedPrefix.size()));
  // The lengths below are unsigned and would wrap on shorter input. Exactly 40 bytes (24 of nonce,
  // 16 of tag) is valid and opens to an empty text; 45 bytes give a box of 21 and a plain text of
  // 5.
  if (!sealed || sealed->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return err(std::string(kUnprotectFailed) + std::string(kNotProtected));
  }
  const unsigned char* nonce = sealed->data();
  const unsigned char* box = nonce + crypto_secretbox_NONCEBYTES;
  const std::size_t box_length = sealed->size() - crypto_secretbox_NONCEBYTES;
  std::string plain(box_length - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, box_length, nonce,
                                 key.data()) != 0) {
    return err(std::string(kUnprotectFailed) + std::string(kDoesNotOpen));
  }
  return plain;
}

Expected<std::string> protect_secret(CredentialStore& store, std::string_view plain) {
  ensure_sodium();
  // Fetching and creating are one call, so concurrent first uses end up with the same key. A
  // damaged key is reported below, not replaced.
  auto key_text = store.read_or_store(page_key_entry(), new_key_text);
  if (!key_text) return err(std::string(kProtectFailed) + key_text.error());
  auto key = key_from_text(*key_text);
  if (!key) return err(std::string(kProtectFailed) + "the stored key is damaged");
  std::string sealed = seal(*key, plain);
  sodium_memzero(key->data(), key->size());
  return sealed;
}

Expected<std::string> unprotect_secret(CredentialStore& store, std::string_view protected_text) {
  ensure_sodium();
  // Checked here as well as in open, so that text in another form fails before the store is
  // reached.
  if (!protected_text.starts_with(kProtectedPrefix))
    return err(std::string(kUnprotectFailed) + std::string(kNotProtected));
  auto key_text = store.read(page_key_entry());
  if (!key_text) return err(std::string(kUnprotectFailed) + key_text.error());
  // Without a key nothing can have been protected for this user.
  if (!*key_text) return err(std::string(kUnprotectFailed) + std::string(kDoesNotOpen));
  auto key = key_from_text(**key_text);
  if (!key) return err(std::string(kUnprotectFailed) + "the stored key is damaged");
  // The result is held until the key is wiped, whether opening succeeded or not.
  auto plain = open(*key, protected_text);
  sodium_memzero(key->data(), key->size());
  return plain;
}

}  // namespace quorin::credentials
