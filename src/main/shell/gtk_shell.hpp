#pragma once
// The program's window: one GTK window hosting a WebKitGTK view that shows the embedded page,
// with the bridge between the page's invoke/listen and the core. No toolkit header is visible
// from here on.

#include <memory>
#include <string_view>
#include <vector>

#include "main/app/shell.hpp"

namespace quorin::shell {

// True when the environment asks to let WebKitWebDriver drive the window
// (QUORIN_ALLOW_AUTOMATION=1); only test runs set it.
[[nodiscard]] bool automation_requested();

class GtkShellBuilder final : public ShellBuilder {
 public:
  GtkShellBuilder();
  ~GtkShellBuilder() override;
  GtkShellBuilder(const GtkShellBuilder&) = delete;
  GtkShellBuilder& operator=(const GtkShellBuilder&) = delete;

  void install(Facility facility) override;
  void setup_hook(SetupHook hook) override;
  void exit_hook(ExitHook hook) override;
  void window_event_hook(WindowEventHook hook) override;
  StateRegistry& states() override;
  void invoke_handler(InvokeHandler handler) override;
  // One window program per user: the first start owns the application id on the session bus
  // (a GApplication); a later one asks it to present its window, and answers false. Without a
  // session bus every start goes on. A window that automation drives is always a start of its
  // own, for the driver that started it.
  [[nodiscard]] bool claim_instance(bool kiosk) override;
  // Fails when no display can be opened or the context declares no window "main". On
  // AppHandle::restart it does not return: the program starts again in its place.
  [[nodiscard]] Expected<int> run(std::shared_ptr<const AppContext> context) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorin::shell
