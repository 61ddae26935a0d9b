// Session cookies made the way the server seals them, from the key file the
// server keeps beside its database: for cases a sign-in cannot produce (an
// old issue time, a user id no provider would send).
import { createHmac } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';

/** The session key of a velkor whose database lives in `dir`/data. */
export function sessionKey(dir) {
  return readFileSync(path.join(dir, 'data', 'session.key'));
}

// Each MAC input field is its length (8 bytes, big-endian) and its bytes.
function field(bytes) {
  const length = Buffer.alloc(8);
  length.writeBigUInt64BE(BigInt(bytes.length));
  return Buffer.concat([length, bytes]);
}

/**
 * The cookie value carrying `value` for the cookie `name`: Base64url of the
 * value, the issue time in Unix seconds, and the HMAC-SHA256 over name,
 * value, bound user and issue time.
 */
export function seal(key, name, value, { boundUser = '', issuedAt = Math.floor(Date.now() / 1000) } = {}) {
  const time = String(issuedAt);
  const bytes = Buffer.from(value, 'utf8');
  const mac = createHmac('sha256', key)
    .update(Buffer.concat([field(Buffer.from(name)), field(bytes), field(Buffer.from(boundUser)), field(Buffer.from(time))]))
    .digest();
  return `${bytes.toString('base64url')}.${time}.${mac.toString('base64url')}`;
}

/** A Cookie header of a whole session for `user` with `role`. */
export function sessionCookies(key, user, role, options = {}) {
  return `user_id=${seal(key, 'user_id', user, options)}; ` +
    `user_role=${seal(key, 'user_role', role, { ...options, boundUser: user })}`;
}
