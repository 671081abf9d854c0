// Start-up to the first content a user reads: the real program in desktop mode, started by
// WebKitWebDriver on a private display, timed from the session request (which starts the
// program) until the heading of the page it routes to is in the document: the setup card's
// "Prepare the local robot runtime" in a fresh home, the home page's "Welcome back!" in a home
// with the runtime installed that the program has run in before (its second start: the
// database is there). Beside it a bare WebKitGTK window (this program, started the same way)
// loading one static page of the same byte size as the first page's index.html, script and
// style, from memory through a custom scheme, holding the same heading, timed to the same point;
// it asks for its page before it shows its window, as the program does.
// Several runs, each of the three starts one after the other (in an order that turns from run
// to run), so that a run's three share the machine's load of the moment: the medians, and the
// median of the runs' own ratios.
//
// Idle memory: the proportional set size (Pss) of every process of a window (the program and
// the web and network processes it started), summed. The three windows of a run stay open,
// idle, and are read together once the last has settled, so that what other programs on the
// machine share of their libraries counts alike for each.
//
// Also the brotli size of the first page's script and style as the embedded table holds them,
// and the machine's load average before and after the runs.

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/shell/window_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorin::testing::Process;
using quorin::testing::XSession;

constexpr int kWarmup = 1;
// Single starts swing by a third on a shared machine; the median of this many holds still.
constexpr int kRuns = 21;
constexpr const char* kSetupHeading = "Prepare the local robot runtime";
constexpr const char* kHomeHeading = "Welcome back!";
// The heading of either page, as an XPath of the h1 that reads it.
constexpr const char* kFirstContent =
    "//h1[normalize-space()='Prepare the local robot runtime' or normalize-space()='Welcome back!']";
// How long a shown page is left alone before its memory is read.
constexpr auto kSettle = std::chrono::seconds(3);
constexpr const char* kBareFlag = "--bare-window";
constexpr const char* kBareSizeVariable = "QUORIN_BENCH_PAGE_BYTES";

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- the bare window (this program started by WebKitWebDriver with kBareFlag) ----

// One HTML of exactly `bytes` bytes whose body holds the heading polled for, padded by a comment.
std::string bare_page(std::size_t bytes) {
  const std::string head =
      std::string(
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head><body>"
          "<div id=\"root\"><div class=\"card\"><h1>") +
      kSetupHeading + "</h1></div></div><!--";
  const std::string tail = "--></body></html>";
  std::string page = head;
  const std::size_t fixed = head.size() + tail.size();
  std::string filler = "0123456789abcdefghijklmnopqrstuvwxyz ";
  while (page.size() + tail.size() < std::max(bytes, fixed)) {
    page += filler[page.size() % filler.size()];
  }
  return page + tail;
}

struct Bare {
  std::string page;
  WebKitWebView* view = nullptr;
};

void on_bare_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bare->page.data(), static_cast<gssize>(bare->page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bare->page.size()), "text/html");
  g_object_unref(stream);
}

WebKitWebView* on_bare_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Bare*>(data)->view;
}

void on_bare_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(&on_bare_view), data);
}

int run_bare_window() {
  if (gtk_init_check(nullptr, nullptr) == FALSE) return 1;
  const char* size = std::getenv(kBareSizeVariable);
  Bare bare;
  bare.page = bare_page(size != nullptr ? std::strtoull(size, nullptr, 10) : 0);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", &on_bare_request, &bare, nullptr);
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(&on_bare_automation), &bare);
  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "is-controlled-by-automation", TRUE, nullptr));
  bare.view = WEBKIT_WEB_VIEW(widget);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), widget);
  g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
  // The load is asked for before the window shows, as the program does: a view shown before its
  // web process has started waits for it, up to half a second, in some starts and not in others.
  webkit_web_view_load_uri(bare.view, "bare://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}

// ---- WebDriver over loopback ----

struct Answer {
  int status = 0;
  std::string body;
};

std::optional<Answer> http(int port, const std::string& method, const std::string& path,
                           const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::nullopt;
  }
  const std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  Answer answer;
  if (response.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  answer.status = std::atoi(response.c_str() + response.find(' ') + 1);
  const auto split = response.find("\r\n\r\n");
  if (split != std::string::npos) answer.body = response.substr(split + 4);
  return answer;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string session_id(const std::string& body) {
  const std::string key = "\"sessionId\":\"";
  const auto at = body.find(key);
  if (at == std::string::npos) return {};
  const auto begin = at + key.size();
  return body.substr(begin, body.find('"', begin) - begin);
}

// The parent of every process, from /proc.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_file(entry.path() / "stat");
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    const auto close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    out[static_cast<pid_t>(std::stol(name))] = ppid;
  }
  return out;
}

// Pss of the process in KiB, 0 when it is gone.
long pss_kib(pid_t pid) {
  const auto rollup = read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!rollup) return 0;
  const auto at = rollup->find("\nPss:");
  return at == std::string::npos ? 0 : std::atol(rollup->c_str() + at + 5);
}

// The summed Pss, in MiB, of every process below the driver (the window's program and the
// processes it started); the driver's own is left out.
double window_pss_mib(pid_t driver) {
  const auto tree = parents();
  long total = 0;
  for (const auto& [pid, parent] : tree) {
    for (pid_t up = parent; up > 1;) {
      if (up == driver) {
        total += pss_kib(pid);
        break;
      }
      const auto next = tree.find(up);
      up = next == tree.end() ? 0 : next->second;
    }
  }
  return static_cast<double>(total) / 1024.0;
}

// The script the trace of a start runs in the page once its heading is there: what the page's
// timing entries say, each as milliseconds since the session request (the first argument, in
// milliseconds since the epoch), one line each.
constexpr const char* kPageTrace = R"js(
const t0 = arguments[0], origin = performance.timeOrigin;
const at = (ms) => Math.round(origin + ms - t0);
const lines = [`page: navigation start ${Math.round(origin - t0)} ms`];
const nav = performance.getEntriesByType("navigation")[0];
if (nav) {
  lines.push(`page: index.html first byte ${at(nav.responseStart)} ms, last byte ${at(nav.responseEnd)} ms`);
  lines.push(`page: document parsed ${at(nav.domInteractive)} ms, scripts run (DOMContentLoaded end) ${at(nav.domContentLoadedEventEnd)} ms, load end ${at(nav.loadEventEnd)} ms`);
}
for (const r of performance.getEntriesByType("resource"))
  lines.push(`page: ${r.initiatorType} ${r.name.replace(/^.*\//, "")} asked ${at(r.startTime)} ms, done ${at(r.responseEnd)} ms`);
for (const p of performance.getEntriesByType("paint")) lines.push(`page: ${p.name} ${at(p.startTime)} ms`);
for (const m of performance.getEntriesByType("mark")) lines.push(`page: mark ${m.name} ${at(m.startTime)} ms`);
for (const m of performance.getEntriesByType("measure")) lines.push(`page: ${m.name} ${at(m.startTime)}-${at(m.startTime + m.duration)} ms`);
lines.push(`page: heading read ${at(performance.now())} ms`);
return lines.join("\n");
)js";

// Milliseconds since the epoch of the system clock.
double epoch_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

// The time since the system started, in milliseconds (to 10 ms), as the process start times
// count it.
double uptime_ms() {
  std::istringstream in(read_file("/proc/uptime").value_or("0"));
  double seconds = 0;
  in >> seconds;
  return seconds * 1000.0;
}

// Each process below the driver, as "name started N ms" after `since` (an uptime_ms(); the
// system's start times are in clock ticks: to 10 ms).
std::vector<std::string> started_below(pid_t driver, double since) {
  const auto tree = parents();
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<std::pair<double, std::string>> found;
  for (const auto& [pid, parent] : tree) {
    bool below = false;
    for (pid_t up = parent; up > 1 && !below;) {
      below = up == driver;
      const auto next = tree.find(up);
      up = next == tree.end() ? 0 : next->second;
    }
    if (!below) continue;
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto open = stat ? stat->find('(') : std::string::npos;
    const auto close = stat ? stat->rfind(')') : std::string::npos;
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    std::string field;
    // starttime is the 22nd field; the state is the 3rd.
    for (int i = 3; i < 22 && rest >> field;) ++i;
    double ticks = 0;
    rest >> ticks;
    found.emplace_back(ticks * tick_ms - since, stat->substr(open + 1, close - open - 1));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> lines;
  for (const auto& [ms, name] : found)
    lines.push_back("process " + name + " started " + std::to_string(static_cast<long>(ms)) + " ms");
  return lines;
}

// One started window: a fresh home, or, when `profile` names the headless twin, a home with the
// runtime installed in which that twin has started once (so that the program finds its
// database, as at any start after the first); a WebKitWebDriver that starts the binary; the time
// from the session request until the heading is found. The window stays open, idle, until the
// object goes: the memory of the windows of a run is read at one moment, so that what the rest
// of the machine shares of their libraries counts alike for each. Everything it started it stops.
class Window {
 public:
  Window(const XSession& x, const std::string& binary, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& extra, const fs::path& profile = {}, bool trace = false) {
    char pattern[] = "/tmp/quorin-startup-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return;
    home_ = made;
    if (!profile.empty()) {
      const fs::path data = home_ / "data" / "QuorinStudio";
      fs::create_directories(data / "modules" / "lerobot-quorin" / ".venv" / "bin");
      // An interpreter that answers the environment check as a whole environment does, so that
      // the full check after the first content keeps the home page.
      const fs::path python = data / "modules" / "lerobot-quorin" / ".venv" / "bin" / "python";
      std::ofstream(python) << "#!/bin/sh\nexit 0\n";
      fs::permissions(python, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
      fs::create_directories(data / "setup");
      std::ofstream(data / "setup" / "lerobot_quorin_installed") << "ok";
      // The twin opens (and makes) the database, then ends at the end of its input.
      Process first({profile.string()},
                    quorin::testing::environment_with(
                        {{"HOME", home_.string()},
                         {"XDG_DATA_HOME", (home_ / "data").string()},
                         {"XDG_CONFIG_HOME", (home_ / "config").string()},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-bus").string()}}),
                    Process::Errors::Discard);
      if (first.wait_exit(std::chrono::minutes(5)) != 0)
        std::fprintf(stderr, "the headless twin did not start in %s\n", made);
    }
    std::map<std::string, std::string> env = extra;
    env["HOME"] = home_.string();
    env["XDG_DATA_HOME"] = (home_ / "data").string();
    env["XDG_CONFIG_HOME"] = (home_ / "config").string();
    env["XDG_CACHE_HOME"] = (home_ / "cache").string();
    env["QUORIN_ALLOW_AUTOMATION"] = "1";
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home_ / "no-bus").string();
    port_ = free_port();
    driver_.emplace(
        std::vector<std::string>{"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port_)},
        x.env(env), Process::Errors::Discard);
    bool up = false;
    for (int i = 0; i < 400 && driver_->started() && !up; ++i) {
      auto status = http(port_, "GET", "/status", "");
      up = status && status->status == 200;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!up) return;
    std::string list;
    for (const auto& a : args) list += (list.empty() ? "" : ",") + json_string(a);
    const std::string capabilities =
        R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":)" + json_string(binary) +
        R"(,"args":[)" + list + "]}}}}";
    const auto start = Clock::now();
    const double start_epoch_ms = epoch_ms(std::chrono::system_clock::now());
    const double start_uptime_ms = uptime_ms();
    auto created = http(port_, "POST", "/session", capabilities);
    id_ = created ? session_id(created->body) : "";
    if (id_.empty()) {
      std::fprintf(stderr, "no session: %s\n", created ? created->body.c_str() : "(no answer)");
      return;
    }
    const std::string find = R"({"using":"xpath","value":)" + json_string(kFirstContent) + "}";
    const auto deadline = start + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      auto found = http(port_, "POST", "/session/" + id_ + "/element", find);
      if (found && found->status == 200) {
        first_content_ms_ = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (trace) {
          trace_ = started_below(driver_->pid(), start_uptime_ms);
          trace_.insert(trace_.begin(), "session requested 0 ms");
          const std::string script = R"({"script":)" + json_string(kPageTrace) + R"(,"args":[)" +
                                     std::to_string(static_cast<long long>(start_epoch_ms)) + "]}";
          auto page = http(port_, "POST", "/session/" + id_ + "/execute/sync", script);
          const std::string key = "\"value\":\"";
          const auto at = page ? page->body.find(key) : std::string::npos;
          if (at != std::string::npos) {
            std::string text;
            for (std::size_t i = at + key.size(); i < page->body.size() && page->body[i] != '"'; ++i) {
              if (page->body[i] == '\\' && i + 1 < page->body.size()) {
                ++i;
                text += page->body[i] == 'n' ? '\n' : page->body[i];
              } else {
                text += page->body[i];
              }
            }
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) trace_.push_back(line);
          }
          trace_.push_back("heading found " + std::to_string(static_cast<long>(*first_content_ms_)) + " ms");
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Window() {
    if (!id_.empty()) (void)http(port_, "DELETE", "/session/" + id_, "");
    driver_.reset();
    std::error_code ignored;
    if (!home_.empty()) fs::remove_all(home_, ignored);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The time to the heading; none when it did not show within 30 s.
  [[nodiscard]] std::optional<double> first_content_ms() const { return first_content_ms_; }
  [[nodiscard]] double pss_mib() const { return driver_ ? window_pss_mib(driver_->pid()) : 0; }
  // The phases of the start, when it was traced.
  [[nodiscard]] const std::vector<std::string>& trace() const { return trace_; }

 private:
  fs::path home_;
  int port_ = 0;
  std::optional<Process> driver_;
  std::string id_;
  std::optional<double> first_content_ms_;
  std::vector<std::string> trace_;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::size_t brotli_size(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size);
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                            reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                            out.data()) == BROTLI_FALSE) {
    return 0;
  }
  return size;
}

// The URL paths of the scripts and style sheets index.html names, in order.
std::vector<std::string> first_page_assets(const std::string& index) {
  std::vector<std::string> paths;
  for (const std::string attribute : {"src=\"", "href=\""}) {
    for (std::size_t at = index.find(attribute); at != std::string::npos;
         at = index.find(attribute, at + 1)) {
      const auto begin = at + attribute.size();
      const std::string path = index.substr(begin, index.find('"', begin) - begin);
      if (path.size() > 3 && path.front() == '/' && (path.ends_with(".js") || path.ends_with(".css"))) {
        paths.push_back(path);
      }
    }
  }
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == kBareFlag) return run_bare_window();
  }

  const fs::path self = fs::canonical("/proc/self/exe");
  const char* root_variable = std::getenv("QUORIN_BINARY_DIR");
  const fs::path root = root_variable != nullptr ? fs::path(root_variable) : self.parent_path().parent_path();
  const fs::path program = root / "src/main/shell/quorin-studio";
  const fs::path twin = root / "src/main/ipc/quorin-ipc";
  const fs::path dist = root / "ui/dist";

  const auto index = read_file(dist / "index.html");
  if (!index || !fs::exists(program) || !fs::exists(twin)) {
    std::fprintf(stderr, "needs %s, %s and %s\n", program.c_str(), twin.c_str(),
                 (dist / "index.html").c_str());
    return 1;
  }
  std::size_t page_bytes = index->size();
  std::size_t brotli_bytes = 0;
  for (const auto& path : first_page_assets(*index)) {
    const auto asset = read_file(dist / path.substr(1));
    if (!asset) {
      std::fprintf(stderr, "the first page names %s, which is not in %s\n", path.c_str(), dist.c_str());
      return 1;
    }
    page_bytes += asset->size();
    brotli_bytes += brotli_size(*asset);
  }

  XSession x;
  if (!x.ready()) {
    std::fprintf(stderr, "no private display (Xvfb and openbox are needed)\n");
    return 1;
  }
  const std::map<std::string, std::string> bare_env{{kBareSizeVariable, std::to_string(page_bytes)}};
  // The machine's load goes with the figures: a busy machine stretches both sides, not evenly.
  auto load = [] {
    const std::string text = read_file("/proc/loadavg").value_or("?");
    std::istringstream in(text);
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
  };
  const std::string load_before = load();
  struct Series {
    std::vector<double> ms;
    std::vector<double> pss;
  };
  Series setup;
  Series home;
  Series bare;
  for (int run = 0; run < kWarmup + kRuns; ++run) {
    // One after the other, each started once the one before it has shown its heading and been
    // left alone for a moment, in an order that turns from run to run (none is always the one
    // that starts beside two open windows); their memory is read together once the last has
    // settled.
    // The windows of the run before are gone a moment before the first start, as they are
    // before each later one.
    std::this_thread::sleep_for(kSettle);
    std::optional<Window> started[3];
    for (int step = 0; step < 3; ++step) {
      const int which = (run + step) % 3;
      // The first measured run is traced, phase by phase (the trace is read after its heading).
      const bool trace = run == kWarmup;
      if (which == 0)
        started[0].emplace(x, program.string(), std::vector<std::string>{},
                           std::map<std::string, std::string>{}, fs::path{}, trace);
      if (which == 1)
        started[1].emplace(x, program.string(), std::vector<std::string>{},
                           std::map<std::string, std::string>{}, twin, trace);
      if (which == 2)
        started[2].emplace(x, self.string(), std::vector<std::string>{kBareFlag}, bare_env, fs::path{},
                           trace);
      std::this_thread::sleep_for(kSettle);
    }
    const Window& fresh = *started[0];
    const Window& installed = *started[1];
    const Window& window = *started[2];
    if (!fresh.first_content_ms() || !installed.first_content_ms() || !window.first_content_ms()) {
      std::fprintf(stderr, "run %d: the %s did not show its heading in time\n", run + 1,
                   !fresh.first_content_ms()       ? "program's setup page"
                   : !installed.first_content_ms() ? "program's home page"
                                                   : "bare window");
      return 1;
    }
    const double pss[3] = {fresh.pss_mib(), installed.pss_mib(), window.pss_mib()};
    const double ms[3] = {*fresh.first_content_ms(), *installed.first_content_ms(),
                          *window.first_content_ms()};
    std::printf("%s %d: setup %.0f ms %.1f MiB, home %.0f ms %.1f MiB, bare %.0f ms %.1f MiB\n",
                run < kWarmup ? "warm-up" : "run", run < kWarmup ? run + 1 : run - kWarmup + 1, ms[0], pss[0],
                ms[1], pss[1], ms[2], pss[2]);
    std::fflush(stdout);
    if (run == kWarmup) {
      const char* names[3] = {"program, fresh home (setup card)", "program, runtime installed (home page)",
                              "bare WebKitGTK window"};
      for (int i = 0; i < 3; ++i) {
        std::printf("trace of one start: %s\n", names[i]);
        for (const auto& line : started[i]->trace()) std::printf("  %s\n", line.c_str());
      }
    }
    if (run >= kWarmup) {
      setup.ms.push_back(ms[0]);
      setup.pss.push_back(pss[0]);
      home.ms.push_back(ms[1]);
      home.pss.push_back(pss[1]);
      bare.ms.push_back(ms[2]);
      bare.pss.push_back(pss[2]);
    }
  }

  const double bare_ms = median(bare.ms);
  const double bare_pss = median(bare.pss);
  // The median of the runs' own ratios.
  auto ratio = [](const std::vector<double>& program_side, const std::vector<double>& bare_side) {
    std::vector<double> each;
    for (std::size_t i = 0; i < program_side.size() && i < bare_side.size(); ++i) {
      if (bare_side[i] > 0) each.push_back(program_side[i] / bare_side[i]);
    }
    return median(each);
  };
  std::printf("load average (1, 5, 15 min): %s before the runs, %s after\n", load_before.c_str(),
              load().c_str());
  std::printf(
      "start-up to the first content a user reads (its page's heading), median of %d runs after %d warm-up\n",
      kRuns, kWarmup);
  std::printf("  program, fresh home (\"%s\"):       %8.1f ms\n", kSetupHeading, median(setup.ms));
  std::printf("  program, runtime installed, second start (\"%s\"): %8.1f ms\n", kHomeHeading,
              median(home.ms));
  std::printf("  bare WebKitGTK window, %zu bytes:                    %8.1f ms\n", page_bytes, bare_ms);
  std::printf(
      "idle memory: Pss of each window's processes, the three read together once the last has settled, "
      "median\n");
  std::printf("  program, fresh home:          %7.1f MiB\n", median(setup.pss));
  std::printf("  program, runtime installed:   %7.1f MiB\n", median(home.pss));
  std::printf("  bare WebKitGTK window:        %7.1f MiB\n", bare_pss);
  std::printf("first page script + style, brotli: %.1f KB   (target: <= 250 KB)\n", brotli_bytes / 1024.0);
  std::printf("ratio: %.2f   (setup card's heading, program / bare, median of the runs; target: <= 1.3)\n",
              ratio(setup.ms, bare.ms));
  std::printf("ratio: %.2f   (home page's heading, program / bare, median of the runs; target: <= 1.3)\n",
              ratio(home.ms, bare.ms));
  std::printf("memory ratio: %.2f   (fresh home, program / bare, median of the runs; target: <= 1.15)\n",
              ratio(setup.pss, bare.pss));
  std::printf(
      "memory ratio: %.2f   (runtime installed, program / bare, median of the runs; target: <= 1.15)\n",
      ratio(home.pss, bare.pss));
  return 0;
}
