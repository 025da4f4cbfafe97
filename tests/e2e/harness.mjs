import { isDeepStrictEqual } from 'node:util';

// Named checks, counted at the end. A failing check is reported with its
// reason and the run goes on, so one broken flow does not hide the others.

export class CheckFailure extends Error {}

export function ok(condition, what) {
  if (!condition) throw new CheckFailure(what);
}

// Deep equality; the order of object members does not count, as in JSON.
export function same(actual, expected, what) {
  if (!isDeepStrictEqual(actual, expected)) {
    throw new CheckFailure(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class Checks {
  passed = 0;
  failed = [];

  async run(name, body) {
    const started = Date.now();
    try {
      await body();
      this.passed++;
      console.log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (error) {
      this.failed.push(name);
      console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).replace(/\n/g, '\n     ')}`);
    }
  }

  // The closing line that scripts and CI read.
  summary() {
    if (this.failed.length) console.log(`failed: ${this.failed.join('; ')}`);
    console.log(`${this.passed} passed, ${this.failed.length} failed`);
    return this.failed.length === 0 ? 0 : 1;
  }
}
