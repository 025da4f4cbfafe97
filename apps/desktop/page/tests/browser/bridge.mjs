// The fake bridge that stands in for the desk's window. It is serialised into the
// page by addInitScript, so it must not close over anything.
export function installFakeBridge(scenario) {
  const calls = [];
  const listeners = new Map();
  const held = new Map();
  window.__calls = calls;
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  window.__emit = (event, payload) => {
    for (const handler of listeners.get(event) ?? []) handler(payload);
  };
  window.__release = (command, reply) => {
    const queue = held.get(command) ?? [];
    const settle = queue.shift();
    if (!settle) throw new Error(`nothing held for ${command}`);
    settle(reply);
  };
  window.__listenerCount = (event) => (listeners.get(event) ?? new Set()).size;
  window.torvinDesk = {
    invoke(command, args = {}) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      // With nothing remembered the desk answers the start load's CLI status
      // with a run of the CLI, just as get_torvin_info does.
      const reply =
        scenario.replies[command] ??
        (command === 'get_remembered_torvin_info' ? scenario.replies.get_torvin_info : undefined) ??
        { ok: null };
      const answer = (r) => ('err' in r ? Promise.reject(r.err) : Promise.resolve(r.ok));
      if (reply.hold) {
        return new Promise((resolve) => {
          if (!held.has(command)) held.set(command, []);
          held.get(command).push(resolve);
        }).then(answer);
      }
      return answer(reply);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => {
        listeners.get(event).delete(handler);
      });
    },
  };
}
