// Draws the two logos: the symbol at the left, the lower-case wordmark in outlined geometric
// lettering and its accent dot at the right. Run once; the results are committed in web/logos/.
//   node draw-logos.mjs
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const logosDir = join(dirname(fileURLToPath(import.meta.url)), "..", "logos");
const stroke = 22;
const xTop = 150;
const baseline = 262;
const ascender = 96;

const rect = (x, y, w, h) => `M${x} ${y}h${w}v${h}h${-w}Z`;
// A parallelogram: a slanted stem from (x1, y1) to (x2, y2), `stroke` wide horizontally.
const slant = (x1, y1, x2, y2) => `M${x1} ${y1}L${x1 + stroke} ${y1}L${x2 + stroke} ${y2}L${x2} ${y2}Z`;
const ring = (cx, cy, r) => {
  const inner = r - stroke;
  return `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0Z` +
    `M${cx - inner} ${cy}a${inner} ${inner} 0 1 1 ${2 * inner} 0a${inner} ${inner} 0 1 1 ${-2 * inner} 0Z`;
};
const xHeight = baseline - xTop;
const bowl = xHeight / 2;

// Each letter gives its paths at a left edge and its advance.
const letters = {
  k: (x) => [[rect(x, ascender, stroke, baseline - ascender), slant(x + 66, xTop, x + 12, 212), slant(x + 12, 200, x + 66, baseline)], 96],
  o: (x) => [[ring(x + bowl, xTop + bowl, bowl)], 2 * bowl + 18],
  r: (x) => [[rect(x, xTop, stroke, xHeight), rect(x, xTop, 62, stroke)], 78],
  v: (x) => [[slant(x, xTop, x + 38, baseline), slant(x + 76, xTop, x + 38, baseline)], 116],
  e: (x) => [[ring(x + bowl, xTop + bowl, bowl), rect(x + 8, xTop + bowl - stroke / 2, 2 * bowl - 16, stroke)], 2 * bowl + 18],
  l: (x) => [[rect(x, ascender, stroke, baseline - ascender)], 42],
  a: (x) => [[ring(x + bowl, xTop + bowl, bowl), rect(x + 2 * bowl - stroke, xTop, stroke, xHeight)], 2 * bowl + 18],
  n: (x) => [[rect(x, xTop, stroke, xHeight), rect(x, xTop, 80, stroke), rect(x + 80 - stroke, xTop, stroke, xHeight)], 100],
  t: (x) => [[rect(x + 18, ascender + 20, stroke, baseline - ascender - 20), rect(x, xTop, 60, stroke)], 62],
};

function wordmark() {
  let x = 0;
  const paths = [];
  for (const letter of "korvelant") {
    const [shapes, advance] = letters[letter](x);
    paths.push(...shapes);
    x += advance;
  }
  return { d: paths.join(""), end: x };
}

function logo(variant) {
  const dark = variant === "dark";
  const violet = dark ? "#8277FF" : "#4945FF";
  const ink = dark ? "#FFFFFF" : "#191A36";
  const title = `Korvelant — Primary horizontal — Flat / ${dark ? "dark" : "light"} backgrounds`;
  const { d, end } = wordmark();
  const backing = dark ? `    <rect x="36" y="36" width="290" height="290" rx="72" fill="#FFFFFF"/>\n` : "";
  return `<svg xmlns="http://www.w3.org/2000/svg" width="1111" height="362" viewBox="0 0 1111 362" role="img" aria-labelledby="title desc">
  <title id="title">${title}</title>
  <desc id="desc">Símbolo do korvelant e o nome korvelant em letras minúsculas.</desc>
  <g id="symbol">
${backing}    <path fill="${violet}" fill-rule="evenodd" d="M116 56h130a70 70 0 0 1 70 70v110a70 70 0 0 1-70 70H116a70 70 0 0 1-70-70V126a70 70 0 0 1 70-70Zm14 70v110h34v-40l52 40h48l-74-56 70-54h-46l-50 40v-40Z"/>
  </g>
  <g id="wordmark">
    <path fill="${ink}" transform="translate(372 40) scale(0.8)" d="${d}"/>
    <circle cx="${372 + (end + 16) * 0.8}" cy="${40 + (baseline - 14) * 0.8}" r="11" fill="${violet}"/>
  </g>
</svg>
`;
}

for (const variant of ["light", "dark"]) writeFileSync(join(logosDir, `logo-${variant}.svg`), logo(variant));
