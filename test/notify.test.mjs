// Notification settings and the test push through the REST API. The push
// service is outside the machine, so only the refusals that need no network
// are exercised: every SendKey used here contains characters that the push
// client refuses before sending anything.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useStack } from './support/stack.mjs';
import { assertReply } from './support/api.mjs';

const defaults = { sendKey: '', enabled: false, onSuccess: true, onFailure: true };

describe('notification settings', () => {
  let stack;
  let api;
  useStack((s) => {
    stack = s;
    api = s.api;
  });

  test('a user without settings reads the defaults', async () => {
    const reply = await api.get('/api/notify/config', { user: 'fresh' });
    assertReply(reply, 200, defaults);
    assert.deepEqual(Object.keys(reply.json), ['sendKey', 'enabled', 'onSuccess', 'onFailure']);
  });

  test('saving stores the four values as sent, per user', async () => {
    const key = '  SCT key, as entered! ';
    const saved = await api.post('/api/notify/config', {
      user: 'alice', json: { sendKey: key, enabled: true, onSuccess: false, onFailure: true },
    });
    assertReply(saved, 200, { sendKey: key, enabled: true, onSuccess: false, onFailure: true });
    assert.deepEqual(Object.keys(saved.json), ['sendKey', 'enabled', 'onSuccess', 'onFailure']);
    assertReply(await api.get('/api/notify/config', { user: 'alice' }), 200, saved.json, 'read back');
    assertReply(await api.get('/api/notify/config', { user: 'bob' }), 200, defaults, 'another user');

    const onlyKey = await api.post('/api/notify/config', { user: 'alice', json: { sendKey: 'other key!' } });
    assertReply(onlyKey, 200, { sendKey: 'other key!', enabled: false, onSuccess: false, onFailure: false });
    const nulls = await api.post('/api/notify/config', {
      user: 'alice', json: { sendKey: null, enabled: null, onSuccess: true, onFailure: null, extra: 1 },
    });
    assertReply(nulls, 200, { sendKey: '', enabled: false, onSuccess: true, onFailure: false });
    assertReply(await api.get('/api/notify/config', { user: 'alice' }), 200, nulls.json, 'the second save updated the first');
  });

  test('bodies that do not bind are refused and change nothing', async () => {
    const stored = { sendKey: 'keep me!', enabled: true, onSuccess: true, onFailure: false };
    assertReply(await api.post('/api/notify/config', { user: 'carol', json: stored }), 200, stored);
    const bad = [
      { json: [stored] },
      { json: 'sendKey' },
      { json: 5 },
      { json: { ...stored, enabled: 'yes' } },
      { json: { ...stored, onSuccess: 1 } },
      { json: { ...stored, sendKey: 42 } },
      { json: { ...stored, sendKey: ['a'] } },
      { body: '{"sendKey": "x", ', contentType: 'application/json' },
      { body: JSON.stringify(stored), contentType: 'text/plain' },
    ];
    for (const b of bad) {
      const reply = await api.post('/api/notify/config', { user: 'carol', ...b });
      assertReply(reply, 400, { error: 'Invalid request body' }, JSON.stringify(b));
    }
    assertReply(await api.get('/api/notify/config', { user: 'carol' }), 200, stored, 'unchanged');
  });

  test('the test push needs stored settings and a SendKey', async () => {
    assertReply(await api.post('/api/notify/test', { user: 'dave' }), 400,
      { error: 'Please configure notification settings first' });
    await api.post('/api/notify/config', { user: 'dave', json: { sendKey: '', enabled: true, onSuccess: true, onFailure: true } });
    assertReply(await api.post('/api/notify/test', { user: 'dave' }), 400, { error: 'SendKey is not configured' });
  });

  test('a SendKey that the push client refuses gives 500 with its reason, also when disabled', async () => {
    for (const key of ['bad key', 'SCT123/../../x', 'abc.example.com#', 'sctp1?x=1', 'ключ']) {
      const saved = await api.post('/api/notify/config', {
        user: 'erin', json: { sendKey: key, enabled: false, onSuccess: false, onFailure: false },
      });
      assertReply(saved, 200, undefined, key);
      const reply = await api.post('/api/notify/test', { user: 'erin' });
      assertReply(reply, 500, undefined, key);
      assert.deepEqual(Object.keys(reply.json), ['error']);
      assert.ok(reply.json.error.startsWith('Failed to send test notification: '), reply.json.error);
      assert.ok(reply.json.error.length > 'Failed to send test notification: '.length, 'the reason follows');
    }
  });

  test('SendKeys never reach the logs', async () => {
    const secret = 'SCTsecret-KEY-0123 /x';
    await api.post('/api/notify/config', { user: 'frank', json: { sendKey: secret, enabled: true, onSuccess: true, onFailure: true } });
    const reply = await api.post('/api/notify/test', { user: 'frank' });
    assert.equal(reply.status, 500);
    assert.ok(!reply.text.includes(secret), 'the reply does not repeat the key');
    const logs = stack.logs();
    for (const key of [secret, '  SCT key, as entered! ', 'keep me!', 'bad key']) {
      assert.ok(!logs.includes(key), `the key ${JSON.stringify(key)} is logged`);
    }
    const failed = stack.logEntries().filter((e) => e.message === 'Failed to send test notification');
    assert.ok(failed.length >= 1, 'the failed push is logged');
    assert.equal(failed[0].level, 'error');
  });
});
