#pragma once
// The seam between the command core and whatever hosts it: the real window or the headless
// harness. Nothing below this seam includes a GTK header.

#include <cxxabi.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "core/handle/event_name.hpp"
#include "core/handle/events.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"

namespace quorin {

// One object per type for the lifetime of the process, handed to commands by type.
class StateRegistry {
 public:
  // False when an object of this type is already registered; the existing one stays.
  template <class T>
  [[nodiscard]] bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The full name of a type, as used in the registry's messages.
  template <class T>
  [[nodiscard]] static std::string type_name() {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(typeid(T).name());
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Operations on a window, as far as the core needs them. Each returns false when it failed.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual bool set_fullscreen(bool on) = 0;
  virtual bool set_decorations(bool on) = 0;
  virtual bool set_resizable(bool on) = 0;
  virtual bool set_cursor_visible(bool on) = 0;
};

// The multi-threaded async runtime with its separate blocking pool.
class AsyncRuntime {
 public:
  virtual ~AsyncRuntime() = default;
  virtual void spawn(std::function<void()> task) = 0;
  virtual void spawn_blocking(std::function<void()> task) = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event of the table to the page, with a payload of its shape. Callable from any
  // thread; events arrive in emission order.
  template <events::ObjectShape Shape>
  void emit(const events::Event<Shape>& event, events::Payload<Shape> payload) {
    send(event.name(), std::move(payload).value());
  }
  // Sends a record as the payload of a table event, in the record's own field order; a record
  // with a field the event does not list does not compile.
  template <events::ObjectShape Shape, events::JsonRecord Rec>
  requires(events::fields_within<Rec, Shape>()) void emit(const events::Event<Shape>& event,
                                                          const Rec& record) {
    send(event.name(), json::to_value(record));
  }
  void emit(const events::Event<events::Text>& event, std::string text) {
    send(event.name(), json::Value(std::move(text)));
  }

  // An event that the page itself sends (its event facility), under a name the page chose: the
  // check's error for a name check_event_name refuses, or success once sent.
  [[nodiscard]] Status emit_page_event(std::string_view event, json::Value payload) {
    if (auto checked = check_event_name(event); !checked) return checked;
    send(event, std::move(payload));
    return {};
  }

  virtual StateRegistry& states() = 0;
  virtual AsyncRuntime& runtime() = 0;

  // The window with this label, or nullptr (always nullptr in the headless harness).
  virtual WindowControl* window(std::string_view label) = 0;

  // Process control: end the event loop and exit, or exit and start the program again.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;

 protected:
  // The shell's sending of an event; an implementation drops one whose name check_event_name
  // refuses.
  virtual void send(std::string_view event, json::Value payload) = 0;
};

}  // namespace quorin
