#include "main/shell/page_scripts.hpp"

namespace quorin::shell {

// The DOM events between the two worlds carry text only (a text crosses worlds unchanged): a
// call is "ID:MESSAGE", an answer "ID:ANSWER" or, when the handler itself failed, "ID!REASON".
#define QUORIN_CALL_EVENT "quorin-bridge-call"
#define QUORIN_ANSWER_EVENT "quorin-bridge-answer"

std::string_view bridge_script() {
  // A failed command rejects with the core's error text itself, not an Error wrapping it: the
  // pages show the text as it stands.
  return R"JS((() => {
  if (window.__QUORIN__) return;
  const listeners = new Map();
  const pending = new Map();
  let lastCall = 0;
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  const hasOwn = Object.prototype.hasOwnProperty;
  // A call's event is created once and sent again for each call: a new event per call costs
  // more than the rest of the hop. A call made while that event is on its way (from a listener
  // of the page's own) gets an event of its own. (An event's phase is 0, none, when it is not
  // on its way; the page may have replaced the global Event.)
  const callEvent = document.createEvent("CustomEvent");
  window.addEventListener(")JS" QUORIN_ANSWER_EVENT R"JS(", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    let at = 0;
    for (let c = detail.charCodeAt(0); c >= 48 && c <= 57; c = detail.charCodeAt(++at));
    const kind = detail[at];
    const call = at > 0 && (kind === ":" || kind === "!") ? pending.get(Number(detail.slice(0, at))) : undefined;
    if (!call) return;
    pending.delete(call.id);
    if (kind === "!") {
      call.reject(detail.slice(at + 1));
      return;
    }
    try {
      const answer = JSON.parse(detail.slice(at + 1));
      if (hasOwn.call(answer, "err")) call.reject(answer.err);
      else call.resolve(answer.ok);
    } catch (error) {
      call.reject(error);
    }
  });
  function send(text) {
    if (callEvent.eventPhase !== 0) {
      window.dispatchEvent(new CustomEvent(")JS" QUORIN_CALL_EVENT R"JS(", { detail: text }));
      return;
    }
    callEvent.initCustomEvent(")JS" QUORIN_CALL_EVENT R"JS(", false, false, text);
    window.dispatchEvent(callEvent);
  }
  function invoke(cmd, args) {
    let message;
    try {
      message = isBytes(args) ? JSON.stringify({ cmd: String(cmd), bytes: true })
                              : JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    const call = Promise.withResolvers();
    call.id = ++lastCall;
    pending.set(call.id, call);
    try {
      send(call.id + ":" + message);
    } catch (error) {
      pending.delete(call.id);
      call.reject(error);
    }
    return call.promise;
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

std::string_view bridge_world_script() {
  // An answer that arrives after its document was replaced (a reload, a full navigation) is
  // dropped: the new document numbers its calls anew, and would take it for one of its own.
  return R"JS((() => {
  const channel = window.webkit.messageHandlers.quorin;
  const caller = document;
  // Created once and sent again for each answer, as the page's calls are.
  const answerEvent = document.createEvent("CustomEvent");
  const answer = (text) => {
    if (window.document !== caller) return;
    if (answerEvent.eventPhase !== 0) {
      window.dispatchEvent(new CustomEvent(")JS" QUORIN_ANSWER_EVENT R"JS(", { detail: text }));
      return;
    }
    answerEvent.initCustomEvent(")JS" QUORIN_ANSWER_EVENT R"JS(", false, false, text);
    window.dispatchEvent(answerEvent);
  };
  window.addEventListener(")JS" QUORIN_CALL_EVENT R"JS(", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const at = detail.indexOf(":");
    if (at < 0) return;
    const id = detail.slice(0, at);
    channel.postMessage(detail.slice(at + 1)).then(
        (text) => answer(id + ":" + text),
        (error) => answer(id + "!" + String(error && error.message ? error.message : error)));
  });
})();
)JS";
}

#undef QUORIN_CALL_EVENT
#undef QUORIN_ANSWER_EVENT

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
