// What the status hero and the onboarding section say about a snapshot.
import { sanitizeServiceText } from "./service-text.js";

const serverVerificationCodes = ["server_verification_required", "api_invalid_response", "api_unreachable"];
const progressStatuses = ["checking_compatibility", "connecting", "configuring"];
const toneByStatus = {
  not_activated: "neutral",
  checking_compatibility: "active",
  connecting: "active",
  waiting_for_discord: "warning",
  configuring: "active",
  configured: "warning",
  paused: "warning",
  update_available: "warning",
  error: "error",
};

export function needsServerVerification(snapshot) {
  return serverVerificationCodes.includes(snapshot.error_code);
}

export function statusTone(snapshot) {
  if (snapshot.healthy === true && snapshot.status === "configured") return "healthy";
  return Object.prototype.hasOwnProperty.call(toneByStatus, snapshot.status) ? toneByStatus[snapshot.status] : "neutral";
}

export function isProgressStatus(status) {
  return progressStatuses.includes(status);
}

export function statusDetailText(snapshot) {
  if (needsServerVerification(snapshot)) {
    return "Não foi possível confirmar seu acesso com o servidor. Verifique sua conexão e tente novamente.";
  }
  if (snapshot.status === "configured") {
    return snapshot.healthy
      ? "Discord configurado. Conexão verificada."
      : "Discord configurado. A conexão ainda precisa ser verificada.";
  }
  if (snapshot.status === "paused") return "A configuração está temporariamente indisponível.";
  const fallback =
    snapshot.status === "error"
      ? "Confira sua conexão e tente novamente."
      : "Aguarde enquanto o korvelant prepara a conexão.";
  return sanitizeServiceText(snapshot.status_detail, fallback);
}

const platformLabels = { linux: "Linux", macos: "macOS", windows: "Windows" };

export function platformLabel(platform) {
  return Object.prototype.hasOwnProperty.call(platformLabels, platform) ? platformLabels[platform] : String(platform);
}

const installTypeLabels = {
  "": "não detectada",
  none: "não detectada",
  unknown: "não detectada",
  native: "instalação oficial",
  official: "instalação oficial",
  flatpak: "Flatpak",
  snap: "Snap",
  app_bundle: "App oficial (.app)",
};

export function installTypeLabel(installType) {
  const key = String(installType).trim().toLowerCase();
  return Object.prototype.hasOwnProperty.call(installTypeLabels, key) ? installTypeLabels[key] : installType;
}
