#include "main/shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "core/handle/event_name.hpp"
#include "core/platform/console.hpp"
#include "core/platform/platform.hpp"
#include "main/app/async_runtime.hpp"
#include "main/shell/access_control.hpp"
#include "main/shell/asset_server.hpp"
#include "main/shell/facilities/registry.hpp"
#include "main/shell/gtk_host.hpp"
#include "main/shell/gtk_reply_slot.hpp"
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

// The folder of the bridge's module: in the installed tree beside the program's bin/; for a
// program or test run from the build tree, where the build made it when the tree has none. A
// program anywhere else never loads a module from the build's folder: it may be long gone, or
// another's to fill.
std::filesystem::path bridge_module_folder() {
  std::filesystem::path build = QUORIN_WEB_EXTENSION_BUILD_DIR;
  const auto program = platform::current_executable();
  if (!program) return build;
  std::filesystem::path installed = program->parent_path().parent_path() / QUORIN_WEB_EXTENSION_INSTALL_DIR;
  std::error_code error;
  if (std::filesystem::is_regular_file(installed / QUORIN_WEB_EXTENSION_FILE, error)) return installed;
  // The module's build folder lies at the top of the build tree.
  const std::filesystem::path tree = build.parent_path();
  const bool in_tree =
      std::mismatch(tree.begin(), tree.end(), program->begin(), program->end()).first == tree.end();
  return in_tree ? build : installed;
}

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
  struct Event {
    std::string name;
    std::string payload;  // JSON text
  };
  using Task = std::function<void()>;
  using Item = std::variant<Event, Task>;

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
      impl_.post(Task([this, code] { impl_.quit(code, false); }));
    }
    void restart() override {
      impl_.post(Task([this] { impl_.quit(0, true); }));
    }

   protected:
    void send(std::string_view event, json::Value payload) override {
      if (!check_event_name(event)) return;
      impl_.post(Event{std::string(event), json::to_string(payload)});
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

  std::mutex queue_mutex;
  std::deque<Item> queue;
  guint drain_source = 0;
  bool accepting = true;

  GObjectPtr<GApplication> application;

  int exit_code = 0;
  bool restart_requested = false;
  std::vector<guint> signal_sources;

  // Last, so that it is stopped first: its tasks use everything above.
  std::unique_ptr<ThreadPoolRuntime> runtime = std::make_unique<ThreadPoolRuntime>();

  ~Impl() {
    runtime.reset();
    std::lock_guard lock(queue_mutex);
    accepting = false;
    if (drain_source != 0) g_source_remove(drain_source);
    drain_source = 0;
  }

  [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  void post(Item item) {
    std::lock_guard lock(queue_mutex);
    if (!accepting) return;
    queue.push_back(std::move(item));
    if (drain_source == 0) {
      drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::deque<Item> items;
    {
      std::lock_guard lock(self->queue_mutex);
      items.swap(self->queue);
      self->drain_source = 0;
    }
    std::string batch;
    for (auto& item : items) {
      if (auto* event = std::get_if<Event>(&item)) {
        if (!self->facilities.listeners().has(event->name)) continue;
        if (!batch.empty()) batch += ',';
        batch += "[" + json::to_string(json::Value(event->name)) + "," + event->payload + "]";
        continue;
      }
      self->deliver(batch);
      std::get<Task>(item)();
    }
    self->deliver(batch);
    return G_SOURCE_REMOVE;
  }

  // Several events reach the page in one script run, in the order they were emitted.
  void deliver(std::string& batch) {
    if (batch.empty()) return;
    if (widgets.view != nullptr) {
      const std::string script = "window.__QUORIN__ && window.__QUORIN__.__deliver([" + batch + "]);";
      webkit_web_view_evaluate_javascript(widgets.view, script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    batch.clear();
  }

  [[nodiscard]] bool queue_empty() {
    std::lock_guard lock(queue_mutex);
    return queue.empty();
  }

  void answer(const std::shared_ptr<ReplySlot>& slot, const Expected<json::Value>& result) {
    answer_text(slot, envelope(result));
  }

  void answer_text(const std::shared_ptr<ReplySlot>& slot, std::string text) {
    if (!slot->take_answer()) return;
    // Straight back when nothing is waiting ahead of it, so that an event emitted before the
    // answer never arrives after it.
    if (on_main_thread() && queue_empty()) {
      slot->send(text);
      return;
    }
    post(Task([slot, text = std::move(text)] { slot->send(text); }));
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

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = self->assets->resolve(path != nullptr ? path : "");
    if (asset == nullptr) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the page has no start page");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto body = decompress(*asset);
    if (!body) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, body.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const std::string type(mime_type(asset->path, *body));
    const auto size = static_cast<gint64>(body->size());
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    // The page's own fetches read the type from the headers; nothing else is sent (no
    // Content-Security-Policy).
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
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

  static void on_realize(GtkWidget*, gpointer data) {
    static_cast<Impl*>(data)->window_control.apply_cursor();
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->widgets.view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_signal_connect(session, "create-web-view", callback(&Impl::on_automation_view), data);
  }

  // A stop from outside ends the loop like a close, so that the web processes end with us.
  template <int Signal>
  static gboolean on_signal(gpointer data) {
    static_cast<Impl*>(data)->quit(128 + Signal, false);
    return G_SOURCE_CONTINUE;
  }

  // The origins whose documents the view may show: our own pages, documents that take their
  // origin from the page (about:blank, about:srcdoc, our blob: URLs) and, in a development build
  // only, the development server. Everything else never loads, so only our pages reach the bridge.
  [[nodiscard]] bool may_show(std::string_view uri) const {
    if (uri == "about:blank" || uri == "about:srcdoc") return true;
    if (uri.starts_with("blob:")) uri.remove_prefix(5);
    if (is_local_page(uri)) return true;
    if (!context->development_build) return false;
    for (const auto& origin : remote_origins(context->access)) {
      if (origin_matches(origin, uri)) return true;
    }
    return false;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    // No second window: the opener takes the page's external links.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr || !self->may_show(uri)) {
      platform::err_line(std::string("navigation refused: ") + (uri != nullptr ? uri : "(no address)"));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // A new document starts with no listeners and no resources of the one before.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<Impl*>(data);
    self->facilities.listeners().clear();
    self->facilities.resources().clear();
  }

  // Points the window's web process at the bridge's module, with the pages that get it.
  void start_bridge_module(const std::vector<std::string>& prefixes) {
    const std::filesystem::path folder = bridge_module_folder();
    std::error_code error;
    if (!std::filesystem::is_regular_file(folder / QUORIN_WEB_EXTENSION_FILE, error)) {
      platform::err_line("The window's bridge module is missing (" +
                         (folder / QUORIN_WEB_EXTENSION_FILE).string() +
                         "): the page's calls to the core will fail");
    }
    webkit_web_context_set_web_extensions_directory(web_context.get(), folder.c_str());
    std::vector<const char*> texts;
    for (const auto& prefix : prefixes) texts.push_back(prefix.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        web_context.get(), g_variant_new_strv(texts.data(), static_cast<gssize>(texts.size())));
  }

  void create_window() {
    // The interface's script is small and waits on events; the JavaScript JIT would cost its web
    // process about ten MiB for speed it does not need. A value already set is left as it is.
    g_setenv("JSC_useJIT", "false", FALSE);
    web_context.reset(webkit_web_context_new());
    webkit_web_context_register_uri_scheme(web_context.get(), std::string(kScheme).c_str(),
                                           &Impl::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
    if (automation) {
      webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
      g_signal_connect(web_context.get(), "automation-started", callback(&Impl::on_automation_started), this);
    }

    widgets.content = webkit_user_content_manager_new();
    // The global API scripts reach only the top frame of our own pages, and so does the native
    // end of the bridge that they call: the module gives its function only to the top frame of
    // a page under one of these addresses, so that a frame of any origin (a sandboxed one among
    // them) cannot post to the window, and the access rules, which go by the top page's
    // address, only ever see the top page's calls.
    std::vector<std::string> patterns{std::string(kOrigin) + "*"};
    if (context->development_build) {
      for (const auto& origin : remote_origins(context->access)) patterns.push_back(origin.pattern + "/*");
    }
    std::vector<const char*> allow;
    std::vector<std::string> prefixes;
    for (const auto& pattern : patterns) {
      allow.push_back(pattern.c_str());
      prefixes.push_back(pattern.substr(0, pattern.size() - 1));
    }
    allow.push_back(nullptr);
    start_bridge_module(prefixes);
    const std::string scripts = facilities.page_scripts(context->global_scripts);
    WebKitUserScript* script =
        webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    webkit_user_content_manager_add_script(widgets.content, script);
    webkit_user_script_unref(script);

    // The view takes its own reference to the content manager; ours goes with it below.
    GtkWidget* widget = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "user-content-manager",
                     widgets.content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(widgets.content);
    widgets.view = WEBKIT_WEB_VIEW(widget);
    WebKitSettings* settings = webkit_web_view_get_settings(widgets.view);
    webkit_settings_set_enable_javascript(settings, widgets.config.javascript ? TRUE : FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(widgets.view, "decide-policy", callback(&Impl::on_decide_policy), this);
    g_signal_connect(widgets.view, "load-changed", callback(&Impl::on_load_changed), this);
    g_signal_connect(widgets.view, "user-message-received", callback(&Impl::on_user_message), this);

    widgets.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(widgets.gtk_window(), widgets.config.title.c_str());
    gtk_window_set_default_size(widgets.gtk_window(), widgets.config.width, widgets.config.height);
    if (widgets.config.min_width > 0 || widgets.config.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = widgets.config.min_width;
      hints.min_height = widgets.config.min_height;
      gtk_window_set_geometry_hints(widgets.gtk_window(), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(widgets.gtk_window(), widgets.config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(widgets.gtk_window(), widgets.config.decorations ? TRUE : FALSE);
    gtk_window_set_deletable(widgets.gtk_window(), widgets.config.closable ? TRUE : FALSE);
    gtk_window_set_focus_on_map(widgets.gtk_window(), widgets.config.focus ? TRUE : FALSE);
    gtk_window_set_keep_above(widgets.gtk_window(), widgets.config.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(widgets.gtk_window(), widgets.config.skip_taskbar ? TRUE : FALSE);
    if (widgets.config.maximized) gtk_window_maximize(widgets.gtk_window());
    if (widgets.config.fullscreen) gtk_window_fullscreen(widgets.gtk_window());
    set_icon();
    gtk_container_add(GTK_CONTAINER(widgets.window), widget);
    g_signal_connect(widgets.window, "delete-event", callback(&Impl::on_delete), this);
    g_signal_connect(widgets.window, "destroy", callback(&Impl::on_destroy), this);
    g_signal_connect_after(widgets.window, "realize", callback(&Impl::on_realize), this);
  }

  void set_icon() {
    const auto& ctx = *context;
    const std::size_t expected =
        static_cast<std::size_t>(ctx.icon_width) * static_cast<std::size_t>(ctx.icon_height) * 4;
    if (ctx.icon_width <= 0 || ctx.icon_height <= 0 || ctx.icon_rgba.size() != expected) return;
    GBytes* bytes = g_bytes_new_static(ctx.icon_rgba.data(), ctx.icon_rgba.size());
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon_width,
                                                         ctx.icon_height, ctx.icon_width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_icon(widgets.gtk_window(), icon.get());
  }

  void teardown() {
    {
      std::lock_guard lock(queue_mutex);
      accepting = false;
      queue.clear();
      if (drain_source != 0) g_source_remove(drain_source);
      drain_source = 0;
    }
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

  bool claim_instance(bool kiosk) {
    const bool own = automation_requested();
    const std::string_view id = kiosk ? platform::kKioskApplicationId : platform::kApplicationId;
    application.reset(g_application_new(std::string(id).c_str(),
                                        own ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS));
    g_signal_connect(application.get(), "activate", callback(&Impl::on_activate), this);
    GError* error = nullptr;
    // Without a session bus this succeeds, as a start of its own.
    if (g_application_register(application.get(), nullptr, &error) == FALSE) {
      platform::err_line(std::string("Starting without the check for a running window: ") +
                         (error != nullptr ? error->message : "unknown error"));
      g_clear_error(&error);
      return true;
    }
    if (g_application_get_is_remote(application.get()) == FALSE) return true;
    g_application_activate(application.get());
    // The request to the running program is only queued; it leaves before this start ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(application.get()))
      (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    platform::out_line(
        kiosk ? "Quorin Studio's kiosk already runs for this user: its window is brought to the front"
              : "Quorin Studio already runs for this user: its window is brought to the front");
    return false;
  }

  // A later start asked for the window.
  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->widgets.window != nullptr) gtk_window_present(self->widgets.gtk_window());
  }

  // Gives the application id up at once, for a start that takes this one's place.
  void release_instance() {
    GDBusConnection* bus = application ? g_application_get_dbus_connection(application.get()) : nullptr;
    if (bus != nullptr) (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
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
      const std::string uri =
          context->development_build ? context->dev_url + "/" : std::string(kOrigin) + widgets.config.url;
      webkit_web_view_load_uri(widgets.view, uri.c_str());
    }
    if (setup) setup(app);
    // What start-up has freed (the first creation of the database among it) goes back.
    malloc_trim(0);
    if (widgets.config.visible) gtk_widget_show_all(widgets.window);
    signal_sources.push_back(g_unix_signal_add(SIGTERM, &Impl::on_signal<SIGTERM>, this));
    signal_sources.push_back(g_unix_signal_add(SIGINT, &Impl::on_signal<SIGINT>, this));
    gtk_main();
    teardown();
    if (on_exit) on_exit(app);
    if (restart_requested) {
      auto args = own_arguments();
      if (!args) return std::move(args).take_error();
      release_instance();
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
bool GtkShellBuilder::claim_instance(bool kiosk) { return impl_->claim_instance(kiosk); }
Expected<int> GtkShellBuilder::run(std::shared_ptr<const AppContext> context) {
  return impl_->run(std::move(context));
}

}  // namespace quorin::shell
