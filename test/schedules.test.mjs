// Schedules through the REST API: creating with validation and
// normalisation, listing, updating, toggling and deleting under the
// owner-or-admin rule, and the identifiers a path may carry.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, useStack } from './support/stack.mjs';
import { apiClient, assertReply, uuidPattern, timePattern, timeNanos } from './support/api.mjs';
import { startVelkor, stopVelkor, tempDir, cleanup } from './support/velkor.mjs';

// Application ids that the fake platform does not know, so that a schedule
// that falls due while the tests run changes nothing.
function timed(overrides = {}) {
  return { name: 'Morning', appId: 'app.nowhere', appTitle: 'Nowhere', operation: 'resume',
    weekDays: [1, 3, 5], hour: 9, minute: 30, ...overrides };
}

function keepRunning(overrides = {}) {
  return { name: 'Keep', appId: 'app.nowhere', appTitle: 'Nowhere', operation: 'keep_running',
    checkIntervalMinutes: 10, ...overrides };
}

describe('schedules', () => {
  let stack;
  let api;
  useStack((s) => {
    stack = s;
    api = s.api;
  });

  async function create(body, user = 'alice', role) {
    const reply = await api.post('/api/schedules', { user, role, json: body });
    assertReply(reply, 201, undefined, `create ${JSON.stringify(body)}`);
    return reply.json;
  }

  async function list(user = 'alice') {
    const reply = await api.get('/api/schedules', { user });
    assertReply(reply, 200);
    return reply.json;
  }

  test('a created schedule is stored enabled, with the caller as creator', async () => {
    const reply = await api.post('/api/schedules', {
      user: 'alice', json: timed({ enabled: false, checkIntervalMinutes: 30, weekDays: [9, 9] }),
    });
    assertReply(reply, 201);
    const s = reply.json;
    assert.deepEqual(Object.keys(s), ['id', 'name', 'appId', 'appTitle', 'operation', 'weekDays', 'hour', 'minute',
      'checkIntervalMinutes', 'enabled', 'creator', 'createdAt', 'updatedAt']);
    assert.match(s.id, uuidPattern);
    assert.match(s.createdAt, timePattern);
    assert.match(s.updatedAt, timePattern);
    const { id, createdAt, updatedAt, ...rest } = s;
    assert.deepEqual(rest, { name: 'Morning', appId: 'app.nowhere', appTitle: 'Nowhere', operation: 'resume',
      weekDays: [9, 9], hour: 9, minute: 30, checkIntervalMinutes: 5, enabled: true, creator: 'alice' });
    const listed = (await list('bob')).find((x) => x.id === id);
    assert.deepEqual(listed, s, 'the list shows the stored schedule as created');
  });

  test('accepted bodies are stored normalised', async () => {
    const cases = [
      { name: 'keep-running drops the time and defaults the interval',
        body: keepRunning({ weekDays: [1, 2], hour: 9, minute: 7, checkIntervalMinutes: 0 }),
        want: { weekDays: [], hour: 0, minute: 0, checkIntervalMinutes: 5 } },
      { name: 'keep-running ignores a time out of range',
        body: keepRunning({ hour: 99, minute: -3, checkIntervalMinutes: 1440 }),
        want: { weekDays: [], hour: 0, minute: 0, checkIntervalMinutes: 1440 } },
      { name: 'keep-running with the shortest interval', body: keepRunning({ checkIntervalMinutes: 1 }),
        want: { checkIntervalMinutes: 1 } },
      { name: 'pause at the last minute of the day', body: timed({ operation: 'pause', hour: 23, minute: 59, weekDays: [0, 6] }),
        want: { operation: 'pause', hour: 23, minute: 59, weekDays: [0, 6], checkIntervalMinutes: 5 } },
      { name: 'timed at midnight', body: timed({ hour: 0, minute: 0, weekDays: [0] }),
        want: { hour: 0, minute: 0, weekDays: [0] } },
      { name: 'a name of spaces passes', body: timed({ name: '   ' }), want: { name: '   ' } },
      { name: 'an empty application title passes', body: timed({ appTitle: '' }), want: { appTitle: '' } },
      { name: 'unknown keys are ignored', body: timed({ creator: 'mallory', id: 'x', color: 'red' }),
        want: { creator: 'alice' } },
      { name: 'text beyond ASCII', body: timed({ name: '日本語 🚀 café', appTitle: 'Ünïcode' }),
        want: { name: '日本語 🚀 café', appTitle: 'Ünïcode' } },
      { name: 'weekdays are not checked', body: timed({ weekDays: [-1, 7, 3, 3] }), want: { weekDays: [-1, 7, 3, 3] } },
      { name: 'null keeps the zero value', body: timed({ appTitle: null, minute: null }), want: { appTitle: '', minute: 0 } },
    ];
    for (const c of cases) {
      const s = await create(c.body);
      for (const [k, v] of Object.entries(c.want)) assert.deepEqual(s[k], v, `${c.name}: ${k}`);
    }
  });

  test('every validation failure has its own text and stores nothing', async () => {
    const required = 'Name, appId, and operation are required';
    const cases = [
      [{}, required],
      [timed({ name: '' }), required],
      [timed({ appId: '' }), required],
      [timed({ operation: '' }), required],
      [{ name: 'x', appId: 'a' }, required],
      [timed({ name: '', operation: 'bogus' }), required],
      [timed({ operation: 'Resume' }), "Operation must be 'resume', 'pause', or 'keep_running'"],
      [timed({ operation: 'keep-running' }), "Operation must be 'resume', 'pause', or 'keep_running'"],
      [timed({ operation: ' pause' }), "Operation must be 'resume', 'pause', or 'keep_running'"],
      [timed({ weekDays: [] }), 'At least one weekday is required'],
      [timed({ weekDays: undefined }), 'At least one weekday is required'],
      [timed({ weekDays: null, hour: 24 }), 'At least one weekday is required'],
      [timed({ operation: 'pause', weekDays: [] }), 'At least one weekday is required'],
      [timed({ hour: -1 }), 'Hour must be between 0 and 23'],
      [timed({ hour: 24 }), 'Hour must be between 0 and 23'],
      [timed({ hour: 24, minute: 60 }), 'Hour must be between 0 and 23'],
      [timed({ minute: -1 }), 'Minute must be between 0 and 59'],
      [timed({ minute: 60 }), 'Minute must be between 0 and 59'],
      [keepRunning({ checkIntervalMinutes: 1441 }), 'Check interval must be between 1 and 1440 minutes'],
      [keepRunning({ checkIntervalMinutes: -5 }), 'Check interval must be between 1 and 1440 minutes'],
      [keepRunning({ checkIntervalMinutes: -1 }), 'Check interval must be between 1 and 1440 minutes'],
    ];
    const before = await list();
    for (const [body, error] of cases) {
      const reply = await api.post('/api/schedules', { user: 'alice', json: body });
      assertReply(reply, 400, { error }, JSON.stringify(body));
    }
    const empty = await api.post('/api/schedules', { user: 'alice' });
    assertReply(empty, 400, { error: required }, 'no body');
    assert.deepEqual(await list(), before, 'nothing was stored');
  });

  test('every user sees every user\'s schedules, newest first', async () => {
    const a = await create(timed({ name: 'first' }), 'alice');
    const b = await create(keepRunning({ name: 'second' }), 'bob');
    const c = await create(timed({ name: 'third' }), 'carol');
    for (const user of ['alice', 'bob', 'dave']) {
      const all = await list(user);
      const ids = all.map((s) => s.id);
      assert.deepEqual(ids.slice(0, 3), [c.id, b.id, a.id], `as ${user}`);
      for (let i = 1; i < all.length; i++) {
        assert.ok(timeNanos(all[i - 1].createdAt) >= timeNanos(all[i].createdAt), `ordered at ${i} as ${user}`);
      }
    }
  });

  test('only the creator or an administrator may change a schedule; 403 comes before 400', async () => {
    const s = await create(timed({ name: 'owned' }), 'alice');
    const refused = [
      ['put', `/api/schedules/${s.id}`, { user: 'bob', json: { name: 5 } }],
      ['put', `/api/schedules/${s.id}`, { user: 'bob', json: { name: '' } }],
      ['put', `/api/schedules/${s.id}`, { user: 'bob', body: '{not json', contentType: 'application/json' }],
      ['put', `/api/schedules/${s.id}`, { user: 'bob', json: timed({ name: 'taken' }) }],
      ['put', `/api/schedules/${s.id}`, { user: 'bob', role: 'admin', json: timed({ name: 'taken' }) }],
      ['put', `/api/schedules/${s.id}`, { user: 'Alice', json: timed({ name: 'taken' }) }],
      ['del', `/api/schedules/${s.id}`, { user: 'bob' }],
      ['del', `/api/schedules/${s.id}`, { user: 'bob', role: 'Admin' }],
      ['post', `/api/schedules/${s.id}/toggle`, { user: 'bob' }],
      ['post', `/api/schedules/${s.id}/toggle`, { user: 'bob', role: 'USER' }],
    ];
    for (const [method, p, options] of refused) {
      const reply = await api[method](p, options);
      assertReply(reply, 403, { error: 'Permission denied' }, `${method} ${JSON.stringify(options)}`);
    }
    assert.deepEqual((await list()).find((x) => x.id === s.id), s, 'unchanged after refusals');

    const byAdmin = await api.put(`/api/schedules/${s.id}`, {
      user: 'bob', role: 'ADMIN', json: timed({ name: 'renamed by admin', hour: 7 }),
    });
    assertReply(byAdmin, 200);
    assert.equal(byAdmin.json.name, 'renamed by admin');
    assert.equal(byAdmin.json.hour, 7);
    assert.equal(byAdmin.json.creator, 'alice', 'the creator never changes');
    const toggled = await api.post(`/api/schedules/${s.id}/toggle`, { user: 'bob', role: 'ADMIN' });
    assertReply(toggled, 200);
    assert.equal(toggled.json.enabled, false);
    const invalidByAdmin = await api.put(`/api/schedules/${s.id}`, { user: 'bob', role: 'ADMIN', json: { name: '' } });
    assertReply(invalidByAdmin, 400, { error: 'Name, appId, and operation are required' });
    const deleted = await api.del(`/api/schedules/${s.id}`, { user: 'bob', role: 'ADMIN' });
    assertReply(deleted, 200, { message: 'Schedule deleted' });
  });

  test('path ids: bad forms give 400, unknown ids 404, before permission and body', async () => {
    const s = await create(timed({ name: 'ids' }), 'alice');
    const bad = ['not-a-uuid', '1234', `${s.id}x`, s.id.slice(0, 35), s.id.replace(/[0-9a-f]$/, 'g'),
      `{${s.id}`, `${s.id.slice(0, 8)}_${s.id.slice(9)}`, `${s.id.slice(0, 34)}--`, '-'.repeat(36)];
    for (const id of bad) {
      const path = `/api/schedules/${id}`;
      assertReply(await api.put(path, { user: 'bob', json: { name: 5 } }), 400, { error: 'Invalid schedule ID' }, `PUT ${id}`);
      assertReply(await api.del(path, { user: 'bob' }), 400, { error: 'Invalid schedule ID' }, `DELETE ${id}`);
      assertReply(await api.post(`${path}/toggle`, { user: 'bob' }), 400, { error: 'Invalid schedule ID' }, `toggle ${id}`);
    }
    const unknown = '/api/schedules/2f1d0c4e-9a8b-4c7d-8e6f-5a4b3c2d1e0f';
    assertReply(await api.put(unknown, { user: 'bob', json: { name: 5 } }), 404, { error: 'Schedule not found' });
    assertReply(await api.del(unknown, { user: 'bob' }), 404, { error: 'Schedule not found' });
    assertReply(await api.post(`${unknown}/toggle`, { user: 'bob' }), 404, { error: 'Schedule not found' });

    // The other standard text forms name the same schedule.
    const hex = s.id.replaceAll('-', '');
    const forms = [s.id.toUpperCase(), `{${s.id}}`, `urn:uuid:${s.id}`, hex, hex.toUpperCase()];
    let enabled = s.enabled;
    for (const form of forms) {
      const reply = await api.post(`/api/schedules/${form}/toggle`, { user: 'alice' });
      assertReply(reply, 200, undefined, form);
      enabled = !enabled;
      assert.equal(reply.json.id, s.id, form);
      assert.equal(reply.json.enabled, enabled, form);
    }
  });

  test('update replaces every field, keeps or sets the enabled state, keeps id and creator', async () => {
    const s = await create(timed({ name: 'to update' }), 'alice');
    const off = await api.post(`/api/schedules/${s.id}/toggle`, { user: 'alice' });
    assert.equal(off.json.enabled, false);

    const kept = await api.put(`/api/schedules/${s.id}`, {
      user: 'alice', json: keepRunning({ name: 'updated', appId: 'app.other', appTitle: 'Other',
        weekDays: [2], hour: 5, minute: 6, checkIntervalMinutes: 0 }),
    });
    assertReply(kept, 200);
    const { updatedAt, ...rest } = kept.json;
    assert.deepEqual(rest, { id: s.id, name: 'updated', appId: 'app.other', appTitle: 'Other', operation: 'keep_running',
      weekDays: [], hour: 0, minute: 0, checkIntervalMinutes: 5, enabled: false, creator: 'alice', createdAt: s.createdAt });
    assert.ok(timeNanos(updatedAt) >= timeNanos(s.updatedAt));

    const on = await api.put(`/api/schedules/${s.id}`, { user: 'alice', json: timed({ enabled: true }) });
    assertReply(on, 200);
    assert.equal(on.json.enabled, true);
    const keptOn = await api.put(`/api/schedules/${s.id}`, { user: 'alice', json: timed({ minute: 1 }) });
    assert.equal(keptOn.json.enabled, true);
    const keptByNull = await api.put(`/api/schedules/${s.id}`, { user: 'alice', json: timed({ minute: 2, enabled: null }) });
    assertReply(keptByNull, 200);
    assert.equal(keptByNull.json.enabled, true, 'a null "enabled" keeps the stored state');
    assert.equal(keptOn.json.checkIntervalMinutes, 5);
    const disabled = await api.put(`/api/schedules/${s.id}`, { user: 'alice', json: timed({ enabled: false }) });
    assert.equal(disabled.json.enabled, false);

    const invalid = await api.put(`/api/schedules/${s.id}`, { user: 'alice', json: timed({ hour: 25 }) });
    assertReply(invalid, 400, { error: 'Hour must be between 0 and 23' });
    const stored = (await list()).find((x) => x.id === s.id);
    assert.deepEqual(stored, disabled.json, 'a refused update changes nothing');
  });

  test('two toggles disable and enable again', async () => {
    const s = await create(timed({ name: 'toggle' }), 'alice');
    const first = await api.post(`/api/schedules/${s.id}/toggle`, { user: 'alice' });
    assertReply(first, 200);
    assert.equal(first.json.enabled, false);
    const second = await api.post(`/api/schedules/${s.id}/toggle`, { user: 'alice' });
    assert.equal(second.json.enabled, true);
    const { updatedAt: _a, enabled: _b, ...restFirst } = first.json;
    const { updatedAt: _c, enabled: _d, ...restOriginal } = s;
    assert.deepEqual(restFirst, restOriginal, 'a toggle changes only the enabled state');
  });

  test('a deleted schedule is gone', async () => {
    const s = await create(timed({ name: 'to delete' }), 'alice');
    assertReply(await api.del(`/api/schedules/${s.id}`, { user: 'alice' }), 200, { message: 'Schedule deleted' });
    assert.equal((await list()).find((x) => x.id === s.id), undefined);
    assertReply(await api.del(`/api/schedules/${s.id}`, { user: 'alice' }), 404, { error: 'Schedule not found' });
    assertReply(await api.post(`/api/schedules/${s.id}/toggle`, { user: 'alice' }), 404, { error: 'Schedule not found' });
    assertReply(await api.put(`/api/schedules/${s.id}`, { user: 'alice', json: timed() }), 404, { error: 'Schedule not found' });
  });

  test('changes are logged with the schedule and the user', async () => {
    const s = await create(timed({ name: 'logged' }), 'hank');
    await api.post(`/api/schedules/${s.id}/toggle`, { user: 'hank' });
    await api.put(`/api/schedules/${s.id}`, { user: 'root', role: 'ADMIN', json: timed() });
    await api.del(`/api/schedules/${s.id}`, { user: 'hank' });
    const entries = stack.logEntries().filter((e) => e.schedule_id === s.id);
    const seen = entries.map((e) => [e.level, e.message, e.user_id ?? null, e.enabled ?? null]);
    assert.deepEqual(seen, [
      ['info', 'Schedule created', 'hank', null],
      ['info', 'Schedule toggled', null, false],
      ['info', 'Schedule updated', 'root', null],
      ['info', 'Schedule deleted', 'hank', null],
    ]);
  });

  test('concurrent writes are all acknowledged and all kept', async () => {
    const created = await Promise.all(Array.from({ length: 32 }, (_, i) =>
      api.post('/api/schedules', { user: `u${i % 4}`, json: timed({ name: `parallel ${i}` }) })));
    for (const r of created) assertReply(r, 201, undefined, 'parallel create');
    const ids = created.map((r) => r.json.id);
    assert.equal(new Set(ids).size, ids.length, 'distinct ids');
    const toggled = await Promise.all(ids.map((id, i) => api.post(`/api/schedules/${id}/toggle`, { user: `u${i % 4}` })));
    for (const r of toggled) assertReply(r, 200, undefined, 'parallel toggle');
    const deleted = await Promise.all(ids.slice(0, 16).map((id, i) => api.del(`/api/schedules/${id}`, { user: `u${i % 4}` })));
    for (const r of deleted) assertReply(r, 200, { message: 'Schedule deleted' }, 'parallel delete');
    const listed = new Map((await list()).map((x) => [x.id, x]));
    for (const id of ids.slice(0, 16)) assert.equal(listed.get(id), undefined, 'deleted');
    for (const id of ids.slice(16)) assert.equal(listed.get(id)?.enabled, false, 'kept with its toggle');
  });

  test('JSON replies escape markup characters and indent with ?pretty', async () => {
    const reply = await api.post('/api/schedules', {
      user: 'alice', json: timed({ name: '<b>Tom & Jerry</b>', appTitle: 'line\u2028para\u2029end' }),
    });
    assertReply(reply, 201);
    assert.ok(reply.text.includes('"name":"\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e"'), reply.text);
    assert.ok(reply.text.includes('"appTitle":"line\\u2028para\\u2029end"'), reply.text);
    assert.equal(reply.json.name, '<b>Tom & Jerry</b>');
    const pretty = await api.get('/api/schedules?pretty', { user: 'alice' });
    assertReply(pretty, 200);
    const plain = await list();
    const unescaped = pretty.text.replaceAll('\\u003c', '<').replaceAll('\\u003e', '>').replaceAll('\\u0026', '&')
      .replaceAll('\\u2028', '\u2028').replaceAll('\\u2029', '\u2029');
    assert.equal(unescaped,
      JSON.stringify(plain, null, 2) + '\n');
  });
});

describe('schedule times follow the process zone', () => {
  for (const [tz, offset] of [['Asia/Shanghai', '+08:00'], ['America/St_Johns', /^[+-]0[23]:30$/], ['UTC', 'Z']]) {
    test(`TZ=${tz}`, async () => {
      const stack = await startStack({ env: { TZ: tz } });
      try {
        const before = Date.now();
        const reply = await stack.api.post('/api/schedules', { user: 'alice', json: timed() });
        assertReply(reply, 201);
        for (const key of ['createdAt', 'updatedAt']) {
          const t = reply.json[key];
          assert.match(t, timePattern);
          const zone = t.endsWith('Z') ? 'Z' : t.slice(-6);
          if (typeof offset === 'string') assert.equal(zone, offset, `${key} ${t}`);
          else assert.match(zone, offset, `${key} ${t}`);
          assert.ok(Math.abs(Date.parse(t) - before) < 60000, `${key} ${t} is the time of creation`);
        }
        const listed = (await stack.api.get('/api/schedules', { user: 'alice' })).json[0];
        assert.equal(listed.createdAt, reply.json.createdAt, 'read back from the store unchanged');
      } finally {
        const { code } = await stack.stop();
        assert.equal(code, 0);
      }
    });
  }
});

describe('data survives a restart', () => {
  test('schedules, tokens and notification settings are read back after a restart', async () => {
    const dir = tempDir();
    try {
      let proc = await startVelkor({ dir });
      let api = apiClient(proc.baseUrl);
      const s = await api.post('/api/schedules', { user: 'alice', json: timed({ name: 'persist' }) });
      assertReply(s, 201);
      const off = await api.post(`/api/schedules/${s.json.id}/toggle`, { user: 'alice' });
      const token = await api.post('/api/mcp/tokens', { user: 'alice', json: { name: 'persist' } });
      assertReply(token, 201);
      const notify = { sendKey: 'persisted key!', enabled: true, onSuccess: false, onFailure: true };
      assertReply(await api.post('/api/notify/config', { user: 'alice', json: notify }), 200);
      assert.equal((await stopVelkor(proc)).code, 0);

      proc = await startVelkor({ dir });
      api = apiClient(proc.baseUrl);
      assertReply(await api.get('/api/schedules', { user: 'bob' }), 200, [off.json]);
      assertReply(await api.get('/api/mcp/tokens', { user: 'alice' }), 200, [token.json.item]);
      assertReply(await api.get('/api/notify/config', { user: 'alice' }), 200, notify);
      assert.equal((await stopVelkor(proc)).code, 0);
    } finally {
      cleanup(dir);
    }
  });
});
