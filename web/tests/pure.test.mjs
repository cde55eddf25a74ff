import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { isDesktopSnapshot, isUtcTimestamp } from "../src/snapshot.js";
import { sanitizeServiceText } from "../src/service-text.js";
import {
  installTypeLabel,
  isProgressStatus,
  needsServerVerification,
  platformLabel,
  statusDetailText,
  statusTone,
} from "../src/status.js";
import { snapshot } from "./support/fakes.mjs";
import {
  installTypeCases,
  screenedServiceTexts,
  serviceTextRewrites,
  toneTable,
  utcTimestampCases,
} from "./support/tables.mjs";

test("isUtcTimestamp", () => {
  for (const [value, expected] of utcTimestampCases) assert.equal(isUtcTimestamp(value), expected, String(value));
});

describe("isDesktopSnapshot", () => {
  const nullable = ["server_time", "pairing", "account", "policy_notice", "error_code"];
  const keys = Object.keys(snapshot());

  test("the valid base passes, with extra keys ignored", () => {
    assert.equal(isDesktopSnapshot(snapshot()), true);
    assert.equal(isDesktopSnapshot({ ...snapshot(), extra: 1 }), true);
    assert.equal(isDesktopSnapshot(snapshot({ compatibility: { ...snapshot().compatibility, install_type: "squirrel", extra: 1 } })), true);
    assert.equal(isDesktopSnapshot(snapshot({ status_label: "", status_detail: "" })), true);
  });

  test("each key missing fails, null passes only where accepted", () => {
    for (const key of keys) {
      const missing = snapshot();
      delete missing[key];
      assert.equal(isDesktopSnapshot(missing), false, `missing ${key}`);
      assert.equal(isDesktopSnapshot(snapshot({ [key]: null })), nullable.includes(key), `null ${key}`);
    }
  });

  test("a key inherited rather than own counts as missing", () => {
    const base = snapshot();
    const inherited = Object.create({ error_code: null });
    Object.assign(inherited, base);
    delete inherited.error_code;
    assert.equal(isDesktopSnapshot(inherited), false);
  });

  test("wrong types fail", () => {
    const compat = snapshot().compatibility;
    const cases = [
      ["not a record", []],
      ["a list", [snapshot()]],
      ["null", null],
      ["app_version number", snapshot({ app_version: 3 })],
      ["server_time invalid", snapshot({ server_time: "2025-02-29T12:00:00Z" })],
      ["status unknown", snapshot({ status: "Configured" })],
      ["status_label number", snapshot({ status_label: 1 })],
      ["healthy text", snapshot({ healthy: "true" })],
      ["automatic number", snapshot({ automatic: 0 })],
      ["pairing list", snapshot({ pairing: [] })],
      ["pairing code number", snapshot({ pairing: { pairing_id: "a", user_code: 1, verification_url: "u", expires_at: "e" } })],
      ["pairing missing expires_at", snapshot({ pairing: { pairing_id: "a", user_code: "c", verification_url: "u" } })],
      ["compatibility list", snapshot({ compatibility: [] })],
      ["platform other", snapshot({ compatibility: { ...compat, platform: "freebsd" } })],
      ["issues not list", snapshot({ compatibility: { ...compat, issues: "x" } })],
      ["issue not text", snapshot({ compatibility: { ...compat, issues: ["ok", 2] } })],
      ["checked text", snapshot({ compatibility: { ...compat, checked: "yes" } })],
      ["install_type null", snapshot({ compatibility: { ...compat, install_type: null } })],
      ["account email null", snapshot({ account: { email: null, lease_expires_at: null } })],
      ["lease not a timestamp", snapshot({ account: { email: "a", lease_expires_at: "tomorrow" } })],
      ["policy_notice number", snapshot({ policy_notice: 5 })],
    ];
    for (const [name, value] of cases) assert.equal(isDesktopSnapshot(value), false, name);
  });

  test("a pairing's expires_at is not checked as a timestamp", () => {
    const s = snapshot({ pairing: { pairing_id: "p", user_code: "c", verification_url: "u", expires_at: "whenever" } });
    assert.equal(isDesktopSnapshot(s), true);
  });
});

describe("sanitizeServiceText", () => {
  const fallback = "FALLBACK";

  test("screened texts fall back whole", () => {
    for (const text of screenedServiceTexts) assert.equal(sanitizeServiceText(text, fallback), fallback, text);
  });

  test("rewrites and words left alone", () => {
    for (const [text, expected] of serviceTextRewrites) assert.equal(sanitizeServiceText(text, fallback), expected, text);
  });
});

test("tone and pulse by status and health", () => {
  for (const [status, unhealthy, healthy, pulse] of toneTable) {
    assert.equal(statusTone({ status, healthy: false }), unhealthy, status);
    assert.equal(statusTone({ status, healthy: true }), healthy, status);
    assert.equal(isProgressStatus(status), pulse, status);
  }
});

test("detail sentences", () => {
  const verify = "Não foi possível confirmar seu acesso com o servidor. Verifique sua conexão e tente novamente.";
  const cases = [
    [{ status: "error", error_code: "api_unreachable", status_detail: "x" }, verify],
    [{ status: "configured", healthy: true, error_code: "server_verification_required" }, verify],
    [{ status: "paused", error_code: "api_invalid_response" }, verify],
    [{ status: "configured", healthy: true }, "Discord configurado. Conexão verificada."],
    [{ status: "configured", healthy: false }, "Discord configurado. A conexão ainda precisa ser verificada."],
    [{ status: "paused", status_detail: "Pausa" }, "A configuração está temporariamente indisponível."],
    [{ status: "error", status_detail: "Falha no relay" }, "Falha no serviço de conexão"],
    [{ status: "error", status_detail: "veja https://x" }, "Confira sua conexão e tente novamente."],
    [{ status: "connecting", status_detail: "localhost" }, "Aguarde enquanto o korvelant prepara a conexão."],
    [{ status: "error", error_code: "discord_start_timeout", status_detail: "Tempo" }, "Tempo"],
  ];
  for (const [fields, expected] of cases) {
    const s = snapshot({ healthy: false, error_code: null, ...fields });
    assert.equal(statusDetailText(s), expected, JSON.stringify(fields));
  }
  assert.equal(needsServerVerification(snapshot({ error_code: "api_unreachable" })), true);
  assert.equal(needsServerVerification(snapshot({ error_code: "discord_start_timeout" })), false);
});

test("labels", () => {
  assert.deepEqual(["linux", "macos", "windows"].map(platformLabel), ["Linux", "macOS", "Windows"]);
  for (const [value, expected] of installTypeCases) assert.equal(installTypeLabel(value), expected, value);
});
