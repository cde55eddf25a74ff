/*
 * Defines the page-side bridge script and the one-line script that hands an event to it. When it
 * is injected, the script captures the message handler and the JSON functions, so each later call
 * posts the call as JSON text and reads the answer by its first character: "1" is followed by the
 * result's JSON, and anything else rejects with the rest as text. Arguments default to {} when
 * undefined, and null, arrays and non-objects are refused before anything is posted. A listener is
 * stored locally under an id counted from 1 before the program is asked to listen, and it is
 * dropped again if the program refuses. Delivery parses the payload and silently drops it if the
 * parse fails. It walks a copy of the listener map, so a handler that stops itself does not
 * disturb the loop. A handler that throws has its error rethrown from a timer, so the remaining
 * handlers still run. The delivery function is stored under a registered symbol and is not
 * enumerable.
 */
#include "detail/bridge_script.hpp"

namespace korvelant::desktop::detail {

// The page's own scripts run after this one; what the bridge needs of the page's globals is taken
// now, so a page that replaces JSON or the message handler later changes nothing here.
const std::string_view k_bridge_script = R"js((() => {
  "use strict";
  const channel = window.webkit.messageHandlers.korvelant;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isArray = Array.isArray;
  const later = setTimeout;
  const listeners = new Map();
  let nextListener = 1;

  const text = (error) => String(error && error.message ? error.message : error);

  const call = (name, args) => {
    let message;
    try {
      message = stringify({ call: name, args });
    } catch (error) {
      return Promise.reject(text(error));
    }
    return post(message).then(
      (answer) => {
        if (typeof answer !== "string" || answer.length === 0) throw "invalid answer";
        if (answer[0] === "1") return parse(answer.slice(1));
        throw answer.slice(1);
      },
      (error) => {
        throw text(error);
      },
    );
  };

  const invoke = (command, args) => {
    if (typeof command !== "string") return Promise.reject("the command name must be a string");
    const given = args === undefined ? {} : args;
    if (given === null || typeof given !== "object" || isArray(given)) {
      return Promise.reject("the arguments must be an object");
    }
    return call(command, given);
  };

  const listen = (event, handler) => {
    if (typeof event !== "string") return Promise.reject("the event name must be a string");
    if (typeof handler !== "function") return Promise.reject("the handler must be a function");
    const id = nextListener++;
    // Registered before the answer, so an event sent right after the subscription is not missed.
    listeners.set(id, { event, handler });
    return call("event.listen", { event, id }).then(
      () => {
        let stopped = false;
        return () => {
          if (stopped) return;
          stopped = true;
          listeners.delete(id);
          call("event.unlisten", { event, id }).catch(() => {});
        };
      },
      (error) => {
        listeners.delete(id);
        throw error;
      },
    );
  };

  const deliver = (event, payload) => {
    let value;
    try {
      value = parse(payload);
    } catch (error) {
      return;
    }
    for (const listener of [...listeners.values()]) {
      if (listener.event !== event) continue;
      try {
        listener.handler(value);
      } catch (error) {
        later(() => {
          throw error;
        });
      }
    }
  };

  Object.defineProperty(window, "korvelant", { value: Object.freeze({ invoke, listen }), enumerable: true });
  Object.defineProperty(window, Symbol.for("korvelant.deliver"), { value: deliver });
})();
)js";

// Finds the delivery function under the registered symbol, so it works only in a page where the
// bridge ran; `event` and `payload` are not spliced into the text and arrive as the call's
// arguments.
const std::string_view k_deliver_event_body = R"js(window[Symbol.for("korvelant.deliver")](event, payload);)js";

}  // namespace korvelant::desktop::detail
