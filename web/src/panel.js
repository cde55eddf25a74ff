// All of the panel's state, its start and end, the intake of snapshots, the user's actions and
// the timers they drive. What is drawn from the state lives in views.js.
import {
  SafeIpcError,
  copyText,
  invokeCommand,
  invokeSnapshotCommand,
  listenOpenQuit,
  listenSnapshots,
  safeErrorMessage,
} from "./bridge.js";
import { previewSample } from "./preview.js";
import { renderPanel, focusSafeExitSection } from "./views.js";

export const pairingPollIntervalMs = 3000;
export const autoSetupDelayMs = 5000;
export const maxAutoSetupAttempts = 2;
const feedbackDurationMs = 4200;
const copyConfirmationMs = 2000;
const automaticStatuses = ["waiting_for_discord", "connecting", "configured"];
const copyFailedMessage = "Não foi possível copiar automaticamente. Selecione o texto manualmente.";

// What the page never draws from a snapshot. The program publishes one on every tick while the
// service's time is known, each with a later `server_time`; redrawing for that would replace every
// element, and with them a screen reader's place, a text selection and a click in progress. The
// report's `checked` is drawn, through whether the relaunch notice shows, so it stays.
const withoutUndrawnFields = (s) => ({
  ...s,
  app_version: null,
  server_time: null,
  automatic: null,
  pairing: s.pairing === null ? null : { ...s.pairing, pairing_id: null, verification_url: null, expires_at: null },
  compatibility: { ...s.compatibility, arch: null },
  account: s.account === null ? null : { ...s.account, lease_expires_at: null },
});
const drawsTheSame = (held, snapshot) =>
  held !== null && JSON.stringify(withoutUndrawnFields(held)) === JSON.stringify(withoutUndrawnFields(snapshot));

const accountEmail = (snapshot) => (snapshot === null ? { none: "snapshot" } : snapshot.account === null ? { none: "account" } : snapshot.account.email);
const sameEmail = (a, b) => (typeof a === "object" && typeof b === "object" ? a.none === b.none : a === b);

// The environment comes from the creator (the page in production, fakes in tests): the bridge or
// null, the timer functions, the clipboard, the media query function and the document.
export class Panel {
  constructor(root, env) {
    this.env = env;
    this.bridge = env.bridge ?? null;
    this.root = root;
    this.isDesktop = this.bridge !== null;
    this.view = "main";
    this.snapshot = null;
    this.previewScenario = "configured";
    this.loadError = null;
    this.busyAction = null;
    this.feedback = null;
    this.pairingCopied = false;
    this.unlistenSnapshot = null;
    this.unlistenOpenQuit = null;
    this.autoSetupTimerId = null;
    this.autoSetupGeneration = 0;
    this.autoSetupAttempts = 0;
    this.autoSetupFailed = false;
    this.pollTimerId = null;
    this.copyTimerId = null;
    this.feedbackTimerId = null;
    this.disposed = false;
    this.handleKeyDown = (event) => {
      if (event.key !== "Escape" || this.view !== "exit") return;
      event.preventDefault();
      this.setView("main");
    };
  }

  async mount() {
    this.env.keyTarget?.addEventListener("keydown", this.handleKeyDown);
    if (!this.isDesktop) {
      this.snapshot = previewSample(this.previewScenario);
      this.render();
      return;
    }
    this.busyAction = "initial_load";
    this.render();
    const stopSnapshots = await listenSnapshots(this.bridge, (snapshot) => {
      if (!this.disposed) this.applySnapshot(snapshot);
    });
    if (this.disposed) return stopSnapshots();
    this.unlistenSnapshot = stopSnapshots;
    const stopOpenQuit = await listenOpenQuit(this.bridge, () => {
      if (!this.disposed) this.openSafeExit();
    });
    if (this.disposed) return stopOpenQuit();
    this.unlistenOpenQuit = stopOpenQuit;
    await this.refreshSnapshot();
  }

  dispose() {
    this.disposed = true;
    this.cancelAutomaticSetup();
    this.env.keyTarget?.removeEventListener("keydown", this.handleKeyDown);
    this.stopPairingPoll();
    this.clearTimer("copyTimerId");
    this.clearTimer("feedbackTimerId");
    for (const field of ["unlistenSnapshot", "unlistenOpenQuit"]) {
      const stop = this[field];
      this[field] = null;
      if (stop !== null) stop();
    }
  }

  render() {
    if (!this.disposed) renderPanel(this);
  }

  clearTimer(field) {
    if (this[field] !== null) this.env.clearTimeout(this[field]);
    this[field] = null;
  }

  // A snapshot that differs from the held one only in what the page does not draw is taken in
  // without a redraw, so the page keeps its elements; the controls read `this.snapshot` when they
  // act. A caller that changed what the page draws itself (the busy key) asks for the redraw.
  applySnapshot(snapshot, { redraw = false } = {}) {
    const held = this.snapshot;
    const noticeFellBack = held !== null && held.relaunch_notice_acked && !snapshot.relaunch_notice_acked;
    if (!sameEmail(accountEmail(held), accountEmail(snapshot)) || noticeFellBack) {
      this.cancelAutomaticSetup();
      this.autoSetupAttempts = 0;
      this.autoSetupFailed = false;
    }
    this.snapshot = snapshot;
    this.loadError = null;
    this.syncPairingPoll();
    this.syncAutomaticSetup();
    if (redraw || !drawsTheSame(held, snapshot)) this.render();
  }

  async refreshSnapshot() {
    this.busyAction = "initial_load";
    this.render();
    try {
      const snapshot = await invokeSnapshotCommand(this.bridge, "get_snapshot");
      if (this.disposed) return;
      this.busyAction = null;
      this.applySnapshot(snapshot, { redraw: true });
    } catch (error) {
      if (this.disposed) return;
      this.busyAction = null;
      this.loadError = safeErrorMessage(error, "Não foi possível consultar o estado do aplicativo.");
      this.render();
    }
  }

  async runSnapshotAction(busyKey, call, successText) {
    if (this.busyAction !== null) return;
    this.busyAction = busyKey;
    this.feedback = null;
    this.render();
    try {
      const snapshot = await call();
      if (this.disposed) return;
      this.busyAction = null;
      this.applySnapshot(snapshot, { redraw: true });
      if (successText !== undefined) this.showFeedback(successText, "success");
    } catch (error) {
      if (this.disposed) return;
      this.busyAction = null;
      this.showFeedback(safeErrorMessage(error), "error");
    }
  }

  snapshotAction(command, args, successText) {
    return this.runSnapshotAction(command, () => invokeSnapshotCommand(this.bridge, command, args), successText);
  }

  showPreview(scenario, text, tone = "info") {
    if (scenario !== undefined) {
      this.previewScenario = scenario;
      this.snapshot = previewSample(scenario);
    }
    if (text !== undefined) this.showFeedback(text, tone);
    else this.render();
  }

  selectPreviewScenario(scenario) {
    this.previewScenario = scenario;
    this.snapshot = previewSample(scenario);
    this.feedback = null;
    this.render();
  }

  handleCheckCompatibility() {
    if (!this.isDesktop) return this.showPreview(undefined, "Compatibilidade verificada na prévia.");
    return this.snapshotAction("check_compatibility");
  }

  handleStartPairing() {
    if (!this.isDesktop) return this.showPreview("pairing");
    return this.snapshotAction("start_pairing");
  }

  handleCancelPairing() {
    if (!this.isDesktop) return this.showPreview("not_activated");
    this.stopPairingPoll();
    return this.snapshotAction("cancel_pairing");
  }

  handleConfigureDiscord() {
    if (!this.isDesktop) return this.showPreview("configured", "Prévia atualizada para estado conectado.", "success");
    return this.snapshotAction("configure_discord");
  }

  handleCheckConnection() {
    if (!this.isDesktop) return this.showPreview(undefined, "Prévia no navegador: verificação real requer o aplicativo desktop.");
    return this.snapshotAction("check_connection", undefined, "Verificação concluída.");
  }

  handleToggleStartAtLogin() {
    if (this.snapshot === null) return undefined;
    if (!this.isDesktop) {
      this.snapshot = { ...this.snapshot, start_at_login: !this.snapshot.start_at_login };
      return this.render();
    }
    return this.snapshotAction("set_start_at_login", { enabled: !this.snapshot.start_at_login });
  }

  handleSignOut() {
    // Marked failed before the command, so the setup is not armed again while the sign-out runs
    // nor after it fails; the snapshot of a successful sign-out clears the mark.
    this.cancelAutomaticSetup();
    this.autoSetupFailed = true;
    if (!this.isDesktop) return this.showPreview("not_activated", "Sessão encerrada na prévia.");
    this.stopPairingPoll();
    return this.snapshotAction("sign_out", undefined, "Você saiu da conta.");
  }

  async handlePortalOpen(target) {
    if (!this.isDesktop) {
      return this.showPreview(undefined, "Prévia no navegador: a abertura de links do portal ocorre no aplicativo desktop.");
    }
    try {
      await invokeCommand(this.bridge, "open_portal_url", { target });
    } catch (error) {
      if (!this.disposed) this.showFeedback(safeErrorMessage(error), "error");
    }
    return undefined;
  }

  async runExitCommand(command) {
    if (this.busyAction !== null) return;
    this.busyAction = command;
    this.render();
    try {
      // On success the busy key stays: the application is ending.
      await invokeCommand(this.bridge, command);
    } catch (error) {
      if (this.disposed) return;
      this.busyAction = null;
      this.showFeedback(safeErrorMessage(error), "error");
    }
  }

  handleRestoreDirectAndQuit() {
    if (!this.isDesktop) {
      return this.showPreview(undefined, "Prévia no navegador: a restauração direta e saída ocorre apenas no aplicativo desktop.");
    }
    return this.runExitCommand("restore_direct_and_quit");
  }

  handleQuitApp() {
    if (!this.isDesktop) {
      return this.showPreview(undefined, "Prévia no navegador: o encerramento do serviço ocorre apenas no aplicativo desktop.");
    }
    return this.runExitCommand("quit_app");
  }

  async handleCopyText(text) {
    const copied = await copyText(this.env.clipboard, text);
    if (this.disposed) return;
    if (copied) this.setPairingCopied();
    else this.showFeedback(copyFailedMessage, "error");
  }

  setView(view) {
    if (view === this.view) return;
    this.view = view;
    this.syncAutomaticSetup();
    this.render();
    if (view === "main") this.focusByKey("header-exit");
  }

  openSafeExit() {
    this.setView("exit");
    focusSafeExitSection(this);
  }

  focusByKey(key) {
    const element = this.root.querySelector(`[data-focus-key="${key}"]`);
    element?.focus({ preventScroll: true });
  }

  prefersReducedMotion() {
    return typeof this.env.matchMedia === "function" && this.env.matchMedia("(prefers-reduced-motion: reduce)").matches;
  }

  showFeedback(text, tone = "info", duration = feedbackDurationMs) {
    this.feedback = { text, tone };
    this.restartClearingTimer("feedbackTimerId", duration, () => {
      this.feedback = null;
    });
  }

  setPairingCopied() {
    this.pairingCopied = true;
    this.restartClearingTimer("copyTimerId", copyConfirmationMs, () => {
      this.pairingCopied = false;
    });
  }

  // The newest mark always gets its full time: the previous timer goes, a fresh one is armed.
  restartClearingTimer(field, ms, clear) {
    this.clearTimer(field);
    this[field] = this.env.setTimeout(() => {
      clear();
      this[field] = null;
      this.render();
    }, ms);
    this.render();
  }

  hasPairing() {
    return this.snapshot !== null && this.snapshot.pairing !== null;
  }

  syncPairingPoll() {
    if (!this.isDesktop || this.disposed || !this.hasPairing()) return this.stopPairingPoll();
    if (this.pollTimerId !== null) return undefined;
    this.pollTimerId = this.env.setTimeout(() => this.pollPairing(), pairingPollIntervalMs);
    return undefined;
  }

  async pollPairing() {
    this.pollTimerId = null;
    if (this.disposed || !this.isDesktop || !this.hasPairing()) return;
    try {
      const snapshot = await invokeSnapshotCommand(this.bridge, "poll_pairing");
      if (!this.disposed) this.applySnapshot(snapshot);
    } catch {
      if (!this.disposed && this.hasPairing()) this.syncPairingPoll();
    }
  }

  stopPairingPoll() {
    this.clearTimer("pollTimerId");
  }

  canStartAutomatically() {
    const s = this.snapshot;
    return (
      this.isDesktop &&
      !this.disposed &&
      s !== null &&
      s.account !== null &&
      !s.relaunch_notice_acked &&
      s.pairing === null &&
      s.compatibility.checked &&
      s.compatibility.supported &&
      (s.policy_notice === null || s.policy_notice === "") &&
      automaticStatuses.includes(s.status)
    );
  }

  syncAutomaticSetup() {
    if (!this.canStartAutomatically() || this.view !== "main") return this.cancelAutomaticSetup();
    if (
      this.busyAction !== null ||
      this.autoSetupTimerId !== null ||
      this.autoSetupFailed ||
      this.autoSetupAttempts >= maxAutoSetupAttempts
    ) {
      return undefined;
    }
    const generation = this.autoSetupGeneration;
    this.autoSetupTimerId = this.env.setTimeout(() => this.attemptAutomaticSetup(generation), autoSetupDelayMs);
    return undefined;
  }

  async attemptAutomaticSetup(generation) {
    this.autoSetupTimerId = null;
    if (generation !== this.autoSetupGeneration || !this.canStartAutomatically() || this.view !== "main" || this.busyAction !== null) {
      return;
    }
    this.autoSetupAttempts += 1;
    this.busyAction = "acknowledge_relaunch_notice";
    this.render();
    try {
      const snapshot = await invokeSnapshotCommand(this.bridge, "acknowledge_relaunch_notice");
      if (!this.disposed && generation === this.autoSetupGeneration) {
        this.busyAction = null;
        this.applySnapshot(snapshot, { redraw: true });
      }
    } catch {
      if (!this.disposed && generation === this.autoSetupGeneration) {
        this.autoSetupFailed = this.autoSetupAttempts >= maxAutoSetupAttempts;
      }
    }
    if (this.disposed) return;
    if (this.busyAction === "acknowledge_relaunch_notice") this.busyAction = null;
    this.syncAutomaticSetup();
    this.render();
  }

  cancelAutomaticSetup() {
    this.autoSetupGeneration += 1;
    this.clearTimer("autoSetupTimerId");
  }

  retryAutomaticSetup() {
    this.autoSetupAttempts = 0;
    this.autoSetupFailed = false;
    this.syncAutomaticSetup();
    this.render();
  }
}

const readyAttempts = 20;
const readyAttemptLimitMs = 250;
const readyPauseMs = 100;

// Lets the program reveal its window; it reveals it on the page's load all the same, so a signal
// that never gets through is dropped without a trace.
export async function signalFrontendReady(bridge, timers) {
  if (bridge === null) return;
  const pause = () => new Promise((resolve) => timers.setTimeout(resolve, readyPauseMs));
  for (let attempt = 1; attempt <= readyAttempts; attempt += 1) {
    let timerId = null;
    const limit = new Promise((_, reject) => {
      timerId = timers.setTimeout(
        () => reject(new SafeIpcError("frontend_ready", "Não foi possível abrir a janela.")),
        readyAttemptLimitMs,
      );
    });
    try {
      await Promise.race([invokeCommand(bridge, "frontend_ready"), limit]);
      return;
    } catch {
      // Dropped: the next attempt follows after a pause.
    } finally {
      timers.clearTimeout(timerId);
    }
    if (attempt < readyAttempts) await pause();
  }
}

export function mountPanel(root, env) {
  const panel = new Panel(root, env);
  panel.mount();
  signalFrontendReady(panel.bridge, env);
  env.unloadTarget?.addEventListener("pagehide", () => panel.dispose());
  return panel;
}
