// Start-up to the first page: the real program in desktop mode, started by WebKitWebDriver on a
// private display with a fresh home folder, timed from the session request (which starts the
// program) until the start page's first element is in the document; beside it a bare WebKitGTK
// window (this program, started the same way) loading one static page of the same byte size as
// the first page's index.html, script and style, from memory through a custom scheme, timed to
// the same point. Several runs of each, interleaved; medians and their ratio. Also the brotli size
// of the first page's script and style as the embedded table holds them.
//
// The point polled for is "#root > *": the start page's container, which the page renders at
// once. (Its welcome card only appears when routing takes longer than a second, so a desktop
// start that routes in time never shows it.)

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
constexpr int kRuns = 7;
constexpr const char* kVisible = "#root > *";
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

// One HTML of exactly `bytes` bytes whose body holds the element polled for, padded by a comment.
std::string bare_page(std::size_t bytes) {
  const std::string head =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head><body>"
      "<div id=\"root\"><div class=\"card\">Welcome</div></div><!--";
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
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(bare.view, "bare://app/index.html");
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

// One start: a fresh home, a WebKitWebDriver that starts the binary, the time from the session
// request until the element is found. Everything started here is stopped before returning.
std::optional<double> one_start(const XSession& x, const std::string& binary,
                                const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& extra) {
  char pattern[] = "/tmp/quorin-startup-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) return std::nullopt;
  const fs::path home(made);
  std::map<std::string, std::string> env = extra;
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["XDG_CACHE_HOME"] = (home / "cache").string();
  env["QUORIN_ALLOW_AUTOMATION"] = "1";
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
  std::optional<double> elapsed;
  {
    const int port = free_port();
    Process driver({"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port)}, x.env(env),
                   Process::Errors::Discard);
    bool up = false;
    for (int i = 0; i < 400 && driver.started() && !up; ++i) {
      auto status = http(port, "GET", "/status", "");
      up = status && status->status == 200;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (up) {
      std::string list;
      for (const auto& a : args) list += (list.empty() ? "" : ",") + json_string(a);
      const std::string capabilities =
          R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":)" + json_string(binary) +
          R"(,"args":[)" + list + "]}}}}";
      const auto start = Clock::now();
      auto created = http(port, "POST", "/session", capabilities);
      const std::string id = created ? session_id(created->body) : "";
      if (!id.empty()) {
        const std::string find = R"({"using":"css selector","value":)" + json_string(kVisible) + "}";
        const auto deadline = start + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
          auto found = http(port, "POST", "/session/" + id + "/element", find);
          if (found && found->status == 200) {
            elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        (void)http(port, "DELETE", "/session/" + id, "");
      } else {
        std::fprintf(stderr, "no session: %s\n", created ? created->body.c_str() : "(no answer)");
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return elapsed;
}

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
  const fs::path dist = root / "ui/dist";

  const auto index = read_file(dist / "index.html");
  if (!index || !fs::exists(program)) {
    std::fprintf(stderr, "needs %s and %s\n", program.c_str(), (dist / "index.html").c_str());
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
  std::vector<double> program_ms;
  std::vector<double> bare_ms;
  for (int run = 0; run < kWarmup + kRuns; ++run) {
    auto real = one_start(x, program.string(), {}, {});
    auto bare = one_start(x, self.string(), {kBareFlag}, bare_env);
    if (!real || !bare) {
      std::fprintf(stderr, "run %d: the %s window did not show %s in time\n", run + 1,
                   real ? "bare" : "program", kVisible);
      return 1;
    }
    if (run >= kWarmup) {
      program_ms.push_back(*real);
      bare_ms.push_back(*bare);
    }
  }

  const double real = median(program_ms);
  const double bare = median(bare_ms);
  std::printf("start-up to the first page's element (%s), median of %d runs after %d warm-up\n", kVisible,
              kRuns, kWarmup);
  std::printf("  program (desktop mode, fresh home):   %8.1f ms\n", real);
  std::printf("  bare WebKitGTK window, %zu bytes:   %8.1f ms\n", page_bytes, bare);
  std::printf("  first page script + style, brotli:    %8.1f KB   (target: <= 250 KB)\n",
              brotli_bytes / 1024.0);
  std::printf("ratio: %.2f   (program / bare; target: <= 1.3)\n", bare > 0 ? real / bare : 0.0);
  return 0;
}
