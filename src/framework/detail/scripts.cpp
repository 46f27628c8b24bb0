// The scripts the framework puts into its own pages, at document start, before any page script.
#include "framework/detail/core.h"

namespace framework::detail {

// `window.__PELTO__`: `invoke` posts {cmd, args} to the script message handler and turns its
// {ok} / {err} reply into a resolved or rejected promise; `listen` keeps handlers per event;
// the shell runs `__emit` to deliver events. The object cannot be replaced or changed.
std::string_view bridge_script() {
  return R"JS((() => {
  'use strict';
  if (window.__PELTO__ || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.pelto) {
    return;
  }
  const handler = window.webkit.messageHandlers.pelto;
  const listeners = new Map();
  const has = Object.prototype.hasOwnProperty;
  const invoke = (cmd, args) => {
    let sent;
    try {
      sent = handler.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return Promise.resolve(sent).then((answer) => {
      if (answer && has.call(answer, 'ok')) {
        return answer.ok === undefined ? null : answer.ok;
      }
      throw answer && has.call(answer, 'err') ? answer.err : 'resposta inválida do launcher';
    });
  };
  const listen = (event, callback) => {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = (payload) => callback(payload);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  };
  const emit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) {
      return;
    }
    for (const entry of Array.from(set)) {
      try {
        entry(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };
  Object.defineProperty(window, '__PELTO__', {
    value: Object.freeze({ invoke, listen, __emit: emit }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();)JS";
}

// Link clicks that ask for a new window (target "_blank", or Ctrl or Shift held) on http,
// https, mailto and tel addresses go to the system's handler instead of the web view, unless
// the page handled the click already or Meta or Alt was held.
std::string_view opener_script() {
  return R"JS((() => {
  'use strict';
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
      return;
    }
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.href);
    if (!link || !(link.target === '_blank' || event.ctrlKey || event.shiftKey)) {
      return;
    }
    let url;
    try {
      url = new URL(link.href);
    } catch (error) {
      return;
    }
    if (!schemes.includes(url.protocol) || !window.__PELTO__) {
      return;
    }
    event.preventDefault();
    window.__PELTO__.invoke('plugin:opener|open_url', { url: url.href }).catch((error) => console.error(error));
  });
})();)JS";
}

}  // namespace framework::detail
