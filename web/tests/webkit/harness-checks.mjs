// The panel in a real WebKitGTK window, through korvelant-panel-harness: the pure tables again in
// the engine, what each state shows, the content security policy, computed styles, reduced motion,
// the browser preview, the typeface, and screenshots of every main state for review.
//
//   node web/tests/webkit/harness-checks.mjs HARNESS ARTIFACT_DIR     (under scripts/with-display)
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, test } from "node:test";
import { isDesktopSnapshot, isUtcTimestamp } from "../../src/snapshot.js";
import { sanitizeServiceText } from "../../src/service-text.js";
import { installTypeLabel, isProgressStatus, statusTone } from "../../src/status.js";
import { pairing, snapshot, waiting } from "../support/fakes.mjs";
import { installTypeCases, screenedServiceTexts, serviceTextRewrites, toneTable, utcTimestampCases } from "../support/tables.mjs";

const [harnessPath, artifactDir] = process.argv.slice(2);
if (harnessPath === undefined || artifactDir === undefined) {
  console.error("usage: harness-checks.mjs HARNESS ARTIFACT_DIR");
  process.exit(2);
}
mkdirSync(artifactDir, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "korvelant-panel-"));
after(() => rmSync(work, { recursive: true, force: true }));

let fileCount = 0;
function jsonFile(value) {
  const path = join(work, `${++fileCount}.json`);
  writeFileSync(path, JSON.stringify(value));
  return path;
}

// Runs the harness once; its parsed report, or a failure that carries what it printed.
function runHarness(args) {
  return new Promise((resolve, reject) => {
    execFile(harnessPath, args, { timeout: 90_000, maxBuffer: 16 * 1024 * 1024 }, (error, stdout, stderr) => {
      const line = stdout.trim().split("\n").pop() ?? "";
      let report = null;
      try {
        report = JSON.parse(line);
      } catch {
        // reported below
      }
      if (error !== null || report === null || "error" in report) {
        reject(new Error(`harness ${args.join(" ")}\n${stdout}\n${stderr.slice(-4000)}`));
      } else {
        resolve(report);
      }
    });
  });
}

// Helpers every page script starts with.
const prelude = `
const $ = (s) => document.querySelector(s);
const $$ = (s) => [...document.querySelectorAll(s)];
const byKey = (k) => $('[data-focus-key="' + k + '"]');
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (test, ms = 20000) => { for (let t = 0; t < ms && !test(); t += 50) await pause(50); return test(); };
`;
const page = (body) => prelude + body;

// What a state shows, in one value.
const facts = page(`
const dot = $(".status-dot");
const button = (b) => ({ key: b.getAttribute("data-focus-key"), text: b.textContent, disabled: b.hasAttribute("disabled"),
                         ariaDisabled: b.getAttribute("aria-disabled") });
const strip = $(".feedback-strip");
return {
  title: $(".status-hero__title, .section-title")?.textContent ?? null,
  detail: $(".status-hero__detail")?.textContent ?? null,
  tone: dot?.getAttribute("data-tone") ?? null,
  pulse: dot?.classList.contains("status-dot--pulse") ?? false,
  buttons: $$("button").map(button),
  feedback: strip === null ? null : { className: strip.className, text: strip.textContent },
  text: document.body.textContent,
  active: document.activeElement?.getAttribute("data-focus-key") ?? document.activeElement?.getAttribute("data-section") ?? null,
};`);

const keyOf = (shown, key) => shown.buttons.find((b) => b.key === key);

const activated = (fields) => snapshot({ healthy: false, ...fields });
const notActivated = (fields = {}) =>
  snapshot({ status: "not_activated", status_label: "Ative sua conta", status_detail: "Conecte sua conta.", healthy: false, account: null, ...fields });
const serverVerification = activated({ status: "configured", error_code: "server_verification_required", status_label: "Conectado" });

// Each main state: the harness arguments, what shows it is drawn (waited for, however slow the
// machine), the page scripts that bring it about, and what it must show.
const states = [
  {
    name: "loading",
    ready: `$(".status-hero__title")?.textContent === "Verificando estado…"`,
    args: ["--answer", "get_snapshot=hold"],
    check: (s) => {
      assert.equal(s.title, "Verificando estado…");
      assert.equal(s.pulse, true);
    },
  },
  {
    name: "unavailable",
    ready: `byKey("retry-load") !== null`,
    args: ["--answer", "get_snapshot=!segredo do programa"],
    check: (s) => {
      assert.equal(s.title, "Serviço indisponível");
      assert.equal(s.detail, "Não foi possível consultar o estado do aplicativo.");
      assert.equal(keyOf(s, "retry-load").text, "Tentar novamente");
      assert.equal(s.text.includes("segredo"), false);
    },
  },
  {
    name: "onboarding",
    ready: `byKey("start-pairing") !== null`,
    args: () => ["--snapshot", jsonFile(notActivated())],
    check: (s) => {
      assert.equal(s.tone, "neutral");
      assert.equal(keyOf(s, "start-pairing").text, "Conectar conta pelo navegador");
    },
  },
  {
    name: "pairing",
    ready: `$(".pairing-code") !== null`,
    args: () => ["--snapshot", jsonFile(notActivated({ pairing }))],
    check: (s) => {
      assert.match(s.text, /ABCD-1234/);
      assert.match(s.text, /Aguardando confirmação no navegador…/);
      assert.ok(keyOf(s, "copy-pairing-code"));
      assert.ok(keyOf(s, "cancel-pairing"));
    },
  },
  {
    name: "countdown",
    ready: `byKey("cancel-auto-setup") !== null`,
    args: () => ["--snapshot", jsonFile(waiting())],
    check: (s) => {
      assert.match(s.text, /Em 5 segundos, o Discord pode reiniciar e interromper chamadas\./);
      assert.equal(keyOf(s, "cancel-auto-setup").text, "Sair");
    },
  },
  {
    name: "failed-notice",
    ready: `byKey("retry-auto-setup") !== null`,
    args: () => ["--snapshot", jsonFile(waiting()), "--answer", "acknowledge_relaunch_notice=!segredo"],
    check: (s, report) => {
      assert.match(s.text, /Não foi possível iniciar\. Confira a conexão e tente novamente\./);
      assert.equal(report.commands.filter((c) => c.name === "acknowledge_relaunch_notice").length, 2);
      assert.equal(s.text.includes("segredo"), false);
    },
  },
  {
    name: "tone-healthy",
    ready: `$('.status-dot[data-tone="healthy"]') !== null`,
    args: () => ["--snapshot", jsonFile(snapshot())],
    check: (s) => assert.deepEqual([s.tone, s.pulse, s.title], ["healthy", false, "Conectado"]),
  },
  {
    name: "tone-warning",
    ready: `$('.status-dot[data-tone="warning"]') !== null`,
    args: () => ["--snapshot", jsonFile(activated({ status: "paused", status_label: "Pausado", policy_notice: "Pausa programada." }))],
    check: (s) => {
      assert.equal(s.tone, "warning");
      assert.match(s.text, /Pausa programada\./);
    },
  },
  {
    name: "tone-error",
    ready: `byKey("retry-connection") !== null`,
    args: () => ["--snapshot", jsonFile(activated({ status: "error", status_label: "Falha", status_detail: "Falha no relay", error_code: "discord_start_timeout" }))],
    check: (s) => {
      assert.deepEqual([s.tone, s.detail], ["error", "Falha no serviço de conexão"]);
      assert.equal(keyOf(s, "retry-connection").text, "Tentar novamente");
    },
  },
  {
    name: "tone-active",
    ready: `$('.status-dot[data-tone="active"]') !== null && $(".status-hero__title").textContent === "Conectando"`,
    args: () => ["--snapshot", jsonFile(activated({ status: "connecting", status_label: "Conectando", status_detail: "Preparando." }))],
    check: (s) => assert.deepEqual([s.tone, s.pulse], ["active", true]),
  },
  {
    name: "server-verification",
    ready: `byKey("retry-connection") !== null`,
    args: () => ["--snapshot", jsonFile(serverVerification)],
    check: (s) => {
      assert.equal(s.detail, "Não foi possível confirmar seu acesso com o servidor. Verifique sua conexão e tente novamente.");
      assert.equal(keyOf(s, "retry-connection").text, "Verificar novamente");
    },
  },
  {
    name: "update-available",
    ready: `byKey("open-account-action") !== null`,
    args: () => ["--snapshot", jsonFile(activated({ status: "update_available", status_label: "Atualização disponível" }))],
    check: (s) => assert.equal(keyOf(s, "open-account-action").text, "Atualizar aplicativo"),
  },
  {
    // Busy: the switch keeps the focus and only says it is unavailable; buttons are disabled.
    name: "switch-busy",
    ready: `$('[role="switch"]') !== null`,
    args: () => ["--snapshot", jsonFile(snapshot()), "--answer", "set_start_at_login=hold"],
    evals: [page(`$('[role="switch"]').focus(); $('[role="switch"]').click(); await pause(300);`)],
    check: (s, report) => {
      const sw = report.final.switch;
      assert.deepEqual(sw, { disabled: false, ariaDisabled: "true", focused: true });
      assert.equal(keyOf(s, "sign-out").disabled, true);
      assert.deepEqual(report.commands.at(-1), { name: "set_start_at_login", args: { enabled: true } });
    },
    extra: page(`const sw = $('[role="switch"]');
return { disabled: sw.hasAttribute("disabled"), ariaDisabled: sw.getAttribute("aria-disabled"), focused: document.activeElement === sw };`),
  },
  {
    name: "exit-idle",
    ready: `$(".section-title") !== null`,
    args: () => ["--snapshot", jsonFile(snapshot()), "--emit", "korvelant://open-quit"],
    check: (s) => {
      assert.equal(s.title, "Sair do korvelant?");
      assert.equal(s.active, "restore-direct-quit");
    },
  },
  {
    name: "exit-busy",
    ready: `byKey("quit-app") !== null`,
    args: () => ["--snapshot", jsonFile(snapshot()), "--answer", "quit_app=hold", "--emit", "korvelant://open-quit"],
    evals: [page(`byKey("quit-app").click(); await pause(300);`)],
    check: (s) => {
      assert.match(keyOf(s, "quit-app").text, /Saindo…/);
      assert.equal(keyOf(s, "quit-app").disabled, true);
      assert.equal(keyOf(s, "restore-direct-quit").disabled, true);
    },
  },
  {
    name: "feedback-success",
    ready: `byKey("retry-connection") !== null`,
    args: () => ["--snapshot", jsonFile(serverVerification)],
    evals: [page(`byKey("retry-connection").click(); await until(() => $(".feedback-strip") !== null);`)],
    check: (s) => assert.deepEqual(s.feedback, { className: "feedback-strip feedback-strip--success", text: "Verificação concluída." }),
  },
  {
    name: "feedback-error",
    ready: `byKey("retry-connection") !== null`,
    args: () => ["--snapshot", jsonFile(serverVerification), "--answer", "check_connection=!segredo"],
    evals: [page(`byKey("retry-connection").click(); await until(() => $(".feedback-strip") !== null);`)],
    check: (s) => {
      assert.deepEqual(s.feedback, { className: "feedback-strip feedback-strip--error", text: "Não foi possível verificar a conexão agora." });
      assert.equal(s.text.includes("segredo"), false);
    },
  },
  {
    name: "feedback-info",
    ready: `byKey("preview-not_activated") !== null`,
    args: ["--preview"],
    evals: [page(`byKey("preview-not_activated").click(); byKey("check-compatibility").click(); await until(() => $(".feedback-strip") !== null);`)],
    check: (s) => assert.deepEqual(s.feedback, { className: "feedback-strip feedback-strip--info", text: "Compatibilidade verificada na prévia." }),
  },
  {
    name: "preview",
    ready: `$(".preview-bar") !== null`,
    args: ["--preview"],
    check: (s, report) => {
      assert.match(s.text, /Prévia no navegador · aplicativo desktop não conectado/);
      assert.equal(s.buttons.filter((b) => b.key?.startsWith("preview-")).length, 5);
      assert.deepEqual(report.commands, []);
    },
  },
];

const argsOf = (state) => (typeof state.args === "function" ? state.args() : state.args);
const shot = (state, scheme, size) => ["--size", size, "--screenshot", join(artifactDir, `${state.name}-${scheme}-${size}.png`)];

describe("each main state in WebKit, with its screenshots", { concurrency: 2 }, () => {
  for (const state of states) {
    test(state.name, async () => {
      const setup = [page(`return await until(() => ${state.ready}, 30000);`), ...(state.evals ?? [])].flatMap((js) => ["--eval", js]);
      const checks = [...(state.extra ? [state.extra] : []), facts].flatMap((js) => ["--eval", js]);
      const report = await runHarness([...argsOf(state), ...setup, ...checks, ...shot(state, "light", "420x620")]);
      assert.equal(report.evals[0], true, "the state was drawn");
      const shown = report.evals.at(-1);
      if (state.extra) report.final = { switch: report.evals.at(-2) };
      state.check(shown, report);
      await Promise.all([
        runHarness([...argsOf(state), ...setup, ...shot(state, "light", "360x460")]),
        runHarness([...argsOf(state), ...setup, "--dark", ...shot(state, "dark", "420x620")]),
        runHarness([...argsOf(state), ...setup, "--dark", ...shot(state, "dark", "360x460")]),
      ]);
    });
  }
});

describe("the panel in WebKit", { concurrency: 2 }, () => {
  test("the pure helpers give in the page what they give in node", async () => {
    const base = snapshot();
    const variants = [base, { ...base, extra: 1 }, [], null, { ...base, compatibility: null }, { ...base, compatibility: [] }];
    for (const key of Object.keys(base)) {
      const missing = { ...base };
      delete missing[key];
      variants.push(missing, { ...base, [key]: null }, { ...base, [key]: 7 }, { ...base, [key]: [] });
    }
    const input = {
      utc: utcTimestampCases.map(([value]) => value),
      texts: [...screenedServiceTexts, ...serviceTextRewrites.map(([text]) => text)],
      statuses: toneTable.map(([status]) => status),
      installs: installTypeCases.map(([value]) => value),
      snapshots: variants,
    };
    const run = (m, i) => ({
      utc: i.utc.map((v) => m.isUtcTimestamp(v)),
      texts: i.texts.map((t) => m.sanitizeServiceText(t, "FALLBACK")),
      tones: i.statuses.map((status) => [m.statusTone({ status, healthy: false }), m.statusTone({ status, healthy: true }), m.isProgressStatus(status)]),
      installs: i.installs.map((v) => m.installTypeLabel(v)),
      snapshots: i.snapshots.map((s) => m.isDesktopSnapshot(s)),
    });
    const report = await runHarness([
      "--preview",
      "--eval",
      `const m = await import(document.querySelector('script[type="module"]').src);
       const i = ${JSON.stringify(input)};
       return (${run.toString()})(m, i);`,
    ]);
    const node = run({ isUtcTimestamp, sanitizeServiceText, statusTone, isProgressStatus, installTypeLabel, isDesktopSnapshot }, input);
    assert.deepEqual(report.evals[0], node);
    assert.deepEqual(node.utc, utcTimestampCases.map(([, expected]) => expected));
  });

  test("the policy: no inline script, no eval, no loopback connection; data images load", async () => {
    let connections = 0;
    const server = createServer((socket) => {
      connections += 1;
      socket.destroy();
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const { port } = server.address();
    try {
      const report = await runHarness([
        "--preview",
        "--eval",
        page(`
const inline = document.createElement("script");
inline.textContent = "window.inlineRan = true;";
document.head.append(inline);
let evalOutcome = "ran";
try { eval("1"); } catch (e) { evalOutcome = e.name; }
const fetched = await fetch("http://127.0.0.1:${port}/").then(() => "fetched", (e) => e.name);
const load = (src) => new Promise((r) => { const img = new Image(); img.onload = () => r("loaded"); img.onerror = () => r("refused"); img.src = src; });
const remoteImage = await load("http://127.0.0.1:${port}/x.png");
const dataImage = await load("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
await pause(200);
return { inlineRan: window.inlineRan === true, evalOutcome, fetched, remoteImage, dataImage };`),
      ]);
      assert.deepEqual(report.evals[0], { inlineRan: false, evalOutcome: "EvalError", fetched: "TypeError", remoteImage: "refused", dataImage: "loaded" });
    } finally {
      server.close();
    }
    assert.equal(connections, 0);
  });

  const styles = page(`
await until(() => $(".btn--primary") !== null);
const primary = getComputedStyle($(".btn--primary")).backgroundColor;
const textButton = getComputedStyle($(".text-button:not(.text-button--muted)")).color;
const logos = $$(".brand-logo").filter((l) => getComputedStyle(l).display !== "none").length;
return { card: $(".panel-shell").getBoundingClientRect().width, primary, textButton, logos };`);
  const withButtons = () => ["--snapshot", jsonFile(serverVerification)];

  for (const [scheme, extra, textButton] of [["light", [], null], ["dark", ["--dark"], "rgb(182, 173, 255)"]]) {
    test(`computed styles, ${scheme}`, async () => {
      const [narrow, wide] = await Promise.all(
        ["400x620", "500x620"].map((size) => runHarness([...withButtons(), ...extra, "--size", size, "--eval", styles])),
      );
      assert.equal(narrow.evals[0].card, 376);
      assert.equal(wide.evals[0].card, 440);
      for (const { evals } of [narrow, wide]) {
        assert.equal(evals[0].primary, "rgb(73, 69, 255)");
        assert.equal(evals[0].logos, 1);
        if (textButton !== null) assert.equal(evals[0].textButton, textButton);
      }
    });
  }

  // fonts.check and the computed font-family say yes even with no face embedded; only the faces
  // that fonts.load hands back, loaded, show that the typeface came from the embedded table.
  const faces = page(`
await document.fonts.ready;
const loaded = {};
for (const weight of [400, 500, 600]) {
  const found = await document.fonts.load(weight + " 16px Chillax");
  loaded[weight] = found.map((f) => ({ family: f.family, weight: f.weight, style: f.style, display: f.display, status: f.status }));
}
return loaded;`);
  const face = (weight) => [{ family: "Chillax", weight: String(weight), style: "normal", display: "swap", status: "loaded" }];

  for (const [name, args] of [["the panel", () => ["--snapshot", jsonFile(snapshot())]], ["the browser preview", () => ["--preview"]]]) {
    test(`${name} draws in its embedded Chillax faces 400, 500 and 600`, async () => {
      const report = await runHarness([...args(), "--eval", faces]);
      assert.deepEqual(report.evals[0], { 400: face(400), 500: face(500), 600: face(600) });
    });
  }

  test("reduced motion stops the pulse", async () => {
    const pulse = page(`return getComputedStyle($(".status-dot--pulse")).animationName;`);
    const [moving, still] = await Promise.all([
      runHarness(["--answer", "get_snapshot=hold", "--eval", pulse]),
      runHarness(["--answer", "get_snapshot=hold", "--reduced-motion", "--eval", pulse]),
    ]);
    assert.notEqual(moving.evals[0], "none");
    assert.equal(still.evals[0], "none");
  });

  test("focus: kept across a render, never onto a disabled button, Escape and the exit view while busy", async () => {
    const report = await runHarness([
      "--snapshot",
      jsonFile(snapshot()),
      "--answer",
      "sign_out=hold",
      "--eval",
      page(`await until(() => $('[role="switch"]') !== null);
const sw = $('[role="switch"]'); sw.focus(); sw.click();
await until(() => $('[role="switch"]').getAttribute("aria-disabled") !== "true");
return document.activeElement.getAttribute("data-focus-key") ?? document.activeElement.id;`),
      "--eval",
      page(`byKey("sign-out").focus(); byKey("sign-out").click(); await pause(300);
return { signOutDisabled: byKey("sign-out").hasAttribute("disabled"), onSignOut: document.activeElement === byKey("sign-out") };`),
      "--eval",
      page(`byKey("header-exit").click(); await pause(100);
const busyExit = { title: $(".section-title")?.textContent, active: document.activeElement.getAttribute("data-section") };
document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
await pause(100);
return { busyExit, afterEscape: $(".section-title") === null };`),
    ]);
    const [afterToggle, signOut, exit] = report.evals;
    assert.match(String(afterToggle), /start-at-login/);
    assert.deepEqual(signOut, { signOutDisabled: true, onSignOut: false });
    assert.deepEqual(exit, { busyExit: { title: "Sair do korvelant?", active: "safe-exit" }, afterEscape: true });
    assert.deepEqual(report.commands.map((c) => c.name).slice(-2), ["set_start_at_login", "sign_out"]);
  });

  test("the program's open-quit while a command runs opens the exit view with its section focused", async () => {
    const report = await runHarness([
      "--answer",
      "get_snapshot=hold",
      "--emit",
      "korvelant://open-quit",
      "--eval",
      page(`await until(() => $(".section-title") !== null);
return { active: document.activeElement.getAttribute("data-section"), quitDisabled: byKey("quit-app").hasAttribute("disabled") };`),
    ]);
    assert.deepEqual(report.evals[0], { active: "safe-exit", quitDisabled: true });
  });

  test("the preview has no bridge and sends nothing", async () => {
    const report = await runHarness(["--preview", "--eval", "return typeof window.korvelant;"]);
    assert.deepEqual(report, { evals: ["undefined"], commands: [] });
  });

  test("a script that throws fails the run", async () => {
    await assert.rejects(runHarness(["--preview", "--eval", "throw new Error('boom');"]), /eval 1 threw/);
  });
});
