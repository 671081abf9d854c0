/*
 * Turns base64 text into a key or a decoded signature, then checks the signature over the data and
 * over its comment. Both public checks take the same path: decode_signature rejects bad layout, an
 * unknown algorithm or a foreign key id before any data is hashed or any file opened, and
 * check_signatures then does the two Ed25519 checks. Between those steps the algorithm decides
 * which bytes were signed: the data itself or its 64-byte hash. Success needs both checks to pass;
 * each failure comes back as an error text, and nothing is kept between calls but the result of
 * starting libsodium.
 */
#include "setup/services/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/platform/os_error.hpp"
#include "core/types/text_lines.hpp"
#include "services/process/unique_fd.hpp"

namespace quorin::setup {

namespace {

constexpr std::size_t kSignatureBytes = 64;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The static makes sodium_init run once, on the first call, even with several threads. It returns
// 1 when the library was already started, so only a negative result counts as failure.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> from_base64(std::string_view text) {
  // Four base64 characters carry three bytes, so a buffer as long as the text is always large
  // enough; it is cut to the decoded length afterwards.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // Spaces and line ends are skipped. With no end pointer passed, libsodium fails on any text left
  // over after the base64, so trailing garbage gives none, not a shortened result.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a text, each without its line end; a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  for (std::string_view line : TextLines(text)) lines.push_back(line);
  return lines;
}

// Changes only the pointer type for libsodium; the bytes are not copied or null-terminated, so the
// length must be passed along.
const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::string MinisignKey::key_id_text() const {
  std::string out;
  std::array<char, 3> digit{};
  // The id is stored lowest byte first, so it is printed from the back: bytes 01 02 03 04 05 06 07
  // 08 give "0807060504030201".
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
  // Two algorithm bytes, eight of key id and 32 of public key make 42. The exact size is what
  // keeps the fixed offsets 2 and 10 below within the decoded bytes.
  if (!raw || raw->size() != 2 + 8 + 32) return err("Invalid public key: the key line does not decode");
  if (raw->compare(0, 2, "Ed") != 0) return err("Invalid public key: not an Ed25519 key");
  MinisignKey key;
  std::copy_n(bytes(*raw) + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes(*raw) + 10, key.public_key.size(), key.public_key.begin());
  return key;
}

namespace {

// A signature file decoded, its key id checked against the key.
struct Signature {
  std::string algorithm;  // "ED" (prehashed) or "Ed" (legacy)
  std::string signature;  // 64 bytes over the file or its hash
  std::string global;     // 64 bytes over the signature and the trusted comment
  std::string trusted_comment;
};

Expected<Signature> decode_signature(const MinisignKey& key, std::string_view base64_signature_file) {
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
  // Compared before any cryptography, so that a signature by another key is reported with both ids
  // and not as a damaged file.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), bytes(*signature) + 2)) {
    MinisignKey other;
    std::copy_n(bytes(*signature) + 2, other.key_id.size(), other.key_id.begin());
    return err("The update signature was made with another key (key id " + other.key_id_text() +
               ", expected " + key.key_id_text() + ")");
  }
  // Skipping 2 + 8 bytes leaves the 64 signature bytes. The comment is copied without its prefix,
  // since the lines are views into a local string.
  return Signature{algorithm, signature->substr(10), std::move(*global),
                   std::string(lines[2].substr(kTrustedPrefix.size()))};
}

// The signature over the signed bytes (the file's hash, or the file itself) and the global
// signature over the trusted comment.
Status check_signatures(const MinisignKey& key, const Signature& signature, std::string_view signed_bytes) {
  if (crypto_sign_verify_detached(bytes(signature.signature), bytes(signed_bytes), signed_bytes.size(),
                                  key.public_key.data()) != 0) {
    return err("The update signature does not match the downloaded file");
  }
  // The global signature covers the 64 raw signature bytes followed directly by the comment text,
  // without prefix or line end; any other joining would make a genuine signature fail.
  const std::string comment_signed = signature.signature + signature.trusted_comment;
  if (crypto_sign_verify_detached(bytes(signature.global), bytes(comment_signed), comment_signed.size(),
                                  key.public_key.data()) != 0) {
    return err("The trusted comment of the update signature does not match its global signature");
  }
  return {};
}

// The view borrows the digest, so the array must live until the check returns.
std::string_view digest_view(const std::array<unsigned char, crypto_generichash_BYTES_MAX>& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

Status verify_minisign(const MinisignKey& key, std::string_view base64_signature_file,
                       std::string_view data) {
  auto signature = decode_signature(key, base64_signature_file);
  if (!signature) return std::move(signature).take_error();
  // Decoding lets only "Ed" and "ED" through, so whatever gets past this line is the prehashed
  // form.
  if (signature->algorithm == "Ed") return check_signatures(key, *signature, data);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), bytes(data), data.size(), nullptr, 0);
  return check_signatures(key, *signature, digest_view(digest));
}

Status verify_minisign_file(const MinisignKey& key, std::string_view base64_signature_file,
                            const std::filesystem::path& file) {
  auto signature = decode_signature(key, base64_signature_file);
  if (!signature) return std::move(signature).take_error();
  const process::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err("Failed to read the downloaded file: " + platform::os_error(errno));
  if (signature->algorithm == "Ed") {
    // The legacy form signs the bytes themselves: they are read through a mapping of the file,
    // whose pages the system can drop again, not copied into the program's memory.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
      return err("Failed to read the downloaded file: " + platform::os_error(errno));
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file is checked as empty data.
    if (size == 0) return check_signatures(key, *signature, {});
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapped == MAP_FAILED) return err("Failed to read the downloaded file: " + platform::os_error(errno));
    // The check has to finish before the unmapping, as the view points into the mapping; the
    // Status kept does not.
    Status checked = check_signatures(key, *signature, {static_cast<const char*>(mapped), size});
    ::munmap(mapped, size);
    return checked;
  }
  crypto_generichash_state state;
  // The output length is part of the BLAKE2b parameters, so it must match the one given to the
  // final call and the one used in verify_minisign.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(std::size_t{1} << 20);
  for (;;) {
    // A read may return less than the 1 MiB buffer; only the bytes got are hashed, and how the
    // file is split does not change the digest.
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return err("Failed to read the downloaded file: " + platform::os_error(errno));
    if (got == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(got));
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return check_signatures(key, *signature, digest_view(digest));
}

}  // namespace quorin::setup
