import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { brotliDecompressSync } from "node:zlib";
import { buildPanel, compress, exportedNames, scriptDigest } from "../tools/build.mjs";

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

test("the five-entry form: references agree with the keys, the bundle exports the pure helpers", async () => {
  const build = buildPanel();
  const keys = [...build.files.keys()].sort();
  assert.equal(keys.length, 5);
  for (const key of keys.filter((k) => k !== "/index.html")) assert.match(key, /^\/assets\/[a-z-]+-[A-Za-z0-9_-]{8}\.(js|css|svg)$/);
  const page = build.files.get("/index.html").toString();
  assert.ok(page.includes(`src="${build.scriptPath}"`) && page.includes(`href="${build.cssPath}"`));
  const script = build.files.get(build.scriptPath).toString();
  for (const key of keys.filter((k) => k.endsWith(".svg"))) assert.ok(script.includes(`"${key}"`), key);
  const css = build.files.get(build.cssPath).toString();
  assert.ok(!css.includes("@font-face"));
  assert.match(css, /--font-sans: "Chillax", ui-sans-serif/);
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

test("the page holds no inline script, style or style attribute", () => {
  const page = buildPanel().files.get("/index.html").toString();
  assert.doesNotMatch(page, /<style|style=|<script(?![^>]*\bsrc=)/);
  assert.doesNotMatch(page, /\son[a-z]+=/);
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

const woff2 = spawnSync("woff2_compress", ["--version"]).error === undefined;

test("the eight-entry form from WOFF2 files made here from DejaVu Sans", { skip: !woff2 && "woff2_compress is missing" }, () => {
  const dir = mkdtempSync(join(tmpdir(), "korvelant-fonts-"));
  try {
    for (const weight of [400, 500, 600]) {
      const ttf = join(dir, `chillax-${weight}.ttf`);
      copyFileSync("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", ttf);
      // The weights differ by a byte at the end so that each gets its own hash.
      writeFileSync(ttf, Buffer.concat([readFileSync(ttf), Buffer.alloc(weight / 100)]));
      assert.equal(spawnSync("woff2_compress", [ttf]).status, 0);
    }
    const build = buildPanel({ fontDir: dir });
    assert.equal(build.files.size, 8);
    const css = build.files.get(build.cssPath).toString();
    assert.equal(css.match(/@font-face/g).length, 3);
    for (const weight of [400, 500, 600]) {
      const key = [...build.files.keys()].find((k) => k.startsWith(`/assets/chillax-${weight}-`));
      assert.ok(key && css.includes(`url("${key}") format("woff2")`) && css.includes(`font-weight: ${weight};`), String(weight));
    }

    writeFileSync(join(dir, "chillax-500.woff2"), "not a font");
    assert.throws(() => buildPanel({ fontDir: dir }), /not a WOFF2 file/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
