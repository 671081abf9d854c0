#include "modules/control/services/kiosk_control/pairing_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "kiosk_test_support.hpp"
#include "services/directory/runtime_dirs.hpp"

namespace quorin::kiosk {
namespace {

namespace fs = std::filesystem;
using test::slurp;

fs::path state_file() { return *pairing_state_path(); }

class PairingStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ignored;
    fs::remove_all(state_file().parent_path(), ignored);
  }
  void write_state(std::string_view content) {
    fs::create_directories(state_file().parent_path());
    std::ofstream(state_file(), std::ios::binary) << content;
  }
};

TEST_F(PairingStateTest, CodesAreSixDigitsAndTokensAreRandomUuids) {
  std::set<std::string> codes;
  for (int i = 0; i < 200; ++i) {
    const std::string code = new_pairing_code();
    ASSERT_EQ(code.size(), 6U) << code;
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    codes.insert(code);
  }
  EXPECT_GT(codes.size(), 190U);
  const std::string token = new_pairing_token();
  ASSERT_EQ(token.size(), 36U);
  for (std::size_t dash : {8U, 13U, 18U, 23U}) EXPECT_EQ(token[dash], '-') << token;
  EXPECT_EQ(token[14], '4') << token;
  EXPECT_NE(new_pairing_token(), token);
  EXPECT_EQ(token_digest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(PairingStateTest, CodeExpiresExactlyAtItsMoment) {
  KioskPairingState state;
  replace_pairing_code(state, 1000);
  const std::string first = state.code;
  EXPECT_EQ(state.expires_at_ms, 1000 + kCodeLifetimeMs);
  EXPECT_EQ(get_kiosk_pairing_info(state, 1000 + kCodeLifetimeMs - 1).code, first);
  EXPECT_EQ(state.expires_at_ms, 1000 + kCodeLifetimeMs);
  const KioskPairingInfo later = get_kiosk_pairing_info(state, 1000 + kCodeLifetimeMs);
  EXPECT_EQ(later.expires_at_ms, 1000 + 2 * kCodeLifetimeMs);
  EXPECT_EQ(later.service_port, 42112);
  EXPECT_EQ(later.robot_name, "Kestrova");
  EXPECT_EQ(later.nickname, "kestrova");
  EXPECT_EQ(later.robot_type, "kestrova");
}

TEST_F(PairingStateTest, LoadingKeepsNonBlankEntriesAndReportsBadFiles) {
  struct Case {
    std::optional<std::string> file;  // absent: no file
    std::size_t tokens;
    std::string printed;  // the start of what goes to standard error, or ""
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, ""},
      {R"({"valid_tokens": []})", 0, ""},
      {"{}", 0, "Failed to load persisted pairing tokens: Failed to parse pairing state file "},
      {"not json", 0, "Failed to load persisted pairing tokens: Failed to parse pairing state file "},
      {R"({"valid_tokens": ["a", 5]})", 0,
       "Failed to load persisted pairing tokens: Failed to parse pairing state file "},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.file) write_state(*c.file);
    ::testing::internal::CaptureStderr();
    auto state = load_kiosk_pairing_state();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(state->valid_tokens.size(), c.tokens) << c.file.value_or("<none>");
    EXPECT_EQ(err.substr(0, c.printed.size()), c.printed) << err;
    if (c.printed.empty()) {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(state->code.size(), 6U);
    EXPECT_FALSE(state->network_started);
  }
}

// A file of an older version holds the tokens themselves: they stay valid, blank entries are
// dropped, and the file is rewritten at once with digests only, readable by its owner alone.
TEST_F(PairingStateTest, ClearTokensOfAnOlderFileAreReadOnceAndRewrittenAsDigests) {
  write_state(R"({"valid_tokens": ["a", "  ", "", " b "]})");
  fs::permissions(state_file(), fs::perms(0644));
  auto state = load_kiosk_pairing_state();
  EXPECT_EQ(state->valid_tokens.size(), 2U);
  EXPECT_TRUE(holds_token(*state, "a"));
  EXPECT_TRUE(holds_token(*state, " b "));
  EXPECT_FALSE(holds_token(*state, "b"));
  const std::string rewritten = slurp(state_file());
  EXPECT_EQ(rewritten.find("\" b \""), std::string::npos) << rewritten;
  EXPECT_EQ(rewritten.find("\"a\""), std::string::npos) << rewritten;
  struct stat st {};
  ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  auto again = load_kiosk_pairing_state();
  EXPECT_EQ(again->valid_tokens, state->valid_tokens);
  EXPECT_EQ(slurp(state_file()), rewritten) << "a digest file is not rewritten";
}

TEST_F(PairingStateTest, PairingIssuesATokenPersistsItAndRotatesTheCode) {
  auto state = load_kiosk_pairing_state();
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    std::lock_guard lock(state->mutex);
    const std::string code = state->code;
    const std::uint64_t expiry = state->expires_at_ms;
    auto token = pair_with_code(*state, code, now_ms());
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(state->code != code || state->expires_at_ms != expiry);
    EXPECT_FALSE(pair_with_code(*state, code == state->code ? "x" : code, now_ms()).has_value());
    tokens.push_back(*token);
  }
  EXPECT_NE(tokens[0], tokens[1]);
  const std::string file = slurp(state_file());
  EXPECT_EQ(file, "{\n  \"valid_tokens\": [\n    \"" + *state->valid_tokens.begin() + "\",\n    \"" +
                      *std::next(state->valid_tokens.begin()) + "\"\n  ]\n}");
  auto reloaded = load_kiosk_pairing_state();
  for (const auto& token : tokens) EXPECT_TRUE(holds_token(*reloaded, token));
}

TEST_F(PairingStateTest, PairingSucceedsWhenTheFolderCannotBeMade) {
  fs::create_directories(state_file().parent_path().parent_path());
  std::ofstream(state_file().parent_path()) << "a file where the folder should be";
  auto state = load_kiosk_pairing_state();
  ::testing::internal::CaptureStderr();
  std::optional<std::string> token;
  {
    std::lock_guard lock(state->mutex);
    token = pair_with_code(*state, std::string(state->code), now_ms());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(holds_token(*state, *token));
  EXPECT_EQ(err.rfind("Failed to persist pairing tokens: Failed to create pairing state directory ", 0), 0U)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  fs::remove(state_file().parent_path());
}

TEST_F(PairingStateTest, FiveWrongCodesInARowReplaceTheCode) {
  KioskPairingState state;
  const std::uint64_t now = 1'000'000;
  replace_pairing_code(state, now);
  std::string wrong = state.code;
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  for (unsigned i = 1; i < kWrongCodesBeforeNewCode; ++i) {
    EXPECT_FALSE(pair_with_code(state, wrong, now + i).has_value());
    EXPECT_EQ(state.wrong_codes_in_a_row, i);
    EXPECT_EQ(state.expires_at_ms, now + kCodeLifetimeMs) << "the code stays until the fifth";
  }
  EXPECT_FALSE(pair_with_code(state, wrong, now + 10).has_value());
  EXPECT_EQ(state.wrong_codes_in_a_row, 0U);
  EXPECT_EQ(state.expires_at_ms, now + 10 + kCodeLifetimeMs) << "a new code was made at the fifth";
}

// An attacker who tries codes as fast as the kiosk answers finds none, even when the right
// code is among its guesses; once the window has passed, the right code pairs again.
TEST_F(PairingStateTest, BruteForceFindsNoCode) {
  KioskPairingState state;
  std::uint64_t now = 5'000'000;
  replace_pairing_code(state, now);
  int found = 0;
  for (int guess = 0; guess < 20000; ++guess) {
    char text[8];
    std::snprintf(text, sizeof text, "%06d", guess % 1000000);
    // Every 50th guess is the code the kiosk shows at that moment.
    const std::string code = guess % 50 == 49 ? state.code : std::string(text);
    if (pair_with_code(state, code, now).has_value()) ++found;
    now += 1;  // a thousand guesses a second
  }
  EXPECT_EQ(found, 0);
  EXPECT_LE(state.recent_wrong_codes.size(), kWrongCodesPerWindow);
  now += kWrongCodeWindowMs;
  EXPECT_TRUE(pair_with_code(state, std::string(state.code), now).has_value());
}

}  // namespace
}  // namespace quorin::kiosk
