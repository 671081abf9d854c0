/*
 * Pins the JSON forms of the kiosk's records: the exact text they encode to, what they accept when
 * decoded, and the message given on refusal. Records that are both read and written are encoded,
 * compared with literal text and decoded back to an equal value, while the reply records are only
 * encoded. Refusal messages are compared after `without_position` has removed the location, so
 * they don't depend on where in the input the error lies. The last tests also check flags that the
 * `from_commits` and `from_missing` factories derive from their inputs.
 */
#include "main/models/kiosk_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_cases.hpp"

namespace quorin {
namespace {

using testing::text_error;
using testing::text_ok;
using testing::without_position;

TEST(KioskServiceLines, OptionalKeysAreAlwaysWritten) {
  const KioskServiceResponse reply = text_ok<KioskServiceResponse>(R"({"ok":true,"message":"pong"})");
  // The empty braces are unset optionals: a key missing from the input decodes to no value, and
  // the encoder then writes that as an explicit null.
  EXPECT_EQ(reply, (KioskServiceResponse{true, "pong", {}, {}, {}, {}, {}}));
  EXPECT_EQ(json::to_string(reply),
            R"({"ok":true,"message":"pong","token":null,"robot_name":null,"nickname":null,"robot_type":null,)"
            R"("service_port":null})");

  const KioskServiceResponse paired{true, "Paired", "tok", "Kestrova K1", "arm1", "so101", 42112};
  EXPECT_EQ(text_ok<KioskServiceResponse>(json::to_string(paired)), paired);
  // An explicit null reads the same as a missing key, which is what lets the encoder's own output
  // be read back.
  EXPECT_EQ(text_ok<KioskServiceResponse>(R"({"ok":false,"message":"x","service_port":null})").service_port,
            std::nullopt);

  const KioskServiceRequest ping{"ping", {}, {}, {}, {}, {}};
  EXPECT_EQ(
      json::to_string(ping),
      R"({"action":"ping","code":null,"token":null,"client_name":null,"repo_id":null,"model_name":null})");
  EXPECT_EQ(text_ok<KioskServiceRequest>(R"({"action":"ping"})"), ping);
  // A request may also come as an array, its values taken in the order in which the keys are
  // encoded: action, code, token, client_name, repo_id, model_name.
  EXPECT_EQ(text_ok<KioskServiceRequest>(R"(["ping",null,null,null,null,null])"), ping);
  const KioskServiceRequest download{"download_model", {}, "tok", "Desk", "org/model", "model"};
  EXPECT_EQ(text_ok<KioskServiceRequest>(json::to_string(download)), download);
}

// Each row carries its decoder as a function pointer, so refusals of two record types share one
// table.
TEST(KioskServiceLines, Refusals) {
  struct Case {
    std::string (*decode)(std::string_view);
    std::string_view input;
    std::string_view message;
  };
  // The port must be an integer from 0 to 65535: 70000 and -1 are refused by value, but 42112.0 by
  // type, although it is a whole number. Keys are case-sensitive, so `OK` leaves `ok` missing. In
  // array form, five values give a length error, while a seventh is reported as trailing
  // characters.
  const std::vector<Case> cases = {
      {text_error<KioskServiceResponse>, R"({"ok":true,"message":"x","service_port":70000})",
       "invalid value: integer `70000`, expected u16"},
      {text_error<KioskServiceResponse>, R"({"ok":true,"message":"x","service_port":-1})",
       "invalid value: integer `-1`, expected u16"},
      {text_error<KioskServiceResponse>, R"({"ok":true,"message":"x","service_port":42112.0})",
       "invalid type: floating point `42112.0`, expected u16"},
      {text_error<KioskServiceResponse>, R"({"ok":true})", "missing field `message`"},
      {text_error<KioskServiceResponse>, R"({"OK":true,"message":"x"})", "missing field `ok`"},
      {text_error<KioskServiceResponse>, R"({"ok":true,"message":"x","ok":false})", "duplicate field `ok`"},
      {text_error<KioskServiceRequest>, R"({"code":"123456"})", "missing field `action`"},
      {text_error<KioskServiceRequest>, R"({"action":"pair","code":123456})",
       "invalid type: integer `123456`, expected a string"},
      {text_error<KioskServiceRequest>, R"(["pair",null,null,null,null])",
       "invalid length 5, expected struct KioskServiceRequest with 6 elements"},
      {text_error<KioskServiceRequest>, R"(["pair",null,null,null,null,null,null])", "trailing characters"},
      {text_error<KioskServiceRequest>, R"({"action":"ping"} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_position(c.decode(c.input)), c.message) << c.input;
  }
}

TEST(DiscoveredKioskRobot, EveryKeyIsRequired) {
  // The host is empty here yet still encoded, and the loop below shows that its key can't be left
  // out either.
  const DiscoveredKioskRobot announced{"", "Kestrova K1", "arm1", "so101", 42112};
  const std::string datagram = json::to_string(announced);
  EXPECT_EQ(datagram, R"({"host":"","robot_name":"Kestrova K1","nickname":"arm1","robot_type":"so101",)"
                      R"("service_port":42112})");
  EXPECT_EQ(text_ok<DiscoveredKioskRobot>(datagram), announced);
  for (const std::string_view key : {"host", "robot_name", "nickname", "robot_type", "service_port"}) {
    // The datagram is parsed afresh for each key, so exactly one key is missing at a time and the
    // message must name that one.
    auto value = json::parse(datagram).value();
    value.as_object().erase(std::string(key));
    EXPECT_EQ(without_position(text_error<DiscoveredKioskRobot>(json::to_string(value))),
              "missing field `" + std::string(key) + "`");
  }
}

TEST(PersistedPairingState, FileForm) {
  // An empty list stays on one line as `[]`, whereas a filled one puts each token on its own line.
  // Neither form ends with a newline.
  EXPECT_EQ(json::to_string_pretty(PersistedPairingState{}), "{\n  \"valid_tokens\": []\n}");
  const PersistedPairingState two{{"sha256:ab", "sha256:cd"}};
  const std::string file = json::to_string_pretty(two);
  EXPECT_EQ(file, "{\n  \"valid_tokens\": [\n    \"sha256:ab\",\n    \"sha256:cd\"\n  ]\n}");
  EXPECT_EQ(text_ok<PersistedPairingState>(file), two);
  EXPECT_EQ(text_ok<PersistedPairingState>(R"({"valid_tokens":[]})"), PersistedPairingState{});
  // A file without the list is an error, not an empty state; only an explicit `[]` decodes to no
  // tokens.
  EXPECT_EQ(without_position(text_error<PersistedPairingState>("{}")), "missing field `valid_tokens`");
  EXPECT_EQ(without_position(text_error<PersistedPairingState>(R"({"valid_tokens":["a",1]})")),
            "invalid type: integer `1`, expected a string");
}

TEST(UpdaterManifest, EveryLevelIsOptional) {
  // A missing or null value at any level gives no commit rather than an error. The module name
  // must match exactly: `lerobot_quorin` with an underscore counts as absent.
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {R"({"version":"1.4.0","notes":"x","modules":{"other":{},"lerobot-quorin":{"commit":"abc123","url":"u"}}})",
       "abc123"},
      {R"({"version":"1.4.0"})", std::nullopt},
      {R"({"modules":null})", std::nullopt},
      {R"({"modules":{"lerobot_quorin":{"commit":"abc123"}}})", std::nullopt},
      {R"({"modules":{"lerobot-quorin":null}})", std::nullopt},
      {R"({"modules":{"lerobot-quorin":{"commit":null}}})", std::nullopt},
  };
  for (const auto& [input, commit] : cases) {
    EXPECT_EQ(text_ok<UpdaterManifest>(input).lerobot_commit(), commit) << input;
  }
  // Leniency covers absence only: a commit of the wrong type still fails the whole decode.
  EXPECT_EQ(without_position(text_error<UpdaterManifest>(R"({"modules":{"lerobot-quorin":{"commit":7}}})")),
            "invalid type: integer `7`, expected a string");
}

TEST(LerobotCommitMarker, CommitIsRequired) {
  const LerobotCommitMarker marker{"abc123"};
  const std::string file = json::to_string_pretty(marker);
  EXPECT_EQ(file, "{\n  \"commit\": \"abc123\"\n}");
  EXPECT_EQ(text_ok<LerobotCommitMarker>(file), marker);
  // Unknown keys such as `installed_at` are ignored, so a marker holding more than the commit
  // still decodes to an equal value.
  EXPECT_EQ(text_ok<LerobotCommitMarker>(R"({"commit":"abc123","installed_at":"2025-07-14"})"), marker);
  EXPECT_EQ(without_position(text_error<LerobotCommitMarker>("{}")), "missing field `commit`");
  // Unlike the manifest's commit, this one may not be null.
  EXPECT_EQ(without_position(text_error<LerobotCommitMarker>(R"({"commit":null})")),
            "invalid type: null, expected a string");
}

TEST(KioskReplies, EncodedKeysAndOrder) {
  // The code is text, which keeps the leading zero of `042117`, and the expiry in milliseconds is
  // too large for 32 bits.
  EXPECT_EQ(
      json::to_string(KioskPairingInfo{"042117", 1752485409250, 42112, "Kestrova K1", "arm1", "so101"}),
      R"({"code":"042117","expires_at_ms":1752485409250,"service_port":42112,"robot_name":"Kestrova K1",)"
      R"("nickname":"arm1","robot_type":"so101"})");
  EXPECT_EQ(json::to_string(PairedKioskRobot{"tok", "Kestrova K1", "arm1", "so101", 42112}),
            R"({"token":"tok","robot_name":"Kestrova K1","nickname":"arm1","robot_type":"so101",)"
            R"("service_port":42112})");
  EXPECT_EQ(json::to_string(SetupProgress{"venv", "started", std::nullopt}),
            R"({"step":"venv","status":"started","message":null})");
  EXPECT_EQ(json::to_string(SetupProgress{"venv", "error", "uv failed"}),
            R"({"step":"venv","status":"error","message":"uv failed"})");
}

// With no latest commit there is nothing to compare, so the status reads as up to date. A known
// latest commit with no current one does not.
TEST(KioskReplies, FlagsFollowTheCommits) {
  using Opt = std::optional<std::string>;
  EXPECT_EQ(json::to_string(LerobotUpdateStatus::from_commits("abc", std::nullopt)),
            R"({"upToDate":true,"currentCommit":"abc","latestCommit":null})");
  EXPECT_TRUE(LerobotUpdateStatus::from_commits(std::nullopt, std::nullopt).up_to_date);
  EXPECT_TRUE(LerobotUpdateStatus::from_commits("abc", "abc").up_to_date);
  EXPECT_FALSE(LerobotUpdateStatus::from_commits("abc", "def").up_to_date);
  EXPECT_FALSE(LerobotUpdateStatus::from_commits(std::nullopt, "def").up_to_date);

  struct Case {
    Opt app_current, app_remote, lerobot_current, lerobot_remote;
    bool app, lerobot;
  };
  // Here a flag needs both commits known and different. The third row has a remote `l2` but no
  // current commit and gives false, where `LerobotUpdateStatus` would report not up to date for
  // the same pair.
  const std::vector<Case> cases = {
      {"a1", "a2", "l1", "l1", true, false},
      {"a1", "a1", "l1", "l2", false, true},
      {"a1", std::nullopt, std::nullopt, "l2", false, false},
      {"a1", "a2", "l1", "l2", true, true},
  };
  for (const auto& c : cases) {
    const auto s =
        KioskUpdateStatus::from_commits(c.app_current, c.app_remote, c.lerobot_current, c.lerobot_remote);
    EXPECT_EQ(s.app_update_available, c.app);
    EXPECT_EQ(s.lerobot_update_available, c.lerobot);
    // The overall flag is the OR of the two parts, so one outdated part is enough.
    EXPECT_EQ(s.update_available, c.app || c.lerobot);
  }
  // An error is carried alongside the flags and doesn't clear them: `a1` against `a2` still
  // reports an app update.
  EXPECT_EQ(
      json::to_string(KioskUpdateStatus::from_commits("a1", "a2", std::nullopt, std::nullopt, "git failed")),
      R"({"updateAvailable":true,"appUpdateAvailable":true,"lerobotUpdateAvailable":false,"appCurrent":"a1",)"
      R"("appRemote":"a2","lerobotCurrent":null,"lerobotRemote":null,"error":"git failed"})");

  // `installed` is derived from the list: true only when nothing is missing.
  EXPECT_EQ(json::to_string(SetupStatus::from_missing({})), R"({"installed":true,"missing":[]})");
  EXPECT_EQ(json::to_string(SetupStatus::from_missing({"modules/lerobot-quorin", "setup marker"})),
            R"({"installed":false,"missing":["modules/lerobot-quorin","setup marker"]})");
}

}  // namespace
}  // namespace quorin
