// Safe markup: html`...` escapes every interpolated value unless it is itself
// the result of html`...`; arrays are joined. Server and user texts reach the
// page only through it (or as textContent), never as markup; this module is
// the only one that hands markup to the document.

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

/** `text` with the five characters that markup gives a meaning replaced by their references. */
export function escapeHTML(text) {
  return String(text).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

class SafeHTML {
  constructor(text) {
    this.text = text;
  }
}

function markup(value) {
  if (value instanceof SafeHTML) return value.text;
  if (Array.isArray(value)) return value.map(markup).join('');
  if (value === null || value === undefined || value === false) return '';
  return escapeHTML(value);
}

export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i += 1) out += markup(values[i]) + strings[i + 1];
  return new SafeHTML(out);
}

// A plain string never becomes markup, not even by mistake.
function checked(safe) {
  if (!(safe instanceof SafeHTML)) throw new TypeError('markup must come from html`...`');
  return safe.text;
}

/** Replaces the children of `element` by the markup of html`...`. */
export function setHTML(element, safe) {
  element.innerHTML = checked(safe);
}

/** The first element of the markup of html`...`, not yet in the document. */
export function toElement(safe) {
  const template = document.createElement('template');
  template.innerHTML = checked(safe);
  return template.content.firstElementChild;
}
