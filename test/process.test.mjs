// The velkor process as a user runs it: start-up log, stop on signals, exit
// statuses, the log file, and the replies every server gives.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startVelkor, stopVelkor, tempDir, cleanup, sanitizerBuild } from './support/velkor.mjs';

function jsonLines(lines) {
  return lines.flatMap((l) => {
    try {
      return [JSON.parse(l)];
    } catch {
      return [];
    }
  });
}

function logFileEntries(dir) {
  return jsonLines(readFileSync(path.join(dir, 'logs', 'app.log'), 'utf8').split('\n'));
}

describe('start-up and stop', () => {
  test('logs the start-up steps with their fields, in order, to app.log', async () => {
    const dir = tempDir();
    const proc = await startVelkor({ dir, env: { TZ: 'Asia/Shanghai' } });
    const { code } = await stopVelkor(proc);
    assert.equal(code, 0);

    const entries = logFileEntries(dir);
    const messages = entries.map((e) => e.message);
    const order = [
      'Starting velkor',
      'Timezone configuration',
      'Database initialized',
      'Scheduler started',
      'Starting HTTP server',
      'Shutting down...',
      'Scheduler stopped',
      'Server stopped',
    ];
    let last = -1;
    for (const m of order) {
      const i = messages.indexOf(m);
      assert.ok(i > last, `${m} should follow the previous step; got ${JSON.stringify(messages)}`);
      last = i;
    }

    const start = entries.find((e) => e.message === 'Starting velkor');
    assert.deepEqual(Object.keys(start), ['level', 'version', 'git_commit', 'build_time', 'time', 'caller', 'message']);
    assert.equal(start.level, 'info');
    assert.equal(start.version, '1.0.3');
    assert.match(start.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z)$/);
    assert.match(start.caller, /:\d+$/);

    const tz = entries.find((e) => e.message === 'Timezone configuration');
    assert.equal(tz.TZ_env, 'Asia/Shanghai');
    assert.equal(tz.timezone, 'Asia/Shanghai');
    assert.match(tz.current_time, /\+08:00$/);

    const db = entries.find((e) => e.message === 'Database initialized');
    assert.equal(db.path, path.join(dir, 'data', 'velkor.db'));
    cleanup(dir);
  });

  test('without TZ the start-up log says so and names the local zone', async () => {
    const dir = tempDir();
    const proc = await startVelkor({ dir, env: { TZ: undefined } });
    await stopVelkor(proc);
    const tz = logFileEntries(dir).find((e) => e.message === 'Timezone configuration');
    assert.equal(tz.TZ_env, 'not set (using system default)');
    assert.ok(tz.timezone.length > 0);
    cleanup(dir);
  });

  // Stopping waits for nothing: no scheduler pass, no platform call, no
  // request. A second is plenty for that, a loaded sanitizer build aside.
  const stopLimitMs = sanitizerBuild ? 5000 : 1000;
  for (const signal of ['SIGTERM', 'SIGINT']) {
    test(`${signal} stops the service promptly with status 0`, async () => {
      const dir = tempDir();
      const proc = await startVelkor({ dir });
      const started = Date.now();
      const { code } = await stopVelkor(proc, signal);
      const took = Date.now() - started;
      assert.ok(took < stopLimitMs, `stopped after ${took} ms`);
      assert.equal(code, 0);
      await proc.stderr.waitFor('Server stopped');
      cleanup(dir);
    });
  }

  test('a second signal during shutdown does not end the process abruptly', async () => {
    const dir = tempDir();
    const proc = await startVelkor({ dir });
    proc.child.kill('SIGINT');
    proc.child.kill('SIGINT');
    const { code, signal } = await proc.exited;
    assert.equal(signal, null);
    assert.equal(code, 0);
    cleanup(dir);
  });

  test('an unusable database path ends the process with status 1', async () => {
    const dir = tempDir();
    writeFileSync(path.join(dir, 'file'), 'not a directory');
    const proc = await startVelkor({
      dir,
      waitForServing: false,
      env: { DB_PATH: path.join(dir, 'file', 'sub', 'velkor.db') },
    });
    const { code } = await proc.exited;
    assert.equal(code, 1);
    const fatal = logFileEntries(dir).find((e) => e.message === 'Failed to initialize database');
    assert.equal(fatal.level, 'fatal');
    assert.match(fatal.error, /^failed to create schema: /);
    cleanup(dir);
  });

  test('a busy listen address logs "Server stopped" and exits with status 0', async () => {
    const blocker = net.createServer();
    await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
    const { port } = blocker.address();
    const dir = tempDir();
    const proc = await startVelkor({ dir, waitForServing: false, env: { LISTEN_ADDR: `127.0.0.1:${port}` } });
    const { code } = await proc.exited;
    blocker.close();
    assert.equal(code, 0);
    const messages = logFileEntries(dir).map((e) => e.message);
    assert.ok(messages.includes('Server stopped'));
    assert.ok(messages.includes('Scheduler stopped'));
    cleanup(dir);
  });

  test('an unwritable log directory still gives a running service on the console', async () => {
    const dir = tempDir();
    writeFileSync(path.join(dir, 'logs-file'), 'x');
    const proc = await startVelkor({ dir, env: { LOG_DIR: path.join(dir, 'logs-file', 'logs') } });
    await proc.stderr.waitFor('Failed to create log directory, using console only');
    const res = await fetch(`${proc.baseUrl}/api/version`);
    assert.equal(res.status, 200);
    await stopVelkor(proc);
    cleanup(dir);
  });
});

describe('replies of the server', () => {
  let proc;
  let dir;
  before(async () => {
    dir = tempDir();
    proc = await startVelkor({ dir });
  });
  after(async () => {
    await stopVelkor(proc);
    cleanup(dir);
  });

  test('/api/version answers the version record, indented with ?pretty', async () => {
    const res = await fetch(`${proc.baseUrl}/api/version`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/json');
    const text = await res.text();
    assert.ok(text.endsWith('}\n'));
    const info = JSON.parse(text);
    assert.equal(info.version, '1.0.3');
    assert.match(info.platform, /^linux\/\w+$/);
    assert.ok(info.runtimeVersion);

    const pretty = await (await fetch(`${proc.baseUrl}/api/version?pretty`)).text();
    assert.equal(pretty, JSON.stringify(info, null, 2) + '\n');
  });

  test('an unknown path without identity is sent to the login page', async () => {
    const res = await fetch(`${proc.baseUrl}/nowhere`, { redirect: 'manual' });
    assert.equal(res.status, 302);
    assert.equal(res.headers.get('location'), '/login?error=oidc_not_configured');
  });

  test('unknown paths and methods with identity get 404, never 405', async () => {
    for (const [method, p] of [['GET', '/nowhere'], ['DELETE', '/api/apps'], ['PATCH', '/']]) {
      const res = await fetch(`${proc.baseUrl}${p}`, { method, headers: { 'x-hc-user-id': 'alice' } });
      assert.equal(res.status, 404, `${method} ${p}`);
      assert.deepEqual(await res.json(), { message: 'Not Found' });
    }
    const head = await fetch(`${proc.baseUrl}/nowhere`, { method: 'HEAD', headers: { 'x-hc-user-id': 'alice' } });
    assert.equal(head.status, 404);
    assert.equal((await head.arrayBuffer()).byteLength, 0);
  });

  test('request ids are echoed or made, and appear in the access line', async () => {
    const given = await fetch(`${proc.baseUrl}/api/version`, { headers: { 'X-Request-Id': 'abc' } });
    assert.equal(given.headers.get('x-request-id'), 'abc');
    const made = await fetch(`${proc.baseUrl}/api/version`);
    const id = made.headers.get('x-request-id');
    assert.match(id, /^[A-Za-z]{32}$/);
    const line = await proc.stdout.waitFor(`"id":"${id}"`);
    const access = JSON.parse(line);
    assert.deepEqual(Object.keys(access), [
      'time', 'id', 'remote_ip', 'host', 'method', 'uri', 'user_agent', 'status', 'error',
      'latency', 'latency_human', 'bytes_in', 'bytes_out',
    ]);
    assert.equal(access.status, 200);
    assert.equal(access.uri, '/api/version');
    assert.equal(access.remote_ip, '127.0.0.1');
  });

  test('static files are served without the gate', async () => {
    const missing = await fetch(`${proc.baseUrl}/static/none.txt`);
    assert.equal(missing.status, 404);
    assert.equal(await missing.text(), '404 page not found\n');
    const index = await fetch(`${proc.baseUrl}/static/`);
    assert.equal(index.status, 200);
    assert.match(index.headers.get('content-type'), /^text\/html/);
    const redirect = await fetch(`${proc.baseUrl}/static/index.html`, { redirect: 'manual' });
    assert.equal(redirect.status, 301);
  });
});
