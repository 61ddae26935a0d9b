// The settings page in a real browser against the built service: the
// notification form and the test push, MCP tokens (the one-time field, the
// list, copy and revoke), the version, and its language.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack } from './support/stack.mjs';
import { assertCleanPage, launchBrowser, openContext, visit } from './support/browser.mjs';

describe('settings page', () => {
  let stack;
  let browser;
  let base;

  before(async () => {
    stack = await startStack({ data: { apps: [], users: [{ uid: 'alice', nickname: 'Alice', avatar: '' }] } });
    base = stack.velkor.baseUrl;
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    const { code } = await stack.stop();
    assert.equal(code, 0, 'velkor exits cleanly');
  });

  async function open(user, options = {}) {
    const session = await openContext(browser, base, { user, locale: 'en-US', ...options });
    await visit(session.page, base, '/settings');
    await session.page.locator('#versionText:not(:text("-"))').waitFor();
    return session;
  }

  test('a user without settings sees the defaults; no console error, no request to another host', async () => {
    const { page, problems, close } = await open('fresh', { locale: 'zh-CN' });
    assert.equal(await page.title(), '设置 | Velkor');
    assert.equal(await page.locator('#sendKey').inputValue(), '');
    assert.equal(await page.locator('#notifyEnabled').isChecked(), false);
    assert.equal(await page.locator('#notifyOnSuccess').isChecked(), true);
    assert.equal(await page.locator('#notifyOnFailure').isChecked(), true);
    assert.equal(await page.locator('#tokenList .empty-state').textContent().then((s) => s.trim()), '暂无令牌');
    assert.ok(await page.locator('#newTokenBox').isHidden());
    const version = (await stack.api.get('/api/version')).json.version || 'dev';
    assert.equal(await page.locator('#versionText').textContent(), version);
    assert.equal(await page.locator('#userName').textContent(), 'fresh');
    // The header has a way back instead of the settings and logout links.
    assert.equal(await page.locator('header a[href="/settings"]').count(), 0);
    assert.equal(await page.locator('header a[href="/logout"]').count(), 0);
    assert.equal(await page.locator('header a.back-link').getAttribute('href'), '/');
    assert.equal(await page.locator('a[href^="https://sct.ftqq.com"]').getAttribute('target'), '_blank');
    assert.match(await page.locator('.mcp-hint code').textContent(), /\/mcp$/);
    await assertCleanPage({ page, problems });
    await close();
  });

  test('saving sends the form as typed; the test push uses the stored settings', async () => {
    const { page, close } = await open('carol');
    await page.locator('#sendTest').click();
    await page.locator('.toast-error', { hasText: 'Sending failed: Please configure notification settings first' }).waitFor();

    await page.fill('#sendKey', '  SCT key as typed  ');
    await page.locator('label[for="notifyEnabled"]').click();
    await page.locator('label.switch:has(#notifyOnSuccess)').click();
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/notify/config') && r.method() === 'POST');
    await page.locator('#saveSettings').click();
    assert.deepEqual((await sent).postDataJSON(),
      { sendKey: '  SCT key as typed  ', enabled: true, onSuccess: false, onFailure: true });
    await page.locator('.toast-success', { hasText: 'Settings saved' }).waitFor();
    await page.reload({ waitUntil: 'networkidle' });
    assert.equal(await page.locator('#sendKey').inputValue(), '  SCT key as typed  ');
    assert.equal(await page.locator('#notifyEnabled').isChecked(), true);
    assert.equal(await page.locator('#notifyOnSuccess').isChecked(), false);

    // An empty key stored, a new one typed but not saved: the test still finds none.
    await page.fill('#sendKey', '');
    await page.locator('#saveSettings').click();
    await page.locator('.toast-success', { hasText: 'Settings saved' }).waitFor();
    await page.fill('#sendKey', 'SCTunsaved');
    await page.locator('#sendTest').click();
    await page.locator('.toast-error', { hasText: 'Sending failed: SendKey is not configured' }).waitFor();
    assert.equal((await stack.api.get('/api/notify/config', { user: 'carol' })).json.sendKey, '');
    await close();
  });

  test('a failed save shows the server\'s error after the failure text', async () => {
    const { page, close } = await open('carol');
    await page.route('**/api/notify/config', (route) => (route.request().method() === 'POST'
      ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"Failed to save configuration"}' })
      : route.continue()));
    await page.locator('#saveSettings').click();
    await page.locator('.toast-error', { hasText: 'Save failed: Failed to save configuration' }).waitFor();
    await close();
  });

  test('a new token is shown once; the list shows its first 15 characters; revoked tokens stay dimmed', async () => {
    const { page, close } = await open('tokens', { permissions: ['clipboard-read', 'clipboard-write'] });
    const name = '<script>window.pwned=1</script> & agent';
    await page.fill('#tokenName', `  ${name}  `);
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/mcp/tokens') && r.method() === 'POST');
    await page.locator('#createToken').click();
    assert.deepEqual((await sent).postDataJSON(), { name });
    await page.locator('.toast-success', { hasText: 'Token created' }).waitFor();
    const token = await page.locator('#newTokenValue').inputValue();
    assert.match(token, /^vk_mcp_[A-Za-z0-9_-]{43}$/);
    assert.ok(await page.locator('#newTokenBox').isVisible());
    assert.equal(await page.locator('#tokenName').inputValue(), '');

    const item = page.locator('.token-item').first();
    await item.waitFor();
    assert.equal(await item.locator('.token-name').textContent(), name);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await item.locator('.token-prefix').textContent(), `${token.slice(0, 15)}...`);
    assert.equal(await page.evaluate((tk) => document.body.innerText.includes(tk), token), false,
      'the full token is only in the one-time field');
    const meta = await item.locator('.token-meta span').allTextContents();
    assert.match(meta[0], /^Created: \S/);
    assert.notEqual(meta[0], 'Created: -');
    assert.equal(meta[1], 'Last used: Never used');

    await page.locator('#copyToken').click();
    await page.locator('.toast-success', { hasText: 'Copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError'));
    });
    await page.locator('#copyToken').click();
    await page.locator('.toast-warning', { hasText: 'Could not copy; please copy it by hand' }).waitFor();
    assert.deepEqual(await page.locator('#newTokenValue').evaluate((f) => [f.selectionStart, f.selectionEnd]),
      [0, token.length]);

    let answer = false;
    page.on('dialog', (d) => (answer ? d.accept() : d.dismiss()));
    await item.locator('[data-action="revoke"]').click();
    assert.equal(await item.locator('[data-action="revoke"]').count(), 1, 'no means no');
    answer = true;
    await item.locator('[data-action="revoke"]').click();
    await page.locator('.toast-success', { hasText: 'Token revoked' }).waitFor();
    const revoked = page.locator('.token-item.revoked');
    await revoked.waitFor();
    assert.equal(await revoked.locator('.token-revoked').textContent(), 'Revoked');
    assert.equal(await revoked.locator('button').count(), 0);
    assert.equal(await revoked.evaluate((el) => getComputedStyle(el).opacity), '0.62');
    await close();
  });

  test('refused token calls show the failure text and the server\'s error', async () => {
    const { page, close } = await open('tokens');
    await page.fill('#tokenName', 'x'.repeat(81));
    await page.locator('#createToken').click();
    await page.locator('.toast-error', { hasText: 'Token creation failed: Token name is too long' }).waitFor();
    assert.ok(await page.locator('#newTokenBox').isHidden());

    // Someone else's token, listed by a stand-in reply: the server refuses the revocation.
    const other = await stack.api.post('/api/mcp/tokens', { user: 'mallory', json: { name: 'm' } });
    await page.route('**/api/mcp/tokens', (route) => (route.request().method() === 'GET'
      ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([other.json.item]) })
      : route.continue()));
    await page.reload({ waitUntil: 'networkidle' });
    page.on('dialog', (d) => d.accept());
    await page.locator(`.token-item[data-id="${other.json.item.id}"] [data-action="revoke"]`).click();
    await page.locator('.toast-error', { hasText: 'Revoking the token failed: Failed to revoke token' }).waitFor();
    await close();
  });

  test('the version reads "dev" when the call fails or gives no JSON', async () => {
    for (const fulfil of [
      (route) => route.abort(),
      (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<html></html>' }),
      (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"version":""}' }),
    ]) {
      const session = await openContext(browser, base, { user: 'alice' });
      await session.page.route('**/api/version', fulfil);
      await visit(session.page, base, '/settings');
      await session.page.locator('#versionText:text("dev")').waitFor();
      await session.close();
    }
  });

  test('changing the language re-translates the fixed texts; rendered token lines keep theirs', async () => {
    await stack.api.post('/api/mcp/tokens', { user: 'lang', json: { name: 'one' } });
    const { page, close } = await open('lang');
    await page.locator('.token-item').waitFor();
    await page.selectOption('#langSelect', 'ja');
    assert.equal(await page.locator('[data-i18n="push_notification"]').textContent(), 'プッシュ通知');
    assert.equal(await page.locator('#tokenName').getAttribute('placeholder'), '例：Claude Desktop');
    assert.match(await page.locator('.token-meta span').first().textContent(), /^Created: /);
    assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'ja');
    await close();
  });

  test('at 640 px and below the token rows stack', async () => {
    await stack.api.post('/api/mcp/tokens', { user: 'narrow', json: { name: 'phone' } });
    const { page, close } = await open('narrow', { viewport: { width: 375, height: 800 } });
    await page.locator('.token-item').waitFor();
    assert.equal(await page.locator('.token-item').evaluate((el) => getComputedStyle(el).flexDirection), 'column');
    await page.setViewportSize({ width: 800, height: 800 });
    assert.equal(await page.locator('.token-item').evaluate((el) => getComputedStyle(el).flexDirection), 'row');
    await close();
  });
});
