// The test run cannot hang: whatever a test file's tests do (a start-up that
// times out, a server that exits, a failed assertion, a test that never
// ends), the file ends soon after and leaves no process it started behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { repoRoot, tempDir, cleanup } from './support/velkor.mjs';
import { spawnTracked } from './support/children.mjs';

const fixture = path.join(repoRoot, 'test', 'support', 'fixtures', 'leaves-children.mjs');

/** Live processes whose environment holds VELKOR_HARNESS_MARK=`mark`. */
function marked(mark) {
  const needle = `VELKOR_HARNESS_MARK=${mark}\0`;
  return readdirSync('/proc').filter((p) => /^\d+$/.test(p)).flatMap((pid) => {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) return [];
      if (!readFileSync(`/proc/${pid}/environ`, 'latin1').includes(needle)) return [];
      return [`${pid} ${readFileSync(`/proc/${pid}/cmdline`, 'latin1').replaceAll('\0', ' ')}`];
    } catch {
      return [];
    }
  });
}

// Chromium's crash handler runs detached from the browser (its own session,
// parented to init) and ends on its own once the browser is gone: a moment
// later on a loaded machine. A process still live past this grace was left.
const leftGraceMs = 10000;

/** The processes marked with `mark` still live once `leftGraceMs` has passed, or none sooner. */
async function leftBehind(mark) {
  const until = Date.now() + leftGraceMs;
  let left = marked(mark);
  while (left.length > 0 && Date.now() < until) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    left = marked(mark);
  }
  return left;
}

/** Runs the fixture in `scenario` under `node --test` with `limitMs` per file. */
function runFixture(scenario, limitMs) {
  const dir = tempDir('velkor-harness-');
  const mark = randomUUID();
  const doneFile = path.join(dir, 'done');
  const started = Date.now();
  const child = spawnTracked(process.execPath, ['--test', `--test-timeout=${limitMs}`, fixture], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, NODE_TEST_CONTEXT: undefined, SCENARIO: scenario, VELKOR_HARNESS_MARK: mark, VELKOR_HARNESS_DONE: doneFile },
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  return new Promise((resolve) => child.once('exit', (code) => {
    const ended = Date.now();
    const done = existsSync(doneFile) ? Number(readFileSync(doneFile, 'utf8')) : null;
    cleanup(dir);
    resolve({ code, output, mark, ranMs: ended - started, openAfterMs: done === null ? null : ended - done });
  }));
}

// Past this, a file is waiting for something other than its own clean-up.
const promptMs = 30000;

test('a test file ends soon after its tests, whatever they did, and leaves no process behind', async () => {
  const limitMs = 300000;
  const cases = ['start-up times out', 'velkor exits before serving', 'an assertion fails'];
  const runs = await Promise.all(cases.map((c) => runFixture(c, limitMs)));
  for (const [i, run] of runs.entries()) {
    const what = `${cases[i]}:\n${run.output}`;
    assert.notEqual(run.code, 0, `the file fails; ${what}`);
    assert.match(run.output, /# fail 1/, what);
    assert.ok(run.openAfterMs !== null, `the scenario ran its course; ${what}`);
    assert.ok(run.openAfterMs < promptMs, `open for ${run.openAfterMs} ms after its test; ${what}`);
    assert.deepEqual(await leftBehind(run.mark), [], `processes left by "${cases[i]}"`);
  }
});

test('a test that never ends is ended by the time limit, with the processes it started', async () => {
  const limitMs = 20000;
  const run = await runFixture('a test hangs', limitMs);
  assert.notEqual(run.code, 0, run.output);
  assert.match(run.output, /timed out/, run.output);
  assert.ok(run.ranMs < limitMs + promptMs, `ran for ${run.ranMs} ms; limit ${limitMs} ms`);
  assert.deepEqual(await leftBehind(run.mark), [], 'processes left');
});
