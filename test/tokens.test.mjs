// MCP access tokens through the REST API: the token's form, what the store
// shows of it afterwards, names, and revocation under the owner-or-admin rule.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useStack } from './support/stack.mjs';
import { assertReply, uuidPattern, timePattern } from './support/api.mjs';

const tokenPattern = /^vk_mcp_[A-Za-z0-9_-]{43}$/;

describe('MCP tokens', () => {
  let stack;
  let api;
  useStack((s) => {
    stack = s;
    api = s.api;
  });

  async function create(user, name, role) {
    const reply = await api.post('/api/mcp/tokens', { user, role, json: name === undefined ? {} : { name } });
    assertReply(reply, 201, undefined, `create ${name}`);
    return reply.json;
  }

  async function list(user, role) {
    const reply = await api.get('/api/mcp/tokens', { user, role });
    assertReply(reply, 200);
    return reply;
  }

  test('a new token is shown once, in full, with its stored record', async () => {
    const created = await create('alice', 'my agent', 'ADMIN');
    assert.deepEqual(Object.keys(created), ['token', 'item']);
    assert.match(created.token, tokenPattern);
    assert.equal(created.token.length, 50);
    const item = created.item;
    assert.deepEqual(Object.keys(item), ['id', 'name', 'prefix', 'userId', 'userRole', 'createdAt']);
    assert.match(item.id, uuidPattern);
    assert.match(item.createdAt, timePattern);
    assert.deepEqual({ ...item, id: undefined, createdAt: undefined },
      { id: undefined, name: 'my agent', prefix: created.token.slice(0, 15), userId: 'alice', userRole: 'ADMIN', createdAt: undefined });

    const other = await create('alice', 'second');
    assert.notEqual(other.token, created.token);
    assert.equal(other.item.userRole, 'USER');
    const lower = await create('zoe', 'lower-case role', 'admin');
    assert.equal(lower.item.userRole, 'admin', 'the role is recorded as given');

    const listed = await list('alice');
    assert.ok(!listed.text.includes(created.token), 'the list never holds the full token');
    assert.ok(!listed.text.includes(other.token));
    for (const t of listed.json) {
      assert.deepEqual(Object.keys(t), ['id', 'name', 'prefix', 'userId', 'userRole', 'createdAt']);
    }
    assert.deepEqual(listed.json.slice(0, 2).map((t) => t.id), [other.item.id, created.item.id], 'newest first');
    assert.deepEqual(listed.json[1], item);
  });

  test('each user lists only their own tokens', async () => {
    const bobs = await create('bob', 'bob token');
    const forBob = (await list('bob')).json;
    assert.ok(forBob.length >= 1);
    assert.ok(forBob.every((t) => t.userId === 'bob'));
    assert.ok(forBob.some((t) => t.id === bobs.item.id));
    const forAlice = (await list('alice')).json;
    assert.ok(forAlice.every((t) => t.userId === 'alice'));
    const forAdmin = (await list('root', 'ADMIN')).json;
    assert.ok(forAdmin.every((t) => t.userId === 'root'), 'an administrator lists only their own too');
    assertReply(await api.get('/api/mcp/tokens', { user: 'nobody-yet' }), 200, []);
  });

  test('names are trimmed, defaulted and limited to 80 bytes', async () => {
    const accepted = [
      ['  padded name\t', 'padded name'],
      ['\n\r\t\v\fname\n', 'name'],
      ['   ', 'MCP token'],
      ['', 'MCP token'],
      [undefined, 'MCP token'],
      ['a'.repeat(80), 'a'.repeat(80)],
      [`  ${'b'.repeat(80)}  `, 'b'.repeat(80)],
      ['日'.repeat(26), '日'.repeat(26)],
    ];
    for (const [name, stored] of accepted) {
      const created = await create('carol', name);
      assert.equal(created.item.name, stored, JSON.stringify(name));
    }
    const before = (await list('carol')).json;
    for (const name of ['a'.repeat(81), '日'.repeat(27), 'é'.repeat(41)]) {
      const reply = await api.post('/api/mcp/tokens', { user: 'carol', json: { name } });
      assertReply(reply, 400, { error: 'Token name is too long' }, `${name.length} characters`);
    }
    assert.deepEqual((await list('carol')).json, before, 'refused names store nothing');
  });

  test('revocation: owner or administrator only, repeatable, kept in the list', async () => {
    const mine = await create('dave', 'revoke me');
    const path = `/api/mcp/tokens/${mine.item.id}`;
    for (const [user, role] of [['erin'], ['erin', 'admin'], ['erin', 'USER'], ['Dave']]) {
      const reply = await api.del(path, { user, role });
      assertReply(reply, 403, { error: 'Failed to revoke token' }, `${user} ${role}`);
    }
    assert.equal((await list('dave')).json.find((t) => t.id === mine.item.id).revokedAt, undefined, 'still active');

    const unknown = await api.del('/api/mcp/tokens/2f1d0c4e-9a8b-4c7d-8e6f-5a4b3c2d1e0f', { user: 'dave' });
    assertReply(unknown, 403, { error: 'Failed to revoke token' });
    for (const bad of ['not-a-uuid', '123', `${mine.item.id}0`]) {
      assertReply(await api.del(`/api/mcp/tokens/${bad}`, { user: 'dave' }), 400, { error: 'Invalid token ID' }, bad);
    }

    const first = await api.del(path, { user: 'dave' });
    assertReply(first, 200);
    assert.match(first.json.revokedAt, timePattern);
    const { revokedAt, ...rest } = first.json;
    assert.deepEqual(rest, mine.item);
    const second = await api.del(path, { user: 'dave' });
    assertReply(second, 200, first.json, 'a second revocation answers the first revocation time');
    const upper = await api.del(`/api/mcp/tokens/${mine.item.id.toUpperCase()}`, { user: 'dave' });
    assertReply(upper, 200, first.json, 'upper-case id');

    const listed = (await list('dave')).json.find((t) => t.id === mine.item.id);
    assert.deepEqual(listed, first.json, 'a revoked token stays in the list with its revocation time');
    assert.deepEqual(Object.keys(listed), ['id', 'name', 'prefix', 'userId', 'userRole', 'createdAt', 'revokedAt']);

    const others = await create('dave', 'for the admin');
    const byAdmin = await api.del(`/api/mcp/tokens/${others.item.id}`, { user: 'erin', role: 'ADMIN' });
    assertReply(byAdmin, 200);
    assert.equal(byAdmin.json.userId, 'dave');
    assert.match(byAdmin.json.revokedAt, timePattern);
  });

  test('a token used at /mcp shows its last use, and a revoked one is refused there', async () => {
    const probe = await fetch(`${stack.velkor.baseUrl}/mcp`, { method: 'POST', redirect: 'manual' });
    assert.equal(probe.status, 401);
    assert.equal(probe.headers.get('www-authenticate'), 'Bearer');
    const created = await create('frank', 'agent');
    const rpc = (token) => fetch(`${stack.velkor.baseUrl}/mcp`, {
      method: 'POST',
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'test', version: '1' } } }),
    });
    const used = await rpc(created.token);
    assert.notEqual(used.status, 401, 'the token authenticates: the stored digest matches');
    const stamped = (await list('frank')).json.find((x) => x.id === created.item.id);
    assert.match(stamped.lastUsedAt, timePattern);
    await api.del(`/api/mcp/tokens/${created.item.id}`, { user: 'frank' });
    const after = (await list('frank')).json.find((x) => x.id === created.item.id);
    assert.match(after.lastUsedAt, timePattern);
    assert.match(after.revokedAt, timePattern);
    const refused = await rpc(created.token);
    assert.equal(refused.status, 401);
    assert.equal(await refused.text(), 'invalid bearer token\n');
  });

  test('tokens and their digests never reach the logs', async () => {
    const created = await create('gina', 'secret');
    const logs = stack.logs();
    assert.ok(!logs.includes(created.token), 'the token is logged');
    assert.ok(!logs.includes(created.token.slice(7)), 'the token body is logged');
  });
});
