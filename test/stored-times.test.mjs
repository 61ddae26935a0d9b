// Stored times across the whole range the stored text can write (years 0001
// to 9999, the zero time among them) are listed by the REST API and read by
// the scheduler like any other, instead of failing every listing and pass.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startFakePlatform } from './support/fake-platform.mjs';
import { ensurePlatformCerts } from './support/certs.mjs';
import { apiClient, assertReply } from './support/api.mjs';
import { startVelkor, stopVelkor, tempDir, cleanup } from './support/velkor.mjs';

// Stored text, and the JSON time the API answers for it.
const times = [
  ['0001-01-01 00:00:00 +0000 UTC', '0001-01-01T00:00:00Z'],
  ['1600-02-29 12:00:00.000000001 +0100 CET', '1600-02-29T12:00:00.000000001+01:00'],
  ['1677-09-21 00:12:43 +0000 UTC', '1677-09-21T00:12:43Z'],
  ['2262-04-11 23:47:17 +0000 UTC', '2262-04-11T23:47:17Z'],
  ['2300-01-01 00:00:00 +0000 UTC', '2300-01-01T00:00:00Z'],
  ['9999-12-31 23:59:59.999999999 +0000 UTC', '9999-12-31T23:59:59.999999999Z'],
];

function sql(db, statement) {
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', db, statement]);
}

test('schedules with times anywhere in years 0001 to 9999 are listed and run', async () => {
  ensurePlatformCerts();
  const platform = await startFakePlatform({
    data: { apps: [{ appid: 'app.edge', title: 'Edge', status: 'Installed', instance_status: 'Status_Running' }] },
  });
  const dir = tempDir();
  const db = path.join(dir, 'data', 'velkor.db');
  const env = { LZCAPP_API_GATEWAY_ADDRESS: platform.tcp, TZ: 'UTC' };
  let velkor = await startVelkor({ dir, env });
  try {
    const api = apiClient(velkor.baseUrl);
    const ids = [];
    for (let i = 0; i < times.length; i++) {
      const reply = await api.post('/api/schedules', {
        user: 'alice',
        json: { name: `edge ${i}`, appId: 'app.edge', appTitle: 'Edge', operation: 'keep_running', checkIntervalMinutes: 60 },
      });
      assertReply(reply, 201);
      ids.push(reply.json.id);
    }
    // created_at from the list's start, updated_at from its end.
    for (let i = 0; i < times.length; i++) {
      sql(db, `UPDATE schedules SET created_at = '${times[i][0]}', updated_at = '${times[times.length - 1 - i][0]}' `
        + `WHERE id = '${ids[i]}'`);
    }

    for (const user of ['alice', 'admin']) {
      const reply = await api.get('/api/schedules', { user, role: user === 'admin' ? 'ADMIN' : undefined });
      assertReply(reply, 200);
      const byId = new Map(reply.json.map((s) => [s.id, s]));
      for (let i = 0; i < times.length; i++) {
        const s = byId.get(ids[i]);
        assert.ok(s, `schedule ${i} listed for ${user}`);
        assert.equal(s.createdAt, times[i][1]);
        assert.equal(s.updatedAt, times[times.length - 1 - i][1]);
      }
    }
    // Writes keep created_at as stored, to the nanosecond (toggled off and on).
    for (const enabled of [false, true]) {
      const toggled = await api.post(`/api/schedules/${ids[5]}/toggle`, { user: 'alice' });
      assertReply(toggled, 200);
      assert.equal(toggled.json.enabled, enabled);
      assert.equal(toggled.json.createdAt, times[5][1]);
    }
    const stored = execFileSync('sqlite3', [db, `SELECT created_at FROM schedules WHERE id = '${ids[5]}'`], { encoding: 'utf8' });
    assert.equal(stored.trim(), times[5][0]);

    // The first pass after a restart checks every keep-running schedule.
    assert.equal((await stopVelkor(velkor)).code, 0);
    velkor = await startVelkor({ dir, env });
    await velkor.stderr.waitFor('Scheduler started');
    const deadline = Date.now() + 20000;
    let checks = [];
    while (Date.now() < deadline) {
      checks = platform.calls().filter((c) => c.method === 'QueryApplication');
      if (checks.length >= times.length) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(checks.length, times.length, 'one status check per schedule');
    assert.ok(!velkor.stderr.lines.some((l) => l.includes('Failed to get enabled schedules')));
  } finally {
    await stopVelkor(velkor);
    await platform.stop();
    cleanup(dir);
  }
});
