// A real npm registry on loopback for the tests that install the CLI with npm:
// verdaccio with no uplink (nothing is fetched from elsewhere), storage in a
// temporary directory, and the CLI's development stand-in published to it as
// the package `torvin` by npm itself.
//
//   import { startRegistry } from './registry.mjs';
//   const registry = await startRegistry();   // registry.url ends in '/'
//   await registry.close();
//
// Run as a program it serves until it is ended, for shell scripts:
//   node tests/registry/registry.mjs <file to write the address to>
import { execFile } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { runServer } from 'verdaccio';

const here = dirname(fileURLToPath(import.meta.url));
export const STAND_IN = join(here, '../../bundles/torvin/dist/cli.js');
// What the stand-in prints for --version, and so the version it is published as.
export const STAND_IN_VERSION = '0.0.0-dev';
// A version published without dist/cli.js: not a CLI the desk can run.
export const NO_CLI_VERSION = '0.0.1-no-cli';
// The stand-in's one dependency, so that what the CLI needs beside it is seen to travel.
export const DEPENDENCY = 'torvin-stand-in-helper';
export const NODE_RANGE = '>=18.17';

const run = promisify(execFile);

function packageDir(root, name, manifest, files) {
  const dir = join(root, name);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'package.json'), JSON.stringify(manifest, null, 2));
  for (const [path, write] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, path)), { recursive: true });
    write(join(dir, path));
  }
  return dir;
}

export async function startRegistry() {
  const root = mkdtempSync(join(tmpdir(), 'torvin-desk-registry-'));
  const config = {
    self_path: root,
    storage: join(root, 'storage'),
    auth: { htpasswd: { file: join(root, 'htpasswd'), max_users: 10 } },
    uplinks: {},
    packages: { '**': { access: '$all', publish: '$authenticated' } },
    web: { enable: false },
    log: { type: 'stdout', format: 'pretty', level: 'fatal' },
  };
  const app = await runServer(config);
  const server = await new Promise((resolve, reject) => {
    const listening = app.listen(0, '127.0.0.1', () => resolve(listening));
    listening.on('error', reject);
  });
  const url = `http://127.0.0.1:${server.address().port}/`;

  const close = async () => {
    server.closeAllConnections?.();
    await new Promise((resolve) => server.close(() => resolve()));
    rmSync(root, { recursive: true, force: true });
  };

  try {
    // A user of its own: npm publishes only with a login.
    const user = await fetch(`${url}-/user/org.couchdb.user:desk`, {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'desk', password: 'desk-test-only' }),
    });
    const { token } = await user.json();
    if (!token) throw new Error(`verdaccio gave no token (${user.status})`);
    const npmrc = join(root, 'npmrc');
    writeFileSync(npmrc, `registry=${url}\n//127.0.0.1:${server.address().port}/:_authToken=${token}\n`);
    const publish = (dir) =>
      run('npm', ['publish', dir, '--tag', 'latest', '--userconfig', npmrc, '--registry', url, '--no-audit', '--loglevel=error'], {
        env: { ...process.env, npm_config_cache: join(root, 'npm-cache') },
      });

    const packages = join(root, 'packages');
    await publish(packageDir(packages, DEPENDENCY, { name: DEPENDENCY, version: '1.0.0', main: 'index.js' }, {
      'index.js': (path) => writeFileSync(path, "module.exports = 'helper of the stand-in';\n"),
    }));
    const torvin = (version, files) => ({
      name: 'torvin',
      version,
      description: 'Development stand-in of the torvin CLI, for tests',
      bin: { torvin: 'dist/cli.js' },
      engines: { node: NODE_RANGE },
      dependencies: { [DEPENDENCY]: '^1.0.0' },
      devDependencies: { 'torvin-never-installed': '1.0.0' },
      files,
    });
    await publish(packageDir(packages, `torvin-${NO_CLI_VERSION}`, torvin(NO_CLI_VERSION, ['README.md']), {
      'README.md': (path) => writeFileSync(path, 'no CLI here\n'),
    }));
    // Published last, so that it is the latest.
    await publish(packageDir(packages, 'torvin', torvin(STAND_IN_VERSION, ['dist']), {
      'dist/cli.js': (path) => copyFileSync(STAND_IN, path),
    }));
  } catch (error) {
    await close();
    throw error;
  }
  return { url, close };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [addressFile] = process.argv.slice(2);
  const registry = await startRegistry();
  const stop = () => registry.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (addressFile) writeFileSync(addressFile, registry.url);
  else console.log(registry.url);
}
