#pragma once
// Shared set-up of the configuration tests: the stand-in runtime as the runtime root, a real
// database file (registered or not), calls through the dispatcher, and the files of the test
// process's own HOME.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/registry_test_app.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "support/fake_runtime.hpp"
#include "support/files.hpp"

namespace quorin::test {

inline std::filesystem::path lerobot_cache() {
  return std::filesystem::path(std::getenv("HOME")) / ".cache" / "huggingface" / "lerobot";
}

inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The files of one test start from an empty cache and the stand-in runtime as the root.
class ConfigurationTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    std::filesystem::remove_all(lerobot_cache());
    directory::set_runtime_root(runtime_.project_root());
  }
  void TearDown() override {
    // Rows are closed on threads of their own; the database must outlive them.
    static_cast<void>(settled_rows());
    directory::set_runtime_root({});
    RegistryTest::TearDown();
  }

  // The command_log rows, oldest first, once none is "running" any more (at most a minute).
  std::vector<std::vector<std::string>> settled_rows() {
    std::vector<std::vector<std::string>> rows;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      rows.clear();
      auto found = connection_->query(
          "SELECT command, status, IFNULL(exit_code, ''), IFNULL(robot_id, ''), IFNULL(owned_robot_id, '') "
          "FROM command_log ORDER BY started_at, id",
          {});
      if (!found.ok()) return rows;
      bool running = false;
      for (const auto& row : *found) {
        std::vector<std::string> values;
        for (const auto& value : row.values()) {
          values.push_back(value.kind() == db::SqlValue::Kind::Integer ? std::to_string(value.as_integer())
                                                                       : value.as_text());
        }
        running = running || values[1] == "running";
        rows.push_back(std::move(values));
      }
      if (!running) return rows;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return rows;
  }

  FakeRuntime runtime_;
};

}  // namespace quorin::test
