#include "main/shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/handle/event_name.hpp"
#include "core/platform/console.hpp"
#include "core/platform/platform.hpp"
#include "main/app/async_runtime.hpp"
#include "main/shell/asset_server.hpp"
#include "main/shell/facilities/registry.hpp"
#include "main/shell/gtk_host.hpp"
#include "main/shell/gtk_instance.hpp"
#include "main/shell/gtk_main_window.hpp"
#include "main/shell/gtk_page_queue.hpp"
#include "main/shell/gtk_reply_slot.hpp"
#include "main/shell/gtk_web_view.hpp"
#include "main/shell/gtk_window_control.hpp"
#include "main/shell/gtk_window_parts.hpp"
#include "main/shell/launcher.hpp"
#include "main/shell/page_scripts.hpp"
#include "main/shell/relaunch.hpp"
#include "main/shell/web_extension/bridge_protocol.hpp"

namespace quorin::shell {

namespace {

// The window's processes mostly wait: memory freed at the top of a heap goes back to the system
// once more than this lies there (the C library's own threshold starts at 128 KiB and climbs to
// many MiB once large blocks have been freed). The same for the web and network processes,
// through the C library's tunables in their environment.
constexpr int kTrimThreshold = 64 * 1024;
constexpr int kWebProcessRecoveries = 3;
constexpr int kWebProcessLostStatus = 1;

constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";

// A variable set, when it is not set already, for as long as the object lives: the web and
// network processes take the environment of the moment they start, and no other child of the
// program gets it. A value already set is left as it is.
class VariableWhileStarting {
 public:
  VariableWhileStarting(const char* name, const char* value) : name_(name), set_(g_getenv(name) == nullptr) {
    if (set_) g_setenv(name, value, TRUE);
  }
  ~VariableWhileStarting() {
    if (set_) g_unsetenv(name_);
  }
  VariableWhileStarting(const VariableWhileStarting&) = delete;
  VariableWhileStarting& operator=(const VariableWhileStarting&) = delete;

 private:
  const char* name_;
  bool set_;
};

std::string error_envelope(std::string_view message) {
  return "{\"err\":" + json::to_string(json::Value(message)) + "}";
}

// Kept out of line: inlined into the reply callback, GCC 12 reports the variant as uninitialized.
[[gnu::noinline]] std::string envelope(const Expected<json::Value>& result) {
  if (result) return "{\"ok\":" + json::to_string(*result) + "}";
  return error_envelope(result.error());
}

}  // namespace

bool automation_requested() {
  const char* value = std::getenv("QUORIN_ALLOW_AUTOMATION");
  return value != nullptr && std::string_view(value) == "1";
}

struct GtkShellBuilder::Impl {
  class Handle final : public AppHandle {
   public:
    explicit Handle(Impl& impl) : impl_(impl) {}
    StateRegistry& states() override { return impl_.states; }
    AsyncRuntime& runtime() override { return *impl_.runtime; }
    WindowControl* window(std::string_view label) override {
      if (label != kMainWindow || impl_.widgets.window == nullptr) return nullptr;
      return &impl_.window_control;
    }
    void exit(int code) override {
      impl_.queue.post_task([this, code] { impl_.quit(code, false); });
    }
    void restart() override {
      impl_.queue.post_task([this] { impl_.quit(0, true); });
    }

   protected:
    void send(std::string_view event, json::Value payload) override {
      if (!check_event_name(event)) return;
      impl_.queue.post_event(std::string(event), json::to_string(payload));
    }

   private:
    Impl& impl_;
  };

  FacilityRegistry facilities;
  SetupHook setup;
  ExitHook on_exit;
  WindowEventHook window_hook;
  InvokeHandler invoke;
  StateRegistry states;
  std::shared_ptr<const AppContext> context;
  std::optional<AssetIndex> assets;
  const std::thread::id main_thread = std::this_thread::get_id();

  WindowWidgets widgets;
  GObjectPtr<WebKitWebContext> web_context;
  GtkWindowControl window_control{widgets};
  Handle app{*this};
  GtkHost host{widgets};
  bool automation = false;

  PageQueue queue{[this](std::string_view event) { return facilities.listeners().has(event); },
                  [this](const std::string& script) { run_script(script); }};
  ProgramInstance instance{widgets};

  int exit_code = 0;
  bool restart_requested = false;
  std::vector<guint> signal_sources;
  // The address the window opened with, and how often its web process has ended.
  std::string start_uri;
  int web_process_ends = 0;

  // Last, so that it is stopped first: its tasks use everything above.
  std::unique_ptr<ThreadPoolRuntime> runtime = std::make_unique<ThreadPoolRuntime>();

  ~Impl() {
    runtime.reset();
    queue.close();
  }

  [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  void run_script(const std::string& script) const {
    if (widgets.view == nullptr) return;
    webkit_web_view_evaluate_javascript(widgets.view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void answer(const std::shared_ptr<ReplySlot>& slot, const Expected<json::Value>& result) {
    answer_text(slot, envelope(result));
  }

  void answer_text(const std::shared_ptr<ReplySlot>& slot, std::string text) {
    if (!slot->take_answer()) return;
    // Straight back when nothing is waiting ahead of it, so that an event emitted before the
    // answer never arrives after it.
    if (on_main_thread() && queue.empty()) {
      slot->send(text);
      return;
    }
    queue.post_task([slot, text = std::move(text)] { slot->send(text); });
  }

  void quit(int code, bool restart) {
    exit_code = code;
    restart_requested = restart;
    gtk_main_quit();
  }

  void handle_message(WebKitUserMessage* call_message) {
    auto slot = std::make_shared<ReplySlot>(main_thread, call_message);
    auto reply = [this, slot](Expected<json::Value> result) { answer(slot, result); };
    auto fail = [this, &slot](std::string_view message) { answer_text(slot, error_envelope(message)); };
    GVariant* parameters = webkit_user_message_get_parameters(call_message);
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
      fail("malformed call from the page");
      return;
    }
    gsize bytes = 0;
    const char* text = g_variant_get_string(parameters, &bytes);
    if (bytes > kMaxMessageBytes) {
      fail(message_too_large(bytes));
      return;
    }
    auto message = json::parse(std::string_view(text, bytes));
    std::optional<CommandCall> decoded = message ? decode_call(std::move(*message)) : std::nullopt;
    if (!decoded) {
      fail("malformed call from the page");
      return;
    }
    CommandCall call = std::move(*decoded);
    call.reply = reply;
    const std::string name = call.name;
    try {
      const char* page = widgets.view != nullptr ? webkit_web_view_get_uri(widgets.view) : nullptr;
      if (facilities.dispatch(app, &host, *context, kMainWindow, page != nullptr ? page : "", call)) return;
      if (invoke && invoke(app, std::move(call))) return;
    } catch (const std::exception& error) {
      fail(error.what());
      return;
    }
    fail("Command " + name + " not found");
  }

  // Only the bridge's module in the web process sends user messages; one of another name is
  // left to WebKit, which answers it as unhandled.
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    if (kBridgeMessage != webkit_user_message_get_name(message)) return FALSE;
    static_cast<Impl*>(data)->handle_message(message);
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    bool prevent_close = false;
    if (self->window_hook) {
      self->window_hook(WindowEvent{WindowEvent::Kind::CloseRequested, std::string(kMainWindow)},
                        prevent_close);
    }
    return prevent_close ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->widgets.window = nullptr;
    self->widgets.view = nullptr;
    // Also reached from teardown, after the loop has ended.
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  static gboolean on_first_idle(gpointer) {
    malloc_trim(0);
    return G_SOURCE_REMOVE;
  }

  static void on_realize(GtkWidget*, gpointer data) {
    static_cast<Impl*>(data)->window_control.apply_cursor();
  }

  // A stop from outside ends the loop like a close, so that the web processes end with us.
  template <int Signal>
  static gboolean on_signal(gpointer data) {
    static_cast<Impl*>(data)->quit(128 + Signal, false);
    return G_SOURCE_CONTINUE;
  }

  // A new document starts with no listeners and no resources of the one before.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    self->facilities.listeners().clear();
    self->facilities.resources().clear();
  }

  // A web process that crashed or was ended for its memory leaves an empty view, which on a
  // kiosk nobody could close: the dialogs its page opened go, and the page loads again in a new
  // one, which reads the core's state as any page that opens. The fourth such end in one run
  // ends the program as a close does, so that its runs stop rather than go on with no page to
  // stop them.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const std::string why =
        reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit" : "it crashed";
    self->host.close_dialogs();
    if (self->web_process_ends >= kWebProcessRecoveries) {
      platform::err_line("The window's web process ended (" + why + ") once more than " +
                         std::to_string(kWebProcessRecoveries) +
                         " times: the program ends, and its runs with it");
      self->quit(kWebProcessLostStatus, false);
      return;
    }
    ++self->web_process_ends;
    platform::err_line("The window's web process ended (" + why + "): its page loads anew");
    // A load that had not committed yet has nothing to reload: its address is asked for again.
    const char* uri = webkit_web_view_get_uri(view);
    webkit_web_view_load_uri(view, uri != nullptr && *uri != '\0' ? uri : self->start_uri.c_str());
  }

  void create_window() {
    make_web_view(widgets, web_context, *context, *assets, facilities.page_scripts(context->global_scripts),
                  automation);
    g_signal_connect(widgets.view, "load-changed", callback(&Impl::on_load_changed), this);
    g_signal_connect(widgets.view, "web-process-terminated", callback(&Impl::on_web_process_terminated),
                     this);
    g_signal_connect(widgets.view, "user-message-received", callback(&Impl::on_user_message), this);
    make_main_window(widgets, *context);
    g_signal_connect(widgets.window, "delete-event", callback(&Impl::on_delete), this);
    g_signal_connect(widgets.window, "destroy", callback(&Impl::on_destroy), this);
    g_signal_connect_after(widgets.window, "realize", callback(&Impl::on_realize), this);
  }

  void teardown() {
    queue.close();
    for (guint source : signal_sources) g_source_remove(source);
    signal_sources.clear();
    window_control.forget();
    if (widgets.window != nullptr) gtk_widget_destroy(widgets.window);
    widgets.window = nullptr;
    widgets.view = nullptr;
  }

  // An installed program shows in the desktop's launcher, started from the tree it runs from.
  static void keep_launcher() {
    const auto executable = platform::current_executable();
    const auto data = platform::roaming_data_dir();
    if (!executable || !data) return;
    if (auto kept = keep_launcher_entry(*executable, *data / "applications"); !kept)
      platform::err_line(kept.error());
  }

  Expected<int> run(std::shared_ptr<const AppContext> ctx) {
    if (context) return err("the window shell runs only once");
    context = std::move(ctx);
    const WindowConfig* main_config = nullptr;
    for (const auto& candidate : context->windows) {
      if (candidate.label == kMainWindow) main_config = &candidate;
    }
    if (main_config == nullptr) return err("the application context declares no window \"main\"");
    widgets.config = *main_config;
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
      return err("cannot open the display (is DISPLAY set?)");
    }
    assets.emplace(context->assets);
    automation = automation_requested();
    keep_launcher();
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    {
      // The web and network processes start here.
      const std::string trim = "glibc.malloc.trim_threshold=" + std::to_string(kTrimThreshold);
      const VariableWhileStarting tunables(kTunablesVariable, trim.c_str());
      create_window();
      // The load is asked for first, so that the web process starts while the setup hook runs;
      // its requests wait in the event loop, which runs only after the hook: the page is still
      // served, and its commands answered, only once the hook has finished. Settings made by
      // the hook apply from the window's first frame.
      start_uri =
          context->development_build ? context->dev_url + "/" : std::string(kOrigin) + widgets.config.url;
      webkit_web_view_load_uri(widgets.view, start_uri.c_str());
    }
    if (setup) setup(app);
    // What start-up has freed (the first creation of the database among it) goes back once the
    // loop has nothing else to do, so that the page's first requests never wait for it.
    g_idle_add_full(G_PRIORITY_LOW, &Impl::on_first_idle, nullptr, nullptr);
    if (widgets.config.visible) gtk_widget_show_all(widgets.window);
    signal_sources.push_back(g_unix_signal_add(SIGTERM, &Impl::on_signal<SIGTERM>, this));
    signal_sources.push_back(g_unix_signal_add(SIGINT, &Impl::on_signal<SIGINT>, this));
    gtk_main();
    teardown();
    if (on_exit) on_exit(app);
    if (restart_requested) {
      auto args = own_arguments();
      if (!args) return std::move(args).take_error();
      instance.release();
      auto started = exec_self(*args);
      return std::move(started).take_error();
    }
    return exit_code;
  }
};

GtkShellBuilder::GtkShellBuilder() : impl_(std::make_unique<Impl>()) {}
GtkShellBuilder::~GtkShellBuilder() = default;

void GtkShellBuilder::install(Facility facility) { impl_->facilities.install(facility); }
void GtkShellBuilder::setup_hook(SetupHook hook) { impl_->setup = std::move(hook); }
void GtkShellBuilder::exit_hook(ExitHook hook) { impl_->on_exit = std::move(hook); }
void GtkShellBuilder::window_event_hook(WindowEventHook hook) { impl_->window_hook = std::move(hook); }
StateRegistry& GtkShellBuilder::states() { return impl_->states; }
void GtkShellBuilder::invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }
bool GtkShellBuilder::claim_instance(bool kiosk) { return impl_->instance.claim(kiosk); }
Expected<int> GtkShellBuilder::run(std::shared_ptr<const AppContext> context) {
  return impl_->run(std::move(context));
}

}  // namespace quorin::shell
