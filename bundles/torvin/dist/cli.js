#!/usr/bin/env node
// Development stand-in for the torvin CLI. It is NOT the real assistant: it
// only honours the contract the desk relies on, so that a fresh checkout can
// run the whole desk. Replace it with the real CLI's built script for use.
'use strict';

const VERSION = '0.0.0-dev';
const args = process.argv.slice(2);

function print(text) {
  process.stdout.write(text + '\n');
}

switch (args[0]) {
  case '--version':
  case '-v':
    print(VERSION);
    process.exit(0);
    break;
  case 'doctor':
    print('torvin doctor (development stand-in)');
    print(`- node: ${process.version}`);
    print(`- platform: ${process.platform}-${process.arch}`);
    print(`- config dir: ${process.env.TORVIN_CONFIG_DIR || '~/.torvin'}`);
    print('- status: ok');
    process.exit(0);
    break;
  case 'repair':
    print('torvin repair (development stand-in): nothing to repair.');
    process.exit(0);
    break;
  case 'update':
    print('torvin update (development stand-in): already up to date.');
    process.exit(0);
    break;
  case undefined:
    interactive();
    break;
  default:
    process.stderr.write(`torvin (development stand-in): unknown command ${args[0]}\n`);
    process.exit(1);
}

// An interactive session on plain pipes: echoes each line back, `exit` ends it.
function interactive() {
  const inDesk = process.env.TORVIN_DESK === '1';
  print(`torvin ${VERSION} — development stand-in${inDesk ? ' (in Torvin Desk)' : ''}`);
  print(`cwd: ${process.cwd()}`);
  print('Type a line and press Enter; "exit" ends the session.');
  process.stdout.write('> ');
  let pending = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    pending += chunk.replace(/\r/g, '\n');
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      if (line.trim() === 'exit') {
        print('bye');
        process.exit(0);
      }
      print(`you said: ${line}`);
      process.stdout.write('> ');
    }
  });
  process.stdin.on('end', () => process.exit(0));
}
