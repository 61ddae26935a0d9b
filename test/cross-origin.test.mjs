// Writes from another origin: a page on a second local server (another port
// of the same host, so the same site, whose requests carry the session's
// SameSite=Lax cookies; and another host name, another site) posts to the
// service from Chromium, with fetch and with a form. They are refused with
// 403 before any handler and change nothing; the same writes from the
// service's own page go through. Requests from no page (no Sec-Fetch-Site,
// no Origin) pass as before.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startStack } from './support/stack.mjs';
import { launchBrowser } from './support/browser.mjs';
import { sessionKey, seal } from './support/session.mjs';
import { closeAtEnd } from './support/children.mjs';
import { assertReply } from './support/api.mjs';
import { rawRequest } from './support/raw-http.mjs';

const apps = [{ appid: 'app.target', title: 'Target', status: 'Installed', instance_status: 'Status_Paused' }];

/** A server on 127.0.0.1 that serves one empty page on every path: the other origin. */
async function startOtherSite() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>elsewhere</title><p>elsewhere</p>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const close = () => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  };
  const forget = closeAtEnd(close);
  return {
    port: server.address().port,
    stop() {
      forget();
      return close();
    },
  };
}

describe('writes from another origin', () => {
  let stack;
  let base;
  let other;
  let browser;
  let context;
  let scheduleId;

  before(async () => {
    stack = await startStack({ data: { apps, users: [{ uid: 'alice', nickname: 'Alice', avatar: '' }] } });
    base = stack.velkor.baseUrl;
    other = await startOtherSite();
    const created = await stack.api.post('/api/schedules', { user: 'alice',
      json: { name: 'Night', appId: 'app.target', operation: 'pause', weekDays: [1], hour: 23, minute: 0 } });
    assertReply(created, 201);
    scheduleId = created.json.id;

    browser = await launchBrowser();
    context = await browser.newContext();
    // Signed in as alice, with the cookies as the service sets them.
    const key = sessionKey(stack.dir);
    const cookie = (name, value) => ({ name, value, url: base, httpOnly: true, sameSite: 'Lax' });
    await context.addCookies([
      cookie('user_id', seal(key, 'user_id', 'alice')),
      cookie('user_role', seal(key, 'user_role', 'USER', { boundUser: 'alice' })),
    ]);
  });

  after(async () => {
    await context?.close();
    await browser?.close();
    await other?.stop();
    const { code } = await stack.stop();
    assert.equal(code, 0, 'velkor exits cleanly');
  });

  const schedule = async () => (await stack.api.get('/api/schedules', { user: 'alice' })).json.find((s) => s.id === scheduleId);
  const resumes = () => stack.platform.calls().filter((c) => c.method === 'Resume').length;

  // The writes a page elsewhere can send without asking first: bodiless
  // POSTs, and a form.
  const targets = () => [`/api/schedules/${scheduleId}/toggle`, '/api/apps/app.target/resume'];

  /** Runs `write` in `page` and returns the status and body velkor gave to `path`. */
  async function statusOf(page, path, write) {
    const answered = page.waitForResponse((r) => r.url() === `${base}${path}`);
    await write();
    const response = await answered;
    return { status: response.status(), body: await response.text().catch(() => '') };
  }

  for (const [site, host] of [['another port of the same host (same site)', '127.0.0.1'], ['another host name (another site)', 'localhost']]) {
    test(`fetch and form posts from ${site} get 403 and change nothing`, async () => {
      const page = await context.newPage();
      const origin = `http://${host}:${other.port}`;
      await page.goto(`${origin}/page`);
      const before = await schedule();
      const calls = resumes();
      for (const path of targets()) {
        const fetched = await statusOf(page, path, () => page.evaluate((url) => {
          fetch(url, { method: 'POST', mode: 'no-cors', credentials: 'include' }).catch(() => {});
        }, `${base}${path}`));
        assert.equal(fetched.status, 403, `fetch ${path}`);

        const posted = await statusOf(page, path, () => page.evaluate((url) => {
          const form = document.createElement('form');
          form.method = 'POST';
          form.action = url;
          document.body.append(form);
          form.submit();
        }, `${base}${path}`));
        assert.equal(posted.status, 403, `form ${path}`);
        assert.deepEqual(JSON.parse(posted.body), { message: 'Forbidden' });
        await page.goto(`${origin}/page`);
      }
      assert.deepEqual(await schedule(), before, 'the schedule is unchanged');
      assert.equal(resumes(), calls, 'no resume reached the platform');
      // The refusals are logged like any reply.
      const refused = stack.velkor.stdout.lines.filter((l) => l.includes('"status":403') && l.includes(`/api/schedules/${scheduleId}/toggle`));
      assert.ok(refused.length >= 2, 'access lines of the refusals');
      await page.close();
    });
  }

  test('the same writes from the service\'s own page go through', async () => {
    const page = await context.newPage();
    await page.goto(`${base}/`);
    const before = await schedule();
    const calls = resumes();
    const statuses = await page.evaluate(async (paths) => Promise.all(paths.map(async (p) => {
      const res = await fetch(p, { method: 'POST' });
      return res.status;
    })), targets());
    assert.deepEqual(statuses, [200, 200]);
    assert.equal((await schedule()).enabled, !before.enabled, 'toggled');
    assert.equal(resumes(), calls + 1, 'the resume reached the platform');
    // And a form of its own: the toggle back.
    const posted = await statusOf(page, targets()[0], () => page.evaluate((url) => {
      const form = document.createElement('form');
      form.method = 'POST';
      form.action = url;
      document.body.append(form);
      form.submit();
    }, targets()[0]));
    assert.equal(posted.status, 200);
    assert.equal((await schedule()).enabled, before.enabled, 'toggled back');
    await page.close();
  });

  test('without the browser\'s headers the Origin decides; with neither header a write passes', async () => {
    const { host } = new URL(base);
    const toggle = `/api/schedules/${scheduleId}/toggle`;
    const cases = [
      // [what, extra request headers, path, status]
      ['no Origin, no Sec-Fetch-Site (curl, agents, the gateway)', '', toggle, 200],
      ['the own origin', `Origin: ${base}\r\n`, toggle, 200],
      ['another port', `Origin: http://127.0.0.1:${other.port}\r\n`, toggle, 403],
      ['another host', `Origin: http://evil.example\r\n`, toggle, 403],
      ['HTTPS in front, own host', `Origin: https://${host}\r\nX-Forwarded-Proto: https\r\n`, toggle, 200],
      ['an opaque origin', 'Origin: null\r\n', toggle, 403],
      ['cross-site to the MCP endpoint', 'Sec-Fetch-Site: cross-site\r\n', '/mcp', 403],
      ['same-site to the MCP endpoint', 'Sec-Fetch-Site: same-site\r\n', '/mcp', 403],
      ['same-origin', 'Sec-Fetch-Site: same-origin\r\n', toggle, 200],
    ];
    for (const [what, extra, path, status] of cases) {
      const reply = await rawRequest(base, `POST ${path} HTTP/1.1\r\nHost: ${host}\r\nx-hc-user-id: alice\r\n` +
        `Content-Length: 0\r\n${extra}\r\n`);
      assert.equal(reply.status, status, `${what}: ${reply.body}`);
      if (status === 403) assert.equal(reply.body, '{"message":"Forbidden"}\n', what);
    }
  });
});
