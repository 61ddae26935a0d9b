// The MCP endpoint "/mcp" driven by the official TypeScript client and by
// raw HTTP: the eight tools as the authenticated caller, caller
// authentication by token or platform ticket, and the transport's statuses.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { useStack } from './support/stack.mjs';
import { assertReply, uuidPattern, timePattern, timeNanos } from './support/api.mjs';

const apps = [
  { appid: 'app.running', title: 'Running', icon: 'https://i/r.png', version: '1.2.3', builtin: false,
    multi_instance: true, status: 'Installed', instance_status: 'Status_Running' },
  { appid: 'app.untitled', status: 'Installed', instance_status: 'Status_Paused' },
  { appid: 'app.empty-title', title: '', icon: '', status: 'Installed', instance_status: 'Status_Error' },
  { appid: 'app.builtin', title: 'Builtin', builtin: true, status: 'Installed', instance_status: 'Status_Running' },
  { appid: 'app.downloading', title: 'Downloading', status: 'Downloading', instance_status: 'Status_Paused' },
];

const toolTable = [
  ['list_apps', 'List LazyCat apps', { readOnlyHint: true, openWorldHint: true }, []],
  ['list_schedules', 'List schedules', { readOnlyHint: true, openWorldHint: false }, []],
  ['create_schedule', 'Create schedule', { destructiveHint: false, openWorldHint: false }, ['name', 'appId', 'operation']],
  ['update_schedule', 'Update schedule', { destructiveHint: true, openWorldHint: false }, ['id', 'name', 'appId', 'operation', 'enabled']],
  ['set_schedule_enabled', 'Enable or disable schedule', { destructiveHint: true, idempotentHint: true, openWorldHint: false }, ['id', 'enabled']],
  ['delete_schedule', 'Delete schedule', { destructiveHint: true, openWorldHint: false }, ['id']],
  ['resume_app', 'Resume app', { destructiveHint: false, openWorldHint: true }, ['appId']],
  ['pause_app', 'Pause app', { destructiveHint: true, openWorldHint: true }, ['appId']],
];

const scheduleKeys = ['id', 'name', 'appId', 'appTitle', 'operation', 'weekDays', 'hour', 'minute',
  'checkIntervalMinutes', 'enabled', 'creator', 'createdAt', 'updatedAt'];

const acceptBoth = 'application/json, text/event-stream';

describe('MCP endpoint', () => {
  let stack;
  let mcpUrl;
  const clients = [];
  useStack((s) => {
    stack = s;
    mcpUrl = new URL('/mcp', s.velkor.baseUrl);
  }, { data: { apps, users: [] } });

  async function makeToken(user, role) {
    const reply = await stack.api.post('/api/mcp/tokens', { user, role, json: { name: `${user} agent` } });
    assertReply(reply, 201);
    return reply.json;
  }

  async function connect(headers) {
    const client = new Client({ name: 'velkor-test', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(mcpUrl, { requestInit: { headers } }));
    clients.push(client);
    return client;
  }

  const bearer = (token) => ({ Authorization: `Bearer ${token}` });

  /** Calls a tool; returns the structured output, or throws with the tool's error text. */
  async function call(client, name, args = {}) {
    const result = await client.callTool({ name, arguments: args });
    if (result.isError) {
      assert.equal(result.structuredContent, undefined, 'an error carries no structured content');
      assert.equal(result.content.length, 1);
      const error = new Error(result.content[0].text);
      error.toolError = true;
      throw error;
    }
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent, 'the text item holds the same JSON');
    return result.structuredContent;
  }

  async function toolError(client, name, args) {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, true, `${name} ${JSON.stringify(args)} should fail; got ${JSON.stringify(result)}`);
    return result.content[0].text;
  }

  /** A raw POST of one JSON-RPC message; returns status, headers, text and JSON. */
  async function rpc(body, { headers = {}, method = 'POST' } = {}) {
    const res = await fetch(mcpUrl, {
      method,
      headers: { 'content-type': 'application/json', accept: acceptBoth, ...headers },
      body: method === 'GET' || method === 'HEAD' ? undefined : (typeof body === 'string' ? body : JSON.stringify(body)),
    });
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { status: res.status, headers: res.headers, text, json };
  }

  const platformCalls = (method) => stack.platform.calls().filter((c) => c.method === method);

  test('an agent with a token lists the eight tools with their titles, annotations and schemas', async () => {
    const { token } = await makeToken('alice');
    const client = await connect(bearer(token));
    const version = (await stack.api.get('/api/version')).json.version;
    assert.deepEqual(client.getServerVersion(), { name: 'velkor', title: 'Velkor', version });
    assert.equal(client.getInstructions(),
      'Manage LazyCat app schedules. Mutating tools operate as the authenticated LazyCat user.');

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), toolTable.map((t) => t[0]));
    for (const [name, title, annotations, required] of toolTable) {
      const tool = tools.find((t) => t.name === name);
      assert.equal(tool.title, title, name);
      assert.deepEqual(tool.annotations, annotations, `${name} annotations`);
      assert.deepEqual(tool.inputSchema.required ?? [], required, `${name} required`);
      assert.equal(tool.inputSchema.additionalProperties, false, `${name} input`);
      assert.equal(tool.outputSchema.additionalProperties, false, `${name} output`);
      assert.equal(tool.outputSchema.type, 'object');
    }
    const update = tools.find((t) => t.name === 'update_schedule').inputSchema.properties;
    assert.deepEqual(Object.keys(update), ['id', 'name', 'appId', 'appTitle', 'operation', 'weekDays', 'hour',
      'minute', 'checkIntervalMinutes', 'enabled']);
    assert.deepEqual(update.weekDays, { type: 'array', description: 'weekdays for timed tasks, 0=Sunday through 6=Saturday', items: { type: 'integer' } });
    assert.deepEqual(update.enabled, { type: 'boolean', description: 'whether the schedule is enabled' });
    const listed = tools.find((t) => t.name === 'list_schedules');
    assert.deepEqual(listed.inputSchema.properties.includeAll,
      { type: 'boolean', description: 'admin tokens only: include schedules from every user' });
    const info = listed.outputSchema.properties.schedules.items;
    assert.deepEqual(info.required, scheduleKeys);
    assert.equal(info.additionalProperties, false);
    const app = tools.find((t) => t.name === 'list_apps').outputSchema.properties.apps;
    assert.equal(app.description, 'installed non-built-in apps');
    assert.deepEqual(app.items.required, ['appId', 'title', 'status', 'instanceStatus', 'multiInstance']);
  });

  test('list_apps: installed, not built-in apps, asked for as the caller', async () => {
    const { token } = await makeToken('bob');
    const client = await connect(bearer(token));
    const before = platformCalls('QueryApplication').length;
    const out = await call(client, 'list_apps');
    assert.deepEqual(out, { apps: [
      { appId: 'app.running', title: 'Running', icon: 'https://i/r.png', version: '1.2.3', status: 'Installed',
        instanceStatus: 'Status_Running', multiInstance: true },
      { appId: 'app.untitled', title: 'app.untitled', status: 'Installed', instanceStatus: 'Status_Paused', multiInstance: false },
      { appId: 'app.empty-title', title: '', status: 'Installed', instanceStatus: 'Status_Error', multiInstance: false },
    ] });
    const calls = platformCalls('QueryApplication');
    assert.equal(calls.length, before + 1);
    assert.deepEqual(calls.at(-1).request.appid_list ?? [], []);
    assert.equal(calls.at(-1).metadata['x-hc-user-id'], 'bob');
    assert.equal(calls.at(-1).metadata['x-hc-user-role'], 'USER');
    assert.equal(calls.at(-1).metadata['x-hc-user-ticket'], undefined, 'token callers send no ticket');

    stack.platform.control({ faults: { QueryApplication: { code: 'Unavailable', message: 'down' } } });
    try {
      assert.equal(await toolError(client, 'list_apps', {}), 'query applications: rpc error: code = Unavailable desc = down');
    } finally {
      stack.platform.clearControl();
    }
  });

  test('schedules: create, list, update, enable and delete as the caller', async () => {
    const { token } = await makeToken('carol');
    const client = await connect(bearer(token));
    const { schedule } = await call(client, 'create_schedule',
      { name: 'Night', appId: 'app.nowhere', operation: 'pause', weekDays: [1, 5], hour: 23, minute: 30 });
    assert.deepEqual(Object.keys(schedule), scheduleKeys);
    assert.match(schedule.id, uuidPattern);
    assert.match(schedule.createdAt, timePattern);
    assert.match(schedule.updatedAt, timePattern);
    assert.deepEqual({ ...schedule, id: 0, createdAt: 0, updatedAt: 0 }, {
      id: 0, name: 'Night', appId: 'app.nowhere', appTitle: 'app.nowhere', operation: 'pause', weekDays: [1, 5],
      hour: 23, minute: 30, checkIntervalMinutes: 5, enabled: true, creator: 'carol', createdAt: 0, updatedAt: 0,
    });
    const rest = (await stack.api.get('/api/schedules', { user: 'carol' })).json.find((s) => s.id === schedule.id);
    assert.deepEqual(schedule, rest, 'the same record as the REST API');

    const second = (await call(client, 'create_schedule',
      { name: 'Keep', appId: 'app.nowhere', appTitle: 'Nowhere', operation: 'keep_running', checkIntervalMinutes: 15 })).schedule;
    const { schedules } = await call(client, 'list_schedules');
    assert.deepEqual(schedules.map((s) => s.id), [second.id, schedule.id], 'own schedules, newest first');

    const updated = (await call(client, 'update_schedule', { id: schedule.id, name: 'Late', appId: 'app.nowhere',
      operation: 'resume', weekDays: [0], hour: 6, minute: 0, enabled: false })).schedule;
    assert.deepEqual({ ...updated, updatedAt: 0 }, { ...schedule, name: 'Late', operation: 'resume', weekDays: [0],
      hour: 6, minute: 0, enabled: false, updatedAt: 0 });
    assert.ok(timeNanos(updated.updatedAt) >= timeNanos(schedule.updatedAt));

    for (const enabled of [true, true, false]) {
      const out = (await call(client, 'set_schedule_enabled', { id: schedule.id, enabled })).schedule;
      assert.equal(out.enabled, enabled);
    }
    const upper = schedule.id.toUpperCase();
    assert.deepEqual(await call(client, 'delete_schedule', { id: upper }), { deleted: true, id: schedule.id });
    assert.equal((await stack.api.get('/api/schedules', { user: 'carol' })).json.find((s) => s.id === schedule.id), undefined);
    assert.equal(await toolError(client, 'delete_schedule', { id: schedule.id }), 'schedule not found: ent: schedule not found');
  });

  test('schedule fields are checked and normalised, with the tools\' own texts', async () => {
    const { token } = await makeToken('dave');
    const client = await connect(bearer(token));
    const base = { name: 'n', appId: 'app.nowhere', operation: 'resume', weekDays: [1], hour: 9, minute: 0 };
    const refused = [
      [{ ...base, weekDays: [7] }, 'weekDays values must be between 0 and 6'],
      [{ ...base, weekDays: [-1] }, 'weekDays values must be between 0 and 6'],
      [{ ...base, weekDays: [] }, 'at least one weekday is required'],
      [{ ...base, weekDays: undefined }, 'at least one weekday is required'],
      [{ ...base, hour: -1 }, 'hour must be between 0 and 23'],
      [{ ...base, minute: 60 }, 'minute must be between 0 and 59'],
      [{ ...base, name: '' }, 'name, appId, and operation are required'],
      [{ ...base, operation: 'Resume' }, "operation must be 'resume', 'pause', or 'keep_running'"],
      [{ ...base, operation: 'keep_running', checkIntervalMinutes: 1441 }, 'checkIntervalMinutes must be between 1 and 1440'],
      [{ ...base, hour: 9.5 }, 'validating "arguments": "hour": want integer'],
      [{ ...base, hour: '9' }, 'validating "arguments": "hour": want integer'],
      [{ ...base, extra: 1 }, 'validating "arguments": unexpected additional property "extra"'],
      [{ name: 'n', operation: 'pause' }, 'validating "arguments": missing properties: ["appId"]'],
    ];
    const before = (await call(client, 'list_schedules')).schedules;
    for (const [args, text] of refused) {
      assert.equal(await toolError(client, 'create_schedule', args), text, JSON.stringify(args));
    }
    assert.deepEqual((await call(client, 'list_schedules')).schedules, before, 'refused calls store nothing');

    const keep = (await call(client, 'create_schedule', { ...base, operation: 'keep_running', weekDays: [1, 2], hour: 9 })).schedule;
    assert.deepEqual([keep.weekDays, keep.hour, keep.minute, keep.checkIntervalMinutes], [[], 0, 0, 5]);
    const timed = (await call(client, 'create_schedule', { ...base, checkIntervalMinutes: 30, appTitle: 'Shown' })).schedule;
    assert.deepEqual([timed.checkIntervalMinutes, timed.appTitle], [5, 'Shown']);
    const whole = (await call(client, 'create_schedule', { ...base, hour: 9.0 })).schedule;
    assert.equal(whole.hour, 9, '9.0 is an integer');
  });

  test('the owner-or-admin rule, and includeAll for administrators only', async () => {
    const owner = await connect(bearer((await makeToken('erin')).token));
    const stranger = await connect(bearer((await makeToken('frank')).token));
    const admin = await connect(bearer((await makeToken('root', 'ADMIN')).token));
    const { schedule } = await call(owner, 'create_schedule',
      { name: 'Mine', appId: 'app.nowhere', operation: 'pause', weekDays: [2], hour: 1, minute: 2 });

    const invalid = { id: schedule.id, name: '', appId: '', operation: 'nope', enabled: true };
    assert.equal(await toolError(stranger, 'update_schedule', invalid), 'permission denied', 'before the fields are checked');
    assert.equal(await toolError(stranger, 'set_schedule_enabled', { id: schedule.id, enabled: false }), 'permission denied');
    assert.equal(await toolError(stranger, 'delete_schedule', { id: schedule.id }), 'permission denied');
    assert.equal(await toolError(owner, 'update_schedule', { ...invalid, name: 'x', appId: 'a', operation: 'resume' }),
      'at least one weekday is required');
    assert.equal(await toolError(owner, 'update_schedule', { id: schedule.id, name: 'x', appId: 'a', operation: 'resume' }),
      'validating "arguments": missing properties: ["enabled"]');
    assert.equal(await toolError(owner, 'delete_schedule', { id: 'not-a-uuid' }), 'invalid schedule id');
    assert.equal(await toolError(owner, 'delete_schedule', { id: '2f1d0c4e-9a8b-4c7d-8e6f-5a4b3c2d1e0f' }),
      'schedule not found: ent: schedule not found');

    const strangerAll = (await call(stranger, 'list_schedules', { includeAll: true })).schedules;
    assert.ok(strangerAll.every((s) => s.creator === 'frank'), 'includeAll by a USER lists only their own');
    const adminAll = (await call(admin, 'list_schedules', { includeAll: true })).schedules;
    assert.ok(adminAll.some((s) => s.id === schedule.id), 'an administrator lists everyone\'s');
    assert.deepEqual((await call(admin, 'list_schedules')).schedules, [], 'without includeAll only their own');

    const changed = (await call(admin, 'update_schedule', { id: schedule.id, name: 'Admin', appId: 'app.nowhere',
      operation: 'keep_running', enabled: true })).schedule;
    assert.equal(changed.creator, 'erin', 'the creator stays');
    assert.equal(changed.checkIntervalMinutes, 5);
    assert.deepEqual(await call(admin, 'delete_schedule', { id: schedule.id }), { deleted: true, id: schedule.id });
  });

  test('resume_app and pause_app act as the caller; an empty appId never reaches the platform', async () => {
    const client = await connect(bearer((await makeToken('gina')).token));
    for (const [tool, method, message] of [['pause_app', 'Pause', 'Application pause requested'],
      ['resume_app', 'Resume', 'Application resume requested']]) {
      assert.deepEqual(await call(client, tool, { appId: 'app.running' }), { appId: 'app.running', message });
      const seen = platformCalls(method).at(-1);
      assert.deepEqual(seen.request, { appid: 'app.running', uid: 'gina' });
      assert.equal(seen.metadata['x-hc-user-id'], 'gina');
      assert.equal(seen.metadata['x-hc-user-role'], 'USER');

      const count = stack.platform.calls().length;
      assert.equal(await toolError(client, tool, { appId: '' }), 'appId is required');
      assert.equal(stack.platform.calls().length, count, 'nothing reached the platform');
    }
    stack.platform.control({ faults: { Resume: { code: 'PermissionDenied', message: 'no' } } });
    try {
      assert.equal(await toolError(client, 'resume_app', { appId: 'app.running' }),
        'resume app: rpc error: code = PermissionDenied desc = no');
    } finally {
      stack.platform.clearControl();
    }
  });

  test('ticket callers: the ticket and the role travel to the platform', async () => {
    const cases = [
      [{ 'X-HC-USER-IS-ADMIN': ' Yes ' }, 'ADMIN'],
      [{ 'X-HC-USER-ROLE': 'admin' }, 'ADMIN'],
      [{ 'X-HC-USER-IS-ADMIN': 'no', 'X-HC-USER-ROLE': 'USER' }, 'USER'],
      [{}, 'USER'],
    ];
    for (const [extra, role] of cases) {
      const client = await connect({ 'X-HC-USER-TICKET': 'ticket-1', 'X-HC-USER-ID': 'hank', ...extra });
      await call(client, 'list_apps');
      const seen = platformCalls('QueryApplication').at(-1).metadata;
      assert.deepEqual([seen['x-hc-user-id'], seen['x-hc-user-role'], seen['x-hc-user-ticket']], ['hank', role, 'ticket-1'],
        JSON.stringify(extra));
      await call(client, 'pause_app', { appId: 'app.running' });
      assert.equal(platformCalls('Pause').at(-1).metadata['x-hc-user-ticket'], 'ticket-1');
      const created = (await call(client, 'create_schedule',
        { name: 't', appId: 'app.nowhere', operation: 'keep_running' })).schedule;
      assert.equal(created.creator, 'hank');
    }
    // A ticket that gRPC metadata cannot carry fails that call, nothing more.
    const odd = await connect({ 'X-HC-USER-TICKET': 'tick\u00e9t', 'X-HC-USER-ID': 'hank' });
    assert.match(await toolError(odd, 'list_apps', {}), /^query applications: /);
    assert.equal((await call(odd, 'list_schedules')).schedules.length, 4);
  });

  test('ticket callers change only their own schedules unless the platform calls them admin', async () => {
    const ticket = (user, extra = {}) => connect({ 'X-HC-USER-TICKET': `ticket-${user}`, 'X-HC-USER-ID': user, ...extra });
    const create = async (name) => {
      const reply = await stack.api.post('/api/schedules', { user: 'alice',
        json: { name, appId: 'app.nowhere', operation: 'pause', weekDays: [3], hour: 4, minute: 5 } });
      assertReply(reply, 201);
      return reply.json;
    };
    const stored = async (id) => (await stack.api.get('/api/schedules', { user: 'alice' })).json.find((s) => s.id === id);
    const changes = (id) => [
      ['update_schedule', { id, name: 'Taken', appId: 'app.other', operation: 'resume', weekDays: [0], hour: 1, minute: 1, enabled: false }],
      ['set_schedule_enabled', { id, enabled: false }],
      ['delete_schedule', { id }],
    ];

    const mine = await create('Alice only');
    const bob = await ticket('bob');
    // Platform headers that do not make an administrator.
    const notAdmin = await ticket('bob', { 'X-HC-USER-IS-ADMIN': 'no', 'X-HC-USER-ROLE': 'USER' });
    for (const client of [bob, notAdmin]) {
      for (const [tool, args] of changes(mine.id)) {
        assert.equal(await toolError(client, tool, args), 'permission denied', tool);
      }
    }
    assert.deepEqual(await stored(mine.id), mine, 'the schedule is unchanged');
    // The owner's own ticket may.
    const alice = await ticket('alice');
    assert.equal((await call(alice, 'set_schedule_enabled', { id: mine.id, enabled: false })).schedule.enabled, false);

    for (const extra of [{ 'X-HC-USER-IS-ADMIN': 'true' }, { 'X-HC-USER-ROLE': 'ADMIN' }]) {
      const admin = await ticket('root', extra);
      const theirs = await create('Alice again');
      const [update, toggle, remove] = changes(theirs.id);
      const updated = (await call(admin, ...update)).schedule;
      assert.deepEqual([updated.name, updated.enabled, updated.creator], ['Taken', false, 'alice'], JSON.stringify(extra));
      assert.equal((await call(admin, toggle[0], { ...toggle[1], enabled: true })).schedule.enabled, true);
      assert.deepEqual(await call(admin, ...remove), { deleted: true, id: theirs.id });
      assert.equal(await stored(theirs.id), undefined);
    }
  });

  test('refusals: 401 with the reason, and what counts as a bearer token', async () => {
    const { token, item } = await makeToken('ivan');
    const ticket = { 'X-HC-USER-TICKET': 't', 'X-HC-USER-ID': 'ticket-user' };
    const ping = { jsonrpc: '2.0', id: 1, method: 'ping' };
    const missing = 'missing bearer token or LazyCat user ticket\n';
    const refusals = [
      [{}, missing],
      [{ 'X-HC-USER-TICKET': 't' }, missing],
      [{ 'X-HC-USER-ID': 'u' }, missing],
      [{ 'X-HC-USER-TICKET': '', 'X-HC-USER-ID': 'u' }, missing],
      [{ Authorization: 'Bearer' }, missing],
      [{ Authorization: 'Basic abc' }, missing],
      [{ Authorization: 'Bearer vk_mcp_unknown' }, 'invalid bearer token\n'],
      [{ Authorization: 'Bearer vk_mcp_unknown', ...ticket }, 'invalid bearer token\n'],
    ];
    for (const [headers, text] of refusals) {
      for (const method of ['POST', 'GET', 'DELETE']) {
        const reply = await rpc(ping, { headers, method });
        assert.equal(reply.status, 401, `${method} ${JSON.stringify(headers)}`);
        assert.equal(reply.text, text);
        assert.equal(reply.headers.get('www-authenticate'), 'Bearer');
        assert.equal(reply.headers.get('content-type'), 'text/plain; charset=utf-8');
      }
    }
    const accepted = [
      { Authorization: `bearer ${token}` },
      { Authorization: `BEARER\t ${token} ` },
      { Authorization: 'Bearer', ...ticket },
      { Authorization: `Bearer ${token} extra`, ...ticket },
      { Authorization: `Token ${token}`, ...ticket },
      ticket,
    ];
    for (const headers of accepted) {
      const reply = await rpc(ping, { headers });
      assert.equal(reply.status, 200, JSON.stringify(headers));
      assert.deepEqual(reply.json, { jsonrpc: '2.0', id: 1, result: {} });
    }

    // Each request stamps the last use; a revoked token is refused even with
    // valid ticket headers beside it.
    const lastUse = async () => (await stack.api.get('/api/mcp/tokens', { user: 'ivan' })).json
      .find((t) => t.id === item.id).lastUsedAt;
    const first = await lastUse();
    assert.match(first, timePattern);
    await new Promise((r) => setTimeout(r, 5));
    assert.equal((await rpc(ping, { headers: bearer(token) })).status, 200);
    assert.ok(timeNanos(await lastUse()) > timeNanos(first), 'the stamp moves on');
    assertReply(await stack.api.del(`/api/mcp/tokens/${item.id}`, { user: 'ivan' }), 200);
    const revoked = await rpc(ping, { headers: { ...bearer(token), ...ticket } });
    assert.equal(revoked.status, 401);
    assert.equal(revoked.text, 'invalid bearer token\n');
  });

  test('a token keeps the role it was made with', async () => {
    const { token } = await makeToken('jane', 'ADMIN');
    const client = await connect(bearer(token));
    await call(client, 'list_apps');
    assert.equal(platformCalls('QueryApplication').at(-1).metadata['x-hc-user-role'], 'ADMIN');
  });

  test('the transport answers the protocol table over raw HTTP', async () => {
    const { token } = await makeToken('kim');
    const auth = bearer(token);
    const ping = { jsonrpc: '2.0', id: 'p-1', method: 'ping' };
    const rows = [
      ['request', ping, {}, 'POST', 200, null],
      ['notification', { jsonrpc: '2.0', method: 'notifications/initialized' }, {}, 'POST', 202, null],
      ['response', { jsonrpc: '2.0', id: 5, result: {} }, {}, 'POST', 202, null],
      ['GET', null, {}, 'GET', 405, -32000],
      ['DELETE', ping, {}, 'DELETE', 405, -32000],
      ['PUT', ping, {}, 'PUT', 405, -32000],
      ['JSON only accepted', ping, { accept: 'application/json' }, 'POST', 406, -32000],
      ['any type accepted', ping, { accept: '*/*' }, 'POST', 200, null],
      ['text body', ping, { 'content-type': 'text/plain' }, 'POST', 415, -32000],
      ['charset', ping, { 'content-type': 'application/json; charset=utf-8' }, 'POST', 200, null],
      ['known version', ping, { 'mcp-protocol-version': '2025-06-18' }, 'POST', 200, null],
      ['unknown version', ping, { 'mcp-protocol-version': '1999-01-01' }, 'POST', 400, -32000],
      ['malformed JSON', '{"jsonrpc": "2.0", "id": 1,', {}, 'POST', 400, -32700],
      ['batch', [ping, ping], {}, 'POST', 400, -32600],
      ['no jsonrpc', { id: 1, method: 'ping' }, {}, 'POST', 400, -32600],
      ['unknown method', { jsonrpc: '2.0', id: 2, method: 'prompts/list' }, {}, 'POST', 200, -32601],
      ['unknown tool', { jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'nope', arguments: {} } }, {}, 'POST', 200, -32602],
      ['tool name not a string', { jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: 4 } }, {}, 'POST', 200, -32602],
    ];
    for (const [name, body, headers, method, status, code] of rows) {
      const reply = await rpc(body, { headers: { ...auth, ...headers }, method });
      assert.equal(reply.status, status, `${name}: ${reply.text}`);
      if (status === 202) {
        assert.equal(reply.text, '', name);
        continue;
      }
      assert.equal(reply.headers.get('content-type'), 'application/json', name);
      assert.equal(reply.json.jsonrpc, '2.0', name);
      if (code === null) {
        assert.ok('result' in reply.json, name);
      } else {
        assert.equal(reply.json.error.code, code, name);
      }
      if (status === 405) assert.equal(reply.headers.get('allow'), 'POST', name);
      if (status === 200 && body.id !== undefined) assert.equal(reply.json.id, body.id, `${name} id`);
    }
    assert.deepEqual((await rpc('nope', { headers: auth })).json,
      { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });

    // Stateless: tools/list and tools/call without initialize, a session id ignored.
    const list = await rpc({ jsonrpc: '2.0', id: 7, method: 'tools/list' }, { headers: { ...auth, 'mcp-session-id': 'x' } });
    assert.equal(list.json.result.tools.length, 8);
    assert.equal(list.headers.get('mcp-session-id'), null);
    const init = await rpc({ jsonrpc: '2.0', id: 8, method: 'initialize',
      params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'raw', version: '0' } } }, { headers: auth });
    assert.equal(init.json.result.protocolVersion, '2024-11-05');
    assert.deepEqual(init.json.result.capabilities, { tools: { listChanged: false } });

    const big = JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'ping', params: { pad: 'x'.repeat(1024 * 1024) } });
    assert.equal((await rpc(big, { headers: auth })).status, 413, 'a body over the server limit');
  });

  test('the tools log nothing and the endpoint keeps serving', async () => {
    const client = await connect(bearer((await makeToken('lena')).token));
    await toolError(client, 'delete_schedule', { id: 'not-a-uuid' });
    await toolError(client, 'resume_app', { appId: '' });
    assert.ok(!stack.logs().includes('invalid schedule id'));
    assert.ok(!stack.logs().includes('appId is required'));
    for (const c of clients) await c.close();
  });
});
