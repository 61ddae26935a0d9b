// Every process a black-box test starts (velkor, the fake platform, the fake
// OpenID provider, a browser, anything spawned) is registered here and ends
// with its test file, whatever happened: a start-up that timed out, a failed
// assertion, a thrown error, or a test that hangs until the runner's time
// limit ends the file. Also the helpers that start and stop one announcing
// helper executable.
import { spawn } from 'node:child_process';
import { constants } from 'node:os';
import readline from 'node:readline';
import { after } from 'node:test';

const live = new Set();
const closers = new Set();

/** Registers `child` (a ChildProcess) so that it ends with the test file; returns it. */
export function track(child) {
  live.add(child);
  const forget = () => live.delete(child);
  child.once('exit', forget);
  // A binary that cannot be started emits 'error' instead of 'exit'; a
  // listener here also keeps that from being an uncaught error.
  child.once('error', forget);
  return child;
}

/** `spawn`, registered with `track`. */
export function spawnTracked(command, args, options) {
  return track(spawn(command, args, options));
}

/**
 * Registers an asynchronous close (a browser, a local server) to run when the
 * test file's tests are done, if it has not run by then. Returns a function
 * that unregisters it.
 */
export function closeAtEnd(close) {
  closers.add(close);
  return () => closers.delete(close);
}

function running(child) {
  return child.exitCode === null && child.signalCode === null;
}

/** Kills every registered child at once (synchronous; for the way out). */
export function killAll(signal = 'SIGKILL') {
  for (const child of live) {
    if (!running(child)) continue;
    try {
      child.kill(signal);
    } catch {
      // Already gone.
    }
  }
}

/**
 * Ends what is still registered: runs the closers, then asks each child to
 * stop (SIGTERM) and kills those still running after `graceMs`.
 */
export async function stopAll({ graceMs = 5000 } = {}) {
  const pendingClosers = [...closers];
  closers.clear();
  await Promise.allSettled(pendingClosers.map((close) => Promise.race([
    Promise.resolve().then(close),
    new Promise((resolve) => setTimeout(resolve, graceMs).unref()),
  ])));
  const children = [...live].filter(running);
  await Promise.all(children.map((child) => new Promise((resolve) => {
    if (!running(child)) return resolve();
    const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  })));
}

// The way out of the process: a normal end, process.exit, or a signal, such
// as the SIGTERM with which the test runner ends a file past its time limit.
// The default action of a signal would skip the 'exit' listeners.
process.once('exit', () => killAll());
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.once(signal, () => {
    killAll();
    process.exit(128 + constants.signals[signal]);
  });
}

// Under the test runner, what a file's tests leave running is ended once they
// are done, so the children cannot keep the file open.
if (process.env.NODE_TEST_CONTEXT !== undefined || process.execArgv.includes('--test')) {
  after(() => stopAll());
}

/** Milliseconds a helper executable or velkor may take to start: generous, as a loaded machine needs. */
export const startupTimeoutMs = Number(process.env.VELKOR_STARTUP_TIMEOUT_MS) || 120000;

/**
 * Starts a helper executable that announces itself with one JSON line on
 * standard output. `announced` rejects when it exits first or does not
 * announce itself within `timeoutMs`; the child is then killed.
 */
export function startAnnouncingChild(binary, args, { timeoutMs = startupTimeoutMs } = {}) {
  const child = spawnTracked(binary, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0' } });
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
    child.once('error', (error) => resolve({ code: null, signal: null, error }));
  });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const announced = new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const fail = (why) => {
      clearTimeout(timer);
      if (running(child)) child.kill('SIGKILL');
      exited.then(() => reject(new Error(`${binary} ${why}; stderr:\n${stderr}`)));
    };
    const timer = setTimeout(() => fail(`did not announce itself within ${timeoutMs} ms`), timeoutMs);
    lines.once('line', (line) => {
      clearTimeout(timer);
      try {
        resolve(JSON.parse(line));
      } catch (e) {
        fail(`printed ${line}`);
      }
    });
    exited.then(({ code, signal, error }) => fail(error ? `could not be started: ${error.message}`
      : `exited with ${code ?? signal} before announcing itself`));
  });
  // A caller that gives up before awaiting `announced` leaves no unhandled rejection.
  announced.catch(() => {});
  const stop = async () => {
    if (running(child)) child.kill('SIGTERM');
    await exited;
  };
  return { child, announced, stop, stderr: () => stderr };
}
