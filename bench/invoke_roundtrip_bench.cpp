// Page-to-core round trip in the real window: 1,000 sequential invoke("get_app_mode") calls
// through the window shell and the command dispatcher, beside a bare WebKitGTK echo that posts a
// message of the same size to a handler replying at once with an answer of the same size.
//
// Each call's time is the gap between two consecutive calls arriving at the native side: the
// page sends the next call as soon as the previous answer resolved, so the gap is one full round
// trip. Runs under its own Xvfb (xvfb-run -a) when there is no display.

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "main/app/app_context.hpp"
#include "main/app/context.hpp"
#include "main/app/dispatcher.hpp"
#include "main/app/hooks.hpp"
#include "main/shell/gtk_shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 100;
constexpr int kCalls = 1000;

// The bridge's message for this call and the dispatcher's answer, so that the echo moves the
// same bytes.
constexpr const char* kRequest = R"({"cmd":"get_app_mode","args":{}})";
constexpr const char* kAnswer = R"({"ok":false})";

std::string loop_script(const std::string& call, const std::string& done) {
  return "<!doctype html><html><body><script>(async () => {\n"
         "  for (let i = 0; i < " +
         std::to_string(kWarmup + kCalls + 1) + "; ++i) { await " + call +
         "; }\n"
         "  " +
         done +
         ";\n"
         "})();</script></body></html>";
}

struct Figures {
  double median_us = 0;
  double p99_us = 0;
};

Figures figures(const std::vector<Clock::time_point>& arrivals) {
  std::vector<double> gaps;
  for (std::size_t i = kWarmup + 1; i < arrivals.size(); ++i) {
    gaps.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
  }
  std::sort(gaps.begin(), gaps.end());
  if (gaps.empty()) return {};
  return {gaps[gaps.size() / 2], gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)]};
}

struct Echo {
  std::vector<Clock::time_point> arrivals;
  bool done = false;
};

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* echo = static_cast<Echo*>(data);
  echo->arrivals.push_back(Clock::now());
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), kAnswer);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void on_echo_done(WebKitUserContentManager*, JSCValue*, gpointer data) {
  static_cast<Echo*>(data)->done = true;
  gtk_main_quit();
}

// A bare view: no custom scheme, no bridge script, one handler that answers at once.
Figures bare_echo() {
  Echo echo;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "done");
  g_signal_connect(content, "script-message-with-reply-received::echo", reinterpret_cast<GCallback>(&on_echo),
                   &echo);
  g_signal_connect(content, "script-message-received::done", reinterpret_cast<GCallback>(&on_echo_done),
                   &echo);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  const std::string page =
      loop_script(std::string("window.webkit.messageHandlers.echo.postMessage('") + kRequest + "')",
                  "window.webkit.messageHandlers.done.postMessage('')");
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "http://localhost/");
  gtk_main();
  gtk_widget_destroy(window);
  return figures(echo.arrivals);
}

std::vector<std::uint8_t> brotli(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size);
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// The real path: the page's invoke, the shell's bridge, the command dispatcher, AppMode.
Figures through_the_shell() {
  const auto page = brotli(loop_script("window.__QUORIN__.invoke('get_app_mode', {})",
                                       "window.__QUORIN__.invoke('bench_done', {})"));
  const std::vector<quorin::EmbeddedAsset> assets{{"/index.html", page}};
  auto context = std::make_shared<quorin::AppContext>(quorin::build_app_context(assets));

  std::vector<Clock::time_point> arrivals;
  quorin::shell::GtkShellBuilder shell;
  (void)shell.states().manage(std::make_shared<quorin::AppMode>(quorin::AppMode{false}));
  shell.invoke_handler([&arrivals](quorin::AppHandle& app, quorin::CommandCall call) {
    if (call.name == "bench_done") {
      call.reply(quorin::json::Value(nullptr));
      app.exit(0);
      return true;
    }
    arrivals.push_back(Clock::now());
    return quorin::invoke_handler(app, std::move(call));
  });
  auto status = shell.run(context);
  if (!status) std::fprintf(stderr, "the window shell failed: %s\n", status.error().c_str());
  return figures(arrivals);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    std::perror("xvfb-run");
    return 1;
  }
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  setenv("NO_AT_BRIDGE", "1", 0);
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const Figures echo = bare_echo();
  const Figures shell = through_the_shell();
  std::printf("invoke round trip, %d sequential calls (after %d warm-up calls)\n", kCalls, kWarmup);
  std::printf("  bare WebKitGTK echo:      median %8.1f us   p99 %8.1f us\n", echo.median_us, echo.p99_us);
  std::printf("  invoke get_app_mode:      median %8.1f us   p99 %8.1f us\n", shell.median_us, shell.p99_us);
  std::printf("  ratio (invoke / echo):    median %8.2f x    p99 %8.2f x   (target: median within 1.20 x)\n",
              echo.median_us > 0 ? shell.median_us / echo.median_us : 0.0,
              echo.p99_us > 0 ? shell.p99_us / echo.p99_us : 0.0);
  return 0;
}
