#pragma once
// A facility of the window shell: it answers the page's "plugin:NAME|operation" calls once the
// access rules have admitted them, and adds its member to the page's global object. Nothing here
// depends on the toolkit: what needs the window goes through ShellHost.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/handle/app_handle.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"
#include "main/app/app_context.hpp"
#include "main/shell/access_control.hpp"

namespace quorin::shell {

// What every facility command name starts with: "plugin:opener|open_url".
inline constexpr std::string_view kFacilityPrefix = "plugin:";

using Reply = std::function<void(Expected<json::Value>)>;

struct DialogRequest {
  enum class Buttons { Ok, OkCancel, YesNo };
  Buttons buttons = Buttons::Ok;
  std::string title;
  std::string message;
  std::string kind = "info";  // "info", "warning" or "error"
  std::string ok_label;       // empty: the toolkit's own label
  std::string cancel_label;
};

struct WindowState {
  std::string title;
  bool fullscreen = false;
  bool maximized = false;
  bool minimized = false;
  bool decorated = true;
  bool resizable = true;
  bool visible = true;
  bool focused = false;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool enabled = true;
  bool always_on_top = false;
  int inner_x = 0, inner_y = 0, inner_width = 0, inner_height = 0;
  int outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;
  double scale_factor = 1.0;
  std::string theme = "light";
};

struct MonitorInfo {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  double scale_factor = 1.0;
  bool primary = false;
  bool current = false;  // the monitor showing the calling window
};

// What the facilities need of the window toolkit. Called on the toolkit's main thread.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Shows a modal dialog; done(true) for OK or Yes, done(false) for Cancel, No or a close.
  virtual void show_dialog(DialogRequest request, std::function<void(bool)> done) = 0;
  [[nodiscard]] virtual std::optional<WindowState> window_state(std::string_view label) = 0;
  virtual bool toggle_maximize(std::string_view label) = 0;
  [[nodiscard]] virtual std::vector<MonitorInfo> monitors(std::string_view label) = 0;
  [[nodiscard]] virtual std::optional<std::pair<int, int>> cursor_position() = 0;
};

// The page's event listeners: only events with a listener are sent to the page. Forgotten when a
// new page loads.
class ListenerTable {
 public:
  [[nodiscard]] std::uint64_t add(const std::string& event);
  void remove(const std::string& event, std::uint64_t id);
  [[nodiscard]] bool has(std::string_view event) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
};

// Objects the page holds by number between calls (an update found by a check).
class ResourceTable {
 public:
  [[nodiscard]] std::uint64_t add(std::shared_ptr<void> resource);
  [[nodiscard]] std::shared_ptr<void> get(std::uint64_t id) const;
  [[nodiscard]] bool close(std::uint64_t id);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<void>> resources_;
};

// Everything one admitted call may use.
struct FacilityCall {
  AppHandle& app;
  ShellHost* host;  // nullptr without a window
  const AppContext& context;
  const Admission& admission;
  const ScopeFolders& folders;
  std::string_view window;  // the calling window's label
  ListenerTable& listeners;
  ResourceTable& resources;
};

class FacilityLayer {
 public:
  virtual ~FacilityLayer() = default;
  // The name in facility command names and on the page's global object ("opener").
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Runs in every page after the core script; adds the facility's member to the global object.
  [[nodiscard]] virtual std::string page_script() const;
  // False, without answering, when the operation is not one of this facility's.
  [[nodiscard]] virtual bool call(FacilityCall& call, std::string_view operation,
                                  const std::optional<json::Value>& args, Reply& reply) = 0;
};

}  // namespace quorin::shell
