import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Panel, mountPanel, signalFrontendReady } from "../src/panel.js";
import { isDesktopSnapshot } from "../src/snapshot.js";
import { previewSample, previewScenarios } from "../src/preview.js";
import {
  FakeBridge,
  FakeClock,
  FakeDocument,
  byClass,
  byKey,
  deferred,
  pairing,
  settle,
  snapshot,
  waiting,
} from "./support/fakes.mjs";

function setUp(answers = {}, { bridge = new FakeBridge(answers), clipboard = null } = {}) {
  const doc = new FakeDocument();
  const root = doc.createRoot();
  const clock = new FakeClock();
  const env = {
    bridge,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    clipboard,
    matchMedia: () => ({ matches: false }),
    keyTarget: doc.body,
  };
  const panel = new Panel(root, env);
  return { doc, root, clock, bridge, panel };
}

async function mounted(answers, options) {
  const context = setUp({ get_snapshot: () => snapshot(), ...answers }, options);
  await context.panel.mount();
  return context;
}

const title = (root) => byClass(root, "status-hero__title")[0]?.textContent;
const strip = (root) => byClass(root, "feedback-strip")[0] ?? null;

describe("start and end", () => {
  test("both listeners exist before get_snapshot, and the loading state is drawn first", async () => {
    const held = deferred();
    const { panel, bridge, root } = setUp({ get_snapshot: () => held.promise });
    const mounting = panel.mount();
    assert.equal(title(root), "Verificando estado…");
    await settle();
    assert.deepEqual(bridge.names(), ["listen:korvelant://snapshot", "listen:korvelant://open-quit", "get_snapshot"]);
    held.resolve(snapshot());
    await mounting;
    assert.equal(title(root), "Conectado");
    assert.equal(panel.busyAction, null);
  });

  test("dispose during mount removes the listener just registered and sends no get_snapshot", async () => {
    const { panel, bridge } = setUp();
    const mounting = panel.mount();
    panel.dispose();
    await mounting;
    assert.deepEqual(bridge.names(), ["listen:korvelant://snapshot"]);
    assert.deepEqual(bridge.stopped, ["korvelant://snapshot"]);
  });

  test("a failed listener registration leaves the panel working without that event", async () => {
    const bridge = new FakeBridge({ get_snapshot: () => snapshot() });
    bridge.listenResults["korvelant://open-quit"] = Promise.reject(new Error("refused"));
    const { panel, root } = setUp({}, { bridge });
    await panel.mount();
    assert.equal(title(root), "Conectado");
    panel.dispose();
    assert.deepEqual(bridge.stopped, ["korvelant://snapshot"]);
  });

  test("loading, unavailable, retry, live", async () => {
    let fail = true;
    const { panel, root, bridge } = await mounted({
      get_snapshot: () => {
        if (fail) throw "o programa disse algo";
        return snapshot();
      },
    });
    assert.equal(title(root), "Serviço indisponível");
    assert.equal(byClass(root, "status-hero__detail")[0].textContent, "Não foi possível consultar o estado do aplicativo.");
    assert.ok(!root.textContent.includes("o programa disse algo"));
    fail = false;
    byKey(root, "retry-load").click();
    assert.equal(title(root), "Verificando estado…");
    await settle();
    assert.equal(title(root), "Conectado");
    assert.equal(bridge.count("get_snapshot"), 2);
    assert.equal(panel.loadError, null);
  });

  // Which dots are hidden from assistive technology and which hero is a live region, per body.
  const heroAttributeCases = [
    ["loading", { get_snapshot: () => deferred().promise }, { live: null, hidden: [null] }],
    ["unavailable", { get_snapshot: () => Promise.reject("falhou") }, { live: null, hidden: [null] }],
    ["loaded", { get_snapshot: () => snapshot() }, { live: "polite", hidden: ["true"] }],
    ["loaded with a pairing code", { get_snapshot: () => snapshot({ status: "not_activated", account: null, pairing }) },
      { live: "polite", hidden: ["true", "true"] }],
  ];
  test("the loading and unavailable heroes carry no live-region or hidden attribute; every other dot is hidden", async () => {
    for (const [name, answers, expected] of heroAttributeCases) {
      const { panel, root } = setUp(answers);
      panel.mount();
      await settle();
      const hero = byClass(root, "status-hero")[0];
      const heroAttributes = [...hero.walk()].flatMap((e) => [...e.attributes.keys()]);
      assert.deepEqual(
        { live: hero.getAttribute("aria-live"), hidden: byClass(root, "status-dot").map((dot) => dot.getAttribute("aria-hidden")) },
        expected,
        name,
      );
      if (expected.live === null) assert.deepEqual(heroAttributes.filter((a) => a.startsWith("aria-") || a === "hidden" || a === "role"), [], name);
    }
  });

  test("an event before a failed load keeps the panel live; invalid events change nothing", async () => {
    const held = deferred();
    const { panel, root, bridge } = setUp({ get_snapshot: () => held.promise });
    const mounting = panel.mount();
    await settle();
    bridge.emit("korvelant://snapshot", { ...snapshot(), status: "bogus" });
    assert.equal(panel.snapshot, null);
    bridge.emit("korvelant://snapshot", snapshot({ status_label: "Pelo evento" }));
    assert.equal(title(root), "Pelo evento");
    assert.equal(panel.busyAction, "initial_load");
    held.reject("falhou");
    await mounting;
    assert.equal(title(root), "Pelo evento");
    assert.equal(panel.busyAction, null);
  });

  test("a snapshot command answering an invalid record fails as a refusal", async () => {
    const { root } = await mounted({ get_snapshot: () => ({ ...snapshot(), compatibility: null }) });
    assert.equal(title(root), "Serviço indisponível");
  });
});

describe("actions", () => {
  test("a second action while one is busy does nothing; failures show the command's own text", async () => {
    const held = deferred();
    const { panel, root, bridge } = await mounted({ check_connection: () => held.promise, configure_discord: () => snapshot() });
    panel.handleCheckConnection();
    panel.handleConfigureDiscord();
    await settle();
    assert.equal(bridge.count("configure_discord"), 0);
    assert.equal(panel.busyAction, "check_connection");
    held.reject("segredo do programa: https://x");
    await settle();
    assert.equal(panel.busyAction, null);
    assert.equal(strip(root).textContent, "Não foi possível verificar a conexão agora.");
    assert.equal(strip(root).getAttribute("role"), "alert");
    assert.ok(!root.textContent.includes("segredo"));
  });

  test("success applies the snapshot and shows the success text", async () => {
    const { panel, root } = await mounted({ check_connection: () => snapshot({ status_label: "Verificado" }) });
    await panel.handleCheckConnection();
    assert.equal(title(root), "Verificado");
    assert.equal(strip(root).textContent, "Verificação concluída.");
    assert.equal(strip(root).getAttribute("role"), "status");
  });

  test("the switch sends the negation and keeps aria-disabled, never disabled", async () => {
    const held = deferred();
    const { panel, root, bridge } = await mounted({ set_start_at_login: () => held.promise });
    const toggle = byKey(root, "toggle-start-at-login");
    toggle.focus();
    toggle.click();
    await settle();
    assert.deepEqual(bridge.calls.at(-1), { name: "set_start_at_login", args: { enabled: true } });
    const busyToggle = byKey(root, "toggle-start-at-login");
    assert.equal(busyToggle.getAttribute("aria-disabled"), "true");
    assert.equal(busyToggle.hasAttribute("disabled"), false);
    assert.equal(root.ownerDocument.activeElement, busyToggle);
    held.resolve(snapshot({ start_at_login: true }));
    await settle();
    assert.equal(byKey(root, "toggle-start-at-login").getAttribute("aria-checked"), "true");
    assert.equal(panel.busyAction, null);
  });

  test("a focused button that becomes disabled loses the focus", async () => {
    const held = deferred();
    const { panel, root } = await mounted({
      get_snapshot: () => snapshot({ status: "not_activated", account: null, pairing }),
      cancel_pairing: () => held.promise,
    });
    byKey(root, "cancel-pairing").focus();
    byKey(root, "cancel-pairing").click();
    assert.equal(byKey(root, "cancel-pairing").textContent, "Cancelando…");
    assert.notEqual(root.ownerDocument.activeElement, byKey(root, "cancel-pairing"));
    held.resolve(snapshot({ status: "not_activated", account: null }));
    await settle();
    assert.equal(panel.pollTimerId, null);
  });

  test("exit commands: a failure clears busy, a success keeps it", async () => {
    let fail = true;
    const { panel, root, bridge } = await mounted({
      quit_app: () => {
        if (fail) throw "no";
        return null;
      },
    });
    panel.openSafeExit();
    byKey(root, "quit-app").click();
    assert.equal(byKey(root, "quit-app").textContent, "Saindo…");
    assert.ok(byKey(root, "restore-direct-quit").hasAttribute("disabled"));
    await settle();
    assert.equal(panel.busyAction, null);
    assert.equal(strip(root).textContent, "Não foi possível encerrar o aplicativo agora.");
    fail = false;
    await panel.handleQuitApp();
    assert.equal(panel.busyAction, "quit_app");
    await panel.handleCheckConnection();
    assert.equal(bridge.count("check_connection"), 0);
  });

  test("portal opens ignore busy and show only the panel's text on failure", async () => {
    const held = deferred();
    const { panel, root, bridge } = await mounted({
      check_connection: () => held.promise,
      open_portal_url: () => {
        throw "Não foi possível abrir o navegador: xdg-open";
      },
    });
    panel.handleCheckConnection();
    await panel.handlePortalOpen("account");
    assert.deepEqual(bridge.calls.at(-1), { name: "open_portal_url", args: { target: "account" } });
    assert.equal(strip(root).textContent, "Não foi possível abrir o navegador agora.");
  });

  test("a snapshot action clears the strip without stopping its timer", async () => {
    const held = deferred();
    const { panel, root, clock } = await mounted({ check_compatibility: () => held.promise });
    panel.showFeedback("primeira");
    const timer = panel.feedbackTimerId;
    panel.handleCheckCompatibility();
    assert.equal(strip(root), null);
    assert.equal(panel.feedbackTimerId, timer);
    await clock.advance(4200);
    assert.equal(panel.feedbackTimerId, null);
  });

  test("copy: failure shows the manual-selection text; success restarts the confirmation", async () => {
    const writes = [];
    const clipboard = { writeText: async (text) => writes.push(text) };
    const { panel, root, clock } = await mounted({ get_snapshot: () => snapshot({ status: "not_activated", account: null, pairing }) }, { clipboard });
    await panel.handleCopyText("ABCD-1234");
    assert.equal(byKey(root, "copy-pairing-code").textContent, "Copiado");
    await clock.advance(1500);
    await panel.handleCopyText("ABCD-1234");
    await clock.advance(1500);
    assert.equal(panel.pairingCopied, true);
    await clock.advance(500);
    assert.equal(byKey(root, "copy-pairing-code").textContent, "Copiar");
    assert.deepEqual(writes, ["ABCD-1234", "ABCD-1234"]);

    clipboard.writeText = async () => {
      throw new Error("not allowed");
    };
    await panel.handleCopyText("ABCD-1234");
    assert.equal(strip(root).textContent, "Não foi possível copiar automaticamente. Selecione o texto manualmente.");
  });

  test("feedback: a second message gets its own full time", async () => {
    const { panel, root, clock } = await mounted();
    panel.showFeedback("um");
    await clock.advance(3000);
    panel.showFeedback("dois");
    await clock.advance(4199);
    assert.equal(strip(root).textContent, "dois");
    await clock.advance(1);
    assert.equal(strip(root), null);
  });
});

describe("snapshots that change nothing the page draws", () => {
  const onboarding = (fields = {}) => snapshot({ status: "not_activated", account: null, pairing, ...fields });
  const compatibility = (fields) => ({ ...snapshot().compatibility, ...fields });
  // The snapshot held, the one that follows it, and whether the page is built anew for it.
  const intakeCases = [
    ["a later server time", snapshot(), snapshot({ server_time: "2026-12-15T10:00:04Z" }), false],
    ["the version and the automatic flag", snapshot(), snapshot({ app_version: "0.1.4", automatic: false }), false],
    ["the report's architecture", snapshot(), snapshot({ compatibility: compatibility({ arch: "aarch64" }) }), false],
    ["the lease expiry", snapshot(), snapshot({ account: { email: "a@example.com", lease_expires_at: "2026-12-16T00:00:00Z" } }), false],
    ["the pairing's id, address and expiry", onboarding(),
      onboarding({ pairing: { ...pairing, pairing_id: "0b8e4f7b-1c33-4c1e-9a52-6f1c2a9e3b7d", verification_url: "https://korvelant.app/b", expires_at: "later" } }), false],
    ["the status", snapshot(), snapshot({ status: "paused", server_time: "2026-12-15T10:00:04Z" }), true],
    ["the status label", snapshot(), snapshot({ status_label: "Conectando" }), true],
    ["the status detail", snapshot({ status: "connecting" }), snapshot({ status: "connecting", status_detail: "Outra etapa." }), true],
    ["the e-mail", snapshot(), snapshot({ account: { email: "b@example.com", lease_expires_at: null } }), true],
    ["the pairing code", onboarding(), onboarding({ pairing: { ...pairing, user_code: "WXYZ-9876" } }), true],
    // Drawn through whether the relaunch notice shows.
    ["the report's checked", waiting(), waiting({ compatibility: compatibility({ checked: false }) }), true],
  ];
  test("keeps the page's elements unless a drawn field changed; the panel holds the newest either way", async () => {
    for (const [name, held, next, redraws] of intakeCases) {
      const { panel, root, bridge } = await mounted({ get_snapshot: () => held });
      const exit = byKey(root, "header-exit");
      const hero = byClass(root, "status-hero")[0];
      bridge.emit("korvelant://snapshot", next);
      assert.equal(panel.snapshot, next, name);
      assert.equal(byKey(root, "header-exit") === exit, !redraws, name);
      assert.equal(byClass(root, "status-hero")[0] === hero, !redraws, name);
      panel.dispose();
    }
  });

  test("a command's answer that draws nothing new still redraws, so its busy label goes", async () => {
    const failed = snapshot({ status: "error", error_code: "discord_launch_failed" });
    const held = deferred();
    const { root } = await mounted({ get_snapshot: () => failed, configure_discord: () => held.promise });
    byKey(root, "retry-connection").click();
    assert.equal(byKey(root, "retry-connection").textContent, "Tentando novamente…");
    held.resolve({ ...failed, server_time: "2026-12-15T10:00:04Z" });
    await settle();
    assert.equal(byKey(root, "retry-connection").textContent, "Tentar novamente");
    assert.equal(byKey(root, "retry-connection").hasAttribute("disabled"), false);
  });

  test("a poll answer that draws nothing new keeps the pairing code's element and the poll goes on", async () => {
    const { root, bridge, clock } = await mounted({
      get_snapshot: () => snapshot({ status: "not_activated", account: null, pairing }),
      poll_pairing: () => snapshot({ status: "not_activated", account: null, pairing, server_time: `2026-12-15T10:00:0${bridge.count("poll_pairing")}Z` }),
    });
    const code = byClass(root, "pairing-code")[0];
    await clock.advance(6000);
    assert.equal(bridge.count("poll_pairing"), 2);
    assert.equal(byClass(root, "pairing-code")[0], code);
  });
});

describe("pairing poll", () => {
  test("polls 3000 ms after the snapshot and after each answer, survives failures, stops without a pairing", async () => {
    let answers = 0;
    const { panel, bridge, clock } = await mounted({
      get_snapshot: () => snapshot({ status: "not_activated", account: null, pairing }),
      poll_pairing: () => {
        answers += 1;
        if (answers === 1) throw "falhou";
        return answers < 3 ? snapshot({ status: "not_activated", account: null, pairing }) : snapshot();
      },
    });
    await clock.advance(2999);
    assert.equal(bridge.count("poll_pairing"), 0);
    await clock.advance(1);
    assert.equal(bridge.count("poll_pairing"), 1);
    await clock.advance(3000);
    assert.equal(bridge.count("poll_pairing"), 2);
    await clock.advance(3000);
    assert.equal(bridge.count("poll_pairing"), 3);
    await clock.advance(9000);
    assert.equal(bridge.count("poll_pairing"), 3);
    assert.equal(panel.pollTimerId, null);
  });

  test("counts from the end of the last poll and ignores busy", async () => {
    const held = deferred();
    const busy = deferred();
    const { panel, bridge, clock } = await mounted({
      get_snapshot: () => snapshot({ status: "not_activated", account: null, pairing }),
      poll_pairing: () => held.promise,
      check_compatibility: () => busy.promise,
    });
    panel.handleCheckCompatibility();
    await clock.advance(3000);
    assert.equal(bridge.count("poll_pairing"), 1);
    await clock.advance(5000);
    held.resolve(snapshot({ status: "not_activated", account: null, pairing }));
    await clock.advance(2999);
    assert.equal(bridge.count("poll_pairing"), 1);
    await clock.advance(1);
    assert.equal(bridge.count("poll_pairing"), 2);
  });

  test("cancelling stops the poll before cancel_pairing is sent", async () => {
    const { panel, clock, bridge } = await mounted({
      get_snapshot: () => snapshot({ status: "not_activated", account: null, pairing }),
      cancel_pairing: () => {
        assert.equal(panel.pollTimerId, null);
        return snapshot({ status: "not_activated", account: null });
      },
    });
    await panel.handleCancelPairing();
    await clock.advance(10000);
    assert.equal(bridge.count("poll_pairing"), 0);
  });
});

describe("automatic setup", () => {
  test("acknowledges 5000 ms after the snapshot, only in the statuses that allow it", async () => {
    for (const [status, sent] of [
      ["waiting_for_discord", 1],
      ["connecting", 1],
      ["configured", 1],
      ["configuring", 0],
      ["error", 0],
      ["paused", 0],
      ["update_available", 0],
    ]) {
      const { bridge, clock } = await mounted({
        get_snapshot: () => waiting({ status }),
        acknowledge_relaunch_notice: () => waiting({ status, relaunch_notice_acked: true }),
      });
      await clock.advance(4999);
      assert.equal(bridge.count("acknowledge_relaunch_notice"), 0, status);
      await clock.advance(1);
      assert.equal(bridge.count("acknowledge_relaunch_notice"), sent, status);
    }
  });

  test("canStartAutomatically with each of its ten conditions flipped", () => {
    const flips = [
      ["outside the shell", (p) => { p.isDesktop = false; }],
      ["disposed", (p) => { p.disposed = true; }],
      ["no snapshot", (p) => { p.snapshot = null; }],
      ["no account", (p) => { p.snapshot.account = null; }],
      ["notice acknowledged", (p) => { p.snapshot.relaunch_notice_acked = true; }],
      ["pairing shown", (p) => { p.snapshot.pairing = pairing; }],
      ["not checked", (p) => { p.snapshot.compatibility.checked = false; }],
      ["not supported", (p) => { p.snapshot.compatibility.supported = false; }],
      ["policy notice", (p) => { p.snapshot.policy_notice = "Manutenção"; }],
      ["status", (p) => { p.snapshot.status = "configuring"; }],
    ];
    const fresh = () => {
      const { panel } = setUp();
      panel.snapshot = structuredClone(waiting());
      return panel;
    };
    assert.equal(fresh().canStartAutomatically(), true);
    const empty = fresh();
    empty.snapshot.policy_notice = "";
    assert.equal(empty.canStartAutomatically(), true, "an empty notice is no notice");
    for (const [name, flip] of flips) {
      const panel = fresh();
      flip(panel);
      assert.equal(panel.canStartAutomatically(), false, name);
    }
  });

  test("two failed attempts mark it failed; the retry starts again from zero", async () => {
    const { panel, bridge, clock, root } = await mounted({
      get_snapshot: () => waiting(),
      acknowledge_relaunch_notice: () => {
        throw "Discord reiniciando";
      },
    });
    await clock.advance(5000);
    assert.equal(panel.autoSetupFailed, false);
    await clock.advance(5000);
    assert.equal(bridge.count("acknowledge_relaunch_notice"), 2);
    assert.equal(panel.autoSetupFailed, true);
    assert.equal(byClass(root, "relaunch-notice__body")[0].textContent, "Não foi possível iniciar. Confira a conexão e tente novamente.");
    assert.equal(strip(root), null);
    await clock.advance(20000);
    assert.equal(bridge.count("acknowledge_relaunch_notice"), 2);
    byKey(root, "retry-auto-setup").click();
    assert.equal(panel.autoSetupAttempts, 0);
    await clock.advance(5000);
    assert.equal(bridge.count("acknowledge_relaunch_notice"), 3);
  });

  test("opening the exit view cancels the countdown; coming back starts a full new one", async () => {
    const { panel, bridge, clock, root } = await mounted({ get_snapshot: () => waiting() });
    await clock.advance(4000);
    byKey(root, "cancel-auto-setup").click();
    assert.equal(panel.view, "exit");
    await clock.advance(10000);
    assert.equal(bridge.count("acknowledge_relaunch_notice"), 0);
    assert.equal(panel.autoSetupAttempts, 0);
    byKey(root, "header-back").click();
    await clock.advance(4999);
    assert.equal(bridge.count("acknowledge_relaunch_notice"), 0);
    await clock.advance(1);
    assert.equal(bridge.count("acknowledge_relaunch_notice"), 1);
  });

  test("a result under an older generation is dropped; only its busy key is cleared", async () => {
    const held = deferred();
    const { panel, clock } = await mounted({ get_snapshot: () => waiting(), acknowledge_relaunch_notice: () => held.promise });
    await clock.advance(5000);
    assert.equal(panel.busyAction, "acknowledge_relaunch_notice");
    panel.setView("exit");
    held.resolve(waiting({ relaunch_notice_acked: true, status_label: "Velho" }));
    await settle();
    assert.equal(panel.busyAction, null);
    assert.equal(panel.snapshot.relaunch_notice_acked, false);
  });

  test("an e-mail change resets the attempts and the failed mark", async () => {
    const { panel, bridge } = await mounted({ get_snapshot: () => waiting() });
    panel.autoSetupAttempts = 2;
    panel.autoSetupFailed = true;
    bridge.emit("korvelant://snapshot", waiting());
    assert.equal(panel.autoSetupFailed, true);
    bridge.emit("korvelant://snapshot", waiting({ account: { email: "b@example.com", lease_expires_at: null } }));
    assert.equal(panel.autoSetupAttempts, 0);
    assert.equal(panel.autoSetupFailed, false);
  });

  test("a failed sign-out leaves it blocked with the failure text and retry", async () => {
    const { panel, bridge, clock, root } = await mounted({
      get_snapshot: () => waiting(),
      sign_out: () => {
        throw "no";
      },
    });
    await panel.handleSignOut();
    assert.equal(strip(root).textContent, "Não foi possível sair da conta neste momento.");
    await clock.advance(20000);
    assert.equal(bridge.count("acknowledge_relaunch_notice"), 0);
    assert.ok(byKey(root, "retry-auto-setup") !== null);
  });
});

describe("exit view and keys", () => {
  test("Escape returns to main and focuses the header's Sair; Escape in main does nothing", async () => {
    const { panel, doc, root } = await mounted();
    assert.equal(doc.keyDown("Escape").defaultPrevented, false);
    panel.openSafeExit();
    assert.equal(doc.activeElement, byKey(root, "restore-direct-quit"));
    assert.equal(doc.keyDown("Escape").defaultPrevented, true);
    assert.equal(panel.view, "main");
    assert.equal(doc.activeElement, byKey(root, "header-exit"));
  });

  test("open-quit while busy focuses the section; again while shown moves the focus back", async () => {
    const held = deferred();
    const { panel, bridge, doc, root } = await mounted({ check_connection: () => held.promise });
    panel.handleCheckConnection();
    bridge.emit("korvelant://open-quit", { anything: 1 });
    assert.equal(doc.activeElement.getAttribute("data-section"), "safe-exit");
    held.resolve(snapshot());
    await settle();
    byKey(root, "header-back").focus();
    bridge.emit("korvelant://open-quit", null);
    assert.equal(doc.activeElement, byKey(root, "restore-direct-quit"));
    assert.equal(doc.scrolls.at(-1).behavior, "smooth");
    assert.equal(panel.view, "exit");
  });
});

describe("window-ready signal", () => {
  test("never answering: 20 attempts over about 6.9 s", async () => {
    const clock = new FakeClock();
    const bridge = new FakeBridge({ frontend_ready: () => new Promise(() => {}) });
    const done = signalFrontendReady(bridge, clock);
    await clock.advance(6899);
    assert.equal(bridge.count("frontend_ready"), 20);
    let finished = false;
    done.then(() => {
      finished = true;
    });
    await clock.advance(1);
    assert.equal(finished, true);
    assert.equal(clock.timers.size, 0);
  });

  test("failing at once: 19 pauses of 100 ms; success stops at once", async () => {
    const clock = new FakeClock();
    const bridge = new FakeBridge({
      frontend_ready: () => {
        throw "refused";
      },
    });
    const done = signalFrontendReady(bridge, clock);
    await clock.advance(1900);
    await done;
    assert.equal(bridge.count("frontend_ready"), 20);
    assert.equal(clock.now, 1900);

    const ok = new FakeBridge();
    await signalFrontendReady(ok, clock);
    assert.equal(ok.count("frontend_ready"), 1);
  });

  test("mountPanel draws the loading state before frontend_ready is sent", async () => {
    const doc = new FakeDocument();
    const root = doc.createRoot();
    const clock = new FakeClock();
    const bridge = new FakeBridge({
      get_snapshot: () => snapshot(),
      frontend_ready: () => {
        assert.equal(title(root) !== undefined, true);
        return null;
      },
    });
    mountPanel(root, { bridge, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout, keyTarget: doc.body });
    assert.equal(title(root), "Verificando estado…");
    await settle();
    assert.equal(bridge.names()[0], "listen:korvelant://snapshot");
    assert.ok(bridge.names().includes("frontend_ready"));
  });
});

describe("browser preview", () => {
  test("every sample passes the snapshot check", () => {
    for (const { id } of previewScenarios) assert.equal(isDesktopSnapshot(previewSample(id)), true, id);
  });

  test("handlers act on samples and move the selection; nothing is sent", async () => {
    const { panel, root } = setUp({}, { bridge: null });
    await panel.mount();
    assert.equal(byClass(root, "preview-bar__notice")[0].textContent, "Prévia no navegador · aplicativo desktop não conectado");
    assert.equal(byKey(root, "preview-configured").getAttribute("aria-pressed"), "true");
    byKey(root, "preview-pairing").click();
    assert.ok(byClass(root, "pairing-block").length === 1);
    byKey(root, "cancel-pairing").click();
    assert.equal(panel.previewScenario, "not_activated");
    byKey(root, "start-pairing").click();
    assert.equal(panel.previewScenario, "pairing");
    const cases = [
      ["handleCheckCompatibility", [], "Compatibilidade verificada na prévia.", "info"],
      ["handleCheckConnection", [], "Prévia no navegador: verificação real requer o aplicativo desktop.", "info"],
      ["handlePortalOpen", ["account"], "Prévia no navegador: a abertura de links do portal ocorre no aplicativo desktop.", "info"],
      ["handleRestoreDirectAndQuit", [], "Prévia no navegador: a restauração direta e saída ocorre apenas no aplicativo desktop.", "info"],
      ["handleQuitApp", [], "Prévia no navegador: o encerramento do serviço ocorre apenas no aplicativo desktop.", "info"],
      ["handleConfigureDiscord", [], "Prévia atualizada para estado conectado.", "success"],
      ["handleSignOut", [], "Sessão encerrada na prévia.", "info"],
    ];
    for (const [handler, args, text, tone] of cases) {
      await panel[handler](...args);
      assert.deepEqual(panel.feedback, { text, tone }, handler);
      assert.equal(panel.busyAction, null);
    }
    assert.equal(panel.previewScenario, "not_activated");
    panel.selectPreviewScenario("configured");
    assert.equal(panel.feedback, null);
    const before = panel.snapshot.start_at_login;
    panel.handleToggleStartAtLogin();
    assert.equal(panel.snapshot.start_at_login, !before);
    assert.equal(panel.previewScenario, "configured");
  });
});
