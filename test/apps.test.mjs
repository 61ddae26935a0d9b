// Applications and user info through the REST API, against the fake
// platform: what is listed, resuming and pausing as the caller, and what the
// caller sees when the platform fails or cannot be reached.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startStack } from './support/stack.mjs';
import { startVelkor, stopVelkor, tempDir, cleanup } from './support/velkor.mjs';
import { ensurePlatformCerts } from './support/certs.mjs';
import { apiClient, assertReply } from './support/api.mjs';

const apps = [
  { appid: 'app.running', title: 'Running', icon: 'https://i/r.png', version: '1.2.3', builtin: false,
    multi_instance: true, status: 'Installed', instance_status: 'Status_Running' },
  { appid: 'app.untitled', status: 'Installed', instance_status: 'Status_Paused' },
  { appid: 'app.empty-title', title: '', status: 'Installed', instance_status: 'Status_Error' },
  { appid: 'app.builtin', title: 'Builtin', builtin: true, status: 'Installed', instance_status: 'Status_Running' },
  { appid: 'app.downloading', title: 'Downloading', status: 'Downloading', instance_status: 'Status_Paused' },
  { appid: 'app.paused-install', title: 'Paused install', status: 'Paused', instance_status: 'Status_Paused' },
  { appid: 'app.stopping', title: 'Stopping', builtin: false, status: 'Installed', instance_status: 'Status_Stopping' },
];
const users = [
  { uid: 'alice', nickname: 'Alice', avatar: 'https://a/alice.png' },
  { uid: 'nonick', nickname: '', avatar: '' },
];

describe('applications and user info', () => {
  let stack;
  before(async () => {
    stack = await startStack({ data: { apps, users } });
  });
  after(async () => {
    const { code } = await stack.stop();
    assert.equal(code, 0, 'velkor exits cleanly');
  });

  test('lists installed, not built-in applications in the platform order', async () => {
    const reply = await stack.api.get('/api/apps', { user: 'alice' });
    assertReply(reply, 200, [
      { appId: 'app.running', deployId: 'app.running', title: 'Running', icon: 'https://i/r.png', version: '1.2.3',
        status: 'Installed', instanceStatus: 'Status_Running', multiInstance: true },
      { appId: 'app.untitled', deployId: 'app.untitled', title: 'app.untitled', icon: '', version: '',
        status: 'Installed', instanceStatus: 'Status_Paused', multiInstance: false },
      { appId: 'app.empty-title', deployId: 'app.empty-title', title: '', icon: '', version: '',
        status: 'Installed', instanceStatus: 'Status_Error', multiInstance: false },
      { appId: 'app.stopping', deployId: 'app.stopping', title: 'Stopping', icon: '', version: '',
        status: 'Installed', instanceStatus: 'Status_Stopping', multiInstance: false },
    ]);
    assert.deepEqual(Object.keys(reply.json[0]),
      ['appId', 'deployId', 'title', 'icon', 'version', 'status', 'instanceStatus', 'multiInstance']);
    const query = stack.platform.calls().filter((c) => c.method === 'QueryApplication').at(-1);
    assert.deepEqual(query.request.appid_list ?? [], []);
    assert.equal(query.metadata['x-hc-user-id'], 'alice');
  });

  test('resume and pause act as the caller and change the application state', async () => {
    const steps = [
      { action: 'pause', method: 'Pause', message: 'Application paused', state: 'Status_Paused' },
      { action: 'resume', method: 'Resume', message: 'Application resumed', state: 'Status_Running' },
    ];
    for (const step of steps) {
      const reply = await stack.api.post(`/api/apps/app.running/${step.action}`, { user: 'bob' });
      assertReply(reply, 200, { message: step.message }, step.action);
      const call = stack.platform.calls().filter((c) => c.method === step.method).at(-1);
      assert.ok(call, `${step.method} reached the platform`);
      assert.equal(call.metadata['x-hc-user-id'], 'bob');
      assert.deepEqual(call.request, { appid: 'app.running', uid: 'bob' });
      const listed = (await stack.api.get('/api/apps', { user: 'bob' })).json.find((a) => a.appId === 'app.running');
      assert.equal(listed.instanceStatus, step.state, `after ${step.action}`);
    }
  });

  test('resume and pause refuse an empty application id', async () => {
    const before = stack.platform.calls().length;
    for (const action of ['resume', 'pause']) {
      const reply = await stack.api.post(`/api/apps//${action}`, { user: 'alice' });
      assertReply(reply, 400, { error: 'App ID is required' }, action);
    }
    assert.equal(stack.platform.calls().length, before, 'nothing reached the platform');
  });

  test('platform failures are fixed texts, never the platform error', async () => {
    const cases = [
      { fault: 'Resume', request: ['post', '/api/apps/app.running/resume'], error: 'Failed to resume application' },
      { fault: 'Pause', request: ['post', '/api/apps/app.running/pause'], error: 'Failed to pause application' },
      { fault: 'QueryApplication', request: ['get', '/api/apps'], error: 'Failed to query applications' },
    ];
    try {
      for (const c of cases) {
        stack.platform.control({ faults: { [c.fault]: { code: 'Unavailable', message: 'secret platform detail' } } });
        const reply = await stack.api[c.request[0]](c.request[1], { user: 'alice' });
        assertReply(reply, 500, { error: c.error }, c.fault);
      }
    } finally {
      stack.platform.clearControl();
    }
    const unknown = await stack.api.post('/api/apps/app.nowhere/resume', { user: 'alice' });
    assertReply(unknown, 500, { error: 'Failed to resume application' }, 'unknown application');
  });

  test('no installed applications give an empty list', async () => {
    try {
      stack.platform.control({ apps: [apps[3], apps[4]] });
      assertReply(await stack.api.get('/api/apps', { user: 'alice' }), 200, []);
    } finally {
      stack.platform.control({ apps });
      stack.platform.clearControl();
    }
  });

  test('user info names the caller by the platform nickname and avatar', async () => {
    const cases = [
      { headers: { user: 'alice' }, want: { userId: 'alice', userRole: 'USER', name: 'Alice', avatar: 'https://a/alice.png' } },
      { headers: { user: 'alice', role: 'ADMIN' }, want: { userId: 'alice', userRole: 'ADMIN', name: 'Alice', avatar: 'https://a/alice.png' } },
      { headers: { user: 'nonick', role: 'admin' }, want: { userId: 'nonick', userRole: 'admin', name: 'nonick', avatar: '' } },
      { headers: { user: 'stranger' }, want: { userId: 'stranger', userRole: 'USER', name: 'stranger', avatar: '' } },
    ];
    for (const c of cases) {
      const reply = await stack.api.get('/api/userinfo', c.headers);
      assertReply(reply, 200, c.want, JSON.stringify(c.headers));
      assert.deepEqual(Object.keys(reply.json), ['userId', 'userRole', 'name', 'avatar']);
    }
    const call = stack.platform.calls().filter((c) => c.method === 'QueryUserInfo').at(-1);
    assert.equal(call.metadata['x-hc-user-id'], 'stranger');
    assert.deepEqual(call.request, { uid: 'stranger' });
  });

  test('a slow platform is given up on: 10 s for the list, a bounded wait for user info', async () => {
    try {
      stack.platform.control({ delays_ms: { QueryApplication: 20000, QueryUserInfo: 60000 } });
      let started = Date.now();
      const list = await stack.api.get('/api/apps', { user: 'alice', headers: { 'x-request-id': 'slow-list' } });
      let elapsed = Date.now() - started;
      assertReply(list, 500, { error: 'Failed to query applications' });
      // Held for its 10 s limit on the server, and answered well before the
      // platform would have: the client's time also holds a loaded machine's delays.
      const held = JSON.parse(await stack.velkor.stdout.waitFor('"id":"slow-list"')).latency / 1e6;
      assert.ok(held >= 9500 && held <= 12000, `list handled for ${held} ms`);
      assert.ok(elapsed >= 9000 && elapsed < 18000, `list answered after ${elapsed} ms`);

      started = Date.now();
      const me = await stack.api.get('/api/userinfo', { user: 'alice' });
      elapsed = Date.now() - started;
      assertReply(me, 200, { userId: 'alice', userRole: 'USER', name: 'alice', avatar: '' });
      assert.ok(elapsed < 30000, `user info answered after ${elapsed} ms`);
    } finally {
      stack.platform.clearControl();
    }
  });

  test('a failing user query still answers with the user id as name', async () => {
    try {
      stack.platform.control({ faults: { QueryUserInfo: { code: 'Internal' } } });
      assertReply(await stack.api.get('/api/userinfo', { user: 'alice' }), 200,
        { userId: 'alice', userRole: 'USER', name: 'alice', avatar: '' });
    } finally {
      stack.platform.clearControl();
    }
  });
});

describe('platform unreachable', () => {
  let proc;
  let dir;
  before(async () => {
    ensurePlatformCerts();
    // A port that nobody listens on.
    const server = net.createServer();
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address();
    await new Promise((resolve) => server.close(resolve));
    dir = tempDir();
    proc = await startVelkor({ dir, env: { LZCAPP_API_GATEWAY_ADDRESS: `127.0.0.1:${port}` } });
  });
  after(async () => {
    const { code } = await stopVelkor(proc);
    cleanup(dir);
    assert.equal(code, 0);
  });

  test('listing fails with "Failed to connect to gateway" within 10 seconds', async () => {
    const api = apiClient(proc.baseUrl);
    const reply = await api.get('/api/apps', { user: 'alice', headers: { 'x-request-id': 'unreachable' } });
    assertReply(reply, 500, { error: 'Failed to connect to gateway' });
    const held = JSON.parse(await proc.stdout.waitFor('"id":"unreachable"')).latency / 1e6;
    assert.ok(held < 11000, `handled for ${held} ms`);
  });

  test('user info still answers 200 with the user id as name', async () => {
    const api = apiClient(proc.baseUrl);
    const reply = await api.get('/api/userinfo', { user: 'alice', role: 'ADMIN' });
    assertReply(reply, 200, { userId: 'alice', userRole: 'ADMIN', name: 'alice', avatar: '' });
  });
});

// On its own service: a fault here ends the process.
describe('identities the platform metadata cannot carry', () => {
  let stack;
  before(async () => {
    stack = await startStack({ data: { apps, users } });
  });
  after(async () => {
    const { code, signal } = await stack.stop();
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, 'velkor exits cleanly');
  });

  test('user ids that platform call metadata cannot carry fail the call, never the service', async () => {
    // Sent on a raw connection: fetch refuses such header values, a
    // platform gateway or a sign-in provider's claims need not.
    const { hostname, port } = new URL(stack.velkor.baseUrl);
    const raw = (method, p, id) => new Promise((resolve) => {
      const socket = net.connect(Number(port), hostname, () => socket.write(Buffer.concat([
        Buffer.from(`${method} ${p} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\nx-hc-user-id: `),
        Buffer.from(id, 'utf8'), Buffer.from('\r\n\r\n')])));
      const received = [];
      socket.on('data', (d) => received.push(d));
      socket.on('error', () => {});
      socket.on('close', () => {
        const text = Buffer.concat(received).toString('utf8');
        const at = text.indexOf('\r\n\r\n');
        resolve({ status: Number(text.slice(9, 12)), body: at < 0 ? '' : text.slice(at + 4) });
      });
    });
    for (const id of ['zoë', 'tab\there', '用户']) {
      const me = await raw('GET', '/api/userinfo', id);
      assert.equal(me.status, 200, `user info for ${JSON.stringify(id)}: ${me.body}`);
      assert.deepEqual(JSON.parse(me.body), { userId: id, userRole: 'USER', name: id, avatar: '' });
      const list = await raw('GET', '/api/apps', id);
      assert.equal(list.status, 500, `list for ${JSON.stringify(id)}`);
      assert.ok(['Failed to connect to gateway', 'Failed to query applications'].includes(JSON.parse(list.body).error), list.body);
      const resume = await raw('POST', '/api/apps/app.running/resume', id);
      assert.equal(resume.status, 500, `resume for ${JSON.stringify(id)}`);
      assert.ok(['Failed to connect to gateway', 'Failed to resume application'].includes(JSON.parse(resume.body).error), resume.body);
      assertReply(await stack.api.get('/api/version'), 200, undefined, 'still answering');
    }
  });
});
