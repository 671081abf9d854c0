#include "main/shell/page_scripts.hpp"

#include "main/shell/web_extension/bridge_protocol.hpp"

namespace quorin::shell {

std::string_view bridge_script() {
  // The native post function is taken once and its name removed, before any script of the page
  // runs. A failed command rejects with the core's error text itself, not an Error wrapping it:
  // the pages show the text as it stands.
  return R"JS((() => {
  const post = window.)JS" QUORIN_BRIDGE_POST_NAME R"JS(;
  delete window.)JS" QUORIN_BRIDGE_POST_NAME R"JS(;
  if (window.__QUORIN__) return;
  const listeners = new Map();
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  const hasOwn = Object.prototype.hasOwnProperty;
  const settle = (text) => {
    const answer = JSON.parse(text);
    if (hasOwn.call(answer, "err")) throw answer.err;
    return answer.ok;
  };
  function invoke(cmd, args) {
    if (typeof post !== "function") return Promise.reject("The window's bridge to the core is missing");
    let message;
    try {
      message = isBytes(args) ? JSON.stringify({ cmd: String(cmd), bytes: true })
                              : JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    return post(message).then(settle);
  }
  // The shell sends only events that have a listener, so each listener is also registered
  // with it; a refused registration rejects like any other call.
  function unlisten(event, id) {
    const handlers = listeners.get(event);
    if (!handlers || !handlers.delete(id)) return;
    if (handlers.size === 0) listeners.delete(event);
    invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
  }
  function listen(event, handler) {
    return invoke("plugin:event|listen", { event, target: { kind: "Any" } }).then((id) => {
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return () => unlisten(event, id);
    });
  }
  function deliver(batch) {
    for (const [event, payload] of batch) {
      const handlers = listeners.get(event);
      if (!handlers) continue;
      for (const [id, handler] of Array.from(handlers)) {
        try { handler({ event, id, payload }); } catch (error) { console.error(error); }
      }
    }
  }
  Object.defineProperty(window, "__QUORIN__", {
    value: { invoke, listen, __deliver: deliver }, writable: false, configurable: false,
  });
})();
)JS";
}

std::string_view link_click_script() {
  // Registered on the window in the bubbling phase, so that every handler of the page has had
  // its chance to take the click first.
  return R"JS((() => {
  if (!window.__QUORIN__) return;
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const start = event.target instanceof Element ? event.target : event.target && event.target.parentElement;
    const link = start && start.closest("a[href]");
    if (!link) return;
    if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(link.href, window.location.href); } catch (error) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    event.preventDefault();
    window.__QUORIN__.invoke("plugin:opener|open_url", { url: url.href })
      .catch((error) => console.error("Failed to open link:", error));
  });
})();
)JS";
}

}  // namespace quorin::shell
