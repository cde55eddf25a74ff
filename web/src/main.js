// The panel's entry module: mounts the panel where the page has its mount point, and names the
// pure helpers for whoever imports the module (the tests in node and in the page).
import { commandErrorMessages, findBridge } from "./bridge.js";
import { mountPanel } from "./panel.js";
import { sanitizeServiceText } from "./service-text.js";
import { isDesktopSnapshot, isUtcTimestamp } from "./snapshot.js";
import {
  installTypeLabel,
  isProgressStatus,
  needsServerVerification,
  platformLabel,
  statusDetailText,
  statusTone,
} from "./status.js";

function start(scope) {
  const doc = scope.document;
  const root = typeof doc === "object" && doc !== null ? doc.getElementById("app") : null;
  if (root === null) return;
  mountPanel(root, {
    bridge: findBridge(scope),
    setTimeout: (callback, ms) => scope.setTimeout(callback, ms),
    clearTimeout: (id) => scope.clearTimeout(id),
    clipboard: scope.navigator?.clipboard ?? null,
    matchMedia: typeof scope.matchMedia === "function" ? (query) => scope.matchMedia(query) : null,
    keyTarget: doc,
    unloadTarget: scope,
  });
}

start(globalThis);

export {
  isDesktopSnapshot,
  isUtcTimestamp,
  sanitizeServiceText,
  statusTone,
  isProgressStatus,
  statusDetailText,
  needsServerVerification,
  platformLabel,
  installTypeLabel,
  commandErrorMessages,
};
