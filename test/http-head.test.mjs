// HEAD on the routes that answer GET: the status and header fields of the
// GET reply, Content-Length included, and not one byte of body. Requests no
// route takes still end at the catch-all.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startVelkor, stopVelkor, tempDir, cleanup } from './support/velkor.mjs';

// Sends `wire` on one connection and resolves with every byte the server
// sends until it closes.
function exchange(baseUrl, wire) {
  const { hostname, port } = new URL(baseUrl);
  return new Promise((resolve, reject) => {
    const chunks = [];
    const socket = net.connect(Number(port), hostname, () => socket.write(wire));
    socket.setTimeout(10000, () => socket.destroy(new Error('no close within 10 s')));
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', reject);
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
  });
}

// "HTTP/1.1 200 OK\r\nA: b\r\n" -> { status, headers } (names in lower case).
function parseHead(text) {
  const [statusLine, ...lines] = text.split('\r\n');
  const headers = {};
  for (const line of lines) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
  }
  return { status: Number(statusLine.split(' ')[1]), headers };
}

let proc;
let dir;
before(async () => {
  dir = tempDir();
  proc = await startVelkor({ dir });
});
after(async () => {
  const { code } = await stopVelkor(proc);
  cleanup(dir);
  assert.equal(code, 0, 'velkor exits cleanly');
});

test('HEAD answers as GET does, without the body', async () => {
  const cases = [
    { target: '/static/css/style.css', status: 200, type: 'text/css; charset=utf-8' },
    { target: '/api/version', status: 200, type: 'application/json' },
    { target: '/', identity: true, status: 200, type: 'text/html; charset=UTF-8' },
  ];
  for (const { target, identity, status, type } of cases) {
    const extra = identity ? 'x-hc-user-id: alice\r\n' : '';
    // The GET right after the HEAD on the same connection: any body byte
    // of the HEAD reply would stand before the GET's status line.
    const bytes = await exchange(proc.baseUrl,
      `HEAD ${target} HTTP/1.1\r\nHost: x\r\n${extra}\r\n` +
      `GET ${target} HTTP/1.1\r\nHost: x\r\n${extra}Connection: close\r\n\r\n`);
    const headEnd = bytes.indexOf('\r\n\r\n');
    const head = parseHead(bytes.slice(0, headEnd));
    const rest = bytes.slice(headEnd + 4);
    assert.match(rest, /^HTTP\/1\.1 /, `${target}: the HEAD reply has no body`);
    const getEnd = rest.indexOf('\r\n\r\n');
    const get = parseHead(rest.slice(0, getEnd));
    const getBody = rest.slice(getEnd + 4);
    assert.equal(get.status, status, target);
    assert.equal(head.status, status, target);
    assert.equal(head.headers['content-type'], type, target);
    assert.equal(head.headers['content-type'], get.headers['content-type'], target);
    assert.equal(Number(head.headers['content-length']), getBody.length, target);
    assert.ok(getBody.length > 0, target);
  }
});

test('HEAD of a path no route takes ends at the catch-all: 404 without a body', async () => {
  const res = await fetch(`${proc.baseUrl}/nowhere`, { method: 'HEAD', headers: { 'x-hc-user-id': 'alice' } });
  assert.equal(res.status, 404);
  assert.equal(await res.text(), '');
});
