// Sign-in against the certified OpenID provider `oidc-provider`, driven in
// Chromium like a person would: from "/" through the provider's development
// login and consent pages back to a signed-in session; roles from the
// "groups" claim, consent denied, a replayed code and logout. (This provider
// takes client credentials in HTTP Basic and in the body alike; a provider
// that refuses Basic is played by the fake in signin.test.mjs.)
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startStack } from './support/stack.mjs';
import { launchBrowser } from './support/browser.mjs';
import { patienceMs } from './support/velkor.mjs';
import { startOidcProvider } from './support/oidc-provider.mjs';

// A secret that needs escaping both in HTTP Basic and in a form body.
const clientSecret = 'se:cr%et +/=&?~"';
const groups = { root: ['users', 'ADMIN'], alice: ['users'], carol: ['admin', 'Admin'] };
const users = [
  { uid: 'alice', nickname: 'Alice', avatar: 'https://a/alice.png' },
  { uid: 'root', nickname: 'Root', avatar: '' },
];

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** velkor and the provider, registered with each other, and a browser. */
function useSignIn(tokenEndpointAuthMethod) {
  const env = {};
  before(async () => {
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    const idp = await startOidcProvider({ clientSecret, groups });
    idp.register(`${base}/auth/oidc/callback`, { tokenEndpointAuthMethod });
    const stack = await startStack({
      env: { ...idp.env(`${base}/auth/oidc/callback`), LISTEN_ADDR: `127.0.0.1:${port}` },
      data: { users },
    });
    assert.equal(stack.velkor.baseUrl, base);
    Object.assign(env, { base, idp, stack, browser: await launchBrowser() });
  });
  after(async () => {
    await env.browser?.close();
    const exit = await env.stack?.stop();
    await env.idp?.stop();
    assert.equal(exit?.code, 0, 'velkor exits cleanly');
  });
  return env;
}

/**
 * In a fresh browser context: "/" -> velkor's login page -> its sign-in link
 * -> the provider's login page (as `login`) -> its consent page. `consent`
 * false cancels there. Returns the page and the callback address the
 * provider sent the browser to.
 */
async function walkToCallback(env, login, { consent = true } = {}) {
  const context = await env.browser.newContext();
  context.setDefaultTimeout(patienceMs);
  // Loopback only: the provider's pages ask for web fonts from the internet.
  await context.route('**/*', (route) => {
    const { hostname } = new URL(route.request().url());
    return hostname === '127.0.0.1' ? route.continue() : route.abort();
  });
  const page = await context.newPage();
  await page.goto(`${env.base}/`);
  assert.equal(new URL(page.url()).pathname, '/login', 'the gate sends a stranger to the login page');
  await page.click('[href*="/auth/oidc/login"]');
  await page.waitForURL((u) => u.href.startsWith(`${env.idp.issuer}/interaction/`));
  await page.fill('input[name="login"]', login);
  await page.fill('input[name="password"]', 'anything');
  await page.click('button[type="submit"]');
  await page.waitForSelector('input[name="prompt"][value="consent"]', { state: 'attached' });
  const callback = page.waitForRequest((r) => r.url().startsWith(`${env.base}/auth/oidc/callback`));
  if (consent) await page.click('button[type="submit"]');
  else await page.click('text=[ Cancel ]');
  const request = await callback;
  const reply = await request.response();
  await page.waitForLoadState();
  return { context, page, callbackUrl: request.url(), callbackStatus: reply.status() };
}

async function signIn(env, login) {
  const walk = await walkToCallback(env, login);
  assert.equal(walk.callbackStatus, 302);
  await walk.page.waitForURL(`${env.base}/`);
  return walk;
}

/** What /api/userinfo answers in the page's browser context (null: sent to /login). */
async function userinfoIn(env, page) {
  const reply = await page.goto(`${env.base}/api/userinfo`);
  if (new URL(page.url()).pathname === '/login') return null;
  assert.equal(reply.status(), 200);
  return reply.json();
}

describe('sign-in with a certified provider (credentials in HTTP Basic)', () => {
  const env = useSignIn('client_secret_basic');

  test('the walk from "/" ends signed in, with one token request in HTTP Basic', async () => {
    const before = env.idp.tokenRequests.length;
    const { context, page } = await signIn(env, 'alice');
    try {
      const home = await page.goto(`${env.base}/`);
      assert.equal(home.status(), 200);
      assert.equal(home.headers()['x-hc-user-id'], 'alice');
      assert.equal(home.headers()['x-hc-user-role'], 'USER');
      assert.deepEqual(await userinfoIn(env, page),
        { userId: 'alice', userRole: 'USER', name: 'Alice', avatar: 'https://a/alice.png' });

      const cookies = Object.fromEntries((await context.cookies(env.base)).map((c) => [c.name, c]));
      for (const name of ['user_id', 'user_role']) {
        assert.ok(cookies[name], name);
        assert.equal(cookies[name].httpOnly, true, name);
      }
      assert.equal(cookies.oidc_state, undefined, 'the state cookie is gone');

      const tokens = env.idp.tokenRequests.slice(before);
      assert.equal(tokens.length, 1);
      assert.match(tokens[0].authorization, /^Basic /);
    } finally {
      await context.close();
    }
  });

  test('roles come from the "groups" claim', async () => {
    for (const [login, role] of [['root', 'ADMIN'], ['carol', 'USER']]) {
      const { context, page } = await signIn(env, login);
      try {
        const me = await userinfoIn(env, page);
        assert.deepEqual([me.userId, me.userRole], [login, role]);
      } finally {
        await context.close();
      }
    }
  });

  test('a user who denies consent is not signed in', async () => {
    const before = env.idp.tokenRequests.length;
    const { context, page, callbackUrl, callbackStatus } = await walkToCallback(env, 'alice', { consent: false });
    try {
      assert.equal(new URL(callbackUrl).searchParams.get('error'), 'access_denied');
      assert.equal(callbackStatus, 400);
      assert.deepEqual(JSON.parse(await page.locator('body').innerText()), { error: 'Missing authorization code' });
      assert.equal(await userinfoIn(env, page), null);
      assert.equal(env.idp.tokenRequests.length, before, 'no code, no token request');
    } finally {
      await context.close();
    }
  });

  test('a replayed code is refused after one token request', async () => {
    const { context, callbackUrl } = await signIn(env, 'alice');
    await context.close();
    const before = env.idp.tokenRequests.length;
    const state = new URL(callbackUrl).searchParams.get('state');
    const replay = await fetch(callbackUrl, { redirect: 'manual', headers: { cookie: `oidc_state=${state}` } });
    assert.equal(replay.status, 500);
    assert.deepEqual(await replay.json(), { error: 'Failed to exchange token' });
    assert.equal(replay.headers.getSetCookie().some((c) => c.startsWith('user_id=') && !c.startsWith('user_id=;')), false);
    assert.equal(env.idp.tokenRequests.length, before + 1, 'the refused code was sent once');
  });

  test('logout ends the session in the browser', async () => {
    const { context, page } = await signIn(env, 'alice');
    try {
      await page.goto(`${env.base}/logout`);
      assert.equal(new URL(page.url()).pathname, '/login');
      const names = (await context.cookies(env.base)).map((c) => c.name);
      assert.ok(!names.includes('user_id') && !names.includes('user_role'), names.join());
      assert.equal(await userinfoIn(env, page), null);
    } finally {
      await context.close();
    }
  });
});
