// The REST calls of the pages. Each one answers a reply of requestJSON.

/**
 * One REST call. The reply counts as ok only with a success status and a JSON
 * body (the sign-in page that a redirect leads to is no JSON); `data` is the
 * parsed body or null, `problem` what went wrong in reaching the server
 * (status 0) or in reading the body.
 */
async function requestJSON(method, url, body) {
  const init = { method, headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch (e) {
    return { ok: false, status: 0, data: null, problem: e };
  }
  let data = null;
  let problem = null;
  try {
    data = await res.json();
  } catch (e) {
    problem = e;
  }
  return { ok: res.ok && data !== null, status: res.status, data, problem };
}

/** The "error" text of a failed reply, else `fallback`. */
export function replyError(reply, fallback) {
  const text = reply.data && typeof reply.data === 'object' ? reply.data.error : undefined;
  return typeof text === 'string' && text !== '' ? text : fallback;
}

const segment = encodeURIComponent;

export const getUserInfo = () => requestJSON('GET', '/api/userinfo');
export const getVersion = () => requestJSON('GET', '/api/version');

export const listApps = () => requestJSON('GET', '/api/apps');
/** `action` is "resume" or "pause". */
export const changeApp = (appId, action) => requestJSON('POST', `/api/apps/${segment(appId)}/${action}`);

export const listSchedules = () => requestJSON('GET', '/api/schedules');
export const createSchedule = (body) => requestJSON('POST', '/api/schedules', body);
export const updateSchedule = (id, body) => requestJSON('PUT', `/api/schedules/${segment(id)}`, body);
export const deleteSchedule = (id) => requestJSON('DELETE', `/api/schedules/${segment(id)}`);
export const toggleSchedule = (id) => requestJSON('POST', `/api/schedules/${segment(id)}/toggle`);

export const getNotifyConfig = () => requestJSON('GET', '/api/notify/config');
export const saveNotifyConfig = (config) => requestJSON('POST', '/api/notify/config', config);
export const sendTestNotify = () => requestJSON('POST', '/api/notify/test');

export const listMCPTokens = () => requestJSON('GET', '/api/mcp/tokens');
export const createMCPToken = (name) => requestJSON('POST', '/api/mcp/tokens', { name });
export const revokeMCPToken = (id) => requestJSON('DELETE', `/api/mcp/tokens/${segment(id)}`);
