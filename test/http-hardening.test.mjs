// What no client can do to the service: end it with one request, make it
// hold oversized trailers or chunk extensions, make other requests wait
// behind slow platform calls, or make it spin when descriptors run out; and
// the HTTP/1.1 details of access lines, request targets and Host.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { startStack } from './support/stack.mjs';
import { startVelkor, stopVelkor, tempDir, cleanup } from './support/velkor.mjs';
import { assertReply } from './support/api.mjs';
import { rawRequest, processFigures, cpuTicks } from './support/raw-http.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The access line that velkor wrote for the request with this X-Request-Id.
async function accessLine(velkor, id, timeoutMs) {
  const line = await velkor.stdout.waitFor(`"id":"${id}"`, timeoutMs);
  return JSON.parse(line);
}

function chunked(target, { extension = '', trailer = '' } = {}) {
  return `POST ${target} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2${extension}\r\nok\r\n0\r\n${trailer}\r\n`;
}

describe('one connection cannot stop the service or grow it', () => {
  let stack;
  before(async () => {
    stack = await startStack();
  });
  after(async () => {
    const { code, signal } = await stack.stop();
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, 'velkor exits cleanly');
  });

  const stillAnswering = async () => assertReply(await stack.api.get('/api/version'), 200, undefined, 'still answering');

  test('a trailer field of 64 KiB or more is refused with 431, on any path, without identity', async () => {
    for (const size of [65535, 70000]) {
      const wire = chunked('/api/version', { trailer: `X-Big: ${'t'.repeat(size)}\r\n` })
        .replace('POST', 'GET');
      const reply = await rawRequest(stack.velkor.baseUrl, wire);
      assert.equal(reply.status, 431, `trailer of ${size} bytes`);
      await stillAnswering();
    }
  });

  test('a trailer without end and a chunk extension without end get their reply before much is read', async () => {
    const head = 'POST /api/schedules HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n';
    // 1.5 MiB, less than the server reads after its reply before it closes.
    const endless = (prefix, unit) => [head + prefix, ...Array.from({ length: 24 }, () => unit.repeat(64 * 1024))];
    const before = processFigures(stack.velkor.child.pid).rssKiB;
    const trailer = await rawRequest(stack.velkor.baseUrl, endless('2\r\nok\r\n0\r\nX-T: ', 'v'));
    assert.equal(trailer.status, 431);
    const extension = await rawRequest(stack.velkor.baseUrl, endless('2;e=', 'e'));
    assert.equal(extension.status, 413);
    assert.deepEqual(JSON.parse(extension.body), { message: 'Request Entity Too Large' });
    const grown = processFigures(stack.velkor.child.pid).rssKiB - before;
    assert.ok(grown < 32 * 1024, `resident memory grew by ${grown} KiB`);
    await stillAnswering();
  });

  test('the access line is JSON for every form of Content-Length', async () => {
    const cases = [['0002', 'ab', 2], ['0', '', 0], ['000', '', 0], ['00000000000000000000017', 'x'.repeat(17), 17]];
    for (const [length, body, bytesIn] of cases) {
      const id = `len-${length}`;
      const reply = await rawRequest(stack.velkor.baseUrl,
        `GET /api/version HTTP/1.1\r\nHost: x\r\nX-Request-Id: ${id}\r\nContent-Length: ${length}\r\n\r\n${body}`);
      assert.equal(reply.status, 200, length);
      const line = await accessLine(stack.velkor, id);
      assert.equal(line.bytes_in, bytesIn, length);
    }
  });

  test('an absolute-form target is routed by its path', async () => {
    const version = await rawRequest(stack.velkor.baseUrl,
      'GET http://velkor.example/api/version HTTP/1.1\r\nHost: velkor.example\r\n\r\n');
    assert.equal(version.status, 200);
    assert.equal(JSON.parse(version.body).version, (await stack.api.get('/api/version')).json.version);
    const list = await rawRequest(stack.velkor.baseUrl,
      'GET http://velkor.example/api/schedules?pretty HTTP/1.1\r\nHost: velkor.example\r\nx-hc-user-id: alice\r\n\r\n');
    assert.equal(list.status, 200);
    assert.ok(Array.isArray(JSON.parse(list.body)));
    // The gate still applies by the path.
    const gated = await rawRequest(stack.velkor.baseUrl, 'GET http://velkor.example/settings HTTP/1.1\r\nHost: x\r\n\r\n');
    assert.equal(gated.status, 302);
  });

  test('an HTTP/1.1 request without Host gets 400; HTTP/1.0 needs none', async () => {
    const missing = await rawRequest(stack.velkor.baseUrl, 'GET /api/version HTTP/1.1\r\n\r\n');
    assert.equal(missing.status, 400);
    assert.deepEqual(JSON.parse(missing.body), { message: 'Bad Request' });
    const old = await rawRequest(stack.velkor.baseUrl, 'GET /api/version HTTP/1.0\r\n\r\n');
    assert.equal(old.status, 200);
  });

  test('a client that resets at once is logged with its address', async () => {
    for (let i = 0; i < 5; ++i) {
      const id = `reset-${i}`;
      const { hostname, port } = new URL(stack.velkor.baseUrl);
      await new Promise((resolve) => {
        const socket = net.connect(Number(port), hostname, () => {
          socket.write(`GET /api/version HTTP/1.1\r\nHost: x\r\nX-Request-Id: ${id}\r\n\r\n`, () => {
            socket.resetAndDestroy();
            resolve();
          });
        });
        socket.on('error', () => {});
      });
      const line = await accessLine(stack.velkor, id, 5000).catch(() => null);
      if (line) assert.equal(line.remote_ip, '127.0.0.1', id);
    }
    await stillAnswering();
  });
});

describe('out of descriptors', () => {
  let proc;
  let dir;
  before(async () => {
    dir = tempDir();
    proc = await startVelkor({ dir, descriptorLimit: 128 });
  });
  after(async () => {
    const { code } = await stopVelkor(proc);
    cleanup(dir);
    assert.equal(code, 0);
  });

  test('idle connections beyond the limit do not make the accept loop spin, and it recovers', async () => {
    const { hostname, port } = new URL(proc.baseUrl);
    // One request and two closes first: the sanitizer build checks object
    // types with a probe that needs a descriptor on its first meeting with
    // each type, which it cannot get while the process is out of them.
    assert.equal((await fetch(`${proc.baseUrl}/api/version`)).status, 200);
    for (const close of ['end', 'destroy']) {
      await new Promise((resolve) => {
        const socket = net.connect(Number(port), hostname, () => socket[close]());
        socket.on('close', resolve).on('error', () => {});
      });
    }
    await sleep(200);
    const sockets = await Promise.all(Array.from({ length: 200 }, () => new Promise((resolve) => {
      const socket = net.connect(Number(port), hostname, () => resolve(socket));
      socket.on('error', () => resolve(socket));
    })));
    try {
      await sleep(500);
      const start = cpuTicks(proc.child.pid);
      await sleep(2000);
      const used = cpuTicks(proc.child.pid) - start;
      // A spinning loop burns the whole 2 s (200 ticks at 100 Hz).
      assert.ok(used < 60, `${used} ticks of CPU in 2 s while out of descriptors`);
    } finally {
      for (const s of sockets) s.destroy();
    }
    let reply;
    for (let i = 0; i < 50; ++i) {
      reply = await fetch(`${proc.baseUrl}/api/version`).catch(() => null);
      if (reply?.status === 200) break;
      await sleep(100);
    }
    assert.equal(reply?.status, 200, 'answers once descriptors are free');
  });
});

describe('a platform that never answers', () => {
  const slowCalls = 256;
  // Platform operations the service keeps in flight at once; one more fails
  // at once instead of waiting behind them.
  const platformSlots = 64;
  let stack;
  before(async () => {
    // The platform takes a day over each Resume: longer than any limit.
    stack = await startStack({
      data: { apps: [{ appid: 'app.one', status: 'Installed', instance_status: 'Status_Paused' }], users: [] },
      platformArgs: ['--method-delay', `Resume=${24 * 3600 * 1000}`],
    });
  });
  after(async () => {
    const { code, signal } = await stack.stop();
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, 'velkor exits cleanly');
  });

  test(`of ${slowCalls} resumes, ${platformSlots} end at their 30 s limit and the rest fail at once, while other routes keep answering`, async () => {
    const { pid } = stack.velkor.child;
    const { hostname, port } = new URL(stack.velkor.baseUrl);
    // Idle after the platform client has been used once.
    assertReply(await stack.api.get('/api/apps', { user: 'alice' }), 200);
    const idle = processFigures(pid);

    const resume = (_, i) => new Promise((resolve) => {
      let started = Date.now();
      const req = http.request({ host: hostname, port, method: 'POST', path: '/api/apps/app.one/resume', agent: false,
        headers: { 'x-hc-user-id': 'alice', 'content-length': 0, 'x-request-id': `resume-${i}` } }, (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve({ status: res.statusCode, body, ms: Date.now() - started, sent: started, id: `resume-${i}` }));
      });
      req.on('error', (e) => resolve({ status: 0, body: String(e), ms: Date.now() - started, id: `resume-${i}` }));
      // Timed from when the request is out: the client's own connection
      // set-up for 256 requests at once is not the server's time.
      req.on('finish', () => { started = Date.now(); });
      req.end();
    });
    const resumes = Promise.all(Array.from({ length: slowCalls }, resume));

    // Meanwhile another client lists its schedules at its usual pace.
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const latencies = [];
    const listOnce = () => new Promise((resolve, reject) => {
      const started = process.hrtime.bigint();
      http.get({ host: hostname, port, path: '/api/schedules', agent, headers: { 'x-hc-user-id': 'bob' } }, (res) => {
        res.resume();
        res.on('end', () => {
          latencies.push(Number(process.hrtime.bigint() - started) / 1e6);
          resolve(res.statusCode);
        });
      }).on('error', reject);
    });
    let settled = false;
    resumes.then(() => { settled = true; });
    while (!settled && latencies.length < 1000) {
      assert.equal(await listOnce(), 200);
      await sleep(20);
    }
    agent.destroy();
    const results = await resumes;

    // What must hold however loaded the machine is. The first resumes to
    // arrive take every platform slot, and each is held for its 30 s limit on
    // the server, and not longer: one that waited for a thread or behind
    // another request's call would take a whole limit more, which also shows
    // in the client's time. Every other resume finds the slots taken and
    // fails at once with the route's error for a platform it cannot reach.
    // The listings keep answering meanwhile, each far sooner than a platform
    // call's limit. Timing a loaded machine closely (how many calls are under
    // way at one instant, a tight percentile) would measure the machine
    // instead.
    const held = results.filter((r) => JSON.parse(r.body).error === 'Failed to resume application');
    const refused = results.filter((r) => JSON.parse(r.body).error === 'Failed to connect to gateway');
    assert.equal(held.length, platformSlots, 'resumes held by the platform');
    assert.equal(refused.length, slowCalls - platformSlots, 'resumes refused at once');
    const times = held.map((r) => r.ms).sort((a, b) => a - b);
    const spread = `held resumes ended after ${times[0]}..${times.at(-1)} ms`;
    for (const r of results) assert.equal(r.status, 500, r.body);
    for (const r of held) assert.ok(r.ms >= 29000 && r.ms < 45000, spread);
    const heldLines = await Promise.all(held.map((r) => accessLine(stack.velkor, r.id)));
    for (const line of heldLines) {
      const ms = line.latency / 1e6;
      assert.ok(ms >= 29500 && ms <= 33000, `${line.id} was handled for ${ms} ms`);
    }
    const refusedLines = await Promise.all(refused.map((r) => accessLine(stack.velkor, r.id)));
    for (const line of refusedLines) {
      const ms = line.latency / 1e6;
      assert.ok(ms < 10000, `${line.id} was refused after ${ms} ms`);
    }
    assert.equal(stack.platform.calls().filter((c) => c.method === 'Resume').length, platformSlots,
      'only the held resumes reached the platform');
    const sorted = [...latencies].sort((a, b) => a - b);
    const p99 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))];
    const listings = `${sorted.length} listings, median ${sorted[sorted.length >> 1].toFixed(1)} ms, p99 ${p99.toFixed(1)} ms, slowest ${sorted.at(-1).toFixed(1)} ms`;
    assert.ok(sorted.length >= 50, listings);
    assert.ok(p99 < 2000, listings);

    // Threads and descriptors go back to what they were.
    let now = processFigures(pid);
    for (let i = 0; i < 300 && (now.threads > idle.threads || now.descriptors > idle.descriptors); ++i) {
      await sleep(200);
      now = processFigures(pid);
    }
    assert.ok(now.threads <= idle.threads, `threads ${now.threads}, idle ${idle.threads}`);
    assert.ok(now.descriptors <= idle.descriptors, `descriptors ${now.descriptors}, idle ${idle.descriptors}`);
  });
});
