#include "modules/control/services/kiosk_control/pairing_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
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
  void SetUp() override { remove_state(); }

  // No pairing state on disk, as at the first start of the kiosk.
  static void remove_state() {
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
    remove_state();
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
    auto attempt = pair_with_code(*state, "192.0.2.1", code, now_ms());
    ASSERT_EQ(attempt.outcome, PairingAttempt::Outcome::Paired);
    EXPECT_TRUE(state->code != code || state->expires_at_ms != expiry);
    EXPECT_EQ(pair_with_code(*state, "192.0.2.1", code == state->code ? "x" : code, now_ms()).outcome,
              PairingAttempt::Outcome::WrongCode);
    tokens.push_back(attempt.token);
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
  PairingAttempt attempt;
  {
    std::lock_guard lock(state->mutex);
    attempt = pair_with_code(*state, "192.0.2.1", std::string(state->code), now_ms());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(attempt.outcome, PairingAttempt::Outcome::Paired);
  EXPECT_TRUE(holds_token(*state, attempt.token));
  EXPECT_EQ(err.rfind("Failed to persist pairing tokens: Failed to create pairing state directory ", 0), 0U)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  fs::remove(state_file().parent_path());
}

std::string wrong_code_for(const KioskPairingState& state) {
  return state.code == "000000" ? "111111" : "000000";
}

// A peer that keeps sending wrong codes is refused alone, even with the right code, and is told
// for how long; the owner on another address pairs at the first try meanwhile.
TEST_F(PairingStateTest, APeerOverItsLimitIsRefusedAloneUntilItsOldestWrongCodeLeavesTheWindow) {
  KioskPairingState state;
  const std::uint64_t start = 1'000'000;
  replace_pairing_code(state, start);
  const std::string flooder = "192.0.2.66";
  for (std::size_t i = 0; i < kWrongCodesPerPeer; ++i) {
    EXPECT_EQ(pair_with_code(state, flooder, wrong_code_for(state), start + i * 1000).outcome,
              PairingAttempt::Outcome::WrongCode);
  }
  const std::uint64_t later = start + 10'000;
  const PairingAttempt refused = pair_with_code(state, flooder, std::string(state.code), later);
  EXPECT_EQ(refused.outcome, PairingAttempt::Outcome::Throttled) << "not even the right code is compared";
  EXPECT_EQ(refused.retry_after_ms, kWrongCodeWindowMs - 10'000);
  EXPECT_EQ(state.wrong_codes_for_code, kWrongCodesPerPeer) << "a refused attempt is not a guess";

  const std::string shown = state.code;
  EXPECT_EQ(pair_with_code(state, "192.0.2.7", shown, later).outcome, PairingAttempt::Outcome::Paired);

  // Once its first wrong code has left the window, the peer's next code is compared again.
  EXPECT_EQ(pair_with_code(state, flooder, wrong_code_for(state), start + kWrongCodeWindowMs - 1).outcome,
            PairingAttempt::Outcome::Throttled);
  EXPECT_EQ(pair_with_code(state, flooder, wrong_code_for(state), start + kWrongCodeWindowMs).outcome,
            PairingAttempt::Outcome::WrongCode);
  EXPECT_EQ(
      pair_with_code(state, flooder, std::string(state.code), start + kWrongCodeWindowMs + 1000).outcome,
      PairingAttempt::Outcome::Paired);
}

// However many addresses guess, and however fast, no code meets more than its share of guesses
// before it is replaced, and the screen is told of every new code.
TEST_F(PairingStateTest, NoCodeMeetsMoreGuessesThanItsShare) {
  struct Case {
    std::size_t peers;
    unsigned most_per_code;  // compared guesses a code may meet in its lifetime
  };
  for (const Case& c :
       {Case{1, static_cast<unsigned>(kWrongCodesPerPeer * (kCodeLifetimeMs / kWrongCodeWindowMs))},
        Case{5000, kWrongCodesPerCode}}) {
    KioskPairingState state;
    std::uint64_t now = 5'000'000;
    unsigned changes = 0;
    unsigned guesses_on_code = 0;
    unsigned most = 0;
    state.code_changed = [&] {
      ++changes;
      guesses_on_code = 0;
    };
    replace_pairing_code(state, now);
    int found = 0;
    // Three code lifetimes of a guess every 5 ms, from the peers in turn.
    for (std::uint64_t guess = 0; guess < 3 * kCodeLifetimeMs / 5; ++guess, now += 5) {
      const std::string peer =
          "10.0." + std::to_string(guess % c.peers / 256) + "." + std::to_string(guess % c.peers % 256);
      char text[8];
      std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(guess % 1000000));
      const std::string code = text == state.code ? wrong_code_for(state) : std::string(text);
      const auto outcome = pair_with_code(state, peer, code, now).outcome;
      if (outcome == PairingAttempt::Outcome::Paired) ++found;
      if (outcome == PairingAttempt::Outcome::WrongCode) most = std::max(most, ++guesses_on_code);
    }
    EXPECT_EQ(found, 0);
    EXPECT_LE(most, c.most_per_code) << c.peers << " peers";
    EXPECT_GE(changes, 3U) << "the code expired or was replaced at least twice";
    EXPECT_LE(state.recent_wrong_codes.size(), kMaxRememberedWrongCodes + 1);
  }
}

// The owner's screen learns of a new code whichever way it came.
TEST_F(PairingStateTest, EveryChangeOfTheCodeIsTold) {
  KioskPairingState state;
  unsigned changes = 0;
  state.code_changed = [&] { ++changes; };
  replace_pairing_code(state, 1000);
  ASSERT_EQ(changes, 1U);
  (void)get_kiosk_pairing_info(state, 1000 + kCodeLifetimeMs - 1);
  EXPECT_EQ(changes, 1U);
  (void)get_kiosk_pairing_info(state, 1000 + kCodeLifetimeMs);
  EXPECT_EQ(changes, 2U) << "an expired code read";
  std::lock_guard lock(state.mutex);
  ASSERT_EQ(pair_with_code(state, "192.0.2.1", std::string(state.code), 2000 + kCodeLifetimeMs).outcome,
            PairingAttempt::Outcome::Paired);
  EXPECT_EQ(changes, 3U) << "a code that paired";
}

TEST_F(PairingStateTest, APeerIsNotShownTheDialogForAWhileAfterTheUserClosedIt) {
  KioskPairingState state;
  replace_pairing_code(state, now_ms());
  const std::uint64_t t = 7'000'000;
  EXPECT_EQ(ask_for_pairing_dialog(state, "192.0.2.66", t), 0U);
  EXPECT_EQ(ask_for_pairing_dialog(state, "192.0.2.66", t + 500), 0U);
  EXPECT_EQ(ask_for_pairing_dialog(state, "192.0.2.67", t + 600), 0U);
  close_pairing_dialog(state, t + 1000);
  EXPECT_EQ(ask_for_pairing_dialog(state, "192.0.2.66", t + 1500), kPairingDialogQuietMs - 500);
  EXPECT_EQ(ask_for_pairing_dialog(state, "192.0.2.67", t + 1500), kPairingDialogQuietMs - 500);
  EXPECT_EQ(ask_for_pairing_dialog(state, "192.0.2.7", t + 1500), 0U) << "a peer that had not asked";
  EXPECT_EQ(ask_for_pairing_dialog(state, "192.0.2.66", t + 1000 + kPairingDialogQuietMs), 0U);

  // A dialog that closed because a desktop paired quiets no one.
  {
    std::lock_guard lock(state.mutex);
    ASSERT_EQ(pair_with_code(state, "192.0.2.7", std::string(state.code), now_ms()).outcome,
              PairingAttempt::Outcome::Paired);
  }
  close_pairing_dialog(state, t + 40'000);
  EXPECT_EQ(ask_for_pairing_dialog(state, "192.0.2.7", t + 40'001), 0U);
}

}  // namespace
}  // namespace quorin::kiosk
