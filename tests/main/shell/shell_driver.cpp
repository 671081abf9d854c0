// A small program that runs the real window shell with a test page of its own and a handful of
// test commands, so that the window tests can exercise the bridge, the events and the window
// modes without the rest of the program.
//
//   shell_driver [--kiosk] [--page NAME]
//
// The page reports what it saw through the command "test_report", which prints one line.

#include <brotli/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "main/app/app_context.hpp"
#include "main/platform/console.hpp"
#include "main/shell/gtk_shell.hpp"

namespace {

constexpr std::string_view kBridgePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>driver</title></head>
<body><a id="out" href="https://example.invalid/docs" target="_blank">docs</a>
<a id="local" href="relative.html" target="_blank">local</a>
<script>
const api = window.__QUORIN__;
const report = (line) => api.invoke("test_report", { line });
(async () => {
  await report("members=" + ["dialog", "fs", "opener", "process", "shell", "updater"].filter((m) => m in api).join(","));
  const mode = await api.invoke("get_app_mode", {});
  await report("mode=" + JSON.stringify(mode));
  try { await api.invoke("no_such_command", {}); } catch (e) { await report("unknown=" + typeof e + ":" + e); }
  try { await api.invoke("test_fail", {}); } catch (e) { await report("fail=" + typeof e + ":" + e); }
  try { await api.invoke("test_bytes", new Uint8Array([1, 2])); } catch (e) { await report("bytes=" + e); }
  const seen = [];
  const stop = await api.listen("test-tick", (e) => seen.push(e.payload));
  const other = [];
  await api.listen("other-tick", (e) => other.push(e.event));
  await api.invoke("test_emit", { event: "test-tick", count: 200 });
  await new Promise((r) => setTimeout(r, 200));
  await report("ticks=" + seen.length + " ordered=" + seen.every((v, i) => v === i) + " other=" + other.length);
  stop();
  await api.invoke("test_emit", { event: "test-tick", count: 5 });
  await new Promise((r) => setTimeout(r, 200));
  await report("after-unlisten=" + seen.length);
  await api.invoke("test_emit", { event: "bad event!", count: 1 });
  await report("link-ready");
})();
</script></body></html>
)HTML";

std::vector<std::uint8_t> brotli(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size);
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

const quorin::json::Value* arg(const quorin::CommandCall& call, std::string_view key) {
  return call.args ? call.args->find(key) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  bool kiosk = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--kiosk") == 0) kiosk = true;
  }
  quorin::console::out_line(std::string("kiosk_detected=") + (kiosk ? "true" : "false"));

  static const std::vector<std::uint8_t> page = brotli(kBridgePage);
  static const std::vector<quorin::EmbeddedAsset> assets{{"/index.html", page}};

  auto shell = std::make_unique<quorin::shell::GtkShellBuilder>();
  for (auto facility : {quorin::Facility::Dialogs, quorin::Facility::FileSystem, quorin::Facility::ProcessControl,
                        quorin::Facility::Opener, quorin::Facility::Shell, quorin::Facility::Updater}) {
    shell->install(facility);
  }
  shell->setup_hook([kiosk](quorin::AppHandle& app) {
    if (auto* window = app.window("main")) {
      (void)window->set_fullscreen(kiosk);
      (void)window->set_decorations(!kiosk);
      (void)window->set_resizable(!kiosk);
      (void)window->set_cursor_visible(!kiosk);
    }
    quorin::console::out_line("setup done");
  });
  shell->window_event_hook([kiosk](const quorin::WindowEvent& event, bool& prevent_close) {
    if (event.kind == quorin::WindowEvent::Kind::CloseRequested) {
      quorin::console::out_line(kiosk ? "close refused" : "close allowed");
      if (kiosk) prevent_close = true;
    }
  });
  shell->invoke_handler([kiosk](quorin::AppHandle& app, quorin::CommandCall call) {
    if (call.name == "get_app_mode") {
      call.reply(quorin::json::Value(kiosk));
      return true;
    }
    if (call.name == "test_report") {
      const auto* line = arg(call, "line");
      quorin::console::out_line("page: " + (line && line->is_string() ? line->as_string() : std::string("?")));
      call.reply(quorin::json::Value(nullptr));
      return true;
    }
    if (call.name == "test_fail") {
      call.reply(quorin::err("Failed to start teleop: plain cause"));
      return true;
    }
    if (call.name == "test_bytes") {
      call.reply(quorin::err(call.args ? "arguments" : "raw bytes"));
      return true;
    }
    if (call.name == "test_emit") {
      const auto* event = arg(call, "event");
      const auto* count = arg(call, "count");
      std::string name = event && event->is_string() ? event->as_string() : "";
      std::uint64_t n = count && count->as_u64() ? *count->as_u64() : 0;
      // From a worker thread, as the core's background tasks do.
      app.runtime().spawn([&app, name, n, reply = std::move(call.reply)] {
        for (std::uint64_t i = 0; i < n; ++i) {
          if (i == n / 2) app.emit("other-tick", quorin::json::Value(i));
          app.emit(name, quorin::json::Value(i));
        }
        reply(quorin::json::Value(nullptr));
      });
      return true;
    }
    return false;
  });

  auto context = std::make_shared<quorin::AppContext>();
  quorin::WindowConfig window;
  window.title = "Quorin Studio";
  window.min_width = 800;
  window.min_height = 600;
  context->windows.push_back(window);
  context->assets.assets = assets;

  auto status = shell->run(context);
  if (!status) {
    quorin::console::err_line("shell failed: " + status.error());
    return 101;
  }
  quorin::console::out_line("exit " + std::to_string(*status));
  std::fflush(nullptr);
  return *status;
}
