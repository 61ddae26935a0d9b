// HTTP/1.1 on a raw TCP connection, for requests that fetch will not send
// (odd framing, absolute targets, no Host, oversized trailers) and for
// process figures (threads, descriptors, CPU time) read from /proc.
import net from 'node:net';
import { readFileSync, readdirSync } from 'node:fs';

/** Splits the first reply in `bytes`; null while it is incomplete. */
export function parseReply(bytes) {
  const text = bytes.toString('latin1');
  const end = text.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const [statusLine, ...fieldLines] = text.slice(0, end).split('\r\n');
  const headers = {};
  for (const line of fieldLines) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  const status = Number(statusLine.split(' ')[1]);
  const length = Number(headers['content-length'] ?? 0);
  const body = bytes.subarray(end + 4);
  if (body.length < length) return null;
  return { status, headers, body: body.subarray(0, length).toString('utf8') };
}

/**
 * Sends `wire` (string or Buffer, or an array of them written one after the
 * other) to `baseUrl`'s host and port and resolves with the first reply
 * ({ status, headers, body }), or with { status: 0, closed: true } when the
 * server closes or resets without one. Gives up after `timeoutMs`
 * ({ status: 0, timedOut: true }).
 */
export function rawRequest(baseUrl, wire, { timeoutMs = 10000, reset = false } = {}) {
  const { hostname, port } = new URL(baseUrl);
  const parts = Array.isArray(wire) ? wire : [wire];
  return new Promise((resolve) => {
    const chunks = [];
    let done = false;
    const finish = (result) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (reset) socket.resetAndDestroy();
      else socket.destroy();
      resolve(result);
    };
    const timer = setTimeout(() => finish({ status: 0, timedOut: true }), timeoutMs);
    const socket = net.connect(Number(port), hostname, async () => {
      for (const part of parts) {
        if (socket.destroyed) return;
        if (!socket.write(part)) await new Promise((r) => socket.once('drain', r).once('close', r));
      }
    });
    socket.on('data', (d) => {
      chunks.push(d);
      const reply = parseReply(Buffer.concat(chunks));
      if (reply) finish(reply);
    });
    socket.on('error', () => {});
    socket.on('close', () => finish(parseReply(Buffer.concat(chunks)) ?? { status: 0, closed: true }));
  });
}

/** Threads and open descriptors of process `pid`. */
export function processFigures(pid) {
  return {
    threads: readdirSync(`/proc/${pid}/task`).length,
    descriptors: readdirSync(`/proc/${pid}/fd`).length,
    rssKiB: Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]),
  };
}

/** User plus system CPU time of process `pid`, in clock ticks. */
export function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}
