// Sign-in with the platform's OpenID Connect provider (a local fake), the
// session cookies it leaves, the sign-in gate of the pages and the API, and
// the platform's identity headers.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack } from './support/stack.mjs';
import { startFakeOidc, oidcClientId } from './support/fake-oidc.mjs';
import { startVelkor, stopVelkor, tempDir, cleanup } from './support/velkor.mjs';
import { apiClient, assertReply } from './support/api.mjs';
import { sessionKey, seal, sessionCookies } from './support/session.mjs';

/** The Set-Cookie headers of a reply as {name: {value, attrs}}; attribute names in lower case. */
function setCookies(res) {
  const out = {};
  for (const header of res.headers.getSetCookie()) {
    const [pair, ...attrs] = header.split(';').map((s) => s.trim());
    const eq = pair.indexOf('=');
    const cookie = { value: pair.slice(eq + 1), attrs: {}, header };
    for (const a of attrs) {
      const i = a.indexOf('=');
      if (i < 0) cookie.attrs[a.toLowerCase()] = true;
      else cookie.attrs[a.slice(0, i).toLowerCase()] = a.slice(i + 1);
    }
    out[pair.slice(0, eq)] = cookie;
  }
  return out;
}

function cookieHeader(cookies) {
  return Object.entries(cookies).map(([k, v]) => `${k}=${v}`).join('; ');
}

function assertRemoved(cookie, name) {
  assert.ok(cookie, `${name} is removed`);
  assert.equal(cookie.value, '', `${name} value`);
  assert.ok(cookie.attrs['max-age'] === '0' || (cookie.attrs.expires && Date.parse(cookie.attrs.expires) < Date.now()),
    `${name} expires at once: ${cookie.header}`);
  assert.equal(cookie.attrs.path, '/', `${name} path`);
}

describe('sign-in configured', () => {
  let oidc;
  let stack;
  let base;
  before(async () => {
    oidc = await startFakeOidc();
    stack = await startStack({
      env: oidc.env(),
      data: {
        apps: [{ appid: 'app.session', title: 'Session', status: 'Installed', instance_status: 'Status_Paused' }],
        users: [{ uid: 'alice', nickname: 'Alice', avatar: 'https://a/alice.png' }],
      },
    });
    base = stack.velkor.baseUrl;
  });
  after(async () => {
    const { code } = await stack.stop();
    await oidc.stop();
    assert.equal(code, 0, 'velkor exits cleanly');
  });

  /** Login and the provider's authorization: the state cookie and the code it returns. */
  async function authorize(claims) {
    await oidc.reset();
    if (claims) await oidc.control({ claims });
    const login = await fetch(`${base}/auth/oidc/login`, { redirect: 'manual' });
    assert.equal(login.status, 302);
    const state = setCookies(login).oidc_state.value;
    const provider = await fetch(login.headers.get('location'), { redirect: 'manual' });
    assert.equal(provider.status, 302, `provider authorization: ${await provider.text()}`);
    const back = new URL(provider.headers.get('location'));
    return { state, code: back.searchParams.get('code'), returnedState: back.searchParams.get('state') };
  }

  async function callback(query, cookies = {}) {
    return fetch(`${base}/auth/oidc/callback${query}`, { redirect: 'manual', headers: { cookie: cookieHeader(cookies) } });
  }

  /** A whole sign-in; returns the session cookies (name -> value). */
  async function signIn(claims) {
    const { state, code, returnedState } = await authorize(claims);
    assert.equal(returnedState, state);
    const res = await callback(`?code=${encodeURIComponent(code)}&state=${encodeURIComponent(state)}`, { oidc_state: state });
    assert.equal(res.status, 302, `callback: ${await res.text()}`);
    const c = setCookies(res);
    return { res, cookies: { user_id: c.user_id.value, user_role: c.user_role.value }, set: c };
  }

  async function userinfo(cookies, headers = {}) {
    const res = await fetch(`${base}/api/userinfo`, { redirect: 'manual', headers: { cookie: cookieHeader(cookies), ...headers } });
    return { status: res.status, location: res.headers.get('location'), json: res.status === 200 ? await res.json() : undefined };
  }

  test('login redirects to the provider with the parameters in order and sets the state cookie', async () => {
    const res = await fetch(`${base}/auth/oidc/login`, { redirect: 'manual' });
    assert.equal(res.status, 302);
    assert.equal(await res.text(), '', 'a redirect carries no body');
    const location = res.headers.get('location');
    assert.ok(location.startsWith(`${oidc.info.authorization_endpoint}?`), location);
    const query = location.slice(location.indexOf('?') + 1);
    const params = new URLSearchParams(query);
    assert.deepEqual([...params.keys()], ['client_id', 'redirect_uri', 'response_type', 'scope', 'state']);
    assert.equal(params.get('client_id'), oidcClientId);
    assert.equal(params.get('redirect_uri'), 'http://127.0.0.1:3000/auth/oidc/callback');
    assert.equal(params.get('response_type'), 'code');
    assert.equal(params.get('scope'), 'openid profile email groups');
    assert.ok(query.includes('scope=openid+profile+email+groups'), `form-encoded scope: ${query}`);
    const state = params.get('state');
    assert.match(state, /^[A-Za-z0-9_-]{43}=$/);

    const cookie = setCookies(res).oidc_state;
    assert.equal(cookie.value, state);
    assert.equal(cookie.attrs['max-age'], '300');
    assert.equal(cookie.attrs.httponly, true);
    assert.equal(cookie.attrs.path, '/');
    assert.equal(cookie.attrs.secure, undefined);

    const again = await fetch(`${base}/auth/oidc/login`, { redirect: 'manual' });
    assert.notEqual(setCookies(again).oidc_state.value, state, 'every attempt has its own state');
  });

  test('the callback signs the user in with HttpOnly, SameSite=Lax session cookies', async () => {
    const { res, cookies, set } = await signIn({ sub: 'alice', groups: ['USER'] });
    assert.equal(res.headers.get('location'), '/');
    for (const name of ['user_id', 'user_role']) {
      const c = set[name];
      assert.ok(c.value.length > 0, name);
      assert.equal(c.attrs['max-age'], '86400', name);
      assert.equal(c.attrs.httponly, true, name);
      assert.equal(c.attrs.path, '/', name);
      assert.equal(String(c.attrs.samesite).toLowerCase(), 'lax', name);
      assert.equal(c.attrs.domain, undefined, name);
    }
    assertRemoved(set.oidc_state, 'oidc_state');

    const requests = await oidc.requests();
    const token = requests.findLast((r) => r.method === 'POST' && r.target.startsWith('/token'));
    assert.ok(token, 'the code was exchanged');
    const form = new URLSearchParams(token.body);
    assert.equal(form.get('grant_type'), 'authorization_code');
    assert.equal(form.get('redirect_uri'), 'http://127.0.0.1:3000/auth/oidc/callback');
    const info = requests.findLast((r) => r.target.startsWith('/userinfo'));
    assert.match(info.authorization, /^Bearer \S+$/);

    const page = await fetch(`${base}/`, { redirect: 'manual', headers: { cookie: cookieHeader(cookies) } });
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
    assert.equal(page.headers.get('x-hc-user-id'), 'alice');
    assert.equal(page.headers.get('x-hc-user-role'), 'USER');

    const me = await userinfo(cookies);
    assert.deepEqual(me.json, { userId: 'alice', userRole: 'USER', name: 'Alice', avatar: 'https://a/alice.png' });

    const created = await fetch(`${base}/api/schedules`, {
      method: 'POST',
      headers: { cookie: cookieHeader(cookies), 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'by session', appId: 'app.nowhere', operation: 'pause', weekDays: [1], hour: 1, minute: 2 }),
    });
    assert.equal(created.status, 201);
    assert.equal((await created.json()).creator, 'alice');
  });

  test('claims decide the user id and role', async () => {
    const cases = [
      [{ sub: 'root', groups: ['admin', 'ADMIN'] }, { userId: 'root', userRole: 'ADMIN' }],
      [{ sub: 'mixed', groups: ['Admin', 'aDMIN'] }, { userId: 'mixed', userRole: 'USER' }],
      [{ sub: 'str', groups: 'ADMIN' }, { userId: 'str', userRole: 'USER' }],
      [{ sub: 'num', groups: [1, null, 'ADMIN'] }, { userId: 'num', userRole: 'ADMIN' }],
      [{ preferred_username: 'pat' }, { userId: 'pat', userRole: 'USER' }],
      [{ sub: 7, preferred_username: 'seven' }, { userId: 'seven', userRole: 'USER' }],
      [{ sub: 'ali;ce, x=y "q" %41' }, { userId: 'ali;ce, x=y "q" %41', userRole: 'USER' }],
    ];
    for (const [claims, want] of cases) {
      const { cookies } = await signIn(claims);
      const me = await userinfo(cookies);
      assert.equal(me.status, 200, JSON.stringify(claims));
      assert.equal(me.json.userId, want.userId, JSON.stringify(claims));
      assert.equal(me.json.userRole, want.userRole, JSON.stringify(claims));
    }
  });

  test('callback refusals', async () => {
    // No state cookie, or a state that differs: 400, and the state cookie stays.
    const a = await authorize();
    const noCookie = await callback(`?code=${a.code}&state=${a.state}`);
    assert.equal(noCookie.status, 400);
    assert.deepEqual(await noCookie.json(), { error: 'missing state cookie' });
    for (const query of [`?code=${a.code}&state=other`, `?code=${a.code}`, `?code=${a.code}&state=${a.state.toLowerCase()}x`]) {
      const res = await callback(query, { oidc_state: a.state });
      assert.equal(res.status, 400, query);
      assert.deepEqual(await res.json(), { error: 'invalid state' }, query);
      assert.equal(setCookies(res).oidc_state, undefined, 'the state cookie stays');
    }

    const noCode = await callback(`?state=${a.state}`, { oidc_state: a.state });
    assert.equal(noCode.status, 400);
    assert.deepEqual(await noCode.json(), { error: 'Missing authorization code' });
    assert.equal(noCode.headers.get('content-type'), 'application/json');
    assertRemoved(setCookies(noCode).oidc_state, 'oidc_state');

    const badCode = await callback(`?code=forged&state=${a.state}`, { oidc_state: a.state });
    assert.equal(badCode.status, 500);
    assert.deepEqual(await badCode.json(), { error: 'Failed to exchange token' });

    // [claims in force when the code is issued, provider behaviour afterwards, error]
    const failing = [
      [undefined, { token_error_status: 500 }, 'Failed to exchange token'],
      [undefined, { userinfo_status: 500, userinfo_body: 'not json' }, 'Failed to get user ID'],
      [undefined, { userinfo_body: '[{"sub":"alice"}]' }, 'Failed to get user ID'],
      [{ sub: '', preferred_username: 'pat' }, {}, 'Failed to get user ID'],
      [{ groups: ['ADMIN'] }, {}, 'Failed to get user ID'],
      // An id no header can carry signs nobody in.
      [{ sub: 'a\u0000b' }, {}, 'Failed to get user ID'],
      [{ sub: 'a\u001bb' }, {}, 'Failed to get user ID'],
      [{ sub: 'a\u007f' }, {}, 'Failed to get user ID'],
    ];
    for (const [claims, behaviour, error] of failing) {
      const b = await authorize(claims);
      await oidc.control(behaviour);
      const res = await callback(`?code=${b.code}&state=${b.state}`, { oidc_state: b.state });
      assert.equal(res.status, 500, JSON.stringify([claims, behaviour]));
      assert.deepEqual(await res.json(), { error }, JSON.stringify([claims, behaviour]));
      assert.equal(setCookies(res).user_id, undefined, 'no session');
    }

    // A user-info reply with an error status but a JSON object still counts.
    const c = await authorize();
    await oidc.control({ userinfo_status: 401, userinfo_body: '{"sub":"zed"}' });
    const zed = await callback(`?code=${c.code}&state=${c.state}`, { oidc_state: c.state });
    assert.equal(zed.status, 302);
    const z = setCookies(zed);
    assert.equal((await userinfo({ user_id: z.user_id.value, user_role: z.user_role.value })).json.userId, 'zed');
    await oidc.reset();
  });

  test('altered, forged or mismatched session cookies count as no session', async () => {
    const bob = (await signIn({ sub: 'bob', groups: [] })).cookies;
    const root = (await signIn({ sub: 'root', groups: ['ADMIN'] })).cookies;
    assert.equal((await userinfo(bob)).json.userId, 'bob');
    assert.equal((await userinfo(root)).json.userRole, 'ADMIN');

    // Changes the character at i to another of the URL-safe Base64 alphabet
    // that differs in its highest bit, so no decoder can ignore the change.
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
    const flip = (v, i) => {
      const k = alphabet.indexOf(v[i]);
      return v.slice(0, i) + (k < 0 ? 'A' : alphabet[k ^ 32]) + v.slice(i + 1);
    };
    const noSession = [
      { user_id: flip(bob.user_id, 0), user_role: bob.user_role },
      { user_id: flip(bob.user_id, bob.user_id.length - 2), user_role: bob.user_role },
      { user_id: `${bob.user_id}x` },
      { user_id: 'bob' },
      { user_id: 'root', user_role: 'ADMIN' },
      { user_role: root.user_role },
      { user_id: '' },
    ];
    for (const cookies of noSession) {
      const res = await fetch(`${base}/api/userinfo`, { redirect: 'manual', headers: { cookie: cookieHeader(cookies) } });
      assert.equal(res.status, 302, JSON.stringify(cookies));
      assert.equal(res.headers.get('location'), '/login', JSON.stringify(cookies));
      const page = await fetch(`${base}/settings`, { redirect: 'manual', headers: { cookie: cookieHeader(cookies) } });
      assert.equal(page.status, 302);
    }

    // One user's role cookie never goes with another user's id.
    const paired = await userinfo({ user_id: bob.user_id, user_role: root.user_role });
    assert.equal(paired.status, 200);
    assert.deepEqual([paired.json.userId, paired.json.userRole], ['bob', 'USER']);
    const onlyId = await userinfo({ user_id: root.user_id });
    assert.deepEqual([onlyId.json.userId, onlyId.json.userRole], ['root', 'USER']);
  });

  test('credentials move to the body only when the provider refuses the client', async () => {
    const tokenRequests = async () => (await oidc.requests()).filter((r) => r.method === 'POST' && r.target.startsWith('/token'));
    // [provider behaviour, valid code, signed in, per token request: credentials in HTTP Basic]
    const cases = [
      [{}, true, true, [true]],
      [{ refuse_basic_auth: true }, true, true, [true, false]],
      [{ refuse_basic_auth: true, refuse_basic_status: 400 }, true, true, [true, false]],
      [{}, false, false, [true]],
      [{ token_error_status: 400 }, true, false, [true]],
    ];
    for (const [behaviour, validCode, signedIn, basic] of cases) {
      const what = JSON.stringify([behaviour, validCode]);
      const a = await authorize();
      await oidc.control(behaviour);
      const before = (await tokenRequests()).length;
      const res = await callback(`?code=${validCode ? a.code : 'used-or-forged'}&state=${a.state}`, { oidc_state: a.state });
      assert.equal(res.status, signedIn ? 302 : 500, what);
      const sent = (await tokenRequests()).slice(before);
      assert.deepEqual(sent.map((r) => (r.authorization ?? '').startsWith('Basic ')), basic, what);
      for (const r of sent) {
        const form = new URLSearchParams(r.body);
        assert.equal(form.has('client_secret'), !(r.authorization ?? '').startsWith('Basic '), what);
      }
    }
    await oidc.reset();
  });

  test('a session is refused once older than its lifetime', async () => {
    const key = sessionKey(stack.dir);
    const now = Math.floor(Date.now() / 1000);
    const cases = [
      [now, 200, 'ADMIN'],
      [now - 86400 + 60, 200, 'ADMIN'],
      [now - 86400 - 1, 302],
      [now - 365 * 86400, 302],
      [now + 3600, 302],
    ];
    for (const [issuedAt, status, role] of cases) {
      const res = await fetch(`${base}/api/userinfo`, {
        redirect: 'manual', headers: { cookie: sessionCookies(key, 'alice', 'ADMIN', { issuedAt }) },
      });
      assert.equal(res.status, status, `issued ${now - issuedAt} s ago`);
      if (status === 200) assert.equal((await res.json()).userRole, role);
      else assert.equal(res.headers.get('location'), '/login');
    }
    // A fresh id with an expired role is a session without its role.
    const staleRole = `user_id=${seal(key, 'user_id', 'alice')}; ` +
      `user_role=${seal(key, 'user_role', 'ADMIN', { boundUser: 'alice', issuedAt: now - 86401 })}`;
    assert.deepEqual((await userinfo({}, { cookie: staleRole })).json.userRole, 'USER');
  });

  test('session identities with control bytes are no session and reach no header', async () => {
    const key = sessionKey(stack.dir);
    for (const id of ['a\u0000b', '\u0001', 'tab\u000bbed', 'a\u001f', 'a\u007f', 'a\r\nSet-Cookie: x=1']) {
      // fetch itself refuses a reply whose header holds such a byte.
      const page = await fetch(`${base}/`, { redirect: 'manual', headers: { cookie: sessionCookies(key, id, 'USER') } });
      assert.equal(page.status, 302, JSON.stringify(id));
      assert.equal(page.headers.get('location'), '/login');
      assert.equal(page.headers.get('x-hc-user-id'), null);
    }
    const badRole = await fetch(`${base}/`, { headers: { cookie: sessionCookies(key, 'alice', 'ADM\u0000IN') } });
    assert.equal(badRole.status, 200);
    assert.equal(badRole.headers.get('x-hc-user-id'), 'alice');
    assert.equal(badRole.headers.get('x-hc-user-role'), null);
    const me = await userinfo({}, { cookie: sessionCookies(key, 'alice', 'ADM\u0000IN') });
    assert.deepEqual([me.json.userId, me.json.userRole], ['alice', 'USER']);
  });

  test('platform calls act as the session user', async () => {
    const { cookies } = await signIn({ sub: 'sally' });
    const res = await fetch(`${base}/api/apps/app.session/resume`, {
      method: 'POST', redirect: 'manual', headers: { cookie: cookieHeader(cookies) },
    });
    assert.equal(res.status, 200);
    assert.deepEqual(await res.json(), { message: 'Application resumed' });
    const call = stack.platform.calls().filter((c) => c.method === 'Resume').at(-1);
    assert.equal(call.metadata['x-hc-user-id'], 'sally');
    assert.deepEqual(call.request, { appid: 'app.session', uid: 'sally' });
  });

  test('a session\'s role decides the owner-or-admin rule', async () => {
    const api = apiClient(base);
    const owned = await api.post('/api/schedules', {
      user: 'alice', json: { name: 'alice owns', appId: 'app.nowhere', operation: 'pause', weekDays: [2], hour: 3, minute: 4 },
    });
    assert.equal(owned.status, 201);
    const toggle = (cookies) => fetch(`${base}/api/schedules/${owned.json.id}/toggle`, {
      method: 'POST', redirect: 'manual', headers: { cookie: cookieHeader(cookies) },
    });
    const bob = (await signIn({ sub: 'bob', groups: ['USER'] })).cookies;
    const refused = await toggle(bob);
    assert.equal(refused.status, 403);
    assert.deepEqual(await refused.json(), { error: 'Permission denied' });
    const root = (await signIn({ sub: 'root', groups: ['ADMIN'] })).cookies;
    const allowed = await toggle(root);
    assert.equal(allowed.status, 200);
    assert.equal((await allowed.json()).enabled, false);
  });

  test('platform headers win over a session', async () => {
    const alice = (await signIn({ sub: 'alice', groups: ['ADMIN'] })).cookies;
    const header = await userinfo(alice, { 'x-hc-user-id': 'bob' });
    assert.deepEqual([header.json.userId, header.json.userRole], ['bob', 'ADMIN'], 'the session role stays under a header user');
    const role = await userinfo(alice, { 'x-hc-user-role': 'admin' });
    assert.deepEqual([role.json.userId, role.json.userRole], ['alice', 'admin']);
    const page = await fetch(`${base}/`, { headers: { cookie: cookieHeader(alice), 'x-hc-user-id': 'bob' } });
    assert.equal(page.status, 200);
    assert.equal(page.headers.get('x-hc-user-id'), null, 'no identity headers when the platform header is present');
    assert.equal(page.headers.get('x-hc-user-role'), null);
  });

  test('logout removes both session cookies without needing identity', async () => {
    for (const cookie of ['', cookieHeader((await signIn({ sub: 'alice' })).cookies)]) {
      const res = await fetch(`${base}/logout`, { redirect: 'manual', headers: { cookie } });
      assert.equal(res.status, 302);
      assert.equal(res.headers.get('location'), '/login');
      assert.equal(await res.text(), '');
      const c = setCookies(res);
      assertRemoved(c.user_id, 'user_id');
      assertRemoved(c.user_role, 'user_role');
    }
  });

  test('the client secret, access tokens and session cookies never reach the logs', async () => {
    const { cookies } = await signIn({ sub: 'alice' });
    const requests = await oidc.requests();
    const tokens = requests.map((r) => r.authorization).filter((a) => a?.startsWith('Bearer ')).map((a) => a.slice(7));
    assert.ok(tokens.length > 0);
    const logs = stack.logs();
    assert.ok(!logs.includes('velkor-test-secret'), 'the client secret is logged');
    for (const t of tokens) assert.ok(!logs.includes(t), 'an access token is logged');
    assert.ok(!logs.includes(cookies.user_id), 'a session cookie is logged');
    const loaded = stack.logEntries().find((e) => e.message === 'OIDC configuration loaded');
    assert.deepEqual([loaded?.client_id, loaded?.secret_set], [oidcClientId, true]);
  });

  test('the gate sends callers without identity to /login; public paths pass', async () => {
    const api = apiClient(base);
    const gated = [['GET', '/'], ['GET', '/settings'], ['GET', '/api/schedules'], ['POST', '/api/schedules'],
      ['GET', '/api/apps'], ['POST', '/api/notify/test'], ['DELETE', '/api/mcp/tokens/x'], ['GET', '/nowhere'],
      ['GET', '/api'], ['GET', '/Login'], ['GET', '/sso/login']];
    const before = (await api.get('/api/schedules', { user: 'alice' })).json;
    for (const [method, p] of gated) {
      const reply = await api.call(method, p, { json: method === 'POST' ? { name: 'x', appId: 'a', operation: 'pause', weekDays: [1] } : undefined });
      assert.equal(reply.status, 302, `${method} ${p}`);
      assert.equal(reply.headers.get('location'), '/login', `${method} ${p}`);
      assert.equal(reply.text, '');
    }
    assert.deepEqual((await api.get('/api/schedules', { user: 'alice' })).json, before, 'nothing was created');
    const emptyHeader = await api.get('/api/schedules', { user: '' });
    assert.equal(emptyHeader.status, 302, 'an empty x-hc-user-id is no identity');

    const login = await fetch(`${base}/login`);
    assert.equal(login.status, 200);
    assert.match(login.headers.get('content-type'), /^text\/html/);
    for (const p of ['/loginx', '/login/deeper', '/auth/oidc', '/auth/oidc/other', '/auth/oidcx/login', '/staticky']) {
      const reply = await api.get(p);
      assertReply(reply, 404, { message: 'Not Found' }, p);
    }
    assertReply(await api.get('/api/version'), 200);
  });
});

describe('sign-in settings', () => {
  let oidc;
  before(async () => {
    oidc = await startFakeOidc();
  });
  after(async () => {
    await oidc.stop();
  });

  async function withVelkor(env, fn) {
    const dir = tempDir();
    const proc = await startVelkor({ dir, env });
    try {
      await fn(proc.baseUrl, apiClient(proc.baseUrl));
    } finally {
      const { code } = await stopVelkor(proc);
      cleanup(dir);
      assert.equal(code, 0, 'velkor exits cleanly');
    }
  }

  test('custom paths, the built redirect address and an authorization address with a query', async () => {
    const env = {
      ...oidc.env(),
      LAZYCAT_AUTH_OIDC_REDIRECT_URL: '',
      LAZYCAT_APP_DOMAIN: 'velkor.example:8443',
      LAZYCAT_AUTH_OIDC_BASE_PATH: '/sso',
      LAZYCAT_AUTH_OIDC_CALLBACK_PATH: '/sso/back',
      LAZYCAT_AUTH_OIDC_AUTH_URI: `${oidc.info.authorization_endpoint}?tenant=home`,
    };
    await withVelkor(env, async (base, api) => {
      const res = await fetch(`${base}/sso/login`, { redirect: 'manual' });
      assert.equal(res.status, 302);
      const location = res.headers.get('location');
      assert.ok(location.startsWith(`${oidc.info.authorization_endpoint}?tenant=home&client_id=`), location);
      const params = new URL(location).searchParams;
      assert.equal(params.get('redirect_uri'), 'https://velkor.example:8443/sso/back');
      const cb = await api.get('/sso/back?code=x&state=y');
      assertReply(cb, 400, { error: 'missing state cookie' });
      const old = await api.get('/auth/oidc/login');
      assert.equal(old.status, 302, 'the default base path is neither a route nor public now');
      assert.equal(old.headers.get('location'), '/login');
      assertReply(await api.get('/ssox'), 404, { message: 'Not Found' }, 'the base path prefix is public');
    });
  });

  test('the default redirect address is the loopback host on port 3000', async () => {
    await withVelkor({ ...oidc.env(), LAZYCAT_AUTH_OIDC_REDIRECT_URL: undefined }, async (base) => {
      const res = await fetch(`${base}/auth/oidc/login`, { redirect: 'manual' });
      const params = new URL(res.headers.get('location')).searchParams;
      assert.equal(params.get('redirect_uri'), 'https://localhost:3000/auth/oidc/callback');
    });
  });

  test('incomplete settings switch sign-in off', async () => {
    const env = { ...oidc.env(), LAZYCAT_AUTH_OIDC_TOKEN_URI: undefined, LAZYCAT_AUTH_OIDC_USERINFO_URI: undefined,
      LAZYCAT_AUTH_OIDC_REDIRECT_URL: undefined };
    await withVelkor(env, async (base, api) => {
      for (const p of ['/', '/api/schedules', '/nowhere']) {
        const reply = await api.get(p);
        assert.equal(reply.status, 302, p);
        assert.equal(reply.headers.get('location'), '/login?error=oidc_not_configured', p);
      }
      for (const p of ['/auth/oidc/login', '/auth/oidc/callback?code=x&state=y']) {
        assertReply(await api.get(p), 404, { message: 'Not Found' }, p);
      }
      const logout = await fetch(`${base}/logout`, { redirect: 'manual' });
      assert.equal(logout.status, 302);
      assert.equal(logout.headers.get('location'), '/login');
      assertReply(await api.get('/api/userinfo', { user: 'alice', role: 'ADMIN' }), 200,
        { userId: 'alice', userRole: 'ADMIN', name: 'alice', avatar: '' });
    });
  });
});
