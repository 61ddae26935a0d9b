// The login page and the sign-in in a real browser: the whole round trip
// through the fake OpenID Connect provider, and where the page's fixed
// sign-in link leads when sign-in is not configured or uses another base path.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startStack } from './support/stack.mjs';
import { startFakeOidc } from './support/fake-oidc.mjs';
import { assertCleanPage, launchBrowser, openContext, visit } from './support/browser.mjs';

/** A free loopback port, so that the redirect address can name velkor before it starts. */
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const apps = [{ appid: 'app.signed', title: 'Signed', status: 'Installed', instance_status: 'Status_Paused' }];

describe('login page', () => {
  let browser;
  let oidc;
  before(async () => {
    browser = await launchBrowser();
    oidc = await startFakeOidc();
  });
  after(async () => {
    await browser?.close();
    await oidc?.stop();
  });

  describe('sign-in configured', () => {
    let stack;
    let base;
    before(async () => {
      const port = await freePort();
      stack = await startStack({
        data: { apps, users: [{ uid: 'alice', nickname: 'Alice Liddell', avatar: '' }] },
        env: oidc.env({
          LISTEN_ADDR: `127.0.0.1:${port}`,
          LAZYCAT_AUTH_OIDC_REDIRECT_URL: `http://127.0.0.1:${port}/auth/oidc/callback`,
        }),
      });
      base = stack.velkor.baseUrl;
    });
    after(async () => {
      const { code } = await stack.stop();
      assert.equal(code, 0, 'velkor exits cleanly');
    });

    test('signed out, the pages lead to the login page, which signs in and back out', async () => {
      const { page, problems, close } = await openContext(browser, base, { locale: 'en-US' });
      await visit(page, base, '/');
      assert.equal(new URL(page.url()).pathname, '/login');
      assert.equal(await page.title(), '登录 | Velkor');
      assert.equal(await page.locator('.login-title').textContent(), 'Velkor');
      assert.equal(await page.locator('.login-card .btn').textContent(), 'Sign in with LazyCat');
      assert.equal(await page.locator('.login-card .btn').getAttribute('href'), '/auth/oidc/login');
      assert.equal(await page.locator('select').count(), 0, 'no language selector');
      await assertCleanPage({ page, problems });

      await page.locator('.login-card .btn').click();
      await page.waitForURL(`${base}/`);
      await page.locator('.app-card[data-id="app.signed"]').waitFor();
      // The header's user comes from a call of its own, which may end after the list's.
      await page.waitForLoadState('networkidle');
      assert.equal(await page.locator('#userName').textContent(), 'Alice Liddell');
      assert.equal(await page.locator('#userRole').textContent(), 'USER');
      const cookies = await page.context().cookies(base);
      assert.deepEqual(cookies.filter((c) => c.name.startsWith('user_')).map((c) => c.httpOnly), [true, true]);

      await page.locator('a[href="/logout"]').click();
      await page.waitForURL(`${base}/login`);
      await visit(page, base, '/settings');
      assert.equal(new URL(page.url()).pathname, '/login', 'signed out again');
      await close();
    });

    test('the page follows the stored language and theme and ignores its query string', async () => {
      const plain = await openContext(browser, base, { locale: 'fr-FR', storage: { theme: 'light', lang: 'ja' } });
      await visit(plain.page, base, '/login');
      const text = await plain.page.locator('.login-card').innerText();
      assert.equal(await plain.page.locator('.login-card .btn').textContent(), 'LazyCatでログイン');
      assert.equal(await plain.page.locator('html').getAttribute('data-theme'), 'light');
      assert.equal(await plain.page.locator('.theme-toggle i').getAttribute('class'), 'ri-moon-line');
      await visit(plain.page, base, '/login?error=oidc_not_configured');
      assert.equal(await plain.page.locator('.login-card').innerText(), text);
      await plain.close();

      const zh = await openContext(browser, base, { locale: 'fr-FR' });
      await visit(zh.page, base, '/login');
      assert.equal(await zh.page.locator('.login-card .btn').textContent(), '使用懒猫账号登录');
      assert.equal(await zh.page.locator('html').getAttribute('data-theme'), 'dark');
      await zh.page.locator('.theme-toggle').click();
      assert.equal(await zh.page.evaluate(() => localStorage.getItem('theme')), 'light');
      await zh.close();
    });
  });

  describe('the fixed sign-in link', () => {
    const cases = [
      { name: 'sign-in not configured: the link answers 404', env: () => ({}),
        landing: '/login?error=oidc_not_configured', status: 404, path: '/auth/oidc/login' },
      { name: 'another sign-in base path: the link leads back to the login page',
        env: () => oidc.env({ LAZYCAT_AUTH_OIDC_BASE_PATH: '/sso' }), landing: '/login', status: 200, path: '/login' },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        const stack = await startStack({ data: { apps: [], users: [] }, env: c.env() });
        const base = stack.velkor.baseUrl;
        try {
          const { page, close } = await openContext(browser, base, { locale: 'en-US' });
          await visit(page, base, '/');
          const landed = new URL(page.url());
          assert.equal(landed.pathname + landed.search, c.landing);
          assert.equal(await page.locator('.login-card .btn').textContent(), 'Sign in with LazyCat');
          const [response] = await Promise.all([
            page.waitForNavigation(),
            page.locator('.login-card .btn').click(),
          ]);
          assert.equal(response.status(), c.status);
          assert.equal(new URL(page.url()).pathname, c.path);
          if (c.status === 404) assert.equal((await page.locator('body').innerText()).trim(), '{"message":"Not Found"}');
          else await page.locator('.login-card').waitFor();
          await close();
        } finally {
          await stack.stop();
        }
      });
    }
  });
});
