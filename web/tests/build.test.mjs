import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { copyFileSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { brotliDecompressSync } from "node:zlib";
import { buildPanel, compress, exportedNames, fontDir, scriptDigest } from "../tools/build.mjs";

const srcDir = new URL("../src/", import.meta.url).pathname;
const forbidden = /\binnerHTML\b|\bouterHTML\b|\binsertAdjacentHTML\b|document\.write|\beval\b|\bFunction\s*\(|new\s+Function\b/;

async function importBundle(text) {
  const dir = mkdtempSync(join(tmpdir(), "korvelant-bundle-"));
  try {
    const file = join(dir, "index.mjs");
    writeFileSync(file, text);
    return await import(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The published faces, as the foundry's distribution gives them.
const publishedFaces = [
  [400, "36c6e5157d36c43edbe9e2c737bdee01a94877be510bab3a156354230728e977"],
  [500, "3998e287556b577891454359cce7ee2688295441a7eb7058511d384d36084d36"],
  [600, "314260ec89b846c115d9eb915c21c554704a662664222eea32a503d3599ab5e3"],
];

test("eight entries: references agree with the keys, the faces are the published ones, the bundle exports the pure helpers", async () => {
  const build = buildPanel();
  const keys = [...build.files.keys()].sort();
  assert.equal(keys.length, 8);
  for (const key of keys.filter((k) => k !== "/index.html")) assert.match(key, /^\/assets\/[a-z0-9-]+-[A-Za-z0-9_-]{8}\.(js|css|svg|woff2)$/);
  const page = build.files.get("/index.html").toString();
  assert.ok(page.includes(`src="${build.scriptPath}"`) && page.includes(`href="${build.cssPath}"`));
  const script = build.files.get(build.scriptPath).toString();
  for (const key of keys.filter((k) => k.endsWith(".svg"))) assert.ok(script.includes(`"${key}"`), key);
  const css = build.files.get(build.cssPath).toString();
  assert.match(css, /--font-sans: "Chillax", ui-sans-serif/);
  const faces = [...css.matchAll(/@font-face \{([^}]*)\}/g)].map((match) => match[1]);
  assert.equal(faces.length, 3);
  for (const [weight, sha256] of publishedFaces) {
    const key = keys.find((k) => k.startsWith(`/assets/chillax-${weight}-`));
    assert.equal(createHash("sha256").update(build.files.get(key)).digest("hex"), sha256, key);
    const rule = faces.find((face) => face.includes(`url("${key}") format("woff2")`));
    for (const declaration of ['font-family: "Chillax";', `font-weight: ${weight};`, "font-style: normal;", "font-display: swap;"]) {
      assert.ok(rule?.includes(declaration), `${weight}: ${declaration}`);
    }
  }
  assert.equal(build.digest, scriptDigest(Buffer.from(script)));
  assert.equal(build.digest.length, 44);

  const module = await importBundle(script);
  assert.deepEqual(Object.keys(module).sort(), [...exportedNames].sort());
  assert.equal(module.isUtcTimestamp("2026-01-05T08:30:00Z"), true);
});

test("no markup parsing or code from text, in the sources and in the bundle", () => {
  for (const name of readdirSync(srcDir)) assert.doesNotMatch(readFileSync(join(srcDir, name), "utf8"), forbidden, name);
  const build = buildPanel();
  assert.doesNotMatch(build.files.get(build.scriptPath).toString(), forbidden);
});

test("the page holds no inline script, style or style attribute; its placeholder dot is hidden", () => {
  const page = buildPanel().files.get("/index.html").toString();
  assert.doesNotMatch(page, /<style|style=|<script(?![^>]*\bsrc=)/);
  assert.doesNotMatch(page, /\son[a-z]+=/);
  assert.match(page, /<span class="status-dot status-dot--pulse" data-tone="active" aria-hidden="true"><\/span>/);
});

test("logos: the two groups, no text, script or outside reference", () => {
  for (const variant of ["light", "dark"]) {
    const svg = readFileSync(new URL(`../logos/logo-${variant}.svg`, import.meta.url), "utf8");
    assert.ok(svg.includes('<g id="symbol">') && svg.includes('<g id="wordmark">'));
    assert.doesNotMatch(svg, /<text|<script|href=|url\(/);
    assert.ok(svg.includes(`Korvelant — Primary horizontal — Flat / ${variant} backgrounds`));
  }
});

test("brotli streams decompress to the served bytes", () => {
  for (const bytes of buildPanel().files.values()) assert.deepEqual(brotliDecompressSync(compress(bytes)), bytes);
});

test("a face that is not WOFF2, or is missing, fails the build", () => {
  const dir = mkdtempSync(join(tmpdir(), "korvelant-fonts-"));
  try {
    for (const [weight] of publishedFaces) copyFileSync(join(fontDir, `chillax-${weight}.woff2`), join(dir, `chillax-${weight}.woff2`));
    assert.equal(buildPanel({ fonts: dir }).files.size, 8);
    // A TrueType file under the WOFF2 name is refused, not served.
    copyFileSync("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", join(dir, "chillax-500.woff2"));
    assert.throws(() => buildPanel({ fonts: dir }), /chillax-500\.woff2 is not a WOFF2 file/);
    rmSync(join(dir, "chillax-500.woff2"));
    assert.throws(() => buildPanel({ fonts: dir }), /ENOENT.*chillax-500\.woff2/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
