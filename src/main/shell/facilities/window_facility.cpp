/*
 * Answers the page's questions about windows, monitors and the pointer, and toggles maximizing.
 * Most operations share one path: the target window is taken from the arguments, the host is asked
 * for a fresh WindowState or monitor list, and a small function turns that into JSON. The helpers
 * pass failures on as errors, which the operation bodies hand to the reply unchanged. Nothing is
 * cached between calls. The host pointer may be null, so each path tests it before use.
 */
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "main/shell/facilities/layers.hpp"
#include "main/shell/facilities/table_facility.hpp"

namespace quorin::shell {

namespace {

// Sizes and positions go through these two helpers, so windows, monitors and the pointer share the
// same member names.
json::Value size_value(int width, int height) {
  return json::Value(json::Object{{"width", json::Value(width)}, {"height", json::Value(height)}});
}
json::Value position_value(int x, int y) {
  return json::Value(json::Object{{"x", json::Value(x)}, {"y", json::Value(y)}});
}
// The current and primary marks of a monitor are not part of the answer; they serve only to choose
// one in pick().
json::Value monitor_value(const MonitorInfo& monitor) {
  return json::Value(json::Object{{"name", json::Value(monitor.name)},
                                  {"position", position_value(monitor.x, monitor.y)},
                                  {"size", size_value(monitor.width, monitor.height)},
                                  {"scaleFactor", json::Value(monitor.scale_factor)}});
}

// The window getters and the monitors.
class WindowFacility final : public TableFacility {
 public:
  using Getter = json::Value (*)(const WindowState&);

  // Registers the operations by name. Those that only read one value of the window come from a
  // table, the rest have bodies of their own.
  WindowFacility() : TableFacility("window") {
    // The lambdas capture nothing, which lets them convert to plain function pointers and the
    // table be constexpr. A new getter needs only a row here.
    static constexpr std::pair<std::string_view, Getter> kGetters[] = {
        {"title", [](const WindowState& s) { return json::Value(s.title); }},
        {"is_fullscreen", [](const WindowState& s) { return json::Value(s.fullscreen); }},
        {"is_maximized", [](const WindowState& s) { return json::Value(s.maximized); }},
        {"is_minimized", [](const WindowState& s) { return json::Value(s.minimized); }},
        {"is_decorated", [](const WindowState& s) { return json::Value(s.decorated); }},
        {"is_resizable", [](const WindowState& s) { return json::Value(s.resizable); }},
        {"is_visible", [](const WindowState& s) { return json::Value(s.visible); }},
        {"is_focused", [](const WindowState& s) { return json::Value(s.focused); }},
        {"is_maximizable", [](const WindowState& s) { return json::Value(s.maximizable); }},
        {"is_minimizable", [](const WindowState& s) { return json::Value(s.minimizable); }},
        {"is_closable", [](const WindowState& s) { return json::Value(s.closable); }},
        {"is_enabled", [](const WindowState& s) { return json::Value(s.enabled); }},
        {"is_always_on_top", [](const WindowState& s) { return json::Value(s.always_on_top); }},
        {"inner_size", [](const WindowState& s) { return size_value(s.inner_width, s.inner_height); }},
        {"outer_size", [](const WindowState& s) { return size_value(s.outer_width, s.outer_height); }},
        {"inner_position", [](const WindowState& s) { return position_value(s.inner_x, s.inner_y); }},
        {"outer_position", [](const WindowState& s) { return position_value(s.outer_x, s.outer_y); }},
        {"scale_factor", [](const WindowState& s) { return json::Value(s.scale_factor); }},
        {"theme", [](const WindowState& s) { return json::Value(s.theme); }},
    };
    for (const auto& [operation, getter] : kGetters) {
      // All getters share this body. The function pointer is copied into the closure, so the
      // closure does not depend on the loop's variables.
      on(operation,
         [getter = getter](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
           auto state = window_state(call, command, args);
           if (!state) return reply(std::move(state).take_error());
           reply(getter(*state));
         });
    }
    on("internal_toggle_maximize",
       [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
         auto label = target(call, command, args);
         if (!label) return reply(std::move(label).take_error());
         // This lookup also proves that the host is not null, since window_state() gives an error
         // without one; the call through call.host below relies on that.
         auto state = window_state(call, command, args);
         if (!state) return reply(std::move(state).take_error());
         // A window that may not be resized or maximized is left as it is, and the page still gets
         // null as for a success. The host's own result is dropped too.
         if (state->resizable && state->maximizable) (void)call.host->toggle_maximize(*label);
         reply(json::Value(nullptr));
       });
    // Lists at most the calling window, and only if the host knows it. Without a host, or with a
    // label it does not know, the answer is an empty list and not an error.
    on("get_all_windows", [](FacilityCall& call, std::string_view, const auto&, Reply& reply) {
      json::Array labels;
      if (call.host != nullptr && call.host->window_state(call.window))
        labels.emplace_back(std::string(call.window));
      reply(json::Value(std::move(labels)));
    });
    on("available_monitors",
       [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
         auto monitors = all_monitors(call, command, args);
         if (!monitors) return reply(std::move(monitors).take_error());
         json::Array list;
         for (const auto& monitor : *monitors) list.push_back(monitor_value(monitor));
         reply(json::Value(std::move(list)));
       });
    on("current_monitor", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      // Null when no monitor is marked as current, which GtkHost reports for a window that has no
      // GDK window yet.
      reply(pick(call, command, args, [](const MonitorInfo& m) { return m.current; }));
    });
    on("primary_monitor", [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      reply(pick(call, command, args, [](const MonitorInfo& m) { return m.primary; }));
    });
    on("monitor_from_point",
       [](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
         // Both members are fetched before either is judged; when both fail, the error for x is
         // the one answered.
         auto x = member(command, args, "x");
         auto y = member(command, args, "y");
         if (!x) return reply(std::move(x).take_error());
         if (!y) return reply(std::move(y).take_error());
         // A missing member arrives as a null pointer inside a successful result, so the pointer
         // must be tested before is_number() is called on it.
         if (*x == nullptr || *y == nullptr || !(*x)->is_number() || !(*y)->is_number()) {
           return reply(invalid_args(command, "x", "expected a point of two numbers"));
         }
         const double px = (*x)->as_double();
         const double py = (*y)->as_double();
         reply(pick(call, command, args, [px, py](const MonitorInfo& m) {
           // The left and top edges belong to a monitor, the right and bottom ones do not, so
           // neighbours never both claim a point. With one monitor at x 0 of width 1920 and the
           // next at x 1920, the point 1919.5 falls on the first and 1920 on the second. A point
           // outside them all answers null.
           return px >= m.x && px < m.x + m.width && py >= m.y && py < m.y + m.height;
         }));
       });
    on("cursor_position", [](FacilityCall& call, std::string_view, const auto&, Reply& reply) {
      // A missing host and a host that cannot tell the position end in the same error.
      auto position = call.host != nullptr ? call.host->cursor_position() : std::nullopt;
      if (!position) return reply(err("the cursor position is not known"));
      reply(position_value(position->first, position->second));
    });
  }

 private:
  // The window named by "label", the calling window when none is named.
  static Expected<std::string> target(FacilityCall& call, std::string_view command,
                                      const std::optional<json::Value>& args) {
    // A malformed argument is passed on as an error and does not fall back to the calling window.
    auto label = optional_text(command, args, "label");
    if (!label) return std::move(label).take_error();
    return label->value_or(std::string(call.window));
  }

  // A snapshot of the target window's state. No host and an unknown label give the same "window
  // not found".
  static Expected<WindowState> window_state(FacilityCall& call, std::string_view command,
                                            const std::optional<json::Value>& args) {
    auto label = target(call, command, args);
    if (!label) return std::move(label).take_error();
    auto state = call.host != nullptr ? call.host->window_state(*label) : std::nullopt;
    if (!state) return err("window not found");
    return *state;
  }

  // Only a missing host is an error here. GtkHost answers an unknown label with an empty list,
  // which available_monitors passes on as an empty array and pick() turns into null.
  static Expected<std::vector<MonitorInfo>> all_monitors(FacilityCall& call, std::string_view command,
                                                         const std::optional<json::Value>& args) {
    auto label = target(call, command, args);
    if (!label) return std::move(label).take_error();
    if (call.host == nullptr) return err("window not found");
    return call.host->monitors(*label);
  }

  // The first monitor in the host's order that satisfies the predicate, as JSON. No match is a
  // success with null; only a bad label argument or a missing host is an error.
  template <class Predicate>
  static Expected<json::Value> pick(FacilityCall& call, std::string_view command,
                                    const std::optional<json::Value>& args, Predicate predicate) {
    auto monitors = all_monitors(call, command, args);
    if (!monitors) return std::move(monitors).take_error();
    for (const auto& monitor : *monitors) {
      if (predicate(monitor)) return monitor_value(monitor);
    }
    return json::Value(nullptr);
  }
};

}  // namespace

std::unique_ptr<FacilityLayer> make_window_facility() { return std::make_unique<WindowFacility>(); }

}  // namespace quorin::shell
