// One velkor pointed at its own fake platform: the usual set-up of the
// black-box tests of the REST API.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startVelkor, stopVelkor, tempDir, cleanup } from './velkor.mjs';
import { ensurePlatformCerts } from './certs.mjs';
import { startFakePlatform } from './fake-platform.mjs';
import { apiClient } from './api.mjs';

export async function startStack({ data, env = {}, platformArgs = [] } = {}) {
  ensurePlatformCerts();
  const platform = await startFakePlatform({ data, args: platformArgs });
  const dir = tempDir();
  let velkor;
  try {
    velkor = await startVelkor({ dir, env: { LZCAPP_API_GATEWAY_ADDRESS: platform.tcp, ...env } });
  } catch (e) {
    await platform.stop();
    throw e;
  }
  return {
    velkor,
    platform,
    dir,
    api: apiClient(velkor.baseUrl),
    /** Everything the service has logged so far: standard output, standard error and app.log. */
    logs() {
      const file = path.join(dir, 'logs', 'app.log');
      return [velkor.stdout.lines.join('\n'), velkor.stderr.lines.join('\n'),
        existsSync(file) ? readFileSync(file, 'utf8') : ''].join('\n');
    },
    /** The entries of app.log, parsed. */
    logEntries() {
      const file = path.join(dir, 'logs', 'app.log');
      if (!existsSync(file)) return [];
      return readFileSync(file, 'utf8').split('\n').filter(Boolean).flatMap((l) => {
        try {
          return [JSON.parse(l)];
        } catch {
          return [];
        }
      });
    },
    async stop() {
      const exit = await stopVelkor(velkor);
      await platform.stop();
      cleanup(dir);
      return exit;
    },
  };
}

/**
 * Runs one stack for the enclosing describe block: started before its first
 * test (handed to `onReady`), stopped after its last, which must end velkor
 * with status 0.
 */
export function useStack(onReady, options) {
  let stack;
  before(async () => {
    stack = await startStack(options);
    onReady(stack);
  });
  after(async () => {
    // A stack that never started has nothing to stop: its failure is reported by `before`.
    if (!stack) return;
    const { code } = await stack.stop();
    assert.equal(code, 0, 'velkor exits cleanly');
  });
}
