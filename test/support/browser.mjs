// Chromium (Debian's /usr/bin/chromium) driven by playwright-core for the
// black-box tests of the pages: one browser per test file, one context per
// scenario with its own language, time zone, colour scheme and identity.
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { closeAtEnd } from './children.mjs';
import { patienceMs } from './velkor.mjs';

export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

// What a headless Chromium needs in a container, and nothing that reaches out.
const chromiumArgs = [
  '--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

/**
 * Launches Chromium. A browser the test file has not closed when its tests are
 * done is closed then; playwright kills it when the process ends.
 */
export async function launchBrowser() {
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs });
  const forget = closeAtEnd(() => browser.close());
  browser.once('disconnected', forget);
  return browser;
}

/**
 * A fresh context and page on `baseUrl`. `user` (and `role`) are sent as the
 * platform's identity headers; `storage` seeds local storage once (a later
 * change by the page is kept); `time` fixes the page's clock (Date) at that
 * moment, while its timers keep running. `problems` collects console errors, uncaught page errors and every
 * request to a host other than `baseUrl`'s.
 */
export async function openContext(browser, baseUrl, {
  user, role, locale = 'zh-CN', timezoneId = 'Asia/Shanghai', colorScheme = 'dark', reducedMotion = 'reduce',
  viewport = { width: 1280, height: 900 }, storage, time, permissions,
} = {}) {
  const headers = {};
  if (user !== undefined) headers['x-hc-user-id'] = user;
  if (role !== undefined) headers['x-hc-user-role'] = role;
  const context = await browser.newContext({
    locale, timezoneId, colorScheme, reducedMotion, viewport, extraHTTPHeaders: headers, permissions,
  });
  // Waits for the page as long as for the service: a loaded machine is slow at both.
  context.setDefaultTimeout(patienceMs);
  if (storage) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem('seeded') !== null) return;
      sessionStorage.setItem('seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  if (time !== undefined) await page.clock.setFixedTime(time);
  const origin = new URL(baseUrl).origin;
  const problems = { consoleErrors: [], pageErrors: [], foreignRequests: [] };
  page.on('console', (m) => {
    if (m.type() === 'error') problems.consoleErrors.push(m.text());
  });
  page.on('pageerror', (e) => problems.pageErrors.push(String(e)));
  context.on('request', (r) => {
    const url = new URL(r.url());
    if ((url.protocol === 'http:' || url.protocol === 'https:') && url.origin !== origin) {
      problems.foreignRequests.push(r.url());
    }
  });
  return { context, page, problems, close: () => context.close() };
}

/** Opens `path` and waits until the page has made all its calls. */
export async function visit(page, baseUrl, path) {
  await page.goto(`${baseUrl}${path}`, { waitUntil: 'networkidle' });
}

/**
 * Asserts that the page has loaded the icon font and the monospace font
 * (both served by velkor), logged no console error, raised no uncaught error
 * and asked no other host for anything.
 */
export async function assertCleanPage({ page, problems }) {
  const loaded = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, ''));
  });
  assert.ok(loaded.includes('remixicon'), `icon font loaded (${loaded})`);
  assert.ok(loaded.includes('JetBrains Mono'), `monospace font loaded (${loaded})`);
  assert.deepEqual(problems, { consoleErrors: [], pageErrors: [], foreignRequests: [] });
}
