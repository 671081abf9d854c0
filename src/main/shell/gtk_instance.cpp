/*
 * Makes sure that one window program runs per user and mode, by registering a GApplication on the
 * session bus. The start that owns the id keeps the application object and presents its window
 * whenever a later start activates it; that later start learns from claim() that it should not go
 * on.
 */
#include "main/shell/gtk_instance.hpp"

#include <string>
#include <string_view>

#include "core/platform/console.hpp"
#include "core/platform/platform.hpp"
#include "main/shell/gtk_shell.hpp"

namespace quorin::shell {

bool ProgramInstance::claim(bool kiosk) {
  const bool own = automation_requested();
  // The kiosk has its own id, so it and the normal program can run side by side.
  const std::string_view id = kiosk ? platform::kKioskApplicationId : platform::kApplicationId;
  application_.reset(g_application_new(std::string(id).c_str(),
                                       own ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS));
  // Connected before registering, so that no request from a later start goes unheard. The handler
  // keeps this, so the instance must not move or die before the application.
  g_signal_connect(application_.get(), "activate", callback(&ProgramInstance::on_activate), this);
  GError* error = nullptr;
  // Without a session bus this succeeds, as a start of its own.
  if (g_application_register(application_.get(), nullptr, &error) == FALSE) {
    platform::err_line(std::string("Starting without the check for a running window: ") +
                       (error != nullptr ? error->message : "unknown error"));
    g_clear_error(&error);
    return true;
  }
  if (g_application_get_is_remote(application_.get()) == FALSE) return true;
  g_application_activate(application_.get());
  // The request to the running program is only queued; it leaves before this start ends.
  if (GDBusConnection* bus = g_application_get_dbus_connection(application_.get()))
    (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  platform::out_line(
      kiosk ? "Quorin Studio's kiosk already runs for this user: its window is brought to the front"
            : "Quorin Studio already runs for this user: its window is brought to the front");
  return false;
}

// A later start asked for the window.
void ProgramInstance::on_activate(GApplication*, gpointer data) {
  // The window is looked up when the request comes, so one created after claim() is found too.
  const auto* self = static_cast<const ProgramInstance*>(data);
  if (self->widgets_.window != nullptr) gtk_window_present(self->widgets_.gtk_window());
}

void ProgramInstance::release() {
  // Closing the connection makes the bus drop the id without waiting for this process to end.
  // Without an application or a bus there is nothing to give up.
  GDBusConnection* bus = application_ ? g_application_get_dbus_connection(application_.get()) : nullptr;
  if (bus != nullptr) (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
}

}  // namespace quorin::shell
