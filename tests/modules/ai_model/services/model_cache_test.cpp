// The walk of the model cache over real folders in the test's HOME.

#include "modules/ai_model/services/model_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/hostile_entry.hpp"

namespace quorin::ai_model_service {
namespace {

namespace fs = std::filesystem;

class ModelCacheScan : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(std::getenv("HOME")) / "scan-root" / "ai_models";
    fs::remove_all(root_.parent_path());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_.parent_path()); }

  fs::path folder(const fs::path& relative) {
    fs::create_directories(root_ / relative);
    return root_ / relative;
  }
  void file(const fs::path& relative) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << "x";
  }
  std::vector<std::string> found() {
    std::vector<std::string> out;
    for (const ScannedModel& model : scan_model_cache(root_)) {
      EXPECT_EQ(model.name, fs::path(model.model_path).filename().string());
      out.push_back(model.model_path.substr(root_.string().size() + 1));
    }
    return out;
  }

  fs::path root_;
};

TEST_F(ModelCacheScan, LatestCheckpointIsTheGreatestWholeNumberFolderName) {
  struct Case {
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::optional<std::int64_t> latest;
  };
  const std::vector<Case> cases = {
      {{"000100", "000250"}, {}, 250},
      {{"9", "10"}, {}, 10},
      {{"-7", "-2"}, {}, -2},
      {{"+5", "-0", "0003"}, {}, 5},
      {{"7", "007"}, {}, 7},
      {{"9223372036854775808", "3"}, {}, 3},
      {{"-9223372036854775808"}, {}, INT64_MIN},
      {{"9223372036854775807"}, {}, INT64_MAX},
      {{"last", "1.5", "+", "-", " 3", "3 ", "+-3", "1e3"}, {}, std::nullopt},
      {{}, {"1", "2"}, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path model = folder("case" + std::to_string(n++));
    fs::create_directories(model / "checkpoints");
    for (const std::string& name : c.folders) fs::create_directories(model / "checkpoints" / name);
    for (const std::string& name : c.files) std::ofstream(model / "checkpoints" / name) << "x";
    EXPECT_EQ(find_latest_checkpoint(root_, model.lexically_relative(root_)), c.latest) << model;
  }
  EXPECT_EQ(find_latest_checkpoint(root_, "no-checkpoints"), std::nullopt);
  file("checkpoints-is-a-file/checkpoints");
  EXPECT_EQ(find_latest_checkpoint(root_, "checkpoints-is-a-file"), std::nullopt);
}

TEST_F(ModelCacheScan, FindsModelFoldersAtAnyDepthInByteOrder) {
  folder("policy/checkpoints/000100");
  folder("org-b/policy/checkpoints/5");
  folder("org-a/policy/checkpoints/5");
  folder("Org/Upper/checkpoints/1");
  folder("org/policy/checkpoints/5");
  // The outer model hides the inner one; a hidden folder and its contents are never entered.
  folder("outer/checkpoints/1");
  folder("outer/inner/checkpoints/2");
  folder(".hidden/model/checkpoints/1");
  folder("dot/.checkpoints/1");
  folder("not-text-\xff/checkpoints/1");
  // A checkpoints folder without numbers is no model, but the walk still looks inside it.
  folder("notes/checkpoints/last/deep/checkpoints/3");
  file("loose/checkpoints/4");

  EXPECT_EQ(found(), (std::vector<std::string>{"Org/Upper", "notes/checkpoints/last/deep", "org-a/policy",
                                               "org-b/policy", "org/policy", "outer", "policy"}));
}

TEST_F(ModelCacheScan, FollowsLinksToFoldersButNotBackIntoAnAncestor) {
  folder("real/model/checkpoints/1");
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  fs::create_directory_symlink(root_, root_ / "real" / "loop");
  fs::create_directory_symlink(root_ / "missing", root_ / "broken");
  EXPECT_EQ(found(), (std::vector<std::string>{"linked/model", "real/model"}));
}

// The cache's own links are followed only inside it, each path through at most the kernel's
// bound of links, and a folder that links reach is walked once: no layout of links makes the
// walk leave the cache or run without end.
TEST_F(ModelCacheScan, LinksAreFollowedOnlyInsideTheCacheAndWithinABound) {
  folder("real/model/checkpoints/1");
  // A chain of 26 links, no loop: followed, and the folder it reaches walked once.
  for (int i = 0; i < 26; ++i) {
    fs::create_directory_symlink(i == 25 ? "real" : "chain" + std::to_string(i + 1),
                                 root_ / ("chain" + std::to_string(i)));
  }
  // 30 levels of folders, each with two links to the next: 2^30 paths, 30 folders.
  for (int i = 0; i < 30; ++i) {
    folder("levels/" + std::to_string(i));
    for (const char* name : {"a", "b"}) {
      fs::create_directory_symlink("../" + std::to_string(i + 1),
                                   root_ / "levels" / std::to_string(i) / name);
    }
  }
  folder("levels/30/deep/checkpoints/7");
  // Out of the cache, by a relative link and by an absolute one; and a chain longer than the bound.
  const fs::path outside = root_.parent_path() / "outside";
  fs::create_directories(outside / "stranger" / "checkpoints" / "1");
  fs::create_directory_symlink("../outside", root_ / "up");
  fs::create_directory_symlink(outside, root_ / "absolute");
  folder("far/model/checkpoints/1");
  for (int i = 0; i < 45; ++i) {
    fs::create_directory_symlink(i == 44 ? "far" : "long" + std::to_string(i + 1),
                                 root_ / ("long" + std::to_string(i)));
  }
  const std::vector<std::string> listed = found();
  // By its own place, and once through links.
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [](const std::string& path) { return path.ends_with("/deep"); }),
            2)
      << testing::PrintToString(listed);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "real/model"), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "far/model"), listed.end());
  for (const auto& path : listed) {
    EXPECT_FALSE(path.starts_with("up/") || path.starts_with("absolute/")) << path;
    EXPECT_FALSE(path.starts_with("long0/")) << "more links than the bound: " << path;
  }
  // Through the chain's 26 links, the checkpoint is read; through 45 it is not.
  EXPECT_EQ(find_latest_checkpoint(root_, "chain0/model"), 1);
  EXPECT_EQ(find_latest_checkpoint(root_, "long0/model"), std::nullopt);
  EXPECT_EQ(find_latest_checkpoint(root_, "up/stranger"), std::nullopt);
}

// A FIFO anywhere in the cache (a folder's place, a checkpoint's, a link's target) is passed over
// at once, never waited on; a mount point inside the cache is not crossed, nor through a link.
TEST_F(ModelCacheScan, AFifoOrAMountInTheCacheIsPassedOverAtOnce) {
  folder("real/model/checkpoints/1");
  folder("fifos/model/checkpoints/2");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((root_ / "fifos" / "model" / "checkpoints" / "9").c_str(), 0644), 0);
  folder("fifos/other");
  ASSERT_EQ(::mkfifo((root_ / "fifos" / "other" / "checkpoints").c_str(), 0644), 0);
  fs::create_symlink("../fifo", root_ / "fifos" / "to-fifo");
  const fs::path outside = root_.parent_path() / "outside";
  fs::create_directories(outside / "stranger" / "checkpoints" / "1");
  const int code = test::in_mount_namespace([&] {
    if (!test::place_hostile(test::Hostile::Mount, root_ / "mounted", outside, true)) return false;
    fs::create_directory_symlink("mounted/stranger", root_ / "into-mount");
    const std::vector<std::string> listed = found();
    const bool passed = listed == std::vector<std::string>{"fifos/model", "real/model"};
    if (!passed) std::fprintf(stderr, "listed: %s\n", testing::PrintToString(listed).c_str());
    return passed && find_latest_checkpoint(root_, "fifos/model") == 2 &&
           find_latest_checkpoint(root_, "fifos/other") == std::nullopt &&
           find_latest_checkpoint(root_, "mounted/stranger") == std::nullopt &&
           find_latest_checkpoint(root_, "into-mount") == std::nullopt;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(ModelCacheScan, AMissingRootOrARootThatIsAFileGivesNothing) {
  EXPECT_TRUE(scan_model_cache(root_ / "absent").empty());
  file("plain");
  EXPECT_TRUE(scan_model_cache(root_ / "plain").empty());
}

TEST_F(ModelCacheScan, RelativePathIsTheRestBelowTheRootElseTheFolderName) {
  EXPECT_EQ(relative_model_path(root_, root_ / "policy"), "policy");
  EXPECT_EQ(relative_model_path(root_, root_ / "org" / "policy"), "org/policy");
  EXPECT_EQ(relative_model_path(root_, "/elsewhere/other"), "other");
  EXPECT_EQ(relative_model_path(root_, root_), "ai_models");
  EXPECT_EQ(relative_model_path(root_, "/"), std::nullopt);
}

TEST(ModelCacheRoot, LiesInTheHomeCacheOrBelowTheWorkingFolderWithoutAHome) {
  const std::string home = std::getenv("HOME");
  EXPECT_EQ(ai_model_cache_root(), fs::path(home) / ".cache/huggingface/lerobot/ai_models");
  unsetenv("HOME");
  const fs::path homeless = ai_model_cache_root();
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(homeless, fs::path(".") / ".cache/huggingface/lerobot/ai_models");
}

}  // namespace
}  // namespace quorin::ai_model_service
