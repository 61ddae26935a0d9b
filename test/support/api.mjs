// A small client for velkor's REST API as the platform's gateway calls it:
// identity in the headers "x-hc-user-id" and "x-hc-user-role".
import assert from 'node:assert/strict';

export function apiClient(baseUrl) {
  /**
   * Sends one request. `json` is sent as an application/json body; `body`
   * is sent as given with `contentType` (if any). Returns status, headers,
   * the raw text and the parsed JSON (undefined when the body is no JSON).
   */
  async function call(method, p, { user, role, json, body, contentType, headers = {}, redirect = 'manual' } = {}) {
    const h = { ...headers };
    if (user !== undefined) h['x-hc-user-id'] = user;
    if (role !== undefined) h['x-hc-user-role'] = role;
    let payload = body;
    if (json !== undefined) {
      payload = JSON.stringify(json);
      h['content-type'] = 'application/json';
    }
    if (contentType !== undefined) h['content-type'] = contentType;
    const res = await fetch(`${baseUrl}${p}`, { method, headers: h, body: payload, redirect });
    const text = await res.text();
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = undefined;
    }
    return { status: res.status, headers: res.headers, text, json: parsed };
  }
  return {
    call,
    get: (p, o) => call('GET', p, o),
    post: (p, o) => call('POST', p, o),
    put: (p, o) => call('PUT', p, o),
    del: (p, o) => call('DELETE', p, o),
  };
}

/** Asserts a REST reply: status and exact JSON body, with the JSON content type. */
export function assertReply(reply, status, body, what = '') {
  assert.equal(reply.status, status, `${what} status; body ${reply.text}`);
  if (body !== undefined) assert.deepEqual(reply.json, body, `${what} body`);
  assert.equal(reply.headers.get('content-type'), 'application/json', `${what} content type`);
  assert.ok(reply.text.endsWith('\n'), `${what} body ends with a newline`);
}

export const uuidPattern = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
// RFC 3339 with the fraction of the second (no trailing zeros) and the offset.
export const timePattern = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)$/;

/** A time of the API as nanoseconds since the epoch (BigInt), for ordering. */
export function timeNanos(text) {
  const m = /^(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$/.exec(text);
  assert.ok(m, `time ${text}`);
  const seconds = BigInt(Date.parse(`${m[1]}${m[3]}`)) / 1000n;
  return seconds * 1000000000n + BigInt((m[2] ?? '').padEnd(9, '0'));
}
