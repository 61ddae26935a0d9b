// The last use of an MCP token: shown by the token list at once, and still
// there after a stop that comes right after the use.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startVelkor, stopVelkor, tempDir, cleanup } from './support/velkor.mjs';
import { apiClient, assertReply, timePattern } from './support/api.mjs';

describe('token last use', () => {
  test('uses in quick succession are listed at once and the last one outlives a stop', async () => {
    const dir = tempDir();
    try {
      let proc = await startVelkor({ dir });
      let api = apiClient(proc.baseUrl);
      const created = await api.post('/api/mcp/tokens', { user: 'nora', json: { name: 'agent' } });
      assertReply(created, 201);
      const ping = () => fetch(`${proc.baseUrl}/mcp`, {
        method: 'POST',
        headers: {
          authorization: `Bearer ${created.json.token}`,
          'content-type': 'application/json',
          accept: 'application/json, text/event-stream',
        },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
      });
      const lastUse = async () => {
        const listed = await api.get('/api/mcp/tokens', { user: 'nora' });
        assertReply(listed, 200);
        return listed.json[0].lastUsedAt;
      };

      assert.equal((await ping()).status, 200);
      const first = await lastUse();
      assert.match(first, timePattern);
      // Within the second after the first use: kept in memory, not written yet.
      await new Promise((r) => setTimeout(r, 5));
      assert.equal((await ping()).status, 200);
      const second = await lastUse();
      assert.notEqual(second, first, 'the list shows the later use at once');
      assert.equal((await stopVelkor(proc)).code, 0);

      proc = await startVelkor({ dir });
      api = apiClient(proc.baseUrl);
      assert.equal(await lastUse(), second, 'the stop wrote the last use');
      assert.equal((await stopVelkor(proc)).code, 0);
    } finally {
      cleanup(dir);
    }
  });
});
