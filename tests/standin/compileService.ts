// Set-up of the unit tests' run: the service's program (and the shared package it loads) is
// compiled up to date, once, before the first test file starts: the tests that start it as run.sh
// does run what the sources say. Nothing is compiled when the build already did it.

import { execFileSync } from 'node:child_process';
import { join, resolve } from 'node:path';

const ROOT = resolve(import.meta.dirname, '../..');

export default function compileService(): void {
  execFileSync(join(ROOT, 'node_modules/.bin/tsc'), ['-b', join(ROOT, 'service')], { stdio: 'inherit' });
}
