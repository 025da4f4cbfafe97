// Puts the CLI that a package carries among the desk's resources: npm installs
// the named package (`torvin@8.28.15`) from the registry it is configured with
// (npm_config_registry or .npmrc), production files only and without running
// package scripts, npm checking each tarball against the registry's integrity
// hash. The package goes to <resources>/torvin, where the desk's lookup finds
// torvin/dist/cli.js, and what it needs to <resources>/node_modules beside it,
// so that Node.js resolves it from there as from npm's own tree. The line for
// the package's Depends (Node.js at the lowest version the package's
// engines.node allows) is written to <depends file>.
//
//   node bundle_cli.mjs <package@version> <resources dir> <depends file>
//
// Fails, with the reason on stderr, when npm cannot install the package or it
// holds no dist/cli.js: a package is never built without the CLI it was asked for.
import { spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [wanted, resources, dependsFile] = process.argv.slice(2);
if (!wanted || !resources || !dependsFile) {
  console.error('usage: node bundle_cli.mjs <package@version> <resources dir> <depends file>');
  process.exit(2);
}

class BundleFailure extends Error {}
function fail(message) {
  throw new BundleFailure(message);
}

/** The package name of an npm package request: `torvin@1.2.3` → torvin, `@scope/cli@1` → @scope/cli. */
function packageName(text) {
  const at = text.lastIndexOf('@');
  return at > 0 ? text.slice(0, at) : text;
}

/**
 * The lowest Node.js version a semver range of engines.node admits, as
 * major.minor.patch; null when it admits every version (or has no lower bound).
 */
function lowestNode(range) {
  if (typeof range !== 'string' || range.trim() === '') return null;
  let lowest = null;
  for (const alternative of range.split('||')) {
    const found = /(?:^|\s)(?:>=|>|\^|~|=)?\s*v?(\d+)(?:\.(\d+|x|\*))?(?:\.(\d+|x|\*))?/.exec(alternative.trim());
    // "*", "x", or only an upper bound: any version will do.
    if (!found || /^\s*</.test(alternative)) return null;
    const parts = [found[1], found[2], found[3]].map((part) => (part === undefined || !/^\d+$/.test(part) ? 0 : Number(part)));
    if (lowest === null || compare(parts, lowest) < 0) lowest = parts;
  }
  return lowest?.join('.') ?? null;
}

const compare = (a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2];

function npm(args, options = {}) {
  return spawnSync('npm', args, { encoding: 'utf8', ...options });
}

const name = packageName(wanted);
const registry = (npm(['config', 'get', 'registry']).stdout ?? '').trim() || 'npm 的默认注册表';
const work = mkdtempSync(join(tmpdir(), 'torvin-desk-bundle-'));
try {
  console.log(`torvin-desk: bundling ${wanted} from ${registry}`);
  const installed = npm(
    ['install', '--prefix', work, '--cache', join(work, '.npm-cache'), '--omit=dev', '--ignore-scripts',
     '--no-audit', '--no-fund', '--no-update-notifier', '--no-package-lock', '--loglevel=warn', '--logs-max=0', wanted],
    { stdio: ['ignore', 'inherit', 'inherit'] },
  );
  if (installed.error) fail(`npm cannot be started (${installed.error.message}): install npm to bundle the CLI`);
  if (installed.status !== 0) {
    fail(`npm could not install ${wanted} from ${registry} (exit ${installed.status ?? installed.signal}); ` +
      'the package is not built without the CLI it was asked for');
  }

  const modules = join(work, 'node_modules');
  const cli = join(modules, name);
  if (!existsSync(join(cli, 'dist', 'cli.js'))) {
    fail(`${wanted} from ${registry} has no dist/cli.js: it is not a CLI the desk can run`);
  }
  const manifest = JSON.parse(readFileSync(join(cli, 'package.json'), 'utf8'));
  const node = lowestNode(manifest.engines?.node);

  rmSync(join(resources, 'torvin'), { recursive: true, force: true });
  rmSync(join(resources, 'node_modules'), { recursive: true, force: true });
  mkdirSync(resources, { recursive: true });
  cpSync(cli, join(resources, 'torvin'), { recursive: true, verbatimSymlinks: true });
  // The rest of npm's tree, as npm laid it out: everything but the package
  // itself, npm's bookkeeping and the links to programs nobody runs from here.
  const beside = readdirSync(modules).filter((entry) => !['.bin', '.package-lock.json', name].includes(entry));
  for (const entry of beside) {
    const from = join(modules, entry);
    if (entry.startsWith('@') && name.startsWith(`${entry}/`)) {
      // The package's own scope: its other members only.
      for (const member of readdirSync(from).filter((m) => `${entry}/${m}` !== name)) {
        cpSync(join(from, member), join(resources, 'node_modules', entry, member), { recursive: true, verbatimSymlinks: true });
      }
      continue;
    }
    cpSync(from, join(resources, 'node_modules', entry), { recursive: true, verbatimSymlinks: true });
  }
  rmSync(join(resources, 'torvin', 'node_modules', '.bin'), { recursive: true, force: true });

  const depends = node ? `nodejs (>= ${node})` : 'nodejs';
  writeFileSync(dependsFile, depends);
  console.log(`torvin-desk: bundled ${manifest.name}@${manifest.version} (${beside.length} packages beside it); Depends: ${depends}`);
} catch (error) {
  if (!(error instanceof BundleFailure)) throw error;
  console.error(`torvin-desk: ${error.message}`);
  process.exitCode = 1;
} finally {
  rmSync(work, { recursive: true, force: true });
}
