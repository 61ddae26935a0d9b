// Starts the built velkor binary in a temporary directory and watches its
// output, so black-box tests can drive it over loopback HTTP.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { spawnTracked, startupTimeoutMs } from './children.mjs';

export { startupTimeoutMs };

export const repoRoot = path.resolve(import.meta.dirname, '..', '..');
export const buildDir = path.resolve(repoRoot, process.env.VELKOR_BUILD ?? 'build/asan');
export const velkorBinary = path.join(buildDir, 'cmd', 'velkor', 'velkor');

/** Whether the binary under test is the sanitizer build (several times slower). */
export const sanitizerBuild = (() => {
  const cache = path.join(buildDir, 'CMakeCache.txt');
  return existsSync(cache) && /^VELKOR_SANITIZE:BOOL=(ON|1|TRUE)$/m.test(readFileSync(cache, 'utf8'));
})();

/**
 * How long a test waits for something the service is bound to do soon (a log
 * line, a reply): long enough for a sanitizer build on a loaded machine.
 * Waiting longer costs nothing when the thing comes.
 */
export const patienceMs = sanitizerBuild ? 60000 : 30000;

export function tempDir(prefix = 'velkor-') {
  return mkdtempSync(path.join(tmpdir(), prefix));
}

/**
 * Collects a child's output lines and lets a test wait for one. Once the
 * output has ended (the child is gone), waiting for a line it never wrote
 * fails at once.
 */
class Lines {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    this.ended = false;
    let partial = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      partial += chunk;
      const parts = partial.split('\n');
      partial = parts.pop();
      for (const line of parts) this.push(line);
    });
    stream.on('close', () => {
      if (partial) this.push(partial);
      partial = '';
      this.ended = true;
      for (const w of this.waiters.splice(0)) w.reject(this.failure('the output ended without', w.what));
    });
  }

  failure(why, match) {
    return new Error(`${why} ${match}; output so far:\n${this.lines.join('\n')}`);
  }

  push(line) {
    this.lines.push(line);
    for (const w of [...this.waiters]) {
      if (w.match(line)) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        w.resolve(line);
      }
    }
  }

  waitFor(match, timeoutMs = patienceMs) {
    const test = typeof match === 'string' ? (l) => l.includes(match) : (l) => match.test(l);
    const found = this.lines.find(test);
    if (found !== undefined) return Promise.resolve(found);
    if (this.ended) return Promise.reject(this.failure('the output ended without', match));
    return new Promise((resolve, reject) => {
      const waiter = { match: test, what: match };
      const timer = setTimeout(() => {
        const i = this.waiters.indexOf(waiter);
        if (i >= 0) {
          this.waiters.splice(i, 1);
          reject(this.failure(`timed out after ${timeoutMs} ms waiting for`, match));
        }
      }, timeoutMs);
      waiter.resolve = (line) => {
        clearTimeout(timer);
        resolve(line);
      };
      waiter.reject = (error) => {
        clearTimeout(timer);
        reject(error);
      };
      this.waiters.push(waiter);
    });
  }
}

/**
 * Runs velkor with `env` (added to a minimal environment), with at most
 * `descriptorLimit` open files when given. Returns the child, its
 * stdout/stderr line collectors and, once serving, its base URL. When it
 * does not serve within `startupTimeoutMs`, or exits first, it is killed and
 * the promise rejects.
 */
export async function startVelkor({ env = {}, dir = tempDir(), waitForServing = true, descriptorLimit,
  startupTimeoutMs: timeoutMs = startupTimeoutMs } = {}) {
  const fullEnv = {
    PATH: process.env.PATH,
    LOG_DIR: path.join(dir, 'logs'),
    DB_PATH: path.join(dir, 'data', 'velkor.db'),
    LISTEN_ADDR: '127.0.0.1:0',
    ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
    ...env,
  };
  for (const [k, v] of Object.entries(fullEnv)) if (v === undefined) delete fullEnv[k];
  const [command, args] = descriptorLimit === undefined ? [velkorBinary, []]
    : ['/bin/sh', ['-c', `ulimit -n ${Number(descriptorLimit)} && exec "$0"`, velkorBinary]];
  const child = spawnTracked(command, args, { cwd: dir, env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const stdout = new Lines(child.stdout);
  const stderr = new Lines(child.stderr);
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
    child.once('error', (error) => resolve({ code: null, signal: null, error }));
  });
  const proc = { child, stdout, stderr, exited, dir, baseUrl: null };
  if (waitForServing) {
    let line;
    try {
      line = await Promise.race([
        stdout.waitFor('http server started on', timeoutMs),
        exited.then(({ code, signal, error }) => {
          throw new Error(error ? `velkor could not be started: ${error.message}`
            : `velkor exited with ${code ?? signal} before serving; output so far:\n${stderr.lines.join('\n')}`);
        }),
      ]);
    } catch (e) {
      await stopVelkor(proc, 'SIGKILL');
      throw e;
    }
    const addr = line.split('http server started on ')[1].trim();
    proc.baseUrl = `http://${addr.replace(/^\[::\]|^0\.0\.0\.0/, '127.0.0.1')}`;
  }
  return proc;
}

/** Stops a running velkor (SIGTERM) and waits for it. */
export async function stopVelkor(proc, signal = 'SIGTERM') {
  if (proc.child.exitCode === null && proc.child.signalCode === null) proc.child.kill(signal);
  return proc.exited;
}

export function cleanup(dir) {
  rmSync(dir, { recursive: true, force: true });
}
