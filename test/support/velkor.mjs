// Starts the built velkor binary in a temporary directory and watches its
// output, so black-box tests can drive it over loopback HTTP.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const repoRoot = path.resolve(import.meta.dirname, '..', '..');
export const buildDir = path.resolve(repoRoot, process.env.VELKOR_BUILD ?? 'build/asan');
export const velkorBinary = path.join(buildDir, 'cmd', 'velkor', 'velkor');

/** Whether the binary under test is the sanitizer build (several times slower). */
export const sanitizerBuild = (() => {
  const cache = path.join(buildDir, 'CMakeCache.txt');
  return existsSync(cache) && /^VELKOR_SANITIZE:BOOL=(ON|1|TRUE)$/m.test(readFileSync(cache, 'utf8'));
})();

export function tempDir(prefix = 'velkor-') {
  return mkdtempSync(path.join(tmpdir(), prefix));
}

/** Collects a child's output lines and lets a test wait for one. */
class Lines {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    let partial = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      partial += chunk;
      const parts = partial.split('\n');
      partial = parts.pop();
      for (const line of parts) this.push(line);
    });
    stream.on('end', () => {
      if (partial) this.push(partial);
      partial = '';
    });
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

  waitFor(match, timeoutMs = 15000) {
    const test = typeof match === 'string' ? (l) => l.includes(match) : (l) => match.test(l);
    const found = this.lines.find(test);
    if (found !== undefined) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const waiter = { match: test };
      const timer = setTimeout(() => {
        const i = this.waiters.indexOf(waiter);
        if (i >= 0) {
          this.waiters.splice(i, 1);
          reject(new Error(`timed out waiting for ${match}; output so far:\n${this.lines.join('\n')}`));
        }
      }, timeoutMs);
      waiter.resolve = (line) => {
        clearTimeout(timer);
        resolve(line);
      };
      this.waiters.push(waiter);
    });
  }
}

/**
 * Runs velkor with `env` (added to a minimal environment), with at most
 * `descriptorLimit` open files when given. Returns the child, its
 * stdout/stderr line collectors and, once serving, its base URL.
 */
export async function startVelkor({ env = {}, dir = tempDir(), waitForServing = true, descriptorLimit } = {}) {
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
  const child = spawn(command, args, { cwd: dir, env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const stdout = new Lines(child.stdout);
  const stderr = new Lines(child.stderr);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const proc = { child, stdout, stderr, exited, dir, baseUrl: null };
  if (waitForServing) {
    const line = await stdout.waitFor('http server started on');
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
