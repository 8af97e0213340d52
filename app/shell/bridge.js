// window.tovimar: the page's only way to the program. Installed before any script of the page runs.
//
//   invoke(name, args)  -> Promise of the command's JSON answer; rejected with the plain error text
//   listen(event, fn)   -> unlisten function; fn(payload) for each "status" or "tray" event
//   setTitle(text)      -> Promise
//   version()           -> Promise of the version text
//   deployment          -> frozen {code_api, code_repository, web_primary, web_fallback}
//
// Each call goes to the program as one JSON text; the program answers with one JSON text,
// {"ok":true,"value":...} or {"ok":false,"error":"..."}, so an error reaches the page as the very
// text the program gave, never wrapped in an Error.
(() => {
  "use strict";
  if (window.tovimar) {
    return;
  }
  const channel = window.webkit.messageHandlers.tovimar;
  const send = (message) =>
    channel.postMessage(JSON.stringify(message)).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) {
        return answer.value;
      }
      throw String(answer.error);
    });
  const listeners = new Map();
  const deliver = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) {
      return;
    }
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };
  const bridge = {
    invoke(name, args) {
      return send({ call: "invoke", name: String(name), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) {
        listeners.set(name, new Set());
      }
      // A wrapper per call, so listening twice with one function needs two unlistens.
      const entry = (payload) => handler(payload);
      listeners.get(name).add(entry);
      return () => {
        const handlers = listeners.get(name);
        if (handlers) {
          handlers.delete(entry);
        }
      };
    },
    setTitle(text) {
      return send({ call: "set_title", text: String(text) });
    },
    version() {
      return send({ call: "version" });
    },
    deployment: Object.freeze(__TOVIMAR_DEPLOYMENT__),
  };
  Object.defineProperty(window, "tovimar", { value: Object.freeze(bridge), enumerable: true });
  Object.defineProperty(window, "__tovimarDeliver", { value: deliver });
})();
