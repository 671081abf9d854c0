/*
 * Runs the manifest fetch, the commit marker and the update check against a local web server and a
 * data folder of the test's own. The fixture points two environment variables at these, so the
 * code under test finds them without being told. Table-driven tests put a manifest in place with
 * serve and, where needed, an installed commit with mark, then look at the value or the error
 * text. Both helpers overwrite, so one server can go through many cases.
 */
#include "setup/services/update_manifest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "setup/loopback_server.hpp"
#include "support/fake_runtime/env_guard.hpp"
#include "support/hostile_entry.hpp"

namespace quorin::setup {
namespace {

namespace fs = std::filesystem;

class UpdateManifestTest : public ::testing::Test {
 protected:
  // The www folder is made before the server that is given it, and the server before the variable,
  // whose value comes from the running server. The folder carries the test's name, so tests in
  // this fixture do not share files.
  void SetUp() override {
    root_ = fs::path(std::getenv("HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    fs::create_directories(root_ / "www" / "updater");
    server_ = std::make_unique<test::LoopbackServer>(root_ / "www");
    env_.set("KESTROVA_UPDATER_URL", server_->url("/updater/latest.json"));
    env_.set("XDG_DATA_HOME", (root_ / "data").string());
  }
  void serve(const std::string& text) { std::ofstream(root_ / "www" / "updater" / "latest.json") << text; }
  void mark(const std::string& text) {
    fs::create_directories(root_ / "data" / "QuorinStudio" / "setup");
    std::ofstream(root_ / "data" / "QuorinStudio" / "setup" / "lerobot_quorin_commit.json") << text;
  }
  fs::path root_;
  std::unique_ptr<test::LoopbackServer> server_;
  test::EnvGuard env_;
};

TEST_F(UpdateManifestTest, ThePinnedCommitAtEveryDepth) {
  // A part that is missing or null is a valid answer of "no pin" and not an error; wrong types are
  // refused in the next test.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"version":"1.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}},)"
       R"("modules":{"lerobot-quorin":{"commit":"abc","git_url":"g","zip_url":"z","branch":"main"}}})",
       "abc"},
      {R"({"version":"1.0"})", std::nullopt},
      {R"({"modules":null})", std::nullopt},
      {R"({"modules":{"other":{"commit":"x"}}})", std::nullopt},
      {R"({"modules":{"lerobot-quorin":{"commit":null}}})", std::nullopt},
      {R"({"modules":{"lerobot-quorin":{}}})", std::nullopt},
  };
  for (const auto& [manifest, commit] : cases) {
    serve(manifest);
    auto got = fetch_updater_manifest();
    ASSERT_TRUE(got) << manifest << ": " << got.error();
    EXPECT_EQ(*got, commit) << manifest;
  }
}

TEST_F(UpdateManifestTest, ManifestsThatAreRefused) {
  // A key given twice is refused at the top level as well as inside the module's entry, so it
  // never comes up which of two commits would win. A string for modules is refused although null
  // is accepted above.
  const std::vector<std::string> cases = {
      "not json",
      R"({"modules":"lerobot-quorin"})",
      R"({"modules":{"lerobot-quorin":{"commit":5}}})",
      R"({"modules":{},"modules":{"lerobot-quorin":{"commit":"abc"}}})",
      R"({"modules":{"lerobot-quorin":{"commit":"a","commit":"b"}}})",
      R"({"modules":{}} trailing)",
      "",
  };
  for (const auto& manifest : cases) {
    serve(manifest);
    auto got = fetch_updater_manifest();
    ASSERT_FALSE(got) << manifest;
    EXPECT_EQ(got.error().rfind("Invalid updater manifest JSON: ", 0), 0U) << manifest << ": " << got.error();
  }
}

TEST_F(UpdateManifestTest, AddressesThatFail) {
  env_.set("KESTROVA_UPDATER_URL", server_->url("/missing"));
  auto missing = fetch_updater_manifest();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Updater manifest download failed (404 Not Found): " + server_->url("/missing"));

  env_.set("KESTROVA_UPDATER_URL", "");  // set but empty: no fallback to the built-in address
  auto empty = fetch_updater_manifest();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().rfind("Failed to download updater manifest: ", 0), 0U) << empty.error();

  env_.unset("KESTROVA_UPDATER_URL");
  EXPECT_EQ(updater_manifest_url().substr(0, 8), "https://");
  // The suffix lengths are counted by hand: "/updater/latest.json" has 20 characters and the
  // archive's path below has 27, so a changed path needs a changed number.
  EXPECT_EQ(updater_manifest_url().substr(updater_manifest_url().size() - 20), "/updater/latest.json");
  env_.unset("KESTROVA_LEROBOT_ZIP_URL");
  EXPECT_EQ(lerobot_zip_url().substr(0, 8), "https://");
  EXPECT_EQ(lerobot_zip_url().substr(lerobot_zip_url().size() - 27), "/updater/lerobot-quorin.zip");
  env_.set("KESTROVA_LEROBOT_ZIP_URL", "\xFF\xFE");  // not valid text: the built-in address
  EXPECT_EQ(lerobot_zip_url().substr(0, 8), "https://");
}

// A server that keeps sending a byte now and then never stalls the fetch, which still ends at its
// total time (30 s unless the options say less) with the client's time-out text; the check does
// the same.
TEST_F(UpdateManifestTest, AManifestThatTricklesInEndsAtTheTotalTime) {
  env_.set("KESTROVA_UPDATER_URL", server_->url("/trickle"));
  HttpOptions quick;
  quick.total_timeout = std::chrono::seconds(1);
  auto fetched = fetch_updater_manifest(quick);
  ASSERT_FALSE(fetched);
  // The prefix stops before the elapsed time, which varies from run to run.
  EXPECT_EQ(fetched.error().rfind("Failed to download updater manifest: Operation timed out after ", 0), 0U)
      << fetched.error();
  auto checked = check_lerobot_commit(quick);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().rfind("Failed to download updater manifest: Operation timed out after ", 0), 0U)
      << checked.error();
}

TEST_F(UpdateManifestTest, TheMarkerIsThreeLinesAndReadsBack) {
  fs::create_directories(root_ / "setup");
  ASSERT_TRUE(write_commit_marker(root_, "abc123"));
  std::ifstream in(root_ / "setup" / "lerobot_quorin_commit.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The exact bytes are compared, and no newline follows the closing brace.
  EXPECT_EQ(text.str(), "{\n  \"commit\": \"abc123\"\n}");
  // The writer does not create the setup folder, so a caller has to make it first.
  auto missing_folder = write_commit_marker(root_ / "absent", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().rfind("Failed to write commit marker: ", 0), 0U);
}

TEST_F(UpdateManifestTest, TheCheckComparesTheMarkerWithThePin) {
  struct Case {
    std::string manifest;
    std::optional<std::string> marker;
    LerobotUpdateStatus expected;
  };
  const std::string pinned = R"({"modules":{"lerobot-quorin":{"commit":"abcdef"}}})";
  // Commits must match exactly, so a change of case or a leading space counts as different. A
  // marker that is not JSON, or lacks the commit, is treated as absent and does not fail the
  // check. Without a pin the answer is true even for the installed commit "old", as there is
  // nothing to compare it with.
  const std::vector<Case> cases = {
      {pinned, std::nullopt, {false, std::nullopt, "abcdef"}},
      {pinned, R"({"commit":"abcdef"})", {true, "abcdef", "abcdef"}},
      {pinned, R"({"commit":"ABCDEF"})", {false, "ABCDEF", "abcdef"}},
      {pinned, R"({"commit":" abcdef"})", {false, " abcdef", "abcdef"}},
      {pinned, R"({"other":"abcdef"})", {false, std::nullopt, "abcdef"}},
      {pinned, "not json", {false, std::nullopt, "abcdef"}},
      {R"({"version":"2"})", R"({"commit":"old"})", {true, "old", std::nullopt}},
  };
  for (const auto& c : cases) {
    serve(c.manifest);
    // Cleared for each case, so that a case without a marker cannot find one left by an earlier
    // case.
    fs::remove_all(root_ / "data");
    if (c.marker) mark(*c.marker);
    auto got = check_lerobot_commit();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected) << c.manifest << " / " << c.marker.value_or("(none)");
  }
  // The marker of the last case is still in place, yet a failed download fails the whole check.
  env_.set("KESTROVA_UPDATER_URL", server_->url("/missing"));
  EXPECT_FALSE(check_lerobot_commit());
}

// A link, a FIFO or a mount point in place of the marker, or of its setup folder, is no marker:
// the check answers at once as without one, and never reads the file it leads to.
TEST_F(UpdateManifestTest, AMarkerBehindALinkAFifoOrAMountIsNone) {
  // The pin equals the commit in the outside file, so following a link to it would give true with
  // "abcdef". The expected false without an installed commit shows that it was not used.
  serve(R"({"modules":{"lerobot-quorin":{"commit":"abcdef"}}})");
  const fs::path setup = root_ / "data" / "QuorinStudio" / "setup";
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "lerobot_quorin_commit.json") << R"({"commit":"abcdef"})";
  for (const test::Hostile kind : test::kHostileKinds) {
    for (const bool folder : {false, true}) {
      SCOPED_TRACE(std::string(test::hostile_name(kind)) +
                   (folder ? " at the setup folder" : " at the marker"));
      fs::remove_all(root_ / "data");
      const int code = test::in_mount_namespace([&] {
        const fs::path at = folder ? setup : setup / "lerobot_quorin_commit.json";
        if (!test::place_hostile(kind, at, folder ? outside : outside / "lerobot_quorin_commit.json", folder))
          return false;
        auto got = check_lerobot_commit();
        return got && *got == LerobotUpdateStatus{false, std::nullopt, "abcdef"};
      });
      EXPECT_EQ(code, 0);
    }
  }
}

}  // namespace
}  // namespace quorin::setup
