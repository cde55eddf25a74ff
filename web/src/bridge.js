// The panel's side of the shell's script bridge. Every failure becomes the panel's own fixed text
// for the command: nothing the program says ever reaches the page.
import { isDesktopSnapshot } from "./snapshot.js";

export const commandErrorMessages = Object.freeze({
  frontend_ready: "Não foi possível abrir a janela.",
  get_snapshot: "Não foi possível consultar o estado do aplicativo.",
  check_compatibility: "Não foi possível verificar a compatibilidade agora.",
  start_pairing: "Não foi possível iniciar a conexão da conta agora.",
  poll_pairing: "Não foi possível verificar a ativação no navegador.",
  cancel_pairing: "Não foi possível cancelar a ativação agora.",
  sign_out: "Não foi possível sair da conta neste momento.",
  check_connection: "Não foi possível verificar a conexão agora.",
  configure_discord: "Não foi possível configurar o Discord agora.",
  set_start_at_login: "Não foi possível atualizar o início com o sistema.",
  acknowledge_relaunch_notice: "Não foi possível registrar a confirmação.",
  get_diagnostics: "Não foi possível carregar o diagnóstico.",
  open_portal_url: "Não foi possível abrir o navegador agora.",
  restore_direct_and_quit: "Não foi possível restaurar a conexão direta e encerrar.",
  quit_app: "Não foi possível encerrar o aplicativo agora.",
});

const notConnectedMessage = "Aplicativo desktop não conectado.";

export class SafeIpcError extends Error {
  constructor(command, safeMessage) {
    super(safeMessage);
    this.name = "SafeIpcError";
    this.command = command;
    this.safeMessage = safeMessage;
  }
}

const commandFailure = (command) => new SafeIpcError(command, commandErrorMessages[command] ?? commandErrorMessages.get_snapshot);

// The shell's bridge, or null in a plain browser. A second page's global of the same name cannot be
// told apart and need not be: the shell answers only its own page.
export function findBridge(scope) {
  return typeof scope.korvelant === "object" && scope.korvelant !== null ? scope.korvelant : null;
}

async function invokeRaw(bridge, command, args) {
  if (bridge === null) throw new SafeIpcError(command, notConnectedMessage);
  try {
    return await bridge.invoke(command, args ?? {});
  } catch {
    throw commandFailure(command);
  }
}

export async function invokeSnapshotCommand(bridge, command, args) {
  const result = await invokeRaw(bridge, command, args);
  if (!isDesktopSnapshot(result)) throw commandFailure(command);
  return result;
}

export async function invokeCommand(bridge, command, args) {
  await invokeRaw(bridge, command, args);
}

export function safeErrorMessage(error, fallback) {
  if (error instanceof SafeIpcError) return error.safeMessage;
  return fallback ?? commandErrorMessages.get_snapshot;
}

const doNothing = () => {};

async function listenEvent(bridge, event, handler) {
  if (bridge === null) return doNothing;
  try {
    const stop = await bridge.listen(event, handler);
    return typeof stop === "function" ? stop : doNothing;
  } catch {
    return doNothing;
  }
}

export function listenSnapshots(bridge, handler) {
  return listenEvent(bridge, "korvelant://snapshot", (payload) => {
    if (isDesktopSnapshot(payload)) handler(payload);
  });
}

export function listenOpenQuit(bridge, handler) {
  return listenEvent(bridge, "korvelant://open-quit", () => handler());
}

export async function copyText(clipboard, text) {
  if (clipboard === null || clipboard === undefined || typeof clipboard.writeText !== "function") return false;
  try {
    await clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
