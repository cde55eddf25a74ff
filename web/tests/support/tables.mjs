// Case tables of the panel's pure helpers, shared by the node tests and the same checks in WebKit
// (web/tests/webkit/), where the engine's own regular expressions and dates run them.

// [value, whether it is a UTC timestamp]
export const utcTimestampCases = [
  ["2026-01-05T08:30:00Z", true],
  ["2026-01-05T08:30:00.123456+00:00", true],
  ["2026-01-05T08:30:00.1234567891234Z", true],
  ["2024-02-29T12:00:00Z", true],
  ["0000-02-29T00:00:00Z", true],
  ["0099-12-31T23:59:59Z", true],
  ["9999-12-31T23:59:59Z", true],
  ["2025-02-29T12:00:00Z", false],
  ["2026-02-30T00:00:00Z", false],
  ["2026-13-01T00:00:00Z", false],
  ["2026-00-10T00:00:00Z", false],
  ["2026-01-05T24:00:00Z", false],
  ["2026-01-05T23:60:00Z", false],
  ["2026-01-05T23:59:60Z", false],
  ["2026-01-05T08:30:00+01:00", false],
  ["2026-01-05T08:30:00z", false],
  ["2026-01-05t08:30:00Z", false],
  ["2026-01-05T08:30:00.Z", false],
  ["2026-01-05T08:30Z", false],
  ["26-01-05T08:30:00Z", false],
  ["2026-01-05T08:30:00Z ", false],
  ["", false],
  [null, false],
  [1736065800, false],
];

// Service texts the sanitizer replaces whole with the fallback.
export const screenedServiceTexts = [
  "veja http://x", "HTTPS://exemplo.com", "em 127.0.0.1:8080", "meulocalhostinho", "LocalHost",
  "arquivo PAC", "o pac falhou", "método Connect", "versão BETA", "betaé liberada", "plano Grátis",
  "GRATIS", "Diagnóstico", "DIAGNOSTICO completo", "(beta)",
];

// [service text, as shown]
export const serviceTextRewrites = [
  ["Ative sua conta para conectar o Discord pelo proxy seletivo.", "Ative sua conta para conectar o Discord pela conexão do korvelant."],
  ["Falha no proxy seletivo", "Falha na conexão do korvelant"],
  ["PROXY SELETIVO ativo", "conexão do korvelant ativo"],
  ["Não há credencial ativa do relay. Verifique sua conexão ou conta.", "Não há autorização ativa do serviço de conexão. Verifique sua conexão ou conta."],
  ["Credencial do relay atualizada.", "autorização do serviço de conexão atualizada."],
  ["Proxy parado", "conexão do korvelant parado"],
  ["RELAY fora", "serviço de conexão fora"],
  ["relayé", "serviço de conexãoé"],
  ["o Túnel caiu; TÚNEL", "o conexão caiu; conexão"],
  ["relays proxys betas credenciais", "relays proxys betas credenciais"],
  ["beta_1 relay_x proxy2", "beta_1 relay_x proxy2"],
  ["custa $& e $1", "custa $& e $1"],
  ["", ""],
];

// [status, tone when unhealthy, tone when healthy, pulse]
export const toneTable = [
  ["not_activated", "neutral", "neutral", false],
  ["checking_compatibility", "active", "active", true],
  ["connecting", "active", "active", true],
  ["waiting_for_discord", "warning", "warning", false],
  ["configuring", "active", "active", true],
  ["configured", "warning", "healthy", false],
  ["paused", "warning", "warning", false],
  ["update_available", "warning", "warning", false],
  ["error", "error", "error", false],
  ["unknown", "neutral", "neutral", false],
];

// [install type, label]
export const installTypeCases = [
  ["", "não detectada"],
  ["  ", "não detectada"],
  ["none", "não detectada"],
  ["Unknown", "não detectada"],
  ["native", "instalação oficial"],
  ["OFFICIAL", "instalação oficial"],
  ["flatpak", "Flatpak"],
  ["  SNAP  ", "Snap"],
  ["app_bundle", "App oficial (.app)"],
  ["squirrel", "squirrel"],
  [" Squirrel ", " Squirrel "],
];
