/*
 * Covers the records behind setup and updates: the manifest a commit is read from, the marker file
 * that stores a commit, and the replies built from them. The manifest is lenient about absent
 * parts, while the marker requires its commit. The status replies are not filled in by hand but
 * computed by from_commits and from_missing, so these cases fix how unknown commits turn into
 * flags. Some replies use camelCase keys, which the exact texts pin down.
 */
#include "core/models/setup_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_cases.hpp"

namespace quorin {
namespace {

using testing::text_error;
using testing::text_ok;
using testing::without_position;

TEST(UpdaterManifest, EveryLevelIsOptional) {
  // Each row breaks the path from modules through "lerobot-quorin" to commit at another point, by
  // absence, by null or by a misspelt key. Each break gives no commit instead of an error.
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
  // Leniency ends at a wrong type: a numeric commit refuses the whole manifest.
  EXPECT_EQ(without_position(text_error<UpdaterManifest>(R"({"modules":{"lerobot-quorin":{"commit":7}}})")),
            "invalid type: integer `7`, expected a string");
}

TEST(LerobotCommitMarker, CommitIsRequired) {
  const LerobotCommitMarker marker{"abc123"};
  const std::string file = json::to_string_pretty(marker);
  EXPECT_EQ(file, "{\n  \"commit\": \"abc123\"\n}");
  EXPECT_EQ(text_ok<LerobotCommitMarker>(file), marker);
  // Unknown keys are ignored, so a marker with more in it than the commit can still be read.
  EXPECT_EQ(text_ok<LerobotCommitMarker>(R"({"commit":"abc123","installed_at":"2025-07-14"})"), marker);
  EXPECT_EQ(without_position(text_error<LerobotCommitMarker>("{}")), "missing field `commit`");
  EXPECT_EQ(without_position(text_error<LerobotCommitMarker>(R"({"commit":null})")),
            "invalid type: null, expected a string");
}

TEST(SetupReplies, EncodedKeysAndOrder) {
  EXPECT_EQ(json::to_string(SetupProgress{"venv", "started", std::nullopt}),
            R"({"step":"venv","status":"started","message":null})");
  EXPECT_EQ(json::to_string(SetupProgress{"venv", "error", "uv failed"}),
            R"({"step":"venv","status":"error","message":"uv failed"})");
}

TEST(SetupReplies, FlagsFollowTheCommits) {
  using Opt = std::optional<std::string>;
  // With no latest commit there is nothing to compare with, and the status counts as up to date. A
  // known latest commit with no current one counts as out of date, as the last check of this group
  // shows.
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
  // An update is offered only when both commits of a pair are known and differ. In the third row
  // the app lacks its remote commit and lerobot its current one, so both flags stay false. This
  // differs from LerobotUpdateStatus above, where a missing current commit means out of date.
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
    EXPECT_EQ(s.update_available, c.app || c.lerobot);
  }
  // The error travels beside the flags and does not clear them: "a1" against "a2" still reports an
  // app update.
  EXPECT_EQ(
      json::to_string(KioskUpdateStatus::from_commits("a1", "a2", std::nullopt, std::nullopt, "git failed")),
      R"({"updateAvailable":true,"appUpdateAvailable":true,"lerobotUpdateAvailable":false,"appCurrent":"a1",)"
      R"("appRemote":"a2","lerobotCurrent":null,"lerobotRemote":null,"error":"git failed"})");

  // The installed flag is derived from the list: it is true exactly when nothing is missing in
  // these cases.
  EXPECT_EQ(json::to_string(SetupStatus::from_missing({})), R"({"installed":true,"missing":[]})");
  EXPECT_EQ(json::to_string(SetupStatus::from_missing({"modules/lerobot-quorin", "setup marker"})),
            R"({"installed":false,"missing":["modules/lerobot-quorin","setup marker"]})");
}

}  // namespace
}  // namespace quorin
