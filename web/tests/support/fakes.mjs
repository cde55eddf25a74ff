// A few lines of DOM, bridge and clock: enough for the Panel to run in node exactly as the page
// drives it, with time under the test's control.

class FakeElement {
  constructor(doc, tag) {
    this.ownerDocument = doc;
    this.tagName = tag;
    this.attributes = new Map();
    this.children = [];
    this.parent = null;
    this.text = "";
    this.listeners = new Map();
  }

  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }

  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }

  hasAttribute(name) {
    return this.attributes.has(name);
  }

  get className() {
    return this.getAttribute("class") ?? "";
  }

  set textContent(text) {
    for (const child of this.children) child.parent = null;
    this.children = [];
    this.text = String(text);
  }

  get textContent() {
    return this.text + this.children.map((child) => child.textContent).join("");
  }

  append(...children) {
    for (const child of children) {
      child.parent = this;
      this.children.push(child);
    }
  }

  replaceChildren(...children) {
    for (const child of this.children) child.parent = null;
    this.children = [];
    this.text = "";
    this.append(...children);
  }

  addEventListener(type, listener) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(listener);
  }

  removeEventListener(type, listener) {
    this.listeners.set(type, (this.listeners.get(type) ?? []).filter((l) => l !== listener));
  }

  dispatch(event) {
    let stopped = false;
    event.stopPropagation = () => {
      stopped = true;
    };
    event.preventDefault = () => {
      event.defaultPrevented = true;
    };
    for (let node = this; node !== null && !stopped; node = node.parent) {
      for (const listener of node.listeners.get(event.type) ?? []) listener(event);
    }
    return event;
  }

  click() {
    return this.dispatch({ type: "click" });
  }

  focus() {
    this.ownerDocument.focused = this;
  }

  scrollIntoView(options) {
    this.ownerDocument.scrolls.push(options);
  }

  *walk() {
    for (const child of this.children) {
      yield child;
      yield* child.walk();
    }
  }

  querySelectorAll(selector) {
    const match = /^\[([a-z-]+)="([^"]*)"\]$/.exec(selector);
    if (match === null) throw new Error(`the fake DOM does not know ${selector}`);
    return [...this.walk()].filter((element) => element.getAttribute(match[1]) === match[2]);
  }

  querySelector(selector) {
    return this.querySelectorAll(selector)[0] ?? null;
  }

  isIn(root) {
    for (let node = this; node !== null; node = node.parent) if (node === root) return true;
    return false;
  }
}

export class FakeDocument {
  constructor() {
    this.body = new FakeElement(this, "body");
    this.focused = null;
    this.scrolls = [];
  }

  createElement(tag) {
    return new FakeElement(this, tag);
  }

  createElementNS(_namespace, tag) {
    return new FakeElement(this, tag);
  }

  // A focused element taken out of the tree loses the focus, as in a browser.
  get activeElement() {
    return this.focused !== null && this.focused.isIn(this.body) ? this.focused : this.body;
  }

  createRoot() {
    const root = this.createElement("div");
    root.setAttribute("id", "app");
    this.body.append(root);
    return root;
  }

  keyDown(key) {
    return this.body.dispatch({ type: "keydown", key, defaultPrevented: false });
  }
}

export const byKey = (root, key) => root.querySelector(`[data-focus-key="${key}"]`);
export const byClass = (root, name) => [...root.walk()].filter((e) => e.className.split(" ").includes(name));

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Answers: a function of the arguments (its value, thrown error or promise is the answer), or
// nothing, which answers null.
export class FakeBridge {
  constructor(answers = {}) {
    this.answers = answers;
    this.calls = [];
    this.handlers = new Map();
    this.stopped = [];
    this.listenResults = {};
  }

  invoke(name, args) {
    this.calls.push({ name, args });
    const answer = this.answers[name];
    return Promise.resolve().then(() => (answer === undefined ? null : answer(args)));
  }

  listen(event, handler) {
    this.calls.push({ name: `listen:${event}` });
    if (this.listenResults[event] !== undefined) return this.listenResults[event];
    this.handlers.set(event, handler);
    return Promise.resolve(() => {
      this.handlers.delete(event);
      this.stopped.push(event);
    });
  }

  emit(event, payload) {
    this.handlers.get(event)?.(payload);
  }

  names() {
    return this.calls.map((call) => call.name);
  }

  count(name) {
    return this.names().filter((n) => n === name).length;
  }
}

export const settle = () => new Promise((resolve) => setImmediate(resolve));

export class FakeClock {
  constructor() {
    this.now = 0;
    this.timers = new Map();
    this.nextId = 1;
    this.setTimeout = (callback, ms) => {
      const id = this.nextId++;
      this.timers.set(id, { at: this.now + ms, callback });
      return id;
    };
    this.clearTimeout = (id) => {
      this.timers.delete(id);
    };
  }

  async advance(ms) {
    const target = this.now + ms;
    await settle();
    for (;;) {
      const due = [...this.timers].filter(([, t]) => t.at <= target).sort(([a, x], [b, y]) => x.at - y.at || a - b)[0];
      if (due === undefined) break;
      this.timers.delete(due[0]);
      this.now = due[1].at;
      due[1].callback();
      await settle();
    }
    this.now = target;
    await settle();
  }
}

export function snapshot(fields = {}) {
  return {
    server_time: null,
    app_version: "0.1.3",
    status: "configured",
    status_label: "Conectado",
    status_detail: "Tudo certo.",
    healthy: true,
    automatic: true,
    start_at_login: false,
    relaunch_notice_acked: true,
    pairing: null,
    compatibility: {
      checked: true,
      supported: true,
      platform: "linux",
      arch: "x86_64",
      discord_detected: true,
      install_type: "native",
      summary: "",
      issues: [],
    },
    account: { email: "a@example.com", lease_expires_at: null },
    policy_notice: null,
    error_code: null,
    ...fields,
  };
}

export const pairing = {
  pairing_id: "6f1c2a9e-3b7d-4c1e-9a52-0d8e4f7b1c33",
  user_code: "ABCD-1234",
  verification_url: "https://korvelant.app/ativar",
  expires_at: "not a time",
};

// A snapshot the automatic setup may act on.
export const waiting = (fields = {}) => snapshot({ status: "waiting_for_discord", healthy: false, relaunch_notice_acked: false, ...fields });
