// Sample snapshots of the browser preview, one per scenario of the preview bar.

export const previewScenarios = Object.freeze([
  { id: "not_activated", label: "Não ativado" },
  { id: "pairing", label: "Ativando" },
  { id: "configured", label: "Conectado" },
  { id: "paused", label: "Pausado" },
  { id: "error", label: "Erro" },
]);

const compatibility = (issues = []) => ({
  checked: true,
  supported: true,
  platform: "linux",
  arch: "x86_64",
  discord_detected: true,
  install_type: "native",
  summary: "Discord encontrado e compatível.",
  issues,
});

const account = { email: "voce@exemplo.com.br", lease_expires_at: "2026-01-05T08:30:00Z" };

function sample(fields) {
  return {
    server_time: "2026-01-05T08:00:00Z",
    app_version: "0.1.3",
    healthy: false,
    automatic: true,
    start_at_login: false,
    relaunch_notice_acked: true,
    pairing: null,
    compatibility: compatibility(),
    account,
    policy_notice: null,
    error_code: null,
    ...fields,
  };
}

export function previewSample(scenario) {
  switch (scenario) {
    case "not_activated":
      return sample({
        status: "not_activated",
        status_label: "Conta não conectada",
        status_detail: "Conecte sua conta para usar o Discord com o korvelant.",
        relaunch_notice_acked: false,
        account: null,
      });
    case "pairing":
      return sample({
        status: "not_activated",
        status_label: "Aguardando ativação",
        status_detail: "Confirme o código no navegador para concluir a ativação.",
        relaunch_notice_acked: false,
        account: null,
        pairing: {
          pairing_id: "6f1c2a9e-3b7d-4c1e-9a52-0d8e4f7b1c33",
          user_code: "KVLT-7Q4M",
          verification_url: "https://korvelant.app/ativar",
          expires_at: "2026-01-05T08:15:00Z",
        },
      });
    case "paused":
      return sample({
        status: "paused",
        status_label: "Configuração pausada",
        status_detail: "A configuração está pausada.",
        policy_notice: "Manutenção programada em andamento. Voltamos em breve.",
      });
    case "error":
      return sample({
        status: "error",
        status_label: "Não foi possível conectar",
        status_detail: "O Discord não respondeu a tempo.",
        error_code: "discord_start_timeout",
        compatibility: compatibility(["O Discord demorou para iniciar."]),
      });
    default:
      return sample({
        status: "configured",
        status_label: "Conectado",
        status_detail: "Discord configurado.",
        healthy: true,
      });
  }
}
