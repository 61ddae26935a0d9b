// The fake OpenID Connect provider (tools/fake-oidc) as a child process.
import path from 'node:path';
import { buildDir } from './velkor.mjs';
import { startAnnouncingChild } from './children.mjs';

export const fakeOidcBinary = path.join(buildDir, 'tools', 'fake-oidc', 'fake-oidc');
export const oidcClientId = 'velkor-test';
export const oidcClientSecret = 'velkor-test-secret';

export async function startFakeOidc() {
  const proc = startAnnouncingChild(fakeOidcBinary, [
    '--host', '127.0.0.1', '--port', '0', '--client-id', oidcClientId, '--client-secret', oidcClientSecret,
  ]);
  const info = await proc.announced;
  const post = async (p, body) => {
    const res = await fetch(`${info.base_url}${p}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body ?? {}),
    });
    if (!res.ok) throw new Error(`fake-oidc ${p}: ${res.status} ${await res.text()}`);
  };
  return {
    info,
    /** The environment that points velkor's sign-in at this provider. */
    env(extra = {}) {
      return {
        LAZYCAT_AUTH_OIDC_CLIENT_ID: oidcClientId,
        LAZYCAT_AUTH_OIDC_CLIENT_SECRET: oidcClientSecret,
        LAZYCAT_AUTH_OIDC_AUTH_URI: info.authorization_endpoint,
        LAZYCAT_AUTH_OIDC_TOKEN_URI: info.token_endpoint,
        LAZYCAT_AUTH_OIDC_USERINFO_URI: info.userinfo_endpoint,
        LAZYCAT_AUTH_OIDC_REDIRECT_URL: 'http://127.0.0.1:3000/auth/oidc/callback',
        ...extra,
      };
    },
    /** Partial update of the provider's behaviour (claims, faults, delays). */
    control: (switches) => post('/control', switches),
    reset: () => post('/control/reset'),
    async requests() {
      return (await fetch(`${info.base_url}/requests`)).json();
    },
    stop: () => proc.stop(),
  };
}
