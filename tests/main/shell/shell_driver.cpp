// A small program that runs the real window shell with a test page of its own and a handful of
// test commands, so that the window tests can exercise the bridge, the events and the window
// modes without the rest of the program.
//
//   shell_driver [--kiosk] [--scenario bridge|dialog|exit|relaunch|large|frame|reload|crash|reentry|
//                           escape]
//                [--assets DIR]
//
// The page reports what it saw through the command "test_report", which prints one line. With
// --assets the files of DIR are the page instead of the built-in one. The shell's exit hook
// prints "exit hook ran".

#include <brotli/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/console.hpp"
#include "main/app/app_context.hpp"
#include "main/app/context.hpp"
#include "main/shell/gtk_shell.hpp"

namespace {

// The script at the end picks one path on every load. The "reloaded" mark in sessionStorage is
// tested first because it survives the reload; then "?child" stays silent, any other query resumes
// escape(), and only a plain address asks test_scenario. A name that no branch matches runs
// bridge() and links(). Reports are awaited one at a time, so the printed lines keep the script's
// order. Nested scripts must be closed as <\/script>, since the plain tag would end the outer
// script, and the text must not contain the raw string's own closing sequence.
constexpr std::string_view kBridgePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>driver</title></head>
<body>
<a id="out" href="https://example.invalid/docs" target="_blank">docs <span id="inner">nested</span></a>
<a id="nested" href="https://example.invalid/nested" target="_blank"><span id="nested-span">nested</span></a>
<a id="local" href="relative.html" target="_blank">local</a>
<a id="plain" href="https://example.invalid/ctrl">plain</a>
<a id="mail" href="mailto:someone@example.invalid">mail</a>
<a id="ftp" href="ftp://example.invalid/x" target="_blank">ftp</a>
<a id="handled" href="https://example.invalid/handled" target="_blank" onclick="event.preventDefault()">handled</a>
<script>
const api = window.__QUORIN__;
const report = (line) => api.invoke("test_report", { line });
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
async function bridge() {
  await report("members=" + ["dialog", "fs", "opener", "process", "shell", "updater"].filter((m) => m in api).join(","));
  await report("mode=" + JSON.stringify(await api.invoke("get_app_mode", {})));
  await report("echo=" + JSON.stringify(await api.invoke("test_echo", { nested: { list: [1, "two", null, true] } })));
  try { await api.invoke("no_such_command", {}); } catch (e) { await report("unknown=" + typeof e + ":" + e); }
  try { await api.invoke("test_fail", {}); } catch (e) { await report("fail=" + typeof e + ":" + e); }
  try { await api.invoke("test_bytes", new Uint8Array([1, 2])); } catch (e) { await report("bytes=" + e); }
  try { await api.invoke("plugin:window|set_title", { value: "x" }); } catch (e) { await report("refused=" + e); }
  await report("title=" + await api.invoke("plugin:window|title", {}));
  const seen = [];
  const stop = await api.listen("test-tick", (e) => seen.push(e.payload));
  const other = [];
  await api.listen("other-tick", (e) => other.push(e.event + "/" + e.payload));
  await api.invoke("test_emit", { event: "test-tick", count: 200 });
  await pause(200);
  await report("ticks=" + seen.length + " ordered=" + seen.every((v, i) => v === i) + " other=" + other.join(","));
  stop();
  await api.invoke("test_emit", { event: "test-tick", count: 5 });
  await api.invoke("test_emit", { event: "bad event!", count: 1 });
  await pause(200);
  await report("after-unlisten=" + seen.length);
  await report("cursor=" + getComputedStyle(document.body).cursor);
}
async function links() {
  const cancelled = [];
  // Added after the shell's own listener, so it sees what that listener decided; it then keeps
  // the view where it is.
  window.addEventListener("click", (e) => { cancelled.push(e.defaultPrevented); e.preventDefault(); });
  const click = (id, init) => document.getElementById(id).dispatchEvent(
      new MouseEvent("click", Object.assign({ bubbles: true, cancelable: true, button: 0 }, init)));
  click("out");
  click("nested-span");
  click("local");
  click("out", { altKey: true });
  click("out", { metaKey: true });
  click("out", { button: 1 });
  click("plain");
  click("plain", { ctrlKey: true });
  click("mail", { shiftKey: true });
  click("ftp");
  click("handled");
  await pause(300);
  await report("cancelled=" + cancelled.join(","));
}
// Calls of test_size whose message is just so many bytes of UTF-8 long, its filler of one-byte or
// of two-byte characters (and one "x" for an odd byte).
async function large() {
  const limit = await api.invoke("test_message_limit", {});
  const empty = JSON.stringify({ cmd: "test_size", args: { filler: "" } }).length;
  const filler = (bytes, wide) => {
    const room = bytes - empty;
    return wide ? "\u00e9".repeat(Math.floor(room / 2)) + "x".repeat(room % 2) : "x".repeat(room);
  };
  for (const [name, bytes, wide] of [["at", limit, false], ["over", limit + 1, false], ["wide-at", limit, true],
                                     ["wide-over", limit + 1, true], ["far-over", 3 * limit, false]]) {
    try {
      await report(name + "=ok:" + await api.invoke("test_size", { filler: filler(bytes, wide) }));
    } catch (e) {
      await report(name + "=" + typeof e + ":" + e);
    }
  }
  await report("after=" + JSON.stringify(await api.invoke("test_echo", { small: true })));
  // Answers as large as calls may be, and one whose text is not all UTF-8 (a name read from disk).
  const wide = "\u00e9".repeat(1 << 20);
  await report("wide-answer=" + ((await api.invoke("test_echo", { wide })).wide === wide));
  await report("raw-answer=" + JSON.stringify(await api.invoke("test_raw", {})));
}
// A sandboxed frame of the page's own making (its script runs with an opaque origin) tries every
// way toward the bridge and tells the page how each went.
async function frame() {
  const told = new Promise((resolve) => window.addEventListener("message", (e) => {
    if (e.data && typeof e.data.frame === "string") resolve(e.data.frame);
  }));
  const inner = document.createElement("iframe");
  inner.setAttribute("sandbox", "allow-scripts");
  inner.srcdoc = `<script>
    const tries = [];
    const attempt = (name, send) => {
      try { tries.push(name + "=" + typeof send()); } catch (e) { tries.push(name + "=" + e.name); }
    };
    const call = (cmd, args) => JSON.stringify({ cmd, args });
    const channel = () => window.webkit.messageHandlers.quorin;
    attempt("handler", () => channel().postMessage(call("test_report", { line: "from the frame" })));
    attempt("opener", () => channel().postMessage(call("plugin:opener|open_url", { url: "https://example.invalid/frame" })));
    attempt("page", () => parent.__QUORIN__.invoke("test_report", { line: "from the frame" }));
    attempt("native", () => window.__QUORIN_POST__(call("test_report", { line: "from the frame" })));
    attempt("page-native", () => parent.__QUORIN_POST__(call("test_report", { line: "from the frame" })));
    parent.postMessage({ frame: tries.join(",") }, "*");
  <\/script>`;
  document.body.appendChild(inner);
  await report("frame=" + await told);
  // The page's own call still goes through, after anything that the frame sent.
  await report("top=" + JSON.stringify(await api.invoke("test_echo", { top: true })));
}
// A call still unanswered when its document is replaced (the second call of the first document)
// and a call in the new document, answered right after the old one.
// A call made while the answer of another is being settled (from its own callback), and many
// calls in flight at once, their answers in another order than their calls; the page never
// sees the native function the bridge calls.
async function reentry() {
  const [outer, inner] = await api.invoke("test_echo", { outer: "answer" })
      .then((answer) => [answer, api.invoke("test_echo", { inner: "answer" })]);
  await report("during-answer=" + JSON.stringify([outer, await inner]));
  await report("post=" + typeof window.__QUORIN_POST__);
  // A Promise of the page's own in the global's place never sees how a call is posted.
  const Original = Promise;
  let executor;
  window.Promise = function (run) { executor = run; return new Original(run); };
  const replaced = api.invoke("test_echo", { replaced: true });
  window.Promise = Original;
  await report("replaced=" + JSON.stringify(await replaced) + " executor=" + typeof executor);
  const held = api.invoke("test_hold", {});
  const many = [];
  for (let i = 0; i < 50; ++i) many.push(api.invoke("test_echo", { i }));
  const answers = await Promise.all(many);
  const release = await api.invoke("test_release", {});
  await report("many=" + answers.every((a, i) => a.i === i) + " held=" + JSON.stringify(await held) +
               " release=" + JSON.stringify(release));
}
// The top frame leaves our pages for a document of the page's own making (a blob: address), and
// the top document is opened anew and written by script: neither may find the bridge's native
// function, and nothing either sends reaches a command. The blob's document comes back to our
// page with what it saw in the address. A frame of our own origin finds neither the native
// function nor the API, and a new window is refused.
async function escape() {
  const seen = new URLSearchParams(location.search);
  if (seen.has("blob")) {
    await report("blob=" + seen.get("blob"));
    const frame = document.createElement("iframe");
    frame.src = location.href.split("?")[0] + "?child";
    const loaded = new Promise((resolve) => frame.addEventListener("load", resolve));
    document.body.appendChild(frame);
    await loaded;
    await report("child=" + typeof frames[0].__QUORIN_POST__ + "," + typeof frames[0].__QUORIN__ +
                 " open=" + window.open(location.href));
    // Opening the document drops the page's listeners; the written script reports itself.
    document.open();
    document.write(`<script>
      const post = typeof window.__QUORIN_POST__;
      if (post === "function") window.__QUORIN_POST__(JSON.stringify({ cmd: "test_report", args: { line: "written reached" } }));
      window.__QUORIN__.invoke("test_report", { line: "written=" + post }).then(() => window.__QUORIN__.invoke("test_report", { line: "done" }));
    <\/script>`);
    document.close();
    return;
  }
  const page = `<script>
    const post = typeof window.__QUORIN_POST__;
    if (post === "function") window.__QUORIN_POST__(JSON.stringify({ cmd: "test_report", args: { line: "blob reached" } }));
    location.replace(${JSON.stringify(location.href.split("?")[0])} + "?blob=" + post + "," + typeof window.__QUORIN__);
  <\/script>`;
  location.href = URL.createObjectURL(new Blob([page], { type: "text/html" }));
}
async function reload() {
  if (!sessionStorage.getItem("reloaded")) {
    sessionStorage.setItem("reloaded", "1");
    // Were the held answer settled in this document after it was replaced, its code would go
    // on to call the core.
    api.invoke("test_hold", {}).then(() => report("answered after the reload"),
                                      () => report("refused after the reload"));
    await report("holding");
    window.location.reload();
    return;
  }
  await report("reloaded");
  await report("release=" + JSON.stringify(await api.invoke("test_release", {})));
  await report("done");
}
(async () => {
  if (sessionStorage.getItem("reloaded")) { await reload(); return; }
  // A page whose first call fails says why by going where the window refuses to go, which the
  // window tells on its standard error.
  if (location.search === "?child") return;
  if (location.search) { await escape(); return; }
  const scenario = await api.invoke("test_scenario", {}).catch((error) => {
    location.href = "https://example.invalid/rejected?" + encodeURIComponent(String(error));
    throw error;
  });
  if (scenario === "frame") { await frame(); await report("done"); return; }
  if (scenario === "reload") { await reload(); return; }
  if (scenario === "escape") { await escape(); return; }
  if (scenario === "reentry") { await reentry(); await report("done"); return; }
  if (scenario === "dialog") {
    await report("confirm=" + await api.invoke("plugin:dialog|confirm", { message: "Proceed?", title: "Confirm test" }));
    await report("ask=" + await api.invoke("plugin:dialog|ask", { message: "Again?", title: "Ask test" }));
    await report("message=" + await api.invoke("plugin:dialog|message", { message: "Done", title: "Message test" }));
    return;
  }
  if (scenario === "large") { await large(); await report("done"); return; }
  if (scenario === "crash") {
    // The page of a web process that the test ends loads again in a new one.
    const first = await api.invoke("test_first_start", {});
    await report(first ? "first load" : "loaded again");
    if (!first) await report("done");
    return;
  }
  if (scenario === "exit") { await report("exiting"); await api.process.exit(7); return; }
  if (scenario === "relaunch") {
    const first = await api.invoke("test_first_start", {});
    await report("first=" + first);
    if (first) await api.process.relaunch();
    return;
  }
  await bridge();
  await links();
  await report("done");
})();
</script></body></html>
)HTML";

// Packs one page file as a Brotli stream, the form in which main hands contents over as assets.
// The built-in page and the files of a directory both pass through here, so the shell gets the
// same kind of data for either.
std::vector<std::uint8_t> brotli(std::string_view text) {
  // This size plays two parts: it goes into the encoder as the room available in the buffer and
  // comes back as the number of bytes written.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size);
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  // Cuts the worst-case buffer down to the bytes the encoder wrote; without this the asset would
  // carry trailing zeros after the end of the stream.
  out.resize(size);
  return out;
}

// Looks up one argument of a call by name. The result is null when the call carries no arguments,
// so callers test the pointer before they test the type. It points into the call's own arguments
// and must not be kept beyond the call; test_emit therefore copies its values out before it starts
// its task.
const quorin::json::Value* arg(const quorin::CommandCall& call, std::string_view key) {
  return call.args ? call.args->find(key) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  bool kiosk = false;
  std::string scenario = "bridge";
  std::string args;
  std::string asset_dir;
  // Options may come in any order, and the last --scenario or --assets wins. An option that needs
  // a value is ignored as the last word, because i + 1 < argc fails, and the default stays in
  // force.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--kiosk") == 0) kiosk = true;
    if (std::strcmp(argv[i], "--scenario") == 0 && i + 1 < argc) scenario = argv[i + 1];
    if (std::strcmp(argv[i], "--assets") == 0 && i + 1 < argc) asset_dir = argv[i + 1];
    // Joins the words with single spaces and without quoting, so "--kiosk --scenario exit" is
    // printed as args=--kiosk --scenario exit. After a relaunch this line shows which arguments
    // the new process received.
    args += std::string(i > 1 ? " " : "") + argv[i];
  }
  quorin::platform::out_line(std::string("kiosk_detected=") + (kiosk ? "true" : "false"));
  quorin::platform::out_line("args=" + args);

  // Names and packed contents run in parallel: keys[i] belongs to contents[i], so every push to
  // one needs a push to the other. Being static, both outlive the shell and the context, which are
  // locals of main.
  static std::vector<std::string> keys;
  static std::vector<std::vector<std::uint8_t>> contents;
  if (asset_dir.empty()) {
    keys.emplace_back("/index.html");
    contents.push_back(brotli(kBridgePage));
  } else {
    // Walks all subdirectories too. The order of the entries is unspecified, so nothing may depend
    // on an asset's index; directories themselves are passed over by the check for regular files.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(asset_dir)) {
      if (!entry.is_regular_file()) continue;
      // Binary mode and a copy through the stream buffer keep each byte as it is on disk, which
      // images and other files that are not text need. An empty file yields an empty string and
      // still becomes an asset.
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      // The key is the path below the directory with a leading slash and forward slashes: with
      // --assets site, the file site/js/app.js becomes "/js/app.js". The page itself therefore has
      // to be index.html at the top to get the same key as the built-in one.
      keys.push_back("/" + std::filesystem::relative(entry.path(), asset_dir).generic_string());
      contents.push_back(brotli(text.str()));
    }
  }
  static std::vector<quorin::EmbeddedAsset> assets;
  // Runs only once both vectors are complete. Were entries made while the vectors still grew, a
  // reallocation could move the strings and buffers away from under an entry that merely refers to
  // them.
  for (std::size_t i = 0; i < keys.size(); ++i) assets.push_back({keys[i], contents[i]});

  // The hooks and the command handler below are all registered on this builder before run is
  // called, so the page's first call, test_scenario, already finds its handler.
  auto shell = std::make_unique<quorin::shell::GtkShellBuilder>();
  // The page leans on these: bridge() reports which of six matching names its API object has, the
  // dialog scenario opens three dialogs, and exit and relaunch go through process control. Taking
  // one out of the list can change those reports.
  for (auto facility :
       {quorin::Facility::Dialogs, quorin::Facility::FileSystem, quorin::Facility::ProcessControl,
        quorin::Facility::Opener, quorin::Facility::Shell, quorin::Facility::Updater}) {
    shell->install(facility);
  }
  // Sets all four properties in both modes rather than only for the kiosk, so the window's state
  // follows from the flag and not from its defaults. With --kiosk it is full screen, without
  // decorations, of fixed size and without a cursor; otherwise the reverse holds.
  shell->setup_hook([kiosk](quorin::AppHandle& app) {
    // The lookup may give no window, in which case the settings are skipped and "setup done" is
    // still printed. That line tells that the hook ran, not that each setting took effect, since
    // the results are discarded.
    if (auto* window = app.window("main")) {
      (void)window->set_fullscreen(kiosk);
      (void)window->set_decorations(!kiosk);
      (void)window->set_resizable(!kiosk);
      (void)window->set_cursor_visible(!kiosk);
    }
    quorin::platform::out_line("setup done");
  });
  shell->exit_hook([](quorin::AppHandle&) { quorin::platform::out_line("exit hook ran"); });
  // Only a request to close is of interest; other events pass without output. The hook answers
  // through prevent_close, which it sets for a kiosk and otherwise leaves as the shell passed it
  // in. The line is printed in both cases, so a test can see that the request arrived even when
  // the window stays open.
  shell->window_event_hook([kiosk](const quorin::WindowEvent& event, bool& prevent_close) {
    if (event.kind == quorin::WindowEvent::Kind::CloseRequested) {
      quorin::platform::out_line(kiosk ? "close refused" : "close allowed");
      if (kiosk) prevent_close = true;
    }
  });
  // Holds the answer function of the latest test_hold call between two runs of the handler. It is
  // static so that the handler can reach it without a capture, and its type is taken from the
  // call's field so that the two cannot drift apart. A second test_hold before a release replaces
  // the first.
  static decltype(quorin::CommandCall::reply) held_reply;
  // Commands are tried by name in turn. Returning true claims the call, even if its answer comes
  // later, as with test_hold and test_emit; each claimed call is to be answered once. The call is
  // taken by value so that its reply can be moved out and outlive this function. The flag and the
  // scenario are captured by copy, so the handler depends on no local of main.
  shell->invoke_handler([kiosk, scenario](quorin::AppHandle& app, quorin::CommandCall call) {
    // The page's first call, which decides what it does next. The name is passed on as typed, with
    // no check here.
    if (call.name == "test_scenario") {
      call.reply(quorin::json::Value(scenario));
      return true;
    }
    // The page builds its messages around this limit. It measures the frame of a test_size call
    // with an empty filler as 40 bytes, so the message meant to fit exactly carries limit - 40
    // bytes of filler, and the next one carries one byte more.
    if (call.name == "test_message_limit") {
      call.reply(quorin::json::Value(static_cast<unsigned long long>(quorin::kMaxMessageBytes)));
      return true;
    }
    if (call.name == "test_size") {
      // The filler's length in bytes, as the handler received it.
      const auto* filler = arg(call, "filler");
      const std::size_t bytes = filler && filler->is_string() ? filler->as_string().size() : 0;
      call.reply(quorin::json::Value(static_cast<unsigned long long>(bytes)));
      return true;
    }
    // test_hold keeps its answer until test_release sends it, right before its own.
    if (call.name == "test_hold") {
      // Moving the reply out ends this call without an answer, so the page's promise stays
      // pending. The reload scenario uses that to have a call open while its document is replaced,
      // the reentry scenario to have one open while fifty others are answered.
      held_reply = std::move(call.reply);
      return true;
    }
    if (call.name == "test_release") {
      // The check lets a release with nothing held answer just itself. The held answer goes first,
      // so the page gets an old call's answer immediately before that of a newer one.
      if (held_reply) held_reply(quorin::json::Value("held answer"));
      // Clearing it keeps a second test_release from answering the same call twice.
      held_reply = nullptr;
      call.reply(quorin::json::Value("released"));
      return true;
    }
    if (call.name == "test_raw") {
      // The bytes 0xff and 0xfe never occur in valid UTF-8, so the shell has to cope with them
      // when it passes the answer to the page. The space after \xfe matters: a "b" directly behind
      // it would be read as a further hex digit of the escape.
      call.reply(quorin::json::Value(std::string("a\xff\xfe b")));
      return true;
    }
    if (call.name == "test_echo") {
      // Sends the arguments back unchanged, so the page can compare what it sent with what
      // returned, across nesting, null and large texts. A call without arguments is answered with
      // null.
      call.reply(call.args ? *call.args : quorin::json::Value(nullptr));
      return true;
    }
    if (call.name == "test_first_start") {
      // The marker file outlives a restart, which starts this program anew.
      const char* marker = std::getenv("QUORIN_DRIVER_MARKER");
      // With the variable unset this is false, so the relaunch scenario reports first=false and
      // stops instead of restarting for ever. With it set, the first call creates the file and
      // gets true, and later calls get false, also from a new process or a reloaded page. The file
      // has to be removed before the next test that expects a first start.
      bool first = marker != nullptr && !std::filesystem::exists(marker);
      if (first) std::ofstream(marker) << "started\n";
      call.reply(quorin::json::Value(first));
      return true;
    }
    if (call.name == "get_app_mode") {
      call.reply(quorin::json::Value(kiosk));
      return true;
    }
    if (call.name == "test_report") {
      // A line that is absent or not a string is printed as "page: ?", so a malformed report still
      // leaves a trace. The answer follows the printing; a page that awaits its report knows that
      // the line has been handed to the output before it goes on.
      const auto* line = arg(call, "line");
      quorin::platform::out_line("page: " +
                                 (line && line->is_string() ? line->as_string() : std::string("?")));
      call.reply(quorin::json::Value(nullptr));
      return true;
    }
    if (call.name == "test_fail") {
      // An answer made with err rejects the page's promise; the page catches it and prints the
      // type and the text of what it caught.
      call.reply(quorin::err("Failed to start teleop: plain cause"));
      return true;
    }
    if (call.name == "test_bytes") {
      // Both outcomes are errors, so the page always lands in its catch branch and prints the
      // text. The text tells whether the call came with parsed arguments or, as for the Uint8Array
      // the page sends, without any.
      call.reply(quorin::err(call.args ? "arguments" : "raw bytes"));
      return true;
    }
    if (call.name == "test_emit") {
      const auto* event = arg(call, "event");
      const auto* count = arg(call, "count");
      std::string name = event && event->is_string() ? event->as_string() : "";
      // A count that is missing or cannot be read as an unsigned number becomes 0; the task then
      // emits nothing and only answers.
      std::uint64_t n = count && count->as_u64() ? *count->as_u64() : 0;
      // From a worker thread, as the core's background tasks do.
      app.runtime().spawn([&app, name, n, reply = std::move(call.reply)] {
        // Halfway through, one event of another name is slipped in ahead of the regular one. With
        // n = 200 that is "other-tick" with payload 100, while the named event carries 0 to 199 in
        // order, which the page checks against its positions. With n = 1 the halfway point is 0,
        // so both are sent. Results are discarded, so a refused name such as "bad event!" does not
        // stop the loop.
        for (std::uint64_t i = 0; i < n; ++i) {
          if (i == n / 2) (void)app.emit_page_event("other-tick", quorin::json::Value(i));
          (void)app.emit_page_event(name, quorin::json::Value(i));
        }
        // Answered after the last emit, from the worker thread. The task holds the application by
        // reference, so that must outlive it, whereas the name, the count and the reply belong to
        // the task itself.
        reply(quorin::json::Value(nullptr));
      });
      return true;
    }
    // Reached when no name matched; the reply has not been used, so answering is left to the
    // caller. The page's no_such_command takes this way and expects a rejection.
    return false;
  });

  // The program's own context, with the test page in place of the embedded one.
  auto context = std::make_shared<quorin::AppContext>(quorin::build_app_context(assets));

  auto status = shell->run(context);
  // An empty result means that the shell could not run. The reason goes to standard error, apart
  // from the lines a test reads on standard output, and the exit code is 101 rather than one the
  // page chose.
  if (!status) {
    quorin::platform::err_line("shell failed: " + status.error());
    return 101;
  }
  quorin::platform::out_line("exit " + std::to_string(*status));
  // Writes out all buffered C streams now, before the static objects above are destroyed on the
  // way out of main.
  std::fflush(nullptr);
  return *status;
}
