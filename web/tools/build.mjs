// Builds the panel's asset table: bundles the ES modules into one module, names every output by
// its content hash, writes the cross-references, compresses each entry with brotli and writes the
// C++ table that korvelant-desktop embeds. Node built-ins only.
//   node build.mjs --out DIR
// writes DIR/panel_assets.cpp and the served files under DIR/dist/. The typeface's three faces come
// from web/fonts/ and travel in every build.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { brotliCompressSync, constants as zlibConstants } from "node:zlib";

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");

export const exportedNames = [
  "isDesktopSnapshot",
  "isUtcTimestamp",
  "sanitizeServiceText",
  "statusTone",
  "isProgressStatus",
  "statusDetailText",
  "needsServerVerification",
  "platformLabel",
  "installTypeLabel",
  "commandErrorMessages",
];

export const fontWeights = [400, 500, 600];
export const fontDir = join(webDir, "fonts");

const importPattern = /^import\s*\{([^}]*)\}\s*from\s*"(\.\/[a-z0-9-]+\.js)";\s*$/gm;
const anyImport = /^\s*import\b/m;

// Modules in dependency order, each once. Only relative named imports are allowed: anything else
// would need a real bundler.
export function bundleModules(srcDir, entry = "main.js") {
  const ordered = [];
  const state = new Map();
  const visit = (name) => {
    if (state.get(name) === "done") return;
    if (state.get(name) === "visiting") throw new Error(`import cycle through ${name}`);
    state.set(name, "visiting");
    const text = readFileSync(join(srcDir, name), "utf8");
    const imports = [...text.matchAll(importPattern)].map((match) => match[2].slice(2));
    const body = text.replace(importPattern, "");
    if (anyImport.test(body)) throw new Error(`${name}: only relative named imports are allowed`);
    for (const dependency of imports) visit(dependency);
    state.set(name, "done");
    ordered.push({ name, body });
  };
  visit(entry);
  const parts = ordered.map(({ name, body }) => {
    const stripped = body.replace(/^export\s*\{[^}]*\};?\s*$/gm, "").replace(/^export\s+(?=(const|let|function|async|class)\b)/gm, "");
    if (/^\s*export\b/m.test(stripped)) throw new Error(`${name}: an export the bundler cannot strip`);
    return `// ${name}\n${stripped.trim()}\n`;
  });
  return `${parts.join("\n")}\nexport { ${exportedNames.join(", ")} };\n`;
}

export function contentHash(bytes) {
  return createHash("sha256").update(bytes).digest("base64url").slice(0, 8);
}

export function scriptDigest(bytes) {
  return createHash("sha256").update(bytes).digest("base64");
}

function replaceOnce(text, from, to, what) {
  const count = text.split(from).length - 1;
  if (count !== 1) throw new Error(`${what}: expected one reference to ${from}, found ${count}`);
  return text.replace(from, () => to);
}

// A syntax error or a name declared twice by two modules fails here, not in the web view.
function checkModule(text) {
  const dir = mkdtempSync(join(tmpdir(), "korvelant-panel-"));
  try {
    const file = join(dir, "bundle.mjs");
    writeFileSync(file, text);
    const result = spawnSync(process.execPath, ["--check", file], { encoding: "utf8" });
    if (result.status !== 0) throw new Error(`the bundled script does not parse:\n${result.stderr}`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function readFont(dir, weight) {
  const bytes = readFileSync(join(dir, `chillax-${weight}.woff2`));
  if (bytes.subarray(0, 4).toString("latin1") !== "wOF2") throw new Error(`chillax-${weight}.woff2 is not a WOFF2 file`);
  return bytes;
}

// Returns the served files, keyed by path, and the digest of the script.
export function buildPanel({ fonts = fontDir } = {}) {
  const files = new Map();
  const key = (base, ext, bytes) => `/assets/${base}-${contentHash(bytes)}.${ext}`;

  let fontFaces = "";
  for (const weight of fontWeights) {
    const bytes = readFont(fonts, weight);
    const path = key(`chillax-${weight}`, "woff2", bytes);
    files.set(path, bytes);
    fontFaces +=
      `@font-face {\n  font-family: "Chillax";\n  src: url("${path}") format("woff2");\n` +
      `  font-weight: ${weight};\n  font-style: normal;\n  font-display: swap;\n}\n\n`;
  }
  const css = Buffer.from(fontFaces + readFileSync(join(webDir, "style.css"), "utf8"));
  const cssPath = key("index", "css", css);
  files.set(cssPath, css);

  let script = bundleModules(join(webDir, "src"));
  for (const variant of ["light", "dark"]) {
    const bytes = readFileSync(join(webDir, "logos", `logo-${variant}.svg`));
    const path = key(`logo-${variant}`, "svg", bytes);
    files.set(path, bytes);
    script = replaceOnce(script, `"/assets/logo-${variant}.svg"`, `"${path}"`, "script");
  }
  checkModule(script);
  const scriptBytes = Buffer.from(script);
  const scriptPath = key("index", "js", scriptBytes);
  files.set(scriptPath, scriptBytes);

  let page = readFileSync(join(webDir, "index.html"), "utf8");
  page = replaceOnce(page, '"/assets/index.js"', `"${scriptPath}"`, "index.html");
  page = replaceOnce(page, '"/assets/index.css"', `"${cssPath}"`, "index.html");
  files.set("/index.html", Buffer.from(page));

  return { files, scriptPath, cssPath, digest: scriptDigest(scriptBytes) };
}

export function compress(bytes) {
  return brotliCompressSync(bytes, {
    params: {
      [zlibConstants.BROTLI_PARAM_QUALITY]: 11,
      [zlibConstants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

function cppTable(build) {
  const lines = ["// Generated by web/tools/build.mjs; do not edit.", '#include "korvelant/desktop/config/panel_assets.hpp"', ""];
  lines.push("namespace korvelant::desktop {", "namespace {", "");
  const entries = [];
  let index = 0;
  for (const [path, bytes] of [...build.files].sort(([a], [b]) => (a < b ? -1 : 1))) {
    const stream = compress(bytes);
    const hex = [...stream].map((byte) => `0x${byte.toString(16).padStart(2, "0")}`);
    const rows = [];
    for (let at = 0; at < hex.length; at += 16) rows.push(`    ${hex.slice(at, at + 16).join(", ")},`);
    lines.push(`constexpr unsigned char entry_${index}[] = {`, ...rows, "};");
    entries.push(`    {"${path}", {entry_${index}, sizeof entry_${index}}},`);
    index += 1;
  }
  lines.push("", `constexpr PanelAsset entries[] = {`, ...entries, "};", "", "}  // namespace", "");
  lines.push("PanelAssetTable panel_asset_table() {");
  lines.push(`    return PanelAssetTable{entries, "${build.digest}"};`);
  lines.push("}", "", "}  // namespace korvelant::desktop", "");
  return lines.join("\n");
}

function main(argv) {
  const option = (name) => {
    const at = argv.indexOf(name);
    return at >= 0 && at + 1 < argv.length ? argv[at + 1] : null;
  };
  const out = option("--out");
  if (out === null || argv.length !== 2) throw new Error("usage: build.mjs --out DIR");
  rmSync(join(out, "dist"), { recursive: true, force: true });
  const build = buildPanel();
  for (const [path, bytes] of build.files) {
    const file = join(out, "dist", path);
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, bytes);
  }
  writeFileSync(join(out, "panel_assets.cpp"), cppTable(build));
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  try {
    main(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`build.mjs: ${error.message}\n`);
    process.exit(1);
  }
}
