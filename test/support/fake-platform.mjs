// The fake LazyCat system API (tools/fake-platform) as a child process, with
// its call record and its control file.
import { existsSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { buildDir, tempDir } from './velkor.mjs';
import { startAnnouncingChild } from './children.mjs';

export const fakePlatformBinary = path.join(buildDir, 'tools', 'fake-platform', 'fake-platform');

export async function startFakePlatform({ data = { apps: [], users: [] }, args = [] } = {}) {
  const dir = tempDir('velkor-platform-');
  const dataFile = path.join(dir, 'data.json');
  const recordFile = path.join(dir, 'calls.jsonl');
  const controlFile = path.join(dir, 'control.json');
  writeFileSync(dataFile, JSON.stringify(data));
  const proc = startAnnouncingChild(fakePlatformBinary, [
    '--port', '0', '--data', dataFile, '--record', recordFile, '--control', controlFile, ...args,
  ]);
  const hello = await proc.announced;
  return {
    tcp: hello.tcp,
    port: hello.port,
    recordFile,
    /** Every call recorded so far, oldest first. */
    calls() {
      if (!existsSync(recordFile)) return [];
      return readFileSync(recordFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    /** Replaces the control switches (faults, delays, served apps and users). */
    control(switches) {
      const tmp = `${controlFile}.tmp`;
      writeFileSync(tmp, JSON.stringify(switches));
      renameSync(tmp, controlFile);
    },
    clearControl() {
      rmSync(controlFile, { force: true });
    },
    async stop() {
      await proc.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
