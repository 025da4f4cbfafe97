// The page-side bridge script with start answers in its slot, run in a bare
// script context with a recording message channel: each answer serves one
// plain call without a message, and none is used once another call has gone
// out (the desk may have written what it read).
//
//   node bridge_script_test.mjs <bridge.js>
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import assert from 'node:assert/strict';

const source = readFileSync(process.argv[2], 'utf8');
const slot = '/* start answers */ {}';
assert.equal(source.split(slot).length, 2, 'the bridge has one slot for the start answers');

const answers = {
  get_workspace_cwd: { ok: true, value: '/home/u' },
  check_desk_update: { ok: false, error: '"]);</script>\u2028' },
  get_assistant_profiles: { ok: true, value: [] },
};

// A fresh page: the bridge with `answers`, and every message it posts.
function page() {
  const posted = [];
  const context = vm.createContext({ performance, console });
  context.window = context;
  context.webkit = {
    messageHandlers: {
      torvinDesk: {
        postMessage(text) {
          posted.push(JSON.parse(text).cmd);
          return Promise.resolve(JSON.stringify({ ok: true, value: 'from the desk' }));
        },
      },
    },
  };
  vm.runInContext(source.replace(slot, JSON.stringify(answers)), context);
  const call = (cmd, args) =>
    context.torvinDesk.invoke(cmd, args).then(
      (value) => ({ value }),
      (error) => ({ error }),
    );
  return { call, posted };
}

const cases = [
  {
    what: 'each answer serves one plain call, in any order',
    calls: [['check_desk_update'], ['get_workspace_cwd', {}], ['get_assistant_profiles'], ['get_workspace_cwd']],
    results: [{ error: answers.check_desk_update.error }, { value: '/home/u' }, { value: [] }, { value: 'from the desk' }],
    posted: ['get_workspace_cwd'],
  },
  {
    what: 'a call with arguments goes out, and the answers are dropped',
    calls: [['get_workspace_cwd', { depth: 1 }], ['get_assistant_profiles']],
    results: [{ value: 'from the desk' }, { value: 'from the desk' }],
    posted: ['get_workspace_cwd', 'get_assistant_profiles'],
  },
  {
    what: 'after another command nothing is answered from the script',
    calls: [['set_workspace_cwd', { cwd: '/tmp' }], ['get_workspace_cwd']],
    results: [{ value: 'from the desk' }, { value: 'from the desk' }],
    posted: ['set_workspace_cwd', 'get_workspace_cwd'],
  },
];

let failed = 0;
for (const c of cases) {
  try {
    const { call, posted } = page();
    const results = [];
    for (const [cmd, args] of c.calls) results.push(await call(cmd, args));
    // Values made in the page's context have that context's prototypes.
    assert.deepEqual(JSON.parse(JSON.stringify(results)), c.results);
    assert.deepEqual(posted, c.posted);
    console.log(`ok   ${c.what}`);
  } catch (error) {
    failed++;
    console.log(`FAIL ${c.what}\n     ${error.message}`);
  }
}

// Unchanged, the script is a bridge without answers.
{
  const posted = [];
  const context = vm.createContext({ performance, console });
  context.window = context;
  context.webkit = { messageHandlers: { torvinDesk: { postMessage: (t) => (posted.push(t), Promise.resolve('{"ok":true,"value":1}')) } } };
  vm.runInContext(source, context);
  assert.deepEqual(await context.torvinDesk.invoke('get_workspace_cwd'), 1);
  assert.equal(posted.length, 1);
}
process.exit(failed === 0 ? 0 : 1);
