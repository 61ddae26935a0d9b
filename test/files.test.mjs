// The files and directories the service makes: owner-only database, WAL,
// session key and log files, and directories of mode 0755, whatever the
// umask it was started with.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import path from 'node:path';
import { startVelkor, stopVelkor, tempDir, cleanup } from './support/velkor.mjs';
import { apiClient } from './support/api.mjs';

const mode = (p) => (statSync(p).mode & 0o777).toString(8);

test('under umask 000 the data is private and the directories are 0755', async () => {
  const dir = tempDir();
  const data = path.join(dir, 'var', 'data');
  const logs = path.join(dir, 'var', 'log', 'velkor');
  const old = process.umask(0o000);
  let proc;
  try {
    proc = await startVelkor({ dir, env: { DB_PATH: path.join(data, 'velkor.db'), LOG_DIR: logs } });
  } finally {
    process.umask(old);
  }
  try {
    // A write, so that the write-ahead log holds something.
    const created = await apiClient(proc.baseUrl).post('/api/schedules', {
      user: 'alice', json: { name: 'n', appId: 'a', operation: 'pause', weekDays: [1], hour: 1, minute: 1 },
    });
    assert.equal(created.status, 201);
    const want = {
      [path.join(dir, 'var')]: '755',
      [data]: '755',
      [path.join(dir, 'var', 'log')]: '755',
      [logs]: '755',
      [path.join(data, 'velkor.db')]: '600',
      [path.join(data, 'velkor.db-wal')]: '600',
      [path.join(data, 'velkor.db-shm')]: '600',
      [path.join(data, 'session.key')]: '600',
      [path.join(logs, 'app.log')]: '600',
    };
    const got = Object.fromEntries(Object.keys(want).map((p) => [p, mode(p)]));
    assert.deepEqual(got, want);
  } finally {
    const { code } = await stopVelkor(proc);
    cleanup(dir);
    assert.equal(code, 0, 'velkor exits cleanly');
  }
});
