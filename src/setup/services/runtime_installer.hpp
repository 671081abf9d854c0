#pragma once
// Installing, repairing and re-installing the robot runtime: download of the module archive,
// extraction, the package tool, the virtual environment, the dependencies, the message
// definitions, and the markers. Each step reports through the progress callback.

#include <memory>
#include <mutex>
#include <optional>

#include "core/result.hpp"
#include "setup/services/http_download.hpp"
#include "setup/services/setup_layout.hpp"

namespace quorin::setup {

// Held by one setup run (install, repair, reset or desktop extras) at a time in the process:
// two runs on the same folders would undo each other's work.
class SetupRunLock {
 public:
  // The lock, or "Setup is already running" while another run holds it.
  [[nodiscard]] static Expected<SetupRunLock> try_acquire();

 private:
  explicit SetupRunLock(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> lock_;
};

struct InstallerOptions {
  HttpOptions http;
};

// What every setup run does first: it ends the setup commands that a killed earlier run left
// running in the module folder and removes the staging folders of killed extractions and
// downloads.
[[nodiscard]] Status prepare_setup_run(const SetupLayout& layout);

// Turns an empty or half-finished installation into a working runtime, resuming from what is
// on disk; succeeds at once when the runtime counts as installed (check_lerobot_setup). The setup
// marker is written only once the virtual environment's interpreter runs as that environment.
[[nodiscard]] Status install_lerobot_runtime(const ProgressCallback& progress,
                                             const InstallerOptions& options = {});

// force false on an installed runtime: "Setup already complete". force true on an installed
// runtime: the repair (dependencies, message definitions and markers anew, the environment kept).
// Otherwise the full installation.
[[nodiscard]] Status run_lerobot_setup(bool force, const ProgressCallback& progress,
                                       const InstallerOptions& options = {});

// Removes the module folder and the three markers, then installs anew. The archive and the
// package tool stay.
[[nodiscard]] Status reset_lerobot_runtime(const ProgressCallback& progress,
                                           const InstallerOptions& options = {});

}  // namespace quorin::setup
