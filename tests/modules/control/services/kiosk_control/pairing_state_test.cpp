#include "modules/control/services/kiosk_control/pairing_state.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include "core/json/json.hpp"
#include "core/models/kiosk_records.hpp"
#include "core/platform/file_lock.hpp"
#include "core/platform/whole_file.hpp"
#include "kiosk_test_support.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_record.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "support/fake_runtime.hpp"
#include "support/forked.hpp"

namespace quorin::kiosk {
namespace {

namespace fs = std::filesystem;
using test::slurp;

fs::path state_file() { return *pairing_state_path(); }

// The pairing state as a kiosk's start makes it: loaded, and its limits on guessing written as
// its pairing network starts.
std::shared_ptr<KioskPairingState> start_kiosk_pairing() {
  auto state = load_kiosk_pairing_state();
  std::lock_guard lock(state->mutex);
  keep_guess_limits(*state);
  return state;
}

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

// An older file of 1 MiB that holds many short tokens in clear would be some seven times as long
// in digests, more than a start reads: the start keeps every token, leaves the file in its older
// form (which the next start reads again, every token with it) and says why.
TEST_F(PairingStateTest, AnOlderFileWhoseDigestFormWouldBeTooLargeIsKeptAsItIsAndReadAgain) {
  std::string content = R"({"valid_tokens": [)";
  std::size_t tokens = 0;
  while (content.size() < (std::size_t{1} << 20) - 16) {
    content += (tokens == 0 ? "\"" : ",\"") + std::to_string(tokens) + "\"";
    ++tokens;
  }
  content += "]}";
  write_state(content);
  auto state = load_kiosk_pairing_state();
  EXPECT_EQ(state->valid_tokens.size(), tokens);
  EXPECT_TRUE(holds_token(*state, "0"));
  EXPECT_TRUE(holds_token(*state, std::to_string(tokens - 1)));
  EXPECT_EQ(slurp(state_file()), content);
  auto again = load_kiosk_pairing_state();
  EXPECT_EQ(again->valid_tokens, state->valid_tokens);
}

// What is not a regular file of the kiosk's own in the pairing state's place is refused at
// start, said so, and left alone: a FIFO does not hold the start, a link's target (a file of an
// older form that others may read) keeps its content and its mode, and the first pairing gives
// the name a file of the kiosk's own.
TEST_F(PairingStateTest, ALinkOrAFifoInPlaceOfThePairingStateIsRefusedAndLeftAlone) {
  const fs::path outside = state_file().parent_path().parent_path() / "outside.json";
  const std::string outside_text = R"({"valid_tokens": ["clear-token"]})";
  struct Case {
    std::string what;
    void (*make)(const fs::path& at, const fs::path& outside);
    std::string reason;
  } cases[] = {
      {"FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "it is not a regular file (a FIFO, a folder, a socket or a device)"},
      {"link to a file", [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); },
       "it is a symbolic link, which is not followed"},
      {"link to a folder",
       [](const fs::path& at, const fs::path& to) { fs::create_directory_symlink(to.parent_path(), at); },
       "it is a symbolic link, which is not followed"},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       "it is not a regular file (a FIFO, a folder, a socket or a device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remove_state();
    fs::create_directories(state_file().parent_path());
    std::ofstream(outside) << outside_text;
    fs::permissions(outside, fs::perms(0755));
    c.make(state_file(), outside);
    ::testing::internal::CaptureStderr();
    auto state = load_kiosk_pairing_state();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "Failed to load persisted pairing tokens: Failed to read pairing state file " +
                           state_file().string() + ": The pairing state file " + state_file().string() +
                           " is refused: " + c.reason + "\n");
    EXPECT_TRUE(state->valid_tokens.empty());
    EXPECT_EQ(slurp(outside), outside_text);
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0755));
  }
  fs::remove(outside);
}

// A pairing state far larger than any the kiosk writes is refused at start, said so with the
// bound, without being read into memory, and left as it was.
TEST_F(PairingStateTest, AHugePairingStateIsRefusedWithTheBoundAndLeftAsItWas) {
  fs::create_directories(state_file().parent_path());
  {
    std::ofstream out(state_file());
    out << R"({"valid_tokens": [)";
    const std::string token = R"("0f0e0d0c-0b0a-4908-8706-050403020100",)";
    for (std::size_t written = 0; written < (std::size_t{100} << 20); written += token.size()) out << token;
    out << R"("last"]})";
  }
  const auto size = fs::file_size(state_file());
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  ::testing::internal::CaptureStderr();
  auto state = load_kiosk_pairing_state();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(printed, "Failed to load persisted pairing tokens: Failed to read pairing state file " +
                         state_file().string() + ": The pairing state file " + state_file().string() +
                         " is refused: it is larger than 4194304 bytes\n");
  EXPECT_TRUE(state->valid_tokens.empty());
  EXPECT_EQ(fs::file_size(state_file()), size);
  // ru_maxrss is in KiB: the start grew by less than the bound.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 4096);
}

// Two kiosks on one folder (no session bus to keep the second from starting): a kiosk that
// pairs while the other writes its own token keeps that token, in the file and for its own
// checks. The test stands for the other kiosk: it holds the file's lock, lets this kiosk's
// pairing wait for it, then writes its token and gives the lock up.
TEST_F(PairingStateTest, APairingBesideAnotherKiosksWriteKeepsTheOthersToken) {
  auto state = load_kiosk_pairing_state();
  const std::string others = token_digest("the other kiosk's token");
  const fs::path answer = state_file().parent_path().parent_path() / "paired-token";
  // This kiosk is forked before the lock is taken, so that it holds no copy of the lock.
  test::StartGate gate;
  ASSERT_TRUE(gate.ready());
  const pid_t kiosk = test::in_child([&] {
    gate.wait();
    const auto paired = pair_with_code(*state, "peer", state->code, now_ms());
    std::ofstream(answer) << paired.token;
    return paired.outcome == PairingAttempt::Outcome::Paired &&
           holds_token(*state, "the other kiosk's token");
  });
  platform::FileLock other;
  ASSERT_EQ(other.lock(state_file()), 0);
  gate.open();
  const bool ended = test::ends_before(
      kiosk, [&] { return test::someone_waits_for_lock(platform::FileLock::lock_file_of(state_file())); });
  ASSERT_EQ(platform::replace_file_contents(state_file(), R"({"valid_tokens": [")" + others + R"("]})", 0600),
            0);
  other = platform::FileLock();
  EXPECT_FALSE(ended) << "the pairing did not wait for the other kiosk's write";
  EXPECT_EQ(test::exit_code(kiosk), 0);
  const auto stored = json::from_str<PersistedPairingState>(slurp(state_file()));
  ASSERT_TRUE(stored.ok()) << slurp(state_file());
  EXPECT_EQ(std::set<std::string>(stored->valid_tokens.begin(), stored->valid_tokens.end()),
            (std::set<std::string>{others, token_digest(slurp(answer))}));
  fs::remove(answer);
}

// The same for the record of the kiosk hosts: a kiosk noting its host while another kiosk
// notes its own keeps the other's note.
TEST_F(PairingStateTest, AHostNotedBesideAnotherKiosksNoteKeepsTheOthersNote) {
  const fs::path record = kiosk_host_record_path().value();
  fs::remove_all(record.parent_path());
  fs::create_directories(record.parent_path());
  test::StartGate gate;
  ASSERT_TRUE(gate.ready());
  const pid_t kiosk = test::in_child([&] {
    gate.wait();
    return record_kiosk_host("mine", static_cast<std::uint32_t>(::getpid())).ok();
  });
  platform::FileLock other;
  ASSERT_EQ(other.lock(record), 0);
  gate.open();
  const bool ended = test::ends_before(
      kiosk, [&] { return test::someone_waits_for_lock(platform::FileLock::lock_file_of(record)); });
  ASSERT_EQ(platform::replace_file_contents(record, R"({"theirs": {"session": 1}})"), 0);
  other = platform::FileLock();
  EXPECT_FALSE(ended) << "the note did not wait for the other kiosk's write";
  EXPECT_EQ(test::exit_code(kiosk), 0);
  const auto noted = json::parse(slurp(record));
  ASSERT_TRUE(noted.ok() && noted->is_object()) << slurp(record);
  EXPECT_NE(noted->find("theirs"), nullptr) << slurp(record);
  EXPECT_NE(noted->find("mine"), nullptr) << slurp(record);
  fs::remove_all(record.parent_path());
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

std::string wrong_code_for(const KioskPairingState& state) {
  return state.code == "000000" ? "111111" : "000000";
}

// A folder that cannot be made keeps no limits on guessing: the kiosk starts paused and says
// why; the desktop picked on the screen still pairs, its token kept for this run, and pairing
// stays paused after it.
TEST_F(PairingStateTest, PairingSucceedsWhenTheFolderCannotBeMade) {
  fs::create_directories(state_file().parent_path().parent_path());
  std::ofstream(state_file().parent_path()) << "a file where the folder should be";
  auto state = start_kiosk_pairing();
  const KioskPairingPause pause = get_pairing_pause(*state);
  EXPECT_TRUE(pause.paused);
  EXPECT_EQ(pause.reason.value_or("").rfind(
                "The kiosk cannot keep its limits on guessing: Failed to create pairing state directory ", 0),
            0U)
      << pause.reason.value_or("(none)");
  ASSERT_TRUE(resume_pairing(*state, "192.0.2.1", now_ms()).ok());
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
  EXPECT_EQ(err.find("Failed to persist", 1), std::string::npos) << "printed once: " << err;
  EXPECT_NE(err.find("paired; pairing stays paused: the limits on guessing cannot be kept"),
            std::string::npos)
      << err;
  EXPECT_TRUE(get_pairing_pause(*state).paused);
  fs::remove(state_file().parent_path());
}

// A pairing folder that is read-only, or full, keeps no limits on guessing, whether it was so at
// the start or became so while the kiosk ran: pairing pauses at once and stays paused across
// every restart (no restart gives the guessers a budget: no guess is ever compared), the screen's
// answer and the pairing log say why, and the log says it once a start, not once a guess. The
// folder is a small file system of its own, in a mount namespace of a process of the test's own.
TEST_F(PairingStateTest, APairingFolderThatIsReadOnlyOrFullKeepsPairingPausedAcrossRestarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the pairing folder needs root";
  const fs::path folder = guess_limits_path()->parent_path();
  // The small file system is the cache folder, the pairing files' root: a mount below the root, at
  // the pairing folder itself, is refused as one that is not crossed.
  const fs::path cache = folder.parent_path();
  // The pairing log goes to the project's logs folder.
  const test::FakeRuntime project;
  directory::set_runtime_root(project.project_root());
  const fs::path log = project.project_root() / "logs" / "pairing.log";
  struct Case {
    std::string name;
    std::string error;
  };
  for (const Case& c :
       std::vector<Case>{{"read-only", "Read-only file system"}, {"full", "No space left on device"}}) {
    SCOPED_TRACE(c.name);
    remove_state();
    fs::create_directories(folder);
    std::error_code ignored;
    fs::remove(log, ignored);
    const pid_t child = test::in_child([&] {
      const auto fail = [](const std::string& what) {
        std::fprintf(stderr, "%s\n", what.c_str());
        return false;
      };
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        return fail("could not mount the folder: " + std::string(std::strerror(errno)));
      if (::mkdir(folder.c_str(), 0700) != 0) return fail("could not make the pairing folder");
      const std::uint64_t now = now_ms();
      // The kiosk runs, and three guesses are compared, before the folder turns.
      {
        auto state = start_kiosk_pairing();
        if (get_pairing_pause(*state).paused) return fail("paused on a writable folder");
        bool told = false;
        state->pairing_paused_changed = [&] { told = true; };
        std::lock_guard lock(state->mutex);
        for (int i = 0; i < 3; ++i)
          (void)pair_with_code(*state, "192.0.2.50", wrong_code_for(*state), now + i);
        if (c.name == "read-only") {
          if (::mount(nullptr, cache.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return fail("could not make the folder read-only: " + std::string(std::strerror(errno)));
        } else {
          std::ofstream filler(folder / "filler", std::ios::binary);
          const std::string block(4096, 'x');
          while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
          }
        }
        (void)pair_with_code(*state, "192.0.2.50", wrong_code_for(*state), now + 3);
        if (!state->pairing_paused || !told) return fail("the fourth wrong code left pairing open");
        if (state->limits_unkept.find(c.error) == std::string::npos)
          return fail("the reason kept is: " + state->limits_unkept);
      }
      for (int restart = 0; restart < 5; ++restart) {
        auto state = start_kiosk_pairing();
        const KioskPairingPause pause = get_pairing_pause(*state);
        if (!pause.paused || pause.reason.value_or("").find(c.error) == std::string::npos)
          return fail("restart " + std::to_string(restart) + " started with " + json::to_string(pause));
        std::lock_guard lock(state->mutex);
        for (int i = 0; i < 20; ++i) {
          const auto outcome =
              pair_with_code(*state, "192.0.2." + std::to_string(60 + i), std::string(state->code),
                             now + 10 + static_cast<std::uint64_t>(restart * 20 + i))
                  .outcome;
          if (outcome != PairingAttempt::Outcome::Paused)
            return fail("a guess was compared after restart " + std::to_string(restart));
        }
      }
      // The owner picked on the screen still pairs, and pairing stays paused after it.
      auto state = start_kiosk_pairing();
      if (!resume_pairing(*state, "192.0.2.7", now + 200).ok()) return fail("the pick failed");
      std::lock_guard lock(state->mutex);
      if (pair_with_code(*state, "192.0.2.7", std::string(state->code), now + 201).outcome !=
          PairingAttempt::Outcome::Paired)
        return fail("the owner did not pair");
      return state->pairing_paused || fail("pairing opened after the owner's pairing");
    });
    ASSERT_EQ(test::exit_code(child), 0);
    // One line a start (the run that turned, and five restarts, and the one the owner paired in),
    // each naming the cause.
    const std::string logged = slurp(log);
    std::size_t lines = 0;
    for (auto at = logged.find("the limits on guessing cannot be kept ("); at != std::string::npos;
         at = logged.find("the limits on guessing cannot be kept (", at + 1))
      ++lines;
    EXPECT_EQ(lines, 7U) << logged;
    EXPECT_NE(logged.find(c.error), std::string::npos) << logged;
  }
  remove_state();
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
  EXPECT_EQ(state.recent_wrong_codes.size(), kWrongCodesPerPeer) << "a refused attempt is not a guess";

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

// However many addresses guess, and however fast, the codes compared from all of them together
// stay within the budget: fast guessers pause pairing after it, slow ones stay under it per hour,
// so that neither gets near the thousand guesses a day that a one-in-a-thousand chance allows.
// Wrong codes never replace the code that the screen shows.
TEST_F(PairingStateTest, GuessesFromAnyNumberOfAddressesStayWithinTheBudget) {
  struct Case {
    std::size_t peers;
    std::uint64_t every_ms;  // one guess, from the next peer in turn
    std::uint64_t for_ms;
    bool pauses;
    std::size_t compared;  // wrong codes compared in all
  };
  const std::uint64_t hour = kGuessWindowMs;
  for (const Case& c :
       {Case{1, 5, 10 * 60'000, true, kWrongCodesBeforePause},
        Case{1000, 1, 10 * 60'000, true, kWrongCodesBeforePause},
        Case{3 * kMaxRememberedPeers, 1, 10 * 60'000, true, kWrongCodesBeforePause},
        // Just under the budget in every hour, for a whole day.
        Case{50, hour / (kWrongCodesBeforePause - 1), 24 * hour, false, 24 * (kWrongCodesBeforePause - 1)}}) {
    KioskPairingState state;
    std::uint64_t now = 5'000'000;
    unsigned pauses = 0;
    state.pairing_paused_changed = [&] { ++pauses; };
    replace_pairing_code(state, now);
    std::size_t compared = 0;
    int found = 0;
    std::set<std::string> codes_seen;
    for (std::uint64_t guess = 0; guess * c.every_ms < c.for_ms; ++guess, now += c.every_ms) {
      const std::string peer = "10." + std::to_string(guess % c.peers / 65536) + "." +
                               std::to_string(guess % c.peers / 256 % 256) + "." +
                               std::to_string(guess % c.peers % 256);
      char text[8];
      std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(guess % 1000000));
      const std::string code = text == state.code ? wrong_code_for(state) : std::string(text);
      const auto outcome = pair_with_code(state, peer, code, now).outcome;
      if (outcome == PairingAttempt::Outcome::Paired) ++found;
      if (outcome == PairingAttempt::Outcome::WrongCode) ++compared;
      codes_seen.insert(state.code);
    }
    EXPECT_EQ(found, 0);
    EXPECT_EQ(compared, c.compared) << c.peers << " peers";
    EXPECT_LE(compared, 1000U);
    EXPECT_EQ(state.pairing_paused, c.pauses) << c.peers << " peers";
    EXPECT_EQ(pauses, c.pauses ? 1U : 0U);
    // Only its expiry replaced the code, every ten minutes.
    EXPECT_LE(codes_seen.size(), c.for_ms / kCodeLifetimeMs + 1) << c.peers << " peers";
    EXPECT_LE(state.failures_by_peer.size(), kMaxRememberedPeers + 1);
    EXPECT_EQ(state.failures_by_peer.size(), state.peers_by_last_failure.size());
  }
}

// While pairing is paused nothing is compared, not even the right code, and the addresses that
// asked are listed for the screen. The user picks the owner's address there: a fresh code, and
// only that address's codes compared, a typo included, while every other one is still told that
// pairing is paused; nothing that stood against the owner (its own wrong codes) counts. Its
// pairing opens pairing again with a fresh budget: fresh addresses get no more than it before the
// next pause.
TEST_F(PairingStateTest, OnlyTheAddressPickedOnTheScreenHasItsCodesComparedWhilePaused) {
  KioskPairingState state;
  unsigned changes = 0;
  unsigned pauses = 0;
  state.code_changed = [&] { ++changes; };
  state.pairing_paused_changed = [&] { ++pauses; };
  std::uint64_t now = 9'000'000;
  replace_pairing_code(state, now);
  const std::string owner = "192.0.2.7";
  for (std::size_t i = 0; i < kWrongCodesPerPeer; ++i) {
    EXPECT_EQ(pair_with_code(state, owner, wrong_code_for(state), ++now).outcome,
              PairingAttempt::Outcome::WrongCode);
  }
  EXPECT_EQ(pair_with_code(state, owner, std::string(state.code), ++now).outcome,
            PairingAttempt::Outcome::Throttled);
  const auto guesser = [](std::size_t i) { return "198.51.100." + std::to_string(i); };
  for (std::size_t round = 0; round < kFailuresBeforeResumeRefusal; ++round) {
    for (std::size_t i = 0; i < 250; ++i)
      (void)pair_with_code(state, guesser(i), wrong_code_for(state), ++now);
  }
  ASSERT_TRUE(state.pairing_paused);
  EXPECT_EQ(pauses, 1U);
  const std::string old_code = state.code;
  EXPECT_EQ(pair_with_code(state, guesser(7), old_code, ++now).outcome, PairingAttempt::Outcome::Paused)
      << "the right code is not compared while paused";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pair_with_code(state, owner, old_code, ++now).outcome, PairingAttempt::Outcome::Paused);
  }
  EXPECT_EQ(changes, 1U) << "wrong codes and a pause leave the code as it is";
  const KioskPairingPause pause = get_pairing_pause(state);
  EXPECT_TRUE(pause.paused);
  EXPECT_EQ(pause.desktop, std::nullopt);
  ASSERT_EQ(pause.asking.size(), kAskingRemembered);
  EXPECT_EQ(pause.asking.front(), owner) << "the most recent first";
  EXPECT_EQ(pause.asking[1], guesser(7));

  EXPECT_EQ(resume_pairing(state, "not an address", ++now).error(), "Invalid desktop address");
  EXPECT_EQ(changes, 1U);
  const auto resumed = resume_pairing(state, " " + owner + " ", ++now);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(changes, 2U);
  EXPECT_EQ(resumed->code, state.code);
  EXPECT_NE(resumed->code, old_code);
  EXPECT_EQ(resumed->expires_at_ms, now + kCodeLifetimeMs);
  EXPECT_TRUE(state.pairing_paused) << "paused for everyone but the picked desktop";
  for (std::size_t i = 0; i < 250; ++i) {
    ASSERT_EQ(pair_with_code(state, guesser(i), state.code, now + 1).outcome, PairingAttempt::Outcome::Paused)
        << guesser(i);
  }
  EXPECT_EQ(pair_with_code(state, owner, wrong_code_for(state), now + 2).outcome,
            PairingAttempt::Outcome::WrongCode)
      << "the owner's typo is compared, whatever stood against the address";
  EXPECT_EQ(pair_with_code(state, owner, std::string(state.code), now + 3).outcome,
            PairingAttempt::Outcome::Paired);
  EXPECT_FALSE(state.pairing_paused);
  EXPECT_EQ(state.picked_peer, std::nullopt);
  EXPECT_TRUE(state.recent_wrong_codes.empty()) << "a fresh budget";
  EXPECT_FALSE(state.failures_by_peer.contains(owner));
  EXPECT_EQ(pair_with_code(state, owner, wrong_code_for(state), now + 4).outcome,
            PairingAttempt::Outcome::WrongCode)
      << "the owner is not held to what came before its pairing";

  std::size_t compared = 1;  // the owner's own wrong code
  for (std::size_t i = 0; i < 1000; ++i) {
    const auto outcome =
        pair_with_code(state, "203.0." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                       wrong_code_for(state), now + 6 + i)
            .outcome;
    if (outcome == PairingAttempt::Outcome::WrongCode) ++compared;
  }
  EXPECT_EQ(compared, kWrongCodesBeforePause);
  EXPECT_TRUE(state.pairing_paused);
  EXPECT_EQ(pauses, 2U);
}

// A guesser that shares the picked address (behind the same NAT as the owner) gets the pick's
// few tries and no more: the pick then ends, pairing stays paused for every address, the screen
// is told, and the user's next pick gives the owner a fresh code and fresh tries.
TEST_F(PairingStateTest, AGuesserBehindThePickedAddressGetsOnlyThePicksTries) {
  KioskPairingState state;
  unsigned pauses = 0;
  state.pairing_paused_changed = [&] { ++pauses; };
  replace_pairing_code(state, 1000);
  const std::string shared = "192.0.2.7";
  ASSERT_TRUE(resume_pairing(state, shared, 2000).ok());
  std::lock_guard lock(state.mutex);
  for (std::size_t i = 0; i < kTriesPerPick; ++i) {
    EXPECT_EQ(pair_with_code(state, shared, wrong_code_for(state), 3000 + i).outcome,
              PairingAttempt::Outcome::WrongCode);
  }
  EXPECT_EQ(pauses, 1U);
  EXPECT_EQ(state.picked_peer, std::nullopt);
  EXPECT_EQ(pair_with_code(state, shared, std::string(state.code), 4000).outcome,
            PairingAttempt::Outcome::Paused)
      << "the right code is not compared once the pick ended";
  state.mutex.unlock();
  ASSERT_TRUE(resume_pairing(state, shared, 5000).ok());
  state.mutex.lock();
  EXPECT_EQ(pair_with_code(state, shared, wrong_code_for(state), 6000).outcome,
            PairingAttempt::Outcome::WrongCode);
  EXPECT_EQ(pair_with_code(state, shared, std::string(state.code), 6001).outcome,
            PairingAttempt::Outcome::Paired);
}

// Addresses that never send a right code but keep asking push the owner's address out of the
// screen's list: the owner types it, also written as IPv6 or with spaces, and pairs at the first
// try while the crowd goes on asking. A pick that never pairs gives way to the user's next one.
TEST_F(PairingStateTest, AnOwnerPushedOutOfTheListByACrowdPairsByTypingItsAddress) {
  KioskPairingState state;
  std::uint64_t now = 5'000'000;
  replace_pairing_code(state, now);
  const auto crowd = [&](std::size_t rounds) {
    for (std::size_t r = 0; r < rounds; ++r) {
      for (std::size_t i = 0; i < 2 * kAskingRemembered; ++i) {
        (void)pair_with_code(state, "198.51.100." + std::to_string(i), wrong_code_for(state), ++now);
      }
    }
  };
  crowd(1);
  ASSERT_TRUE(state.pairing_paused);
  const std::string owner = "192.0.2.7";
  EXPECT_EQ(pair_with_code(state, owner, std::string(state.code), ++now).outcome,
            PairingAttempt::Outcome::Paused);
  crowd(3);
  const auto asking = get_pairing_pause(state).asking;
  EXPECT_EQ(asking.size(), kAskingRemembered);
  EXPECT_EQ(std::find(asking.begin(), asking.end(), owner), asking.end()) << "pushed out of the list";

  for (const std::string typed : {"192.0.2.70", "::ffff:192.0.2.7", " ::FFFF:c000:0207 ", "192.0.2.7"}) {
    SCOPED_TRACE(typed);
    ASSERT_TRUE(resume_pairing(state, "198.51.100.1", ++now).ok()) << "a pick tapped in error";
    ASSERT_TRUE(resume_pairing(state, "192.0.2.70", ++now).ok()) << "a mistyped pick";
    EXPECT_EQ(pair_with_code(state, owner, std::string(state.code), ++now).outcome,
              PairingAttempt::Outcome::Paused);
    ASSERT_TRUE(resume_pairing(state, typed, ++now).ok());
    if (typed == "192.0.2.70") continue;
    EXPECT_EQ(get_pairing_pause(state).desktop, owner);
    crowd(1);
    EXPECT_EQ(pair_with_code(state, owner, std::string(state.code), ++now).outcome,
              PairingAttempt::Outcome::Paired);
    crowd(1);
    ASSERT_TRUE(state.pairing_paused) << "the crowd pauses pairing again";
  }
}

// What bounds guessing is kept beside the tokens, owner-only: a kiosk started again is still
// paused with the same pick and the same wrong codes against each address, so a restart gives
// guessers no fresh budget.
TEST_F(PairingStateTest, GuessLimitsSurviveARestart) {
  const std::uint64_t now = now_ms();
  {
    auto state = load_kiosk_pairing_state();
    std::lock_guard lock(state->mutex);
    for (std::size_t i = 0; i < kWrongCodesPerPeer; ++i) {
      EXPECT_EQ(pair_with_code(*state, "192.0.2.9", wrong_code_for(*state), now + i).outcome,
                PairingAttempt::Outcome::WrongCode);
    }
  }
  {
    auto state = load_kiosk_pairing_state();
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(pair_with_code(*state, "192.0.2.9", std::string(state->code), now + 10).outcome,
              PairingAttempt::Outcome::Throttled);
    for (std::size_t i = 0; i < kWrongCodesBeforePause - kWrongCodesPerPeer; ++i) {
      EXPECT_EQ(
          pair_with_code(*state, "192.0.2." + std::to_string(20 + i), wrong_code_for(*state), now + 20 + i)
              .outcome,
          PairingAttempt::Outcome::WrongCode);
    }
    EXPECT_TRUE(state->pairing_paused);
  }
  auto state = load_kiosk_pairing_state();
  EXPECT_TRUE(get_pairing_pause(*state).paused);
  ASSERT_TRUE(resume_pairing(*state, "192.0.2.30", now + 40).ok());
  auto again = load_kiosk_pairing_state();
  EXPECT_EQ(get_pairing_pause(*again).desktop, "192.0.2.30");
  {
    std::lock_guard lock(again->mutex);
    EXPECT_EQ(pair_with_code(*again, "192.0.2.31", std::string(again->code), now + 50).outcome,
              PairingAttempt::Outcome::Paused);
    EXPECT_EQ(pair_with_code(*again, "192.0.2.30", std::string(again->code), now + 51).outcome,
              PairingAttempt::Outcome::Paired);
  }
  EXPECT_FALSE(get_pairing_pause(*load_kiosk_pairing_state()).paused);
  const fs::path limits = *guess_limits_path();
  struct stat st {};
  ASSERT_EQ(::stat(limits.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// A guess_limits.json that is damaged, emptied or replaced by a link (to nothing, to /dev/null or
// to a file of no limits) gives guessers no fresh budget: the kiosk starts paused, with no pick,
// says why, and compares no code until the user picks a desktop on the screen, which then pairs.
// Only a name with nothing there is a first start.
TEST_F(PairingStateTest, DamagedGuessLimitsStartPausedRatherThanWithAFreshBudget) {
  const fs::path limits = *guess_limits_path();
  const fs::path elsewhere = limits.parent_path() / "elsewhere.json";
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"no fields", [&] { std::ofstream(limits, std::ios::binary) << "{}"; }},
      {"cut short", [&] { std::ofstream(limits, std::ios::binary) << R"({"paused": true, "picked_addr)"; }},
      {"empty", [&] { std::ofstream(limits, std::ios::binary); }},
      {"not UTF-8", [&] { std::ofstream(limits, std::ios::binary) << "\xff\xfe"; }},
      {"a folder", [&] { fs::create_directory(limits); }},
      {"a dangling link", [&] { fs::create_symlink(elsewhere, limits); }},
      {"a link to /dev/null", [&] { fs::create_symlink("/dev/null", limits); }},
      {"a link to a file",
       [&] {
         std::ofstream(elsewhere, std::ios::binary)
             << R"({"paused": false, "picked_address": null, "picked_tries_left": 0, "resumed_at_ms": 0,)"
             << R"( "wrong_codes_ms": [], "peers": []})";
         fs::create_symlink(elsewhere, limits);
       }},
  };
  const std::uint64_t now = now_ms();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_state();
    fs::create_directories(limits.parent_path());
    c.make();
    ::testing::internal::CaptureStderr();
    auto state = load_kiosk_pairing_state();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.rfind("Failed to load pairing guess limits: ", 0), 0U) << printed;
    EXPECT_NE(printed.find("pairing is paused until a desktop is picked on the screen"), std::string::npos)
        << printed;
    EXPECT_EQ(get_pairing_pause(*state), (KioskPairingPause{true, std::nullopt, {}, std::nullopt}));
    {
      std::lock_guard lock(state->mutex);
      EXPECT_EQ(pair_with_code(*state, "192.0.2.40", std::string(state->code), now).outcome,
                PairingAttempt::Outcome::Paused);
    }
    ASSERT_TRUE(resume_pairing(*state, "192.0.2.40", now + 1).ok());
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(pair_with_code(*state, "192.0.2.40", std::string(state->code), now + 2).outcome,
              PairingAttempt::Outcome::Paired);
  }
  remove_state();
  EXPECT_FALSE(get_pairing_pause(*load_kiosk_pairing_state()).paused) << "a first start";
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
  state.pairing_paused = true;
  state.mutex.unlock();
  ASSERT_TRUE(resume_pairing(state, "192.0.2.1", 3000 + kCodeLifetimeMs).ok());
  state.mutex.lock();
  EXPECT_EQ(changes, 4U) << "a pick on the screen";
}

// Once the kiosk's user has closed the dialog that a desktop asked for, no desktop's request
// shows it for a while, whichever address it comes from.
TEST_F(PairingStateTest, NoDesktopIsShownTheDialogForAWhileAfterTheUserClosedIt) {
  KioskPairingState state;
  replace_pairing_code(state, now_ms());
  const std::uint64_t t = 7'000'000;
  EXPECT_EQ(ask_for_pairing_dialog(state, t), 0U);
  EXPECT_EQ(ask_for_pairing_dialog(state, t + 500), 0U);
  close_pairing_dialog(state, t + 1000);
  EXPECT_EQ(ask_for_pairing_dialog(state, t + 1500), kPairingDialogQuietMs - 500);
  EXPECT_EQ(ask_for_pairing_dialog(state, t + 1000 + kPairingDialogQuietMs - 1), 1U);
  EXPECT_EQ(ask_for_pairing_dialog(state, t + 1000 + kPairingDialogQuietMs), 0U);

  // A dialog that closed because a desktop paired quiets no one, nor does one nobody asked for.
  {
    std::lock_guard lock(state.mutex);
    ASSERT_EQ(pair_with_code(state, "192.0.2.7", std::string(state.code), now_ms()).outcome,
              PairingAttempt::Outcome::Paired);
  }
  close_pairing_dialog(state, t + 40'000);
  EXPECT_EQ(ask_for_pairing_dialog(state, t + 40'001), 0U);
  close_pairing_dialog(state, t + 40'002);
  close_pairing_dialog(state, t + 40'003);
  EXPECT_EQ(ask_for_pairing_dialog(state, t + 40'004), kPairingDialogQuietMs - 2);
}

}  // namespace
}  // namespace quorin::kiosk
