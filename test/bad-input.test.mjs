// Bad input never changes data or stops the service: malformed JSON, values
// of the wrong type, fractional or out-of-range integers, oversized bodies,
// unsupported content types and identifiers that are no UUIDs each get
// their reply, and afterwards every record is as it was.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack } from './support/stack.mjs';
import net from 'node:net';
import { assertReply } from './support/api.mjs';

const invalidBody = { error: 'Invalid request body' };
const validText = '{"name":"N","appId":"app.nowhere","appTitle":"T","operation":"resume","weekDays":[1],"hour":9,"minute":30}';

// Raw JSON texts, so that numbers reach the server exactly as written.
const badScheduleBodies = [
  ['malformed', '{'],
  ['trailing comma', '{"name":"x",}'],
  ['bare word', 'nul'],
  ['single quotes', "{'name':'x'}"],
  ['array', `[${validText}]`],
  ['string', '"text"'],
  ['number', '42'],
  ['boolean', 'true'],
  ['name number', validText.replace('"name":"N"', '"name":5')],
  ['name boolean', validText.replace('"name":"N"', '"name":true')],
  ['appId list', validText.replace('"appId":"app.nowhere"', '"appId":[]')],
  ['operation object', validText.replace('"operation":"resume"', '"operation":{}')],
  ['appTitle number', validText.replace('"appTitle":"T"', '"appTitle":1')],
  ['weekDays text', validText.replace('"weekDays":[1]', '"weekDays":"1,2"')],
  ['weekDays object', validText.replace('"weekDays":[1]', '"weekDays":{"0":1}')],
  ['weekDays text element', validText.replace('"weekDays":[1]', '"weekDays":[1,"2"]')],
  ['weekDays fraction', validText.replace('"weekDays":[1]', '"weekDays":[1.5]')],
  ['weekDays exponent', validText.replace('"weekDays":[1]', '"weekDays":[1e30]')],
  ['hour text', validText.replace('"hour":9', '"hour":"9"')],
  ['hour boolean', validText.replace('"hour":9', '"hour":true')],
  ['hour fraction', validText.replace('"hour":9', '"hour":9.5')],
  ['hour point zero', validText.replace('"hour":9', '"hour":9.0')],
  ['hour exponent', validText.replace('"hour":9', '"hour":1e1')],
  ['hour above int64', validText.replace('"hour":9', '"hour":9223372036854775808')],
  ['minute below int64', validText.replace('"minute":30', '"minute":-9223372036854775809')],
  ['minute huge', validText.replace('"minute":30', `"minute":1${'0'.repeat(400)}`)],
  ['minute beyond double', validText.replace('"minute":30', '"minute":1e400')],
  ['unknown key beyond double', validText.replace('"minute":30', '"minute":30,"extra":-1e400')],
  ['interval fraction', validText.replace('"minute":30', '"minute":30,"checkIntervalMinutes":5.5')],
  ['interval text', validText.replace('"minute":30', '"minute":30,"checkIntervalMinutes":"5"')],
  ['enabled text', validText.replace('"minute":30', '"minute":30,"enabled":"yes"')],
  ['enabled number', validText.replace('"minute":30', '"minute":30,"enabled":0')],
  ['deep nesting', `{"name":${'['.repeat(200000)}`],
];

describe('bad input', () => {
  let stack;
  let api;
  let kept;
  before(async () => {
    stack = await startStack();
    api = stack.api;
    kept = (await api.post('/api/schedules', { user: 'alice', contentType: 'application/json', body: validText })).json;
    assert.ok(kept?.id, 'a schedule to protect');
  });
  after(async () => {
    const { code } = await stack.stop();
    assert.equal(code, 0, 'velkor exits cleanly');
  });

  async function snapshot() {
    const [schedules, tokens, notify] = await Promise.all([
      api.get('/api/schedules', { user: 'alice' }),
      api.get('/api/mcp/tokens', { user: 'alice' }),
      api.get('/api/notify/config', { user: 'alice' }),
    ]);
    return { schedules: schedules.json, tokens: tokens.json, notify: notify.json };
  }

  async function assertAliveAndUnchanged(before) {
    assertReply(await api.get('/api/version'), 200, undefined, 'still answering');
    assert.deepEqual(await snapshot(), before, 'data unchanged');
  }

  test('bodies that do not bind as a schedule: 400 on create and update', async () => {
    const before = await snapshot();
    for (const [name, body] of badScheduleBodies) {
      const created = await api.post('/api/schedules', { user: 'alice', contentType: 'application/json', body });
      assertReply(created, 400, invalidBody, `create: ${name}`);
      const updated = await api.put(`/api/schedules/${kept.id}`, { user: 'alice', contentType: 'application/json', body });
      assertReply(updated, 400, invalidBody, `update: ${name}`);
    }
    await assertAliveAndUnchanged(before);
  });

  test('64-bit integers are checked whole, never cut to a smaller type', async () => {
    const before = await snapshot();
    const refused = [
      [validText.replace('"hour":9', '"hour":9223372036854775807'), 'Hour must be between 0 and 23'],
      [validText.replace('"hour":9', '"hour":4294967305'), 'Hour must be between 0 and 23'],
      [validText.replace('"minute":30', '"minute":-9223372036854775808'), 'Minute must be between 0 and 59'],
      [validText.replace('"minute":30', '"minute":4294967326'), 'Minute must be between 0 and 59'],
      [validText.replace('"operation":"resume"', '"operation":"keep_running"').replace('"minute":30', '"minute":30,"checkIntervalMinutes":4294967301'),
        'Check interval must be between 1 and 1440 minutes'],
      [validText.replace('"operation":"resume"', '"operation":"keep_running"').replace('"minute":30', '"minute":30,"checkIntervalMinutes":-9223372036854775808'),
        'Check interval must be between 1 and 1440 minutes'],
    ];
    for (const [body, error] of refused) {
      const reply = await api.post('/api/schedules', { user: 'alice', contentType: 'application/json', body });
      assertReply(reply, 400, { error }, body);
    }
    await assertAliveAndUnchanged(before);

    // Weekday values are not checked: any 64-bit value is stored as sent.
    const wide = validText.replace('"weekDays":[1]', '"weekDays":[9223372036854775807,-9223372036854775808,4294967297]');
    const reply = await api.post('/api/schedules', { user: 'alice', contentType: 'application/json', body: wide });
    assertReply(reply, 201, undefined, 'wide weekdays');
    assert.ok(reply.text.includes('"weekDays":[9223372036854775807,-9223372036854775808,4294967297]'), reply.text);
    await api.del(`/api/schedules/${reply.json.id}`, { user: 'alice' });
  });

  test('content types other than JSON are refused; JSON with parameters is accepted', async () => {
    const before = await snapshot();
    const refused = [
      ['text/plain', validText],
      ['text/plain;charset=UTF-8', validText],
      ['application/octet-stream', validText],
      ['application/jsonx', validText],
      ['text/json', validText],
      ['multipart/form-data; boundary=x', `--x\r\nContent-Disposition: form-data; name="name"\r\n\r\nN\r\n--x--\r\n`],
    ];
    for (const [contentType, body] of refused) {
      assertReply(await api.post('/api/schedules', { user: 'alice', contentType, body }), 400, invalidBody, contentType);
      assertReply(await api.post('/api/notify/config', { user: 'alice', contentType, body: '{"sendKey":"x y"}' }), 400,
        invalidBody, `notify ${contentType}`);
      assertReply(await api.post('/api/mcp/tokens', { user: 'alice', contentType, body: '{"name":"x"}' }), 400,
        invalidBody, `tokens ${contentType}`);
    }
    // A body without any content type.
    const bare = await api.post('/api/schedules', { user: 'alice', body: new TextEncoder().encode(validText) });
    assertReply(bare, 400, invalidBody, 'no content type');
    await assertAliveAndUnchanged(before);

    const withCharset = await api.post('/api/schedules', {
      user: 'alice', contentType: 'application/json; charset=utf-8', body: validText,
    });
    assertReply(withCharset, 201, undefined, 'application/json with a charset');
    await api.del(`/api/schedules/${withCharset.json.id}`, { user: 'alice' });
  });

  test('bodies over 1 MiB get 413 and change nothing; a body just under is read', async () => {
    const before = await snapshot();
    const huge = validText.replace('"name":"N"', `"name":"${'n'.repeat(1024 * 1024 + 10)}"`);
    const targets = [
      ['post', '/api/schedules'],
      ['put', `/api/schedules/${kept.id}`],
      ['post', '/api/notify/config'],
      ['post', '/api/mcp/tokens'],
    ];
    for (const [method, p] of targets) {
      const reply = await api[method](p, { user: 'alice', contentType: 'application/json', body: huge });
      assert.equal(reply.status, 413, `${method} ${p}`);
      assert.deepEqual(reply.json, { message: 'Request Entity Too Large' }, `${method} ${p}`);
    }
    await assertAliveAndUnchanged(before);

    const big = validText.replace('"name":"N"', `"name":"${'n'.repeat(1024 * 1024 - 200)}"`);
    const reply = await api.post('/api/schedules', { user: 'alice', contentType: 'application/json', body: big });
    assertReply(reply, 201, undefined, 'just under 1 MiB');
    assert.equal(reply.json.name.length, 1024 * 1024 - 200);
    assertReply(await api.del(`/api/schedules/${reply.json.id}`, { user: 'alice' }), 200);
  });

  test('token and notification bodies of the wrong shape', async () => {
    const before = await snapshot();
    const tokenBodies = ['{', '[]', '"name"', '{"name":5}', '{"name":"x","n":1e400}', '{"name":["a"]}', '{"name":{}}', '{"name":true}'];
    for (const body of tokenBodies) {
      const reply = await api.post('/api/mcp/tokens', { user: 'alice', contentType: 'application/json', body });
      assertReply(reply, 400, invalidBody, body);
    }
    const notifyBodies = ['{', '[]', '[{"sendKey":"a b"}]', '1', '{"sendKey":1}', '{"enabled":"true"}',
      '{"onFailure":[]}', '{"onSuccess":1.5}', '{"sendKey":"a b","enabled":true,"n":-1e400}'];
    for (const body of notifyBodies) {
      const reply = await api.post('/api/notify/config', { user: 'alice', contentType: 'application/json', body });
      assertReply(reply, 400, invalidBody, body);
    }
    await assertAliveAndUnchanged(before);
  });

  test('identifiers that are no UUIDs, however odd, get 400', async () => {
    const before = await snapshot();
    const ids = ['%00', 'a%2Fb', 'x'.repeat(10000), '%E2%82%AC', `${'0'.repeat(31)}`, `${'0'.repeat(33)}`,
      'urn:uuid:', '{}', '-'.repeat(36), `${kept.id.slice(0, 34)}--`, `${kept.id.slice(0, 24)}------------`, ' ' + kept.id];
    for (const id of ids) {
      const p = `/api/schedules/${id}`;
      // "a/b" once decoded may, depending on the router, match no route at all.
      const allowed = id === 'a%2Fb' ? [400, 404] : [400];
      for (const [method, suffix] of [['put', ''], ['del', ''], ['post', '/toggle']]) {
        const reply = await api[method](`${p}${suffix}`, { user: 'alice', json: { name: 5 } });
        const what = `${method} ${id.slice(0, 40)}`;
        assert.ok(allowed.includes(reply.status), `${what}: ${reply.status} ${reply.text.slice(0, 200)}`);
        if (reply.status === 400) assert.deepEqual(reply.json, { error: 'Invalid schedule ID' }, what);
        else assert.deepEqual(reply.json, { message: 'Not Found' }, `${what} matched no route`);
      }
      const token = await api.del(`/api/mcp/tokens/${id}`, { user: 'alice' });
      assert.ok(allowed.includes(token.status), `token ${id.slice(0, 40)}: ${token.status}`);
      if (token.status === 400) assert.deepEqual(token.json, { error: 'Invalid token ID' });
    }
    // A broken escape may be refused before routing; it must not matter more.
    const broken = await api.put('/api/schedules/%ZZ', { user: 'alice', json: { name: 5 } });
    assert.ok([400, 404].includes(broken.status), `broken escape: ${broken.status}`);
    await assertAliveAndUnchanged(before);
  });

  test('deeply nested JSON under an unknown key neither crashes nor corrupts', async () => {
    const before = await snapshot();
    const body = `{"extra":${'['.repeat(100000)}${']'.repeat(100000)},${validText.slice(1)}`;
    const reply = await api.post('/api/schedules', { user: 'alice', contentType: 'application/json', body });
    assert.ok([201, 400].includes(reply.status), `status ${reply.status}`);
    if (reply.status === 201) {
      assert.equal(reply.json.name, 'N');
      await api.del(`/api/schedules/${reply.json.id}`, { user: 'alice' });
    } else {
      assert.deepEqual(reply.json, invalidBody);
    }
    await assertAliveAndUnchanged(before);
  });

  test('text that is not UTF-8 inside a JSON string neither crashes nor corrupts', async () => {
    const before = await snapshot();
    const bytes = Buffer.concat([
      Buffer.from('{"name":"bad '), Buffer.from([0xff, 0xfe, 0xc3]), Buffer.from(`"${validText.slice(11)}`),
    ]);
    const reply = await api.post('/api/schedules', { user: 'alice', contentType: 'application/json', body: bytes });
    assert.ok([201, 400].includes(reply.status), `status ${reply.status}`);
    if (reply.status === 201) {
      assert.ok(reply.json, 'the reply is valid JSON');
      assert.ok(reply.json.name.startsWith('bad '));
      await api.del(`/api/schedules/${reply.json.id}`, { user: 'alice' });
    } else {
      assert.deepEqual(reply.json, invalidBody);
    }
    await assertAliveAndUnchanged(before);
  });
});

describe('bad input on the wire', () => {
  let stack;
  let host;
  let port;
  before(async () => {
    stack = await startStack();
    const url = new URL(stack.velkor.baseUrl);
    host = url.hostname;
    port = Number(url.port);
  });
  after(async () => {
    const { code } = await stack.stop();
    assert.equal(code, 0, 'velkor exits cleanly');
  });

  /** Writes `chunks` on a fresh connection and collects what comes back until the peer closes or `ms` pass. */
  function raw(chunks, ms = 30000) {
    return new Promise((resolve, reject) => {
      const socket = net.connect(port, host);
      const received = [];
      const timer = setTimeout(() => socket.destroy(), ms);
      socket.on('connect', async () => {
        for (const c of chunks) {
          if (socket.destroyed) break;
          socket.write(c);
        }
      });
      socket.on('data', (d) => received.push(d));
      socket.on('error', () => {});
      socket.on('close', () => {
        clearTimeout(timer);
        resolve(Buffer.concat(received).toString('latin1'));
      });
      socket.on('timeout', reject);
    });
  }

  async function assertAlive() {
    assertReply(await stack.api.get('/api/version'), 200, undefined, 'still answering');
  }

  test('a chunked body over 1 MiB is refused like any other', async () => {
    const before = (await stack.api.get('/api/schedules', { user: 'alice' })).json;
    const body = `{"name":"${'c'.repeat(1024 * 1024 + 100)}","appId":"a","operation":"pause","weekDays":[1]}`;
    const head = `POST /api/schedules HTTP/1.1\r\nHost: ${host}\r\nx-hc-user-id: alice\r\n` +
      'Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n';
    const chunks = [head];
    for (let i = 0; i < body.length; i += 65536) {
      const part = body.slice(i, i + 65536);
      chunks.push(`${part.length.toString(16)}\r\n${part}\r\n`);
    }
    chunks.push('0\r\n\r\n');
    const reply = await raw(chunks);
    assert.match(reply, /^HTTP\/1\.1 413 /, reply.slice(0, 200));
    assert.deepEqual((await stack.api.get('/api/schedules', { user: 'alice' })).json, before);
    await assertAlive();
  });

  test('broken requests do not stop the service', async () => {
    const cases = [
      ['garbage', ['HELLO WORLD\r\n\r\n']],
      ['binary', [Buffer.from([0, 1, 2, 255, 254, 13, 10, 13, 10])]],
      ['short body', [`POST /api/schedules HTTP/1.1\r\nHost: x\r\nx-hc-user-id: alice\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{"name":`]],
      ['bad chunk size', [`POST /api/schedules HTTP/1.1\r\nHost: x\r\nx-hc-user-id: alice\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n`]],
      ['huge header', [`GET /api/schedules HTTP/1.1\r\nHost: x\r\nx-hc-user-id: alice\r\nX-Big: ${'b'.repeat(70000)}\r\n\r\n`]],
      ['negative length', [`POST /api/schedules HTTP/1.1\r\nHost: x\r\nx-hc-user-id: alice\r\nContent-Length: -5\r\n\r\n`]],
      ['two lengths', [`POST /api/schedules HTTP/1.1\r\nHost: x\r\nx-hc-user-id: alice\r\nContent-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}`]],
    ];
    const before = (await stack.api.get('/api/schedules', { user: 'alice' })).json;
    for (const [name, chunks] of cases) {
      const reply = await raw(chunks, 1500);
      assert.ok(reply === '' || /^HTTP\/1\.[01] [45]\d\d /.test(reply), `${name}: ${reply.slice(0, 120)}`);
      await assertAlive();
    }
    assert.deepEqual((await stack.api.get('/api/schedules', { user: 'alice' })).json, before, 'data unchanged');
  });
});
