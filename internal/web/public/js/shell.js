// The shell that every page shares: theme, language, toasts, the user box in
// the header, and the small pieces of markup that the pages have in common.
// It owns the current language; a page starts through startPage().
import { i18n, HTML_LANG } from './i18n.js';
import { html, setHTML, toElement } from './markup.js';
import * as api from './api.js';

let currentLang = 'zh';

// What the page rebuilds after the language changed (see onLanguageChange).
let languageChanged = null;

/** Local storage, which a browser may refuse (private modes, disabled storage). */
function readStorage(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStorage(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Not stored: the choice lasts for this page only.
  }
}

function getTheme() {
  const stored = readStorage('theme');
  if (stored === 'dark' || stored === 'light') return stored;
  return window.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
}

/** Sets the theme on the root element; `store` keeps it for later visits. */
function setTheme(theme, store) {
  document.documentElement.setAttribute('data-theme', theme);
  if (store) writeStorage('theme', theme);
  for (const icon of document.querySelectorAll('.theme-toggle i')) {
    icon.className = theme === 'dark' ? 'ri-sun-line' : 'ri-moon-line';
  }
}

function toggleTheme() {
  setTheme(document.documentElement.getAttribute('data-theme') === 'light' ? 'dark' : 'light', true);
}

function getLang() {
  const stored = readStorage('lang');
  if (stored !== null && Object.hasOwn(i18n, stored)) return stored;
  const browser = (navigator.language || '').split('-')[0];
  return Object.hasOwn(i18n, browser) ? browser : 'zh';
}

export function t(key) {
  if (Object.hasOwn(i18n[currentLang], key)) return i18n[currentLang][key];
  if (Object.hasOwn(i18n.zh, key)) return i18n.zh[key];
  return key;
}

/** t(key) with every "{name}" replaced by values[name]. */
export function tf(key, values) {
  return String(t(key)).replace(/\{(\w+)\}/g, (whole, name) =>
    (Object.hasOwn(values, name) ? String(values[name]) : whole));
}

/** Sets the text of every [data-i18n] element and the placeholder of every [data-i18n-placeholder] one. */
function applyTranslations() {
  document.documentElement.lang = HTML_LANG[currentLang];
  for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of document.querySelectorAll('[data-i18n-placeholder]')) {
    el.placeholder = t(el.dataset.i18nPlaceholder);
  }
}

function setLang(lang) {
  if (!Object.hasOwn(i18n, lang)) return;
  currentLang = lang;
  writeStorage('lang', lang);
  applyTranslations();
  if (languageChanged) languageChanged();
}

/** `handler` runs after every change of language, once the fixed texts are translated. */
export function onLanguageChange(handler) {
  languageChanged = handler;
}

/** Marks the page's language selector with the current language. */
export function setLanguageSelector() {
  const select = document.getElementById('langSelect');
  if (select) select.value = currentLang;
}

export function emptyState(icon, title, hint, compact = false) {
  return html`<div class="empty-state${compact ? ' compact' : ''}"><i class="${icon}"></i>
    <div class="empty-title">${title}</div>${hint ? html`<div class="empty-hint">${hint}</div>` : ''}</div>`;
}

export function spinner() {
  return html`<div class="loading-state"><span class="spinner"></span></div>`;
}

/**
 * Binds the buttons of a list's cards: a click (or change) on an element with
 * data-action calls handlers[action].run with the data-id of its card.
 */
export function bindCardActions(grid, handlers) {
  const dispatch = (event, type) => {
    const control = event.target.closest('[data-action]');
    if (!control || !grid.contains(control)) return;
    const handler = handlers[control.dataset.action];
    if (!handler || handler.event !== type) return;
    handler.run(control.closest('[data-id]').dataset.id);
  };
  grid.addEventListener('click', (event) => dispatch(event, 'click'));
  grid.addEventListener('change', (event) => dispatch(event, 'change'));
}

const TOAST_ICONS = {
  success: 'ri-checkbox-circle-fill',
  error: 'ri-error-warning-fill',
  warning: 'ri-alert-fill',
  info: 'ri-information-fill',
};

export function showToast(message, type = 'info') {
  const kind = Object.hasOwn(TOAST_ICONS, type) ? type : 'info';
  let container = document.getElementById('toastContainer');
  if (!container) {
    container = toElement(html`<div id="toastContainer" class="toast-container"></div>`);
    document.body.appendChild(container);
  }
  const toast = toElement(html`<div class="toast toast-${kind}" role="status">
    <i class="${TOAST_ICONS[kind]}"></i><span class="toast-message">${message}</span></div>`);
  container.appendChild(toast);
  setTimeout(() => {
    toast.classList.add('toast-out');
    setTimeout(() => toast.remove(), 300);
  }, 3000);
}

/** Fills the user box of the header; a failed status changes nothing. */
export async function loadUserInfo() {
  const reply = await api.getUserInfo();
  if (reply.status === 0) {
    console.warn('user info:', reply.problem);
    return;
  }
  if (reply.status < 200 || reply.status > 299) return;
  if (!reply.ok) {
    console.warn('user info: the reply is not JSON', reply.problem);
    return;
  }
  const info = reply.data;
  const avatar = document.getElementById('userAvatar');
  const name = document.getElementById('userName');
  const role = document.getElementById('userRole');
  if (avatar) {
    if (info.avatar) {
      setHTML(avatar, html`<img src="${info.avatar}" alt="">`);
    } else {
      const first = info.name ? Array.from(String(info.name))[0].toUpperCase() : 'U';
      avatar.textContent = first;
    }
  }
  if (name) name.textContent = info.name || info.userId || '';
  if (role) role.textContent = info.userRole || 'USER';
}

/** The shell of every page: theme button, language selector, translations, then the page itself. */
export function startPage(entry) {
  setTheme(document.documentElement.getAttribute('data-theme') || getTheme(), false);
  for (const button of document.querySelectorAll('.theme-toggle')) button.addEventListener('click', toggleTheme);
  const select = document.getElementById('langSelect');
  if (select) select.addEventListener('change', () => setLang(select.value));
  applyTranslations();
  return entry();
}

// The language and the theme are set as soon as the shell is loaded: the
// pages load their entry module render-blocking, so before the first paint.
currentLang = getLang();
setTheme(getTheme(), false);
window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', (e) => {
  const stored = readStorage('theme');
  if (stored !== 'dark' && stored !== 'light') setTheme(e.matches ? 'dark' : 'light', true);
});
