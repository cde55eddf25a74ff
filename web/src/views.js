// Everything the panel draws, rebuilt whole from the Panel's state after every change.
import { createButton, createElement, createIcon } from "./dom.js";
import { logoDarkUrl, logoLightUrl } from "./logos.js";
import { previewScenarios } from "./preview.js";
import { sanitizeServiceText } from "./service-text.js";
import {
  installTypeLabel,
  isProgressStatus,
  needsServerVerification,
  platformLabel,
  statusDetailText,
  statusTone,
} from "./status.js";

const escapeKey = (key) => (typeof CSS === "object" && typeof CSS.escape === "function" ? CSS.escape(key) : key);

export function renderPanel(panel) {
  const doc = panel.root.ownerDocument;
  const focusKey = doc.activeElement?.getAttribute?.("data-focus-key") ?? null;
  const children = [];
  if (!panel.isDesktop) children.push(renderPreviewBar(panel, doc));
  const body = createElement(doc, "main", { className: "panel-body" }, [
    panel.view === "exit" ? renderExitView(panel, doc) : renderMainView(panel, doc),
  ]);
  children.push(
    createElement(doc, "div", { className: "panel-shell" }, [renderHeader(panel, doc), renderFeedbackStrip(panel, doc), body]),
  );
  panel.root.replaceChildren(...children);
  if (focusKey === null) return;
  const target = panel.root.querySelector(`[data-focus-key="${escapeKey(focusKey)}"]`);
  if (target !== null && !target.hasAttribute("disabled")) target.focus({ preventScroll: true });
}

function renderHeader(panel, doc) {
  const logo = (variant, url) =>
    createElement(doc, "img", {
      className: `brand-logo brand-logo--${variant}`,
      attributes: { src: url, alt: "korvelant", width: 111, height: 36, decoding: "async" },
    });
  const heading = createElement(doc, "h1", { className: "brand-heading" }, [
    createElement(doc, "span", { className: "sr-only", text: "korvelant" }),
    logo("light", logoLightUrl),
    logo("dark", logoDarkUrl),
  ]);
  const exitView = panel.view === "exit";
  const button = createButton(
    doc,
    {
      className: "icon-text-button",
      focusKey: exitView ? "header-back" : "header-exit",
      onClick: () => (exitView ? panel.setView("main") : panel.openSafeExit()),
    },
    [createIcon(doc, exitView ? "back" : "power"), createElement(doc, "span", { text: exitView ? "Voltar" : "Sair" })],
  );
  return createElement(doc, "header", { className: "panel-header" }, [heading, button]);
}

function renderFeedbackStrip(panel, doc) {
  if (panel.feedback === null) return null;
  const { text, tone } = panel.feedback;
  return createElement(doc, "div", {
    className: `feedback-strip feedback-strip--${tone}`,
    text,
    attributes: { role: tone === "error" ? "alert" : "status" },
  });
}

// The loading and unavailable heroes carry no hidden or live-region attribute at all, their dots
// included; only the snapshot's hero is a live region with a dot hidden from assistive technology.
function heroShell(doc, { tone, pulse, title, detail, live = false }) {
  const dot = createElement(doc, "span", {
    className: pulse ? "status-dot status-dot--pulse" : "status-dot",
    attributes: live ? { "data-tone": tone, "aria-hidden": "true" } : { "data-tone": tone },
  });
  const row = createElement(doc, "div", { className: "status-hero__row" }, [
    dot,
    createElement(doc, "h2", { className: "status-hero__title", text: title }),
  ]);
  const attributes = live ? { "aria-live": "polite" } : {};
  const detailLine = detail === null ? null : createElement(doc, "p", { className: "status-hero__detail", text: detail });
  return createElement(doc, "section", { className: "status-hero", attributes }, [row, detailLine]);
}

export function renderMainView(panel, doc) {
  const stack = (children) => createElement(doc, "div", { className: "view-stack" }, children);
  const snapshot = panel.snapshot;
  if (snapshot === null && panel.busyAction === "initial_load") {
    return stack([
      heroShell(doc, { tone: "active", pulse: true, title: "Verificando estado…", detail: "Consultando o estado do korvelant." }),
    ]);
  }
  if (snapshot === null) {
    const retry = createButton(doc, {
      className: "btn btn--primary",
      focusKey: "retry-load",
      text: "Tentar novamente",
      onClick: () => panel.refreshSnapshot(),
    });
    return stack([
      heroShell(doc, {
        tone: "error",
        pulse: false,
        title: "Serviço indisponível",
        detail: panel.loadError ?? "Não foi possível consultar o estado do aplicativo.",
      }),
      createElement(doc, "div", { className: "action-group" }, [retry]),
    ]);
  }
  const activated = snapshot.account !== null || !["not_activated", "checking_compatibility"].includes(snapshot.status);
  return stack([
    renderStatusHero(panel, doc, snapshot),
    activated ? renderActivatedSection(panel, doc, snapshot) : renderOnboardingSection(panel, doc, snapshot),
  ]);
}

function renderStatusHero(panel, doc, snapshot) {
  const hero = heroShell(doc, {
    tone: statusTone(snapshot),
    pulse: isProgressStatus(snapshot.status) || snapshot.pairing !== null,
    title: sanitizeServiceText(snapshot.status_label, "Confira o estado da conexão"),
    detail: snapshot.status_detail === "" ? null : statusDetailText(snapshot),
    live: true,
  });
  if (snapshot.policy_notice !== null && snapshot.policy_notice !== "") {
    hero.append(
      createElement(doc, "p", {
        className: "inline-notice",
        text: sanitizeServiceText(snapshot.policy_notice, "O serviço precisa de atenção."),
      }),
    );
  }
  return hero;
}

function renderOnboardingSection(panel, doc, snapshot) {
  const busy = panel.busyAction !== null;
  const report = snapshot.compatibility;
  const checking = panel.busyAction === "check_compatibility" || snapshot.status === "checking_compatibility";
  const badgeOk = report.supported && report.discord_detected;
  const badge = createElement(doc, "span", {
    className: badgeOk ? "compat-badge compat-badge--ok" : "compat-badge compat-badge--warn",
    text: report.discord_detected ? `Discord detectado (${installTypeLabel(report.install_type)})` : "Discord não detectado",
  });
  const recheck = createButton(doc, {
    className: "text-button",
    focusKey: "check-compatibility",
    text: checking ? "Verificando…" : "Verificar novamente",
    disabled: busy || snapshot.status === "checking_compatibility",
    onClick: () => panel.handleCheckCompatibility(),
  });
  const fallback = "Confira a instalação do Discord.";
  const compat = createElement(doc, "section", { className: "compat-row", attributes: { "aria-label": "Compatibilidade do sistema" } }, [
    createElement(doc, "div", { className: "compat-row__header" }, [
      createElement(doc, "div", { className: "compat-row__meta" }, [
        createElement(doc, "span", { className: "compat-row__platform", text: platformLabel(report.platform) }),
        badge,
      ]),
      recheck,
    ]),
    report.summary === ""
      ? null
      : createElement(doc, "p", { className: "compat-row__summary", text: sanitizeServiceText(report.summary, fallback) }),
    report.issues.length === 0
      ? null
      : createElement(
          doc,
          "ul",
          { className: "compat-issues" },
          report.issues.map((issue) => createElement(doc, "li", { text: sanitizeServiceText(issue, fallback) })),
        ),
  ]);
  const second = snapshot.pairing !== null ? renderPairingBlock(panel, doc, snapshot.pairing) : renderStartPairing(panel, doc);
  return createElement(doc, "div", { className: "section-stack" }, [compat, second]);
}

function renderPairingBlock(panel, doc, pairing) {
  const copy = createButton(
    doc,
    { className: "btn btn--ghost btn--compact", focusKey: "copy-pairing-code", onClick: () => panel.handleCopyText(pairing.user_code) },
    panel.pairingCopied
      ? [createIcon(doc, "check"), createElement(doc, "span", { text: "Copiado" })]
      : [createIcon(doc, "copy"), createElement(doc, "span", { text: "Copiar" })],
  );
  const open = createButton(
    doc,
    { className: "btn btn--primary", focusKey: "open-activate", onClick: () => panel.handlePortalOpen("activate") },
    [createElement(doc, "span", { text: "Abrir ativação no navegador" }), createIcon(doc, "external")],
  );
  const cancel = createButton(doc, {
    className: "btn btn--secondary",
    focusKey: "cancel-pairing",
    text: panel.busyAction === "cancel_pairing" ? "Cancelando…" : "Cancelar",
    disabled: panel.busyAction !== null,
    onClick: () => panel.handleCancelPairing(),
  });
  return createElement(doc, "section", { className: "pairing-block", attributes: { "aria-label": "Pareamento pelo navegador" } }, [
    createElement(doc, "span", { className: "pairing-label", text: "Código de ativação" }),
    createElement(doc, "div", { className: "pairing-code-row" }, [
      createElement(doc, "code", { className: "pairing-code", text: pairing.user_code }),
      copy,
    ]),
    createElement(doc, "div", { className: "pairing-poll" }, [
      createElement(doc, "span", {
        className: "status-dot status-dot--small status-dot--pulse",
        attributes: { "data-tone": "active", "aria-hidden": "true" },
      }),
      createElement(doc, "span", { text: "Aguardando confirmação no navegador…" }),
    ]),
    createElement(doc, "div", { className: "action-group" }, [open, cancel]),
  ]);
}

function renderStartPairing(panel, doc) {
  const start = createButton(doc, {
    className: "btn btn--primary",
    focusKey: "start-pairing",
    text: panel.busyAction === "start_pairing" ? "Preparando ativação…" : "Conectar conta pelo navegador",
    disabled: panel.busyAction !== null,
    onClick: () => panel.handleStartPairing(),
  });
  return createElement(doc, "div", { className: "action-group" }, [
    start,
    createElement(doc, "p", {
      className: "helper-caption",
      text: "Conecte sua conta com segurança. Não pedimos sua senha do Discord.",
    }),
  ]);
}

function renderRelaunchNotice(panel, doc) {
  const busy = panel.busyAction !== null;
  const failed = panel.autoSetupFailed;
  return createElement(doc, "section", { className: "relaunch-notice", attributes: { "aria-label": "Primeira configuração automática" } }, [
    createElement(doc, "p", {
      className: "relaunch-notice__body",
      text: failed
        ? "Não foi possível iniciar. Confira a conexão e tente novamente."
        : "Em 5 segundos, o Discord pode reiniciar e interromper chamadas.",
    }),
    failed
      ? createButton(doc, {
          className: "btn btn--primary",
          focusKey: "retry-auto-setup",
          text: "Tentar novamente",
          disabled: busy,
          onClick: () => panel.retryAutomaticSetup(),
        })
      : null,
    createButton(doc, {
      className: "btn btn--secondary",
      focusKey: "cancel-auto-setup",
      text: "Sair",
      disabled: busy,
      onClick: () => panel.openSafeExit(),
    }),
  ]);
}

function renderActionButton(panel, doc, snapshot) {
  const busy = panel.busyAction !== null;
  if (needsServerVerification(snapshot)) {
    return createButton(doc, {
      className: "btn btn--primary",
      focusKey: "retry-connection",
      text: busy ? "Verificando…" : "Verificar novamente",
      disabled: busy,
      onClick: () => panel.handleCheckConnection(),
    });
  }
  if (snapshot.status === "update_available") {
    return createButton(doc, {
      className: "btn btn--primary",
      focusKey: "open-account-action",
      text: "Atualizar aplicativo",
      onClick: () => panel.handlePortalOpen("account"),
    });
  }
  if (snapshot.status === "error") {
    return createButton(doc, {
      className: "btn btn--primary",
      focusKey: "retry-connection",
      text: busy ? "Tentando novamente…" : "Tentar novamente",
      disabled: busy,
      onClick: () => (panel.snapshot.relaunch_notice_acked ? panel.handleConfigureDiscord() : panel.handleCheckConnection()),
    });
  }
  return null;
}

function renderActivatedSection(panel, doc, snapshot) {
  const busy = panel.busyAction !== null;
  const showNotice = !snapshot.relaunch_notice_acked && (panel.canStartAutomatically() || panel.autoSetupFailed);
  const preferences = createElement(doc, "section", { className: "toggle-list", attributes: { "aria-label": "Preferências" } }, [
    renderToggleRow(doc, {
      id: "toggle-start-at-login",
      label: "Iniciar com o sistema",
      checked: snapshot.start_at_login,
      disabled: busy,
      onToggle: () => panel.handleToggleStartAtLogin(),
    }),
  ]);
  let account = null;
  if (snapshot.account !== null) {
    account = createElement(doc, "section", { className: "account-summary", attributes: { "aria-label": "Conta conectada" } }, [
      snapshot.account.email === "" ? null : createElement(doc, "p", { className: "account-summary__meta", text: snapshot.account.email }),
      createElement(doc, "div", { className: "inline-links" }, [
        createButton(doc, {
          className: "text-button",
          focusKey: "link-account",
          text: "Minha conta",
          onClick: () => panel.handlePortalOpen("account"),
        }),
        createButton(doc, {
          className: "text-button text-button--muted",
          focusKey: "sign-out",
          text: panel.busyAction === "sign_out" ? "Saindo…" : "Sair da conta",
          disabled: busy,
          onClick: () => panel.handleSignOut(),
        }),
      ]),
    ]);
  }
  return createElement(doc, "div", { className: "section-stack" }, [
    showNotice ? renderRelaunchNotice(panel, doc) : null,
    renderActionButton(panel, doc, snapshot),
    preferences,
    account,
  ]);
}

// The switch only ever gets aria-disabled, never disabled, so it keeps the focus while busy.
export function renderToggleRow(doc, { id, label, checked, disabled, onToggle }) {
  const labelId = `${id}-label`;
  const toggle = createElement(
    doc,
    "button",
    {
      className: "switch",
      attributes: {
        type: "button",
        role: "switch",
        "aria-checked": checked ? "true" : "false",
        "aria-labelledby": labelId,
        "data-focus-key": id,
        "aria-disabled": disabled ? "true" : "false",
      },
    },
    [createElement(doc, "span", { className: "switch__thumb", attributes: { "aria-hidden": "true" } })],
  );
  toggle.addEventListener("click", (event) => {
    event.stopPropagation();
    if (!disabled) onToggle();
  });
  const row = createElement(doc, "div", { className: disabled ? "toggle-row is-disabled" : "toggle-row" }, [
    createElement(doc, "span", { className: "toggle-row__label", text: label, attributes: { id: labelId } }),
    toggle,
  ]);
  row.addEventListener("click", () => {
    if (disabled) return;
    toggle.focus({ preventScroll: true });
    onToggle();
  });
  return row;
}

function renderExitView(panel, doc) {
  const busy = panel.busyAction !== null;
  const restoring = panel.busyAction === "restore_direct_and_quit";
  const quitting = panel.busyAction === "quit_app";
  return createElement(
    doc,
    "section",
    { className: "exit-section", attributes: { "data-section": "safe-exit", tabindex: "-1", "aria-label": "Saída segura" } },
    [
      createElement(doc, "h2", { className: "section-title", text: "Sair do korvelant?" }),
      createElement(doc, "p", { className: "section-subtitle", text: "A conexão do Discord pelo korvelant será interrompida." }),
      createElement(doc, "div", { className: "action-group" }, [
        createButton(
          doc,
          { className: "btn btn--secondary", focusKey: "restore-direct-quit", disabled: busy, onClick: () => panel.handleRestoreDirectAndQuit() },
          [
            createIcon(doc, "restore"),
            createElement(doc, "span", { text: restoring ? "Restaurando conexão direta…" : "Restaurar conexão direta e sair" }),
          ],
        ),
        createElement(doc, "p", { className: "helper-caption", text: "Reabre o Discord sem o korvelant antes de sair." }),
        createButton(
          doc,
          { className: "btn btn--danger-subtle", focusKey: "quit-app", disabled: busy, onClick: () => panel.handleQuitApp() },
          [createIcon(doc, "power"), createElement(doc, "span", { text: quitting ? "Saindo…" : "Sair do korvelant" })],
        ),
      ]),
    ],
  );
}

export function focusSafeExitSection(panel) {
  const section = panel.root.querySelector('[data-section="safe-exit"]');
  if (section === null) return;
  if (typeof section.scrollIntoView === "function") {
    section.scrollIntoView({ behavior: panel.prefersReducedMotion() ? "auto" : "smooth", block: "end" });
  }
  const usable = (key) => {
    const button = section.querySelector(`[data-focus-key="${key}"]`);
    return button !== null && !button.hasAttribute("disabled") ? button : null;
  };
  (usable("restore-direct-quit") ?? usable("quit-app") ?? section).focus({ preventScroll: true });
}

function renderPreviewBar(panel, doc) {
  const pills = previewScenarios.map(({ id, label }) => {
    const selected = panel.previewScenario === id;
    const pill = createButton(doc, {
      className: selected ? "preview-pill is-selected" : "preview-pill",
      focusKey: `preview-${id}`,
      text: label,
      onClick: () => panel.selectPreviewScenario(id),
    });
    pill.setAttribute("aria-pressed", selected ? "true" : "false");
    return pill;
  });
  return createElement(doc, "aside", { className: "preview-bar", attributes: { "aria-label": "Controles de prévia no navegador" } }, [
    createElement(doc, "p", { className: "preview-bar__notice", text: "Prévia no navegador · aplicativo desktop não conectado" }),
    createElement(doc, "div", { className: "preview-pills", attributes: { role: "group", "aria-label": "Estados de prévia" } }, pills),
  ]);
}
