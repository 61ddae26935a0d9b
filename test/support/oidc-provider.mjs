// The certified OpenID provider `oidc-provider` on 127.0.0.1 over plain
// HTTP, with its development login and consent pages and one confidential
// client, as a peer of velkor's sign-in. It listens first and answers 503
// until the client is registered with velkor's redirect address.
import http from 'node:http';
import Provider from 'oidc-provider';
import { closeAtEnd } from './children.mjs';

/**
 * Starts listening. `groups` maps a login name to the "groups" claim of that
 * account. Call `register` once velkor's callback address is known.
 */
export async function startOidcProvider({ clientId = 'velkor', clientSecret, groups = {} }) {
  let handler = (req, res) => {
    res.statusCode = 503;
    res.end('not registered yet');
  };
  const server = http.createServer((req, res) => handler(req, res));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const issuer = `http://127.0.0.1:${server.address().port}`;
  const close = () => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  };
  const forget = closeAtEnd(close);
  const tokenRequests = [];
  let provider;

  return {
    issuer,
    /** Token requests received so far: {authorization, status, error}. */
    tokenRequests,
    /** velkor's sign-in settings for this provider. */
    env(redirectUrl) {
      return {
        LAZYCAT_AUTH_OIDC_CLIENT_ID: clientId,
        LAZYCAT_AUTH_OIDC_CLIENT_SECRET: clientSecret,
        LAZYCAT_AUTH_OIDC_AUTH_URI: `${issuer}/auth`,
        LAZYCAT_AUTH_OIDC_TOKEN_URI: `${issuer}/token`,
        LAZYCAT_AUTH_OIDC_USERINFO_URI: `${issuer}/me`,
        ...(redirectUrl ? { LAZYCAT_AUTH_OIDC_REDIRECT_URL: redirectUrl } : {}),
      };
    },
    /** Registers the client with its redirect address and starts answering. */
    register(redirectUri, { tokenEndpointAuthMethod = 'client_secret_basic' } = {}) {
      provider = new Provider(issuer, {
        clients: [{
          client_id: clientId,
          client_secret: clientSecret,
          redirect_uris: [redirectUri],
          response_types: ['code'],
          grant_types: ['authorization_code'],
          token_endpoint_auth_method: tokenEndpointAuthMethod,
        }],
        scopes: ['openid', 'profile', 'email', 'groups'],
        claims: {
          openid: ['sub'],
          profile: ['preferred_username', 'name'],
          email: ['email'],
          groups: ['groups'],
        },
        async findAccount(ctx, id) {
          return {
            accountId: id,
            async claims() {
              return { sub: id, preferred_username: id, name: id, email: `${id}@home.test`, groups: groups[id] ?? [] };
            },
          };
        },
        features: { devInteractions: { enabled: true } },
        cookies: { keys: ['velkor-black-box-tests'] },
      });
      provider.use(async (ctx, next) => {
        if (ctx.method !== 'POST' || ctx.path !== '/token') return next();
        const request = { authorization: ctx.get('authorization') };
        tokenRequests.push(request);
        await next();
        request.status = ctx.status;
        request.error = ctx.body?.error;
      });
      // A fault inside the provider shows in the test output.
      provider.on('server_error', (ctx, err) => console.error('oidc-provider server_error', err));
      handler = provider.callback();
    },
    /** The provider's own description of its endpoints. */
    async discovery() {
      return (await fetch(`${issuer}/.well-known/openid-configuration`)).json();
    },
    stop() {
      forget();
      return close();
    },
  };
}
