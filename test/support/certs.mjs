// The service reads the platform's certificate files at fixed paths for every
// connection to the system API, also in gateway mode. Tests make throw-away
// ones where the files are absent and never replace existing files.
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { repoRoot, tempDir } from './velkor.mjs';

export const platformCertDir = '/lzcapp/run/certs';
const platformCertFiles = ['app.crt', 'app.key', 'box.crt'];

export function ensurePlatformCerts() {
  const missing = platformCertFiles.filter((f) => !existsSync(path.join(platformCertDir, f)));
  if (missing.length === 0) return;
  const dir = tempDir('velkor-certs-');
  try {
    execFileSync(path.join(repoRoot, 'tools', 'fake-platform', 'make-test-certs.sh'), [dir], { stdio: 'ignore' });
    mkdirSync(platformCertDir, { recursive: true });
    for (const f of missing) {
      const target = path.join(platformCertDir, f);
      if (!existsSync(target)) copyFileSync(path.join(dir, f), target);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
