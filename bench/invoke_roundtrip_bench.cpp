// Page-to-core round trip in the real window: sequential invoke("get_app_mode") calls through
// the window shell and the command dispatcher, beside a bare WebKitGTK echo that posts a message
// of the same size to a handler replying at once with an answer of the same size.
//
// Each call's time is the gap between two consecutive calls arriving at the native side: the
// page sends the next call as soon as the previous answer resolved, so the gap is one full round
// trip.
//
// A single run of either side swings by half on a shared machine, so the two run side by side in
// one event loop and take turns: a batch of calls of one, then a batch of the other, so that both
// meet the machine's load of the same moments. A round is one such run with a fresh window of
// each; its ratio is the median gap of ours over the echo's. Several rounds (the first batches of
// each are warm-up): each round's ratio, the median of the rounds' ratios, the medians of each
// side, and the machine's load average before and after. Runs under its own Xvfb (xvfb-run -a)
// when there is no display.

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "main/app/app_context.hpp"
#include "main/app/context.hpp"
#include "main/app/dispatcher.hpp"
#include "main/app/hooks.hpp"
#include "main/shell/gtk_shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmupBatches = 4;
constexpr int kBatches = 24;
constexpr int kCallsPerBatch = 50;
// Rounds still swing by a third at a load average of 10 and more; the median of this many holds.
constexpr int kRounds = 15;
// The shell runs its web process without the JavaScript JIT, and leaves that in the
// environment; every bare echo starts its web process in the environment the bench started in.
constexpr const char* kJitVariable = "JSC_useJIT";

// The bridge's message for this call and the dispatcher's answer, so that the echo moves the
// same bytes.
constexpr const char* kRequest = R"({"cmd":"get_app_mode","args":{}})";
constexpr const char* kAnswer = R"({"ok":false})";

// Each batch waits for its turn, then makes its calls one after the other.
std::string loop_script(const std::string& turn, const std::string& call) {
  return "<!doctype html><html><body><script>(async () => {\n"
         "  for (let batch = 0; batch < " +
         std::to_string(kWarmupBatches + kBatches) + "; ++batch) {\n    await " + turn +
         ";\n    for (let i = 0; i < " + std::to_string(kCallsPerBatch) + "; ++i) await " + call +
         ";\n  }\n  await " + turn + ";\n})();</script></body></html>";
}

enum Side { kEcho = 0, kShell = 1 };

// The time a process's threads have run, in microseconds, from the scheduler's own count.
double cpu_us(pid_t pid) {
  double ns = 0;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream file(task.path() / "schedstat");
    double ran = 0;
    if (file >> ran) ns += ran;
  }
  return ns / 1000;
}

// The web processes this program has started, by process id.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  const pid_t self = getpid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string text;
    std::getline(file, text);
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == self && text.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

// Whose turn it is. A side that asks for its turn has ended its batch (or not yet begun) and
// waits; once both wait, the one whose turn is next goes on. A side that has made all its
// batches asks once more and is not let on again; the round ends when both have.
class Turns {
 public:
  using Release = std::function<void()>;

  // The web process of either side, once it is known.
  void web_process(Side side, pid_t pid) { web_[side] = pid; }

  void ask(Side side, Release release) {
    account(side);
    waiting_[side] = std::move(release);
    ++asked_[side];
    if (asked_[kEcho] > kWarmupBatches + kBatches && asked_[kShell] > kWarmupBatches + kBatches) {
      for (auto& held : waiting_) {
        if (held) held();
        held = nullptr;
      }
      gtk_main_quit();
      return;
    }
    if (!waiting_[kEcho] || !waiting_[kShell]) return;
    if (asked_[next_] > kWarmupBatches + kBatches) next_ = next_ == kEcho ? kShell : kEcho;
    Release go = std::move(waiting_[next_]);
    waiting_[next_] = nullptr;
    batch_ = asked_[next_];
    started(next_);
    next_ = next_ == kEcho ? kShell : kEcho;
    go();
  }

  // A call's arrival; the first of each batch starts the batch's gaps, warm-up batches count none.
  void arrived(Side side) {
    const auto now = Clock::now();
    auto& last = last_[side];
    if (last && last->first == batch_ && batch_ > kWarmupBatches) {
      gaps_[side].push_back(std::chrono::duration<double, std::micro>(now - last->second).count());
    }
    last = std::pair{batch_, now};
  }

  [[nodiscard]] const std::vector<double>& gaps(Side side) const { return gaps_[side]; }
  // The processor time of one call, in microseconds: this program's (shell or echo handler, and
  // the toolkit between) and the side's web process, over the batches that count.
  [[nodiscard]] std::pair<double, double> cpu_per_call_us(Side side) const {
    const double calls = kBatches * kCallsPerBatch;
    return {own_cpu_[side] / calls, web_cpu_[side] / calls};
  }

 private:
  // At the end of a side's batch, what the batch cost; at its start, where it starts from.
  void account(Side side) {
    const bool counted = batch_ > kWarmupBatches && running_ == side;
    const double own = cpu_us(getpid());
    const double web = web_[side] > 0 ? cpu_us(web_[side]) : 0;
    if (counted) {
      own_cpu_[side] += own - own_at_;
      web_cpu_[side] += web - web_at_;
    }
    own_at_ = own;
    web_at_ = web;
  }
  void started(Side side) {
    running_ = side;
    own_at_ = cpu_us(getpid());
    web_at_ = web_[side] > 0 ? cpu_us(web_[side]) : 0;
  }

  std::array<pid_t, 2> web_{0, 0};
  std::optional<Side> running_;
  double own_at_ = 0;
  double web_at_ = 0;
  std::array<double, 2> own_cpu_{0, 0};
  std::array<double, 2> web_cpu_{0, 0};
  std::array<Release, 2> waiting_;
  std::array<int, 2> asked_{0, 0};
  Side next_ = kEcho;
  int batch_ = 0;
  std::array<std::optional<std::pair<int, Clock::time_point>>, 2> last_;
  std::array<std::vector<double>, 2> gaps_;
};

struct Figures {
  double median_us = 0;
  double p99_us = 0;
  double own_cpu_us = 0;
  double web_cpu_us = 0;
  [[nodiscard]] double cpu_us() const { return own_cpu_us + web_cpu_us; }
};

Figures figures(std::vector<double> gaps, std::pair<double, double> cpu) {
  std::sort(gaps.begin(), gaps.end());
  if (gaps.empty()) return {};
  return {gaps[gaps.size() / 2], gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)], cpu.first,
          cpu.second};
}

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<Turns*>(data)->arrived(kEcho);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), kAnswer);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

gboolean on_echo_turn(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                      gpointer data) {
  webkit_script_message_reply_ref(reply);
  JSCContext* js = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)));
  static_cast<Turns*>(data)->ask(kEcho, [reply, js] {
    JSCValue* go = jsc_value_new_null(js);
    webkit_script_message_reply_return_value(reply, go);
    g_object_unref(go);
    g_object_unref(js);
    webkit_script_message_reply_unref(reply);
  });
  return TRUE;
}

// A bare view: no custom scheme, no bridge script, one handler that answers at once and one that
// holds the page until its turn.
GtkWidget* bare_echo(Turns& turns) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "turn", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::echo", reinterpret_cast<GCallback>(&on_echo),
                   &turns);
  g_signal_connect(content, "script-message-with-reply-received::turn",
                   reinterpret_cast<GCallback>(&on_echo_turn), &turns);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  const std::string page =
      loop_script("window.webkit.messageHandlers.turn.postMessage('')",
                  std::string("window.webkit.messageHandlers.echo.postMessage('") + kRequest + "')");
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "http://localhost/");
  gtk_widget_show_all(window);
  return window;
}

std::vector<std::uint8_t> brotli(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size);
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// One round: the bare echo's window, started first in the environment the bench started in,
// and the real path beside it (the page's invoke, the shell's bridge, the command dispatcher,
// AppMode), in the shell's event loop.
std::optional<std::array<Figures, 2>> round(const std::optional<std::string>& jit_at_start) {
  if (jit_at_start) {
    setenv(kJitVariable, jit_at_start->c_str(), 1);
  } else {
    unsetenv(kJitVariable);
  }
  Turns turns;
  // Web processes of the round before may still be ending.
  const auto before_echo = web_processes();
  GtkWidget* echo_window = bare_echo(turns);
  const auto before_shell = web_processes();
  for (const pid_t pid : before_shell) {
    if (std::find(before_echo.begin(), before_echo.end(), pid) == before_echo.end())
      turns.web_process(kEcho, pid);
  }

  const auto page = brotli(loop_script("window.__QUORIN__.invoke('bench_turn', {})",
                                       "window.__QUORIN__.invoke('get_app_mode', {})"));
  const std::vector<quorin::EmbeddedAsset> assets{{"/index.html", page}};
  auto context = std::make_shared<quorin::AppContext>(quorin::build_app_context(assets));
  quorin::shell::GtkShellBuilder shell;
  (void)shell.states().manage(std::make_shared<quorin::AppMode>(quorin::AppMode{false}));
  // The shell's web process has started by the time its setup hook runs.
  shell.setup_hook([&turns, &before_shell](quorin::AppHandle&) {
    for (const pid_t pid : web_processes()) {
      if (std::find(before_shell.begin(), before_shell.end(), pid) == before_shell.end())
        turns.web_process(kShell, pid);
    }
  });
  shell.invoke_handler([&turns](quorin::AppHandle& app, quorin::CommandCall call) {
    if (call.name == "bench_turn") {
      turns.ask(kShell, [reply = std::move(call.reply)] { reply(quorin::json::Value(nullptr)); });
      return true;
    }
    turns.arrived(kShell);
    return quorin::invoke_handler(app, std::move(call));
  });
  auto status = shell.run(context);
  gtk_widget_destroy(echo_window);
  if (!status) {
    std::fprintf(stderr, "the window shell failed: %s\n", status.error().c_str());
    return std::nullopt;
  }
  return std::array<Figures, 2>{figures(turns.gaps(kEcho), turns.cpu_per_call_us(kEcho)),
                                figures(turns.gaps(kShell), turns.cpu_per_call_us(kShell))};
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The machine's load goes with the figures: a busy machine stretches both sides, not evenly.
std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one = "?", five = "?", fifteen = "?";
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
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
  const char* jit = std::getenv(kJitVariable);
  const std::optional<std::string> jit_at_start =
      jit != nullptr ? std::optional<std::string>(jit) : std::nullopt;

  const std::string load_before = load_average();
  std::vector<double> echo_medians, echo_p99s, echo_cpu, shell_medians, shell_p99s, shell_cpu, ratios,
      cpu_ratios;
  std::printf(
      "invoke round trip, %d rounds; each %d batches of %d sequential calls of either side in turn (after %d "
      "warm-up batches)\n",
      kRounds, kBatches, kCallsPerBatch, kWarmupBatches);
  for (int r = 0; r < kRounds; ++r) {
    const auto sides = round(jit_at_start);
    if (!sides || (*sides)[kEcho].median_us <= 0 || (*sides)[kShell].median_us <= 0) {
      std::fprintf(stderr, "round %d: a side made no calls\n", r + 1);
      return 1;
    }
    const Figures& e = (*sides)[kEcho];
    const Figures& s = (*sides)[kShell];
    echo_medians.push_back(e.median_us);
    echo_p99s.push_back(e.p99_us);
    shell_medians.push_back(s.median_us);
    shell_p99s.push_back(s.p99_us);
    echo_cpu.push_back(e.cpu_us());
    shell_cpu.push_back(s.cpu_us());
    ratios.push_back(s.median_us / e.median_us);
    if (e.cpu_us() > 0) cpu_ratios.push_back(s.cpu_us() / e.cpu_us());
    std::printf(
        "round %d: echo median %6.1f us (processor %5.1f + %5.1f us), invoke median %6.1f us (processor "
        "%5.1f + "
        "%5.1f us), ratio %.2f (load %s)\n",
        r + 1, e.median_us, e.own_cpu_us, e.web_cpu_us, s.median_us, s.own_cpu_us, s.web_cpu_us,
        ratios.back(), load_average().c_str());
    std::fflush(stdout);
  }
  std::printf("load average (1, 5, 15 min): %s before the rounds, %s after\n", load_before.c_str(),
              load_average().c_str());
  std::printf(
      "  bare WebKitGTK echo:      median %8.1f us   p99 %8.1f us   processor %6.1f us   (medians of the "
      "rounds)\n",
      median(echo_medians), median(echo_p99s), median(echo_cpu));
  std::printf(
      "  invoke get_app_mode:      median %8.1f us   p99 %8.1f us   processor %6.1f us   (medians of the "
      "rounds)\n",
      median(shell_medians), median(shell_p99s), median(shell_cpu));
  std::printf(
      "processor time per call, invoke / echo: %.2f   (median of the rounds; this program and the web "
      "process)\n",
      median(cpu_ratios));
  std::printf("ratio: %.2f   (invoke / echo, median of the rounds' ratios; target: <= 1.1)\n",
              median(ratios));
  return 0;
}
