#pragma once
// The turns of the calls that start and stop one run (a kind of run and a robot's bare nickname):
// they answer one after another, in the order they came, on the app's runtime. Every way a run is
// started or stopped (the page's commands, the kiosk's network requests) takes the same turn, so
// that a Stop that came after a Start is never overtaken by it, whichever way each came.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/handle/app_handle.hpp"

namespace quorin {

// The kinds of run that take turns.
namespace run_kinds {
inline constexpr std::string_view kTeleop = "teleop";
inline constexpr std::string_view kRemoteTeleop = "remote-teleop";
inline constexpr std::string_view kRemoteInference = "remote-inference";
inline constexpr std::string_view kKioskHost = "kiosk-host";
}  // namespace run_kinds

// One per app, kept in its states. A run's first call starts one task that answers its calls one
// after another until none is left, so a run's calls hold one thread between them, and a run
// whose calls all answered leaves no entry.
class RunTurns : public std::enable_shared_from_this<RunTurns> {
 public:
  // The app's turns, made at the first use.
  [[nodiscard]] static std::shared_ptr<RunTurns> of(AppHandle& app);

  // Runs `call` on the app's runtime once every earlier call of the run (`kind` and the bare form
  // of `nickname`) has returned. A call that throws does not keep the later ones from their turn.
  void add(AppHandle& app, std::string_view kind, std::string_view nickname, std::function<void()> call);

  // How many calls of the run wait for their turn or are under way.
  [[nodiscard]] std::size_t calls_of(std::string_view kind, std::string_view nickname);

 private:
  using Key = std::pair<std::string, std::string>;
  [[nodiscard]] static Key key_of(std::string_view kind, std::string_view nickname);
  void answer_all(const Key& key);

  std::mutex mutex_;
  std::map<Key, std::deque<std::function<void()>>> waiting_;
};

}  // namespace quorin
