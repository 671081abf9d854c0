// Release signatures in minisign's format: made by a key pair of the test (and by the minisign
// tool itself), checked over the bytes, the key id and the trusted comment.

#include "setup/services/minisign.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "services/process/shell_command.hpp"
#include "support/minisign_signer.hpp"

namespace quorin::setup {
namespace {

namespace fs = std::filesystem;

const std::string kRelease = std::string("release bytes\0with a NUL and more", 33);

TEST(MinisignTest, SignaturesHoldOnlyOverTheSignedBytesWithTheSignersKeyAndComment) {
  const test::MinisignSigner signer;
  const test::MinisignSigner stranger;
  auto key = parse_minisign_public_key(signer.public_key_file_base64());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->key_id_text(), signer.key_id_text());

  struct Case {
    std::string what;
    std::string signature;
    std::string data;
    std::string error;  // empty: verifies
  };
  const std::vector<Case> cases = {
      {"prehashed", signer.sign_file_base64(kRelease), kRelease, ""},
      {"legacy", signer.sign_file_base64(kRelease, false), kRelease, ""},
      {"one byte changed", signer.sign_file_base64(kRelease), kRelease.substr(0, 32) + "!",
       "The update signature does not match the downloaded file"},
      {"legacy, bytes cut", signer.sign_file_base64(kRelease, false), kRelease.substr(1),
       "The update signature does not match the downloaded file"},
      {"another key", stranger.sign_file_base64(kRelease), kRelease,
       "The update signature was made with another key (key id " + stranger.key_id_text() + ", expected " +
           signer.key_id_text() + ")"},
      {"trusted comment changed",
       signer.sign_file_base64(kRelease, true, "timestamp:1\tfile:release.tar.gz",
                               "timestamp:2\tfile:evil.tar.gz"),
       kRelease, "The trusted comment of the update signature does not match its global signature"},
      {"not base64", "!!!", kRelease, "Failed to decode the update signature: not base64"},
      {"too few lines", test::MinisignSigner::base64("untrusted comment: x\nRWQ=\n"), kRelease,
       "Failed to decode the update signature: expected four lines with a trusted comment"},
  };
  for (const auto& c : cases) {
    auto verified = verify_minisign(*key, c.signature, c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.what << ": " << verified.error();
    } else {
      EXPECT_FALSE(verified) << c.what;
      if (!verified) {
        EXPECT_EQ(verified.error(), c.error) << c.what;
      }
    }
  }
}

TEST(MinisignTest, PublicKeysThatDoNotDecodeAreRefused) {
  for (const std::string& bad : {std::string("%%%"), test::MinisignSigner::base64("only one line\n"),
                                 test::MinisignSigner::base64("untrusted comment: x\nAAAA\n")}) {
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
  }
}

TEST(MinisignTest, TheBuiltInKeyDecodes) {
  auto key = parse_minisign_public_key(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjEwQ0EwQjdBOTQ0M0VDClJXVHNRNVI2QzhvUUR4RGp4OTBvcW"
      "9qaFJB"
      "d2NFZElLK0IvYStYdEZ1dzVWK2xRU2lpSkNmUDVFCg==");
  ASSERT_TRUE(key) << key.error();
}

// The minisign tool's own key and signature files, base64-encoded as the manifest carries them.
TEST(MinisignTest, SignaturesOfTheMinisignToolVerify) {
  const fs::path dir = fs::path(std::getenv("HOME")) / "minisign-tool";
  fs::create_directories(dir);
  std::ofstream(dir / "release.tar.gz", std::ios::binary) << kRelease;
  const auto at = [&](const char* name) { return (dir / name).string(); };
  auto made = process::run_shell_command(
      "minisign", std::vector<std::string>{"-G", "-W", "-f", "-p", at("key.pub"), "-s", at("key.sec")});
  ASSERT_TRUE(made) << made.error();
  auto signed_file = process::run_shell_command(
      "minisign",
      std::vector<std::string>{"-S", "-s", at("key.sec"), "-m", at("release.tar.gz"), "-t", "release 0.0.7"});
  ASSERT_TRUE(signed_file) << signed_file.error();
  const auto slurp = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  auto key = parse_minisign_public_key(test::MinisignSigner::base64(slurp(dir / "key.pub")));
  ASSERT_TRUE(key) << key.error() << *made;
  const std::string signature = test::MinisignSigner::base64(slurp(dir / "release.tar.gz.minisig"));
  EXPECT_TRUE(verify_minisign(*key, signature, kRelease)) << *signed_file;
  EXPECT_FALSE(verify_minisign(*key, signature, kRelease + "x"));
}

}  // namespace
}  // namespace quorin::setup
