// SLOW (about 4.5 minutes, mostly waiting): the keep-running rhythm of a
// running service. Passes come once a minute, so only real minutes show it:
// a schedule with interval 1 is checked in every pass, one with interval 2 in
// every second pass, one with interval 3 in every third.
//
// It runs only with VELKOR_SLOW_TESTS=1; scripts/test starts it on its own,
// alongside the C++ tests, so that its waiting adds nothing to the run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePlatform } from './support/fake-platform.mjs';
import { ensurePlatformCerts } from './support/certs.mjs';
import { apiClient, assertReply } from './support/api.mjs';
import { startVelkor, stopVelkor, tempDir, cleanup } from './support/velkor.mjs';

const slow = process.env.VELKOR_SLOW_TESTS === '1';
const intervals = [1, 2, 3];
const observeMs = 4 * 60 * 1000 + 20 * 1000;

test('keep-running schedules are checked in every N-th pass', {
  skip: slow ? false : 'slow (4.5 min): set VELKOR_SLOW_TESTS=1',
  timeout: observeMs + 120 * 1000,
}, async () => {
  ensurePlatformCerts();
  const apps = intervals.map((n) => ({ appid: `app.every${n}`, title: `Every ${n}`, status: 'Installed', instance_status: 'Status_Running' }));
  const platform = await startFakePlatform({ data: { apps } });
  const dir = tempDir();
  const env = { LZCAPP_API_GATEWAY_ADDRESS: platform.tcp, TZ: 'UTC' };
  let velkor = await startVelkor({ dir, env });
  try {
    const api = apiClient(velkor.baseUrl);
    for (const n of intervals) {
      const reply = await api.post('/api/schedules', {
        user: 'alice',
        json: { name: `every ${n}`, appId: `app.every${n}`, appTitle: `Every ${n}`, operation: 'keep_running', checkIntervalMinutes: n },
      });
      assertReply(reply, 201);
    }
    // Restarted, the service checks all three in its first pass at once.
    assert.equal((await stopVelkor(velkor)).code, 0);
    const before = platform.calls().length;
    velkor = await startVelkor({ dir, env });
    const start = Date.now();

    // When each check reached the platform, in ms since the start.
    const seen = new Map(intervals.map((n) => [`app.every${n}`, []]));
    let counted = before;
    while (Date.now() - start < observeMs) {
      const calls = platform.calls();
      for (const c of calls.slice(counted)) {
        if (c.method !== 'QueryApplication') continue;
        seen.get(c.request.appid_list[0])?.push(Date.now() - start);
      }
      counted = calls.length;
      await new Promise((r) => setTimeout(r, 200));
    }

    for (const n of intervals) {
      const at = seen.get(`app.every${n}`);
      const expected = Math.floor(240 / (60 * n)) + 1;  // passes at 0, 60, ..., 240 s
      assert.equal(at.length, expected, `interval ${n}: checks at ${at.map((t) => (t / 1000).toFixed(1)).join(', ')} s`);
      assert.ok(at[0] < 15000, `interval ${n}: first check in the first pass (${at[0]} ms)`);
      for (let i = 1; i < at.length; i++) {
        const gap = at[i] - at[i - 1];
        assert.ok(Math.abs(gap - n * 60000) < 5000, `interval ${n}: checks ${gap} ms apart`);
      }
    }
  } finally {
    await stopVelkor(velkor);
    await platform.stop();
    cleanup(dir);
  }
});
