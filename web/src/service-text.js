// Texts written by the program or the service may name technical parts the panel never shows.

const screened = /(https?:\/\/|127\.0\.0\.1|localhost|\bPAC\b|\bCONNECT\b|\bbeta\b|\bgr[aá]tis\b|\bdiagn[oó]stico\b)/i;

// Replacements are functions so that a "$" in them could never be read as a group reference.
const rewrites = [
  [/o proxy seletivo/giu, "a conexão do korvelant"],
  [/proxy seletivo/giu, "conexão do korvelant"],
  [/\bproxy\b/gi, "conexão do korvelant"],
  [/\brelay\b/gi, "serviço de conexão"],
  [/credencial/giu, "autorização"],
  [/túnel/giu, "conexão"],
];

export function sanitizeServiceText(text, fallback) {
  if (typeof text !== "string" || screened.test(text)) return fallback;
  return rewrites.reduce((current, [pattern, replacement]) => current.replace(pattern, () => replacement), text);
}
