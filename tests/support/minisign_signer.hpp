#pragma once
// A minisign key pair made at test time with libsodium, and signatures in minisign's file
// format: the public key and each signature come as the base64 text of their file, as the
// release manifest and the updater settings carry them.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace quorin::test {

class MinisignSigner {
 public:
  MinisignSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // base64 of "untrusted comment: minisign public key ID" and the key line.
  [[nodiscard]] std::string public_key_file_base64() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    return base64("untrusted comment: minisign public key " + key_id_text() + "\n" + base64(raw) + "\n");
  }

  // base64 of a signature file over data: prehashed with BLAKE2b-512 ("ED") or, legacy, over the
  // bytes ("Ed"), with the trusted comment signed by the global signature.
  [[nodiscard]] std::string sign_file_base64(
      std::string_view data, bool prehashed = true,
      const std::string& trusted = "timestamp:1760000000\tfile:release.tar.gz",
      const std::string& shown_trusted = {}) const {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    if (prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
      crypto_generichash(digest.data(), digest.size(), bytes(data), data.size(), nullptr, 0);
      crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_key_.data());
    } else {
      crypto_sign_detached(signature.data(), nullptr, bytes(data), data.size(), secret_key_.data());
    }
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    line.append(reinterpret_cast<const char*>(signature.data()), signature.size());

    std::string comment_signed(reinterpret_cast<const char*>(signature.data()), signature.size());
    comment_signed += trusted;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, bytes(comment_signed), comment_signed.size(),
                         secret_key_.data());

    return base64("untrusted comment: signature from minisign secret key\n" + base64(line) +
                  "\ntrusted comment: " + (shown_trusted.empty() ? trusted : shown_trusted) + "\n" +
                  base64(std::string(reinterpret_cast<const char*>(global.data()), global.size())) + "\n");
  }

  [[nodiscard]] std::string key_id_text() const {
    std::string out;
    for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) {
      std::array<char, 3> digit{};
      std::snprintf(digit.data(), digit.size(), "%02X", *it);
      out += digit.data();
    }
    return out;
  }

  static std::string base64(std::string_view raw) {
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes(raw), raw.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return out;
  }

 private:
  static const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace quorin::test
