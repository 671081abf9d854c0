// The protected form of the page's secrets: round trips under the user's key, and every text
// that was not sealed under it, or was changed, refused.

#include "services/credentials/protected_secret.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/temp_db.hpp"

namespace quorin::credentials {
namespace {

namespace fs = std::filesystem;

// Seals texts with a key kept in a credential store and opens them again, then checks that altered
// or foreign texts are refused. Each test gets a fresh folder, so the store starts with no file
// and no key; the first protect_secret makes the key, and later calls, even through another store
// on the same file, use it again. Opening never makes one. The members depend on their order:
// folder_ refers into temp_, and store_ is built from folder_.
class ProtectedSecretTest : public ::testing::Test {
 protected:
  quorin::testing::TempFolder temp_;
  const fs::path& folder_ = temp_.path();
  std::optional<CredentialStore> store_{std::in_place, open_credential_file(folder_ / "credentials.json")};
};

// Standard base64 alphabet position of c.
int base64_index(char c) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The character must be in the alphabet; the padding sign '=' is not, and has no usable
  // position.
  return static_cast<int>(alphabet.find(c));
}

TEST_F(ProtectedSecretTest, PlainTextsComeBackUnchanged) {
  // The length 10 is given for the last text because a plain literal would end at its NUL, after
  // three characters.
  const std::vector<std::string> plains = {"", "a1b2c3d4-token", "pass word with \"quotes\" and \xE2\x82\xAC",
                                           std::string(10000, 'x'), std::string("nul\0inside", 10)};
  for (const std::string& plain : plains) {
    auto sealed = protect_secret(*store_, plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_EQ(sealed->rfind(kProtectedPrefix, 0), 0U);
    // The empty text is found in any string, and a very short one could turn up in base64 by
    // chance.
    if (plain.size() > 3) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = unprotect_secret(*store_, *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce each time; one key for the user, kept in the store.
  auto first = protect_secret(*store_, "same");
  auto second = protect_secret(*store_, "same");
  EXPECT_NE(*first, *second);
  // A second store on the same file stands for a restart: the key must come from the file, not
  // from the first object's memory.
  CredentialStore after_restart(open_credential_file(folder_ / "credentials.json"));
  EXPECT_EQ(unprotect_secret(after_restart, *first).value(), "same");
  EXPECT_EQ(unprotect_secret(after_restart, *second).value(), "same");
}

TEST_F(ProtectedSecretTest, TextsThatWereNotSealedUnderTheUsersKeyAreRefused) {
  const std::string sealed = protect_secret(*store_, "kiosk-token-0123456789").value();
  const std::string body = sealed.substr(kProtectedPrefix.size());

  SecretKey other{};
  other.fill(7);
  // Two reasons are told apart. A wrong prefix, bad base64 or too few bytes fails on form: 40
  // characters decode to only 30 bytes. A well-formed text sealed under another key, or short of
  // its last four characters, gets as far as the authenticator and fails there.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"clear text", "the text is not in the protected form"},
      {"", "the text is not in the protected form"},
      {std::string(kProtectedPrefix), "the text is not in the protected form"},
      {std::string(kProtectedPrefix) + "not base64!", "the text is not in the protected form"},
      {"protected:v2:" + body, "the text is not in the protected form"},
      {std::string(kProtectedPrefix) + body.substr(0, 40), "the text is not in the protected form"},
      {seal(other, "kiosk-token-0123456789"), "the text was protected under another key or has been changed"},
      {sealed.substr(0, sealed.size() - 4), "the text was protected under another key or has been changed"},
  };
  // One changed character in the nonce, in the authenticator and in the sealed text.
  for (std::size_t at : {std::size_t{2}, std::size_t{40}, body.size() - 6}) {
    std::string changed = body;
    // Moves to the next letter of the alphabet, with '/' at 63 wrapping to 'A' at 0. The text
    // stays valid base64 but decodes differently, so the refusal must come from the authenticator
    // and not from the form check.
    changed[at] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(base64_index(changed[at]) + 1) %
                                                                           64];
    cases.emplace_back(std::string(kProtectedPrefix) + changed,
                       "the text was protected under another key or has been changed");
  }
  for (const auto& [text, why] : cases) {
    auto opened = unprotect_secret(*store_, text);
    ASSERT_FALSE(opened.ok()) << text << " opened as " << *opened;
    EXPECT_EQ(opened.error(), "Failed to unprotect secret: " + why) << text;
  }
}

TEST_F(ProtectedSecretTest, WithoutAKeyNothingOpensAndNoKeyIsMade) {
  SecretKey key{};
  key.fill(1);
  // The text is well formed but its key was never in the store, which is still empty.
  auto opened = unprotect_secret(*store_, seal(key, "x"));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(),
            "Failed to unprotect secret: the text was protected under another key or has been changed");
  // A key made while opening could not open anything sealed earlier, so a failed open must leave
  // no file behind.
  EXPECT_FALSE(fs::exists(folder_ / "credentials.json"));
}

TEST_F(ProtectedSecretTest, StoreThatCannotBeReadFailsBothWays) {
  // A folder where the file should be makes the store fail to read, which must surface as an error
  // when sealing and when opening.
  fs::create_directories(folder_ / "credentials.json");
  auto sealed = protect_secret(*store_, "x");
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().rfind("Failed to protect secret: ", 0), 0U) << sealed.error();
  // A folder in the file's place is refused by name, not read.
  EXPECT_NE(sealed.error().find("is refused: it is not a regular file"), std::string::npos) << sealed.error();
  auto opened = unprotect_secret(*store_, std::string(kProtectedPrefix) + "AAAA");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().rfind("Failed to unprotect secret: ", 0), 0U) << opened.error();
}

}  // namespace
}  // namespace quorin::credentials
