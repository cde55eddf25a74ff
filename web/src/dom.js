// Elements are made with their classes and text set directly; text is never parsed as markup.

const svgNamespace = "http://www.w3.org/2000/svg";

export function createElement(doc, tag, { className, text, attributes } = {}, children = []) {
  const element = doc.createElement(tag);
  if (className) element.setAttribute("class", className);
  for (const [name, value] of Object.entries(attributes ?? {})) element.setAttribute(name, String(value));
  if (text !== undefined) element.textContent = text;
  for (const child of children) if (child) element.append(child);
  return element;
}

export function createButton(doc, { className, focusKey, disabled = false, text, onClick }, children = []) {
  const button = createElement(doc, "button", { className, text, attributes: { type: "button", "data-focus-key": focusKey } }, children);
  if (disabled) button.setAttribute("disabled", "");
  button.addEventListener("click", onClick);
  return button;
}

const iconPaths = {
  back: [["M12.5 5 7.5 10l5 5", "1.75"]],
  copy: [
    ["M7.5 7.5h7a1.5 1.5 0 0 1 1.5 1.5v7a1.5 1.5 0 0 1-1.5 1.5h-7A1.5 1.5 0 0 1 6 16V9a1.5 1.5 0 0 1 1.5-1.5Z"],
    ["M13.5 7.5V5A1.5 1.5 0 0 0 12 3.5H5A1.5 1.5 0 0 0 3.5 5v7A1.5 1.5 0 0 0 5 13.5h1"],
  ],
  check: [["M4.5 10.5 8.2 14.2 15.5 6.5", "1.8"]],
  external: [
    ["M11 4h5v5"],
    ["M9.5 10.5 16 4"],
    ["M14.5 11.5v3a1.5 1.5 0 0 1-1.5 1.5H5.5A1.5 1.5 0 0 1 4 14.5V7a1.5 1.5 0 0 1 1.5-1.5h3"],
  ],
  power: [["M10 3.5v6"], ["M6.4 5.9a5.8 5.8 0 1 0 7.2 0"]],
  restore: [["M4.2 10a5.8 5.8 0 1 1 1.45 3.85"], ["M4.2 15.8v-3.3h3.3"]],
};

export function createIcon(doc, name) {
  const icon = doc.createElementNS(svgNamespace, "svg");
  for (const [attribute, value] of [
    ["class", "icon"],
    ["viewBox", "0 0 20 20"],
    ["width", "16"],
    ["height", "16"],
    ["fill", "none"],
    ["aria-hidden", "true"],
  ]) {
    icon.setAttribute(attribute, value);
  }
  for (const [d, width = "1.6"] of iconPaths[name]) {
    const path = doc.createElementNS(svgNamespace, "path");
    for (const [attribute, value] of [
      ["d", d],
      ["stroke", "currentColor"],
      ["stroke-width", width],
      ["stroke-linecap", "round"],
      ["stroke-linejoin", "round"],
    ]) {
      path.setAttribute(attribute, value);
    }
    icon.append(path);
  }
  return icon;
}
