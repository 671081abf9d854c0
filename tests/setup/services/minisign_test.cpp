// Release signatures in minisign's format: made by a key pair of the test (and by the minisign
// tool itself), checked over the bytes, the key id and the trusted comment.

#include "setup/services/minisign.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The length 33 is spelled out because a string built from the bare literal would stop at the
// embedded NUL and hold just the 13 bytes of "release bytes". The NUL makes the tests cover data
// that C string handling would cut short.
const std::string kRelease = std::string("release bytes\0with a NUL and more", 33);

TEST(MinisignTest, SignaturesHoldOnlyOverTheSignedBytesWithTheSignersKeyAndComment) {
  const test::MinisignSigner signer;
  const test::MinisignSigner stranger;
  auto key = parse_minisign_public_key(signer.public_key_file_base64());
  ASSERT_TRUE(key) << key.error();
  // The id read from the encoded key has to equal the signer's own, since the "another key" case
  // below expects both ids in its error text.
  EXPECT_EQ(key->key_id_text(), signer.key_id_text());

  struct Case {
    std::string what;
    std::string signature;
    std::string data;
    std::string error;  // empty: verifies
  };
  // The altered data differs in two ways. substr(0, 32) + "!" keeps all 33 bytes but replaces the
  // last one, while substr(1) drops the first and leaves 32. The expected errors are compared as
  // whole strings, so rewording a message in the verifier breaks these cases.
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
  // Each case over the bytes in memory and over a file that holds them.
  const fs::path file = fs::path(std::getenv("HOME")) / "minisign-cases" / "release.tar.gz";
  fs::create_directories(file.parent_path());
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // verify_minisign_file opens it. Truncating matters because the cases share one path and a
    // 32-byte case follows a 33-byte one.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.data;
    const auto expect = [&](const Status& verified, const std::string& form) {
      if (c.error.empty()) {
        EXPECT_TRUE(verified) << c.what << ", " << form << ": " << verified.error();
      } else {
        EXPECT_FALSE(verified) << c.what << ", " << form;
        // EXPECT_FALSE records a failure but carries on, so the error is read only when there is
        // one.
        if (!verified) {
          EXPECT_EQ(verified.error(), c.error) << c.what << ", " << form;
        }
      }
    };
    expect(verify_minisign(*key, c.signature, c.data), "bytes");
    expect(verify_minisign_file(*key, c.signature, file), "file");
  }
  // The directory exists and the name in it does not, so the read fails with ENOENT, which is the
  // 2 in the message.
  EXPECT_EQ(
      verify_minisign_file(*key, signer.sign_file_base64(kRelease), file.parent_path() / "absent").error(),
      "Failed to read the downloaded file: No such file or directory (os error 2)");
}

// A prehashed signature is checked while the file is read: checking a 1 GiB file (sparse, and not
// the one signed) takes the process's peak memory up by far less than the file's size.
TEST(MinisignTest, CheckingALargeFileKeepsMemoryFlat) {
  const test::MinisignSigner signer;
  auto key = parse_minisign_public_key(signer.public_key_file_base64());
  ASSERT_TRUE(key) << key.error();
  const std::string signature = signer.sign_file_base64(kRelease);
  const fs::path file = fs::path(std::getenv("HOME")) / "minisign-large" / "release.tar.gz";
  fs::create_directories(file.parent_path());
  constexpr off_t kSize = off_t{1} << 30;
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extending the empty file leaves a hole that reads as zeros, so the test gets 1 GiB of input
    // without writing it.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  // Measured in a child of its own, whose peak starts at the test's current size.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    // The key is the right one and the signature is well formed, so the refusal has to come from
    // the file's contents, which cannot be judged before the whole file has been hashed.
    const Status verified = verify_minisign_file(*key, signature, file);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Linux reports ru_maxrss in KiB, so the limit of 64 * 1024 below is 64 MiB, a sixteenth of
    // the file.
    const long grown_kib = after.ru_maxrss - before.ru_maxrss;
    // The exact message is required so that an early failure, such as an unreadable file, does not
    // pass as a low-memory check. The child reports by exit code: 2 for no such refusal, 3 for too
    // much growth, 0 for success. It leaves through _exit, which skips the exit handlers and
    // stream flushing inherited from the test process.
    const bool refused =
        !verified && verified.error() == "The update signature does not match the downloaded file";
    ::_exit(!refused ? 2 : grown_kib < 64 * 1024 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Removed ahead of the checks on the child's status, because a failing ASSERT returns from the
  // test and would leave the file behind.
  fs::remove(file);
  // An exit code has meaning only if the child exited by itself; one killed by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the file was not refused as unsigned";
  EXPECT_NE(WEXITSTATUS(status), 3) << "the peak memory grew by 64 MiB or more";
  // Catches any other exit code; for 2 and 3 it fails along with the line that explains the cause.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MinisignTest, PublicKeysThatDoNotDecodeAreRefused) {
  // Each input gets one step further: text that is not base64, then a file without a key line,
  // then a key line whose four characters hold just three bytes, too few for a key.
  for (const std::string& bad : {std::string("%%%"), test::MinisignSigner::base64("only one line\n"),
                                 test::MinisignSigner::base64("untrusted comment: x\nAAAA\n")}) {
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
  }
}

TEST(MinisignTest, TheBuiltInKeyDecodes) {
  // The adjacent literals join into one base64 string, so the breaks between them are not part of
  // the key.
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
  // -W makes a key without a password, so the tool does not stop to prompt, and -f lets it
  // overwrite a key pair left by an earlier run.
  auto made = process::run_shell_command(
      "minisign", std::vector<std::string>{"-G", "-W", "-f", "-p", at("key.pub"), "-s", at("key.sec")});
  ASSERT_TRUE(made) << made.error();
  // No output path is given, so the tool writes the signature beside its input as
  // release.tar.gz.minisig, the name read below.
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
  // The tool writes plain text files, while the parser and the verifier take the whole file
  // wrapped in base64, so both are encoded first.
  auto key = parse_minisign_public_key(test::MinisignSigner::base64(slurp(dir / "key.pub")));
  ASSERT_TRUE(key) << key.error() << *made;
  const std::string signature = test::MinisignSigner::base64(slurp(dir / "release.tar.gz.minisig"));
  EXPECT_TRUE(verify_minisign(*key, signature, kRelease)) << *signed_file;
  EXPECT_TRUE(verify_minisign_file(*key, signature, dir / "release.tar.gz")) << *signed_file;
  // One extra byte must break the match, which shows that the two successes above depend on the
  // data.
  EXPECT_FALSE(verify_minisign(*key, signature, kRelease + "x"));
}

}  // namespace
}  // namespace quorin::setup
