// A platform that has stopped answering: platform operations beyond the
// service's bound fail at once with their route's usual error while the
// routes that never call the platform keep answering, and a stop signal
// ends the service promptly and cleanly while requests and scheduled
// executions are stuck on the platform.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startVelkor, stopVelkor, tempDir, cleanup } from './support/velkor.mjs';
import { ensurePlatformCerts } from './support/certs.mjs';
import { startFakePlatform } from './support/fake-platform.mjs';
import { apiClient, assertReply } from './support/api.mjs';

// The platform operations the service lets run at once.
const bound = 64;
// What "at once" means here, with room for a loaded machine running the
// sanitizer build; the platform's own limits are 10 s and 30 s.
const fastMs = 5000;
const stopMs = 15000;

const apps = [{ appid: 'app.hung', title: 'Hung', status: 'Installed', instance_status: 'Status_Paused' }];

async function timed(promise) {
  const start = Date.now();
  const value = await promise;
  return { value, ms: Date.now() - start };
}

async function waitUntil(what, predicate, ms = 25000) {
  const until = Date.now() + ms;
  while (!predicate()) {
    assert.ok(Date.now() < until, `timed out waiting until ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function logEntries(dir) {
  return readFileSync(path.join(dir, 'logs', 'app.log'), 'utf8').split('\n').flatMap((l) => {
    try {
      return [JSON.parse(l)];
    } catch {
      return [];
    }
  });
}

function assertNoSanitizerReport(proc) {
  const text = proc.stderr.lines.join('\n');
  assert.doesNotMatch(text, /Sanitizer|runtime error:/, 'no sanitizer report');
}

describe('a platform that never answers', () => {
  let platform;
  const dir = tempDir();
  let env;
  before(async () => {
    ensurePlatformCerts();
    platform = await startFakePlatform({ data: { apps, users: [] }, args: ['--never-answer'] });
    env = { LZCAPP_API_GATEWAY_ADDRESS: platform.tcp };
  });
  after(async () => {
    await platform.stop();
    cleanup(dir);
  });

  const resumeCalls = () => platform.calls().filter((c) => c.method === 'Resume').length;
  const statusQueries = () => platform.calls()
    .filter((c) => c.method === 'QueryApplication' && c.request.appid_list.length === 1).length;

  test('operations beyond the bound fail at once; other routes answer; SIGTERM still stops', async (t) => {
    const proc = await startVelkor({ dir, env });
    t.after(() => stopVelkor(proc, 'SIGKILL'));
    const api = apiClient(proc.baseUrl);
    for (let i = 0; i < 3; i++) {
      assertReply(await api.post('/api/schedules', { user: `keeper${i}`, json: {
        name: `Keep ${i}`, appId: 'app.hung', appTitle: 'Hung', operation: 'keep_running', checkIntervalMinutes: 5,
      } }), 201);
    }
    const token = (await api.post('/api/mcp/tokens', { user: 'alice', json: { name: 'agent' } })).json.token;

    // The bound's worth of resumes, each held by the platform.
    const stuck = [];
    for (let i = 0; i < bound; i++) {
      stuck.push(api.post('/api/apps/app.hung/resume', { user: `u${i}` }).then((r) => r.status, () => 'closed'));
    }
    await waitUntil(`${bound} resumes reach the platform`, () => resumeCalls() >= bound);

    // Further platform operations are refused without waiting for the platform.
    const extra = await Promise.all(Array.from({ length: 8 }, (_, i) =>
      timed(api.post('/api/apps/app.hung/resume', { user: `extra${i}` }))));
    for (const { value, ms } of extra) {
      assertReply(value, 500, { error: 'Failed to connect to gateway' }, 'extra resume');
      assert.ok(ms < fastMs, `an extra resume failed after ${ms} ms`);
    }
    const list = await timed(api.get('/api/apps', { user: 'alice' }));
    assertReply(list.value, 500, { error: 'Failed to connect to gateway' }, 'list');
    assert.ok(list.ms < fastMs, `the list failed after ${list.ms} ms`);
    const pause = await timed(api.post('/api/apps/app.hung/pause', { user: 'alice' }));
    assertReply(pause.value, 500, { error: 'Failed to connect to gateway' }, 'pause');
    const info = await timed(api.get('/api/userinfo', { user: 'alice' }));
    assertReply(info.value, 200, { userId: 'alice', userRole: 'USER', name: 'alice', avatar: '' }, 'user info');
    assert.ok(info.ms < fastMs, `user info answered after ${info.ms} ms`);
    assert.equal(resumeCalls(), bound, 'nothing beyond the bound reached the platform');

    // Routes that never call the platform answer meanwhile.
    for (const p of ['/api/schedules', '/api/mcp/tokens', '/', '/settings']) {
      const { value, ms } = await timed(api.get(p, { user: 'alice' }));
      assert.equal(value.status, 200, p);
      assert.ok(ms < fastMs, `${p} answered after ${ms} ms`);
    }
    const mcp = (name) => timed(api.post('/mcp', {
      headers: { authorization: `Bearer ${token}`, accept: 'application/json, text/event-stream' },
      json: { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: {} } },
    }));
    const schedules = await mcp('list_schedules');
    assert.equal(schedules.value.status, 200);
    assert.deepEqual(schedules.value.json.result.structuredContent, { schedules: [] });
    assert.ok(schedules.ms < fastMs, `list_schedules answered after ${schedules.ms} ms`);
    const mcpApps = await mcp('list_apps');
    assert.equal(mcpApps.value.json.result.isError, true);
    assert.deepEqual(mcpApps.value.json.result.content, [{ type: 'text',
      text: `connect LazyCat gateway: too many platform operations in flight (limit ${bound})` }]);
    assert.ok(mcpApps.ms < fastMs, `list_apps failed after ${mcpApps.ms} ms`);

    // The stop cancels the stuck requests instead of waiting out their 30 s.
    const { value: exit, ms } = await timed(stopVelkor(proc));
    assert.equal(exit.code, 0);
    assert.ok(ms < stopMs, `stopped after ${ms} ms`);
    assertNoSanitizerReport(proc);
    assert.ok((await Promise.all(stuck)).every((s) => s !== 200));
  });

  test('SIGTERM cancels the scheduled executions under way and waits for them', async (t) => {
    // The keep-running schedules made above are due in the first pass.
    const before = statusQueries();
    const proc = await startVelkor({ dir, env });
    t.after(() => stopVelkor(proc, 'SIGKILL'));
    await waitUntil('the three executions reach the platform', () => statusQueries() >= before + 3);

    const { value: exit, ms } = await timed(stopVelkor(proc));
    assert.equal(exit.code, 0);
    assert.ok(ms < stopMs, `stopped after ${ms} ms`);
    assertNoSanitizerReport(proc);

    const entries = logEntries(dir);
    const last = entries.findLastIndex((e) => e.message === 'Starting velkor');
    const run = entries.slice(last).map((e) => [e.message, e.error ?? '']);
    const stopped = run.findIndex(([m]) => m === 'Scheduler stopped');
    assert.ok(stopped > 0, 'the scheduler stopped');
    const cancelled = run.filter(([m, e], i) => m === 'Failed to execute scheduled task' && /cancel/i.test(e)
      && i < stopped);
    assert.equal(cancelled.length, 3, `each execution ended before the scheduler stopped: ${JSON.stringify(run)}`);
  });
});
