// The page's side of the desk's bridge, injected by the window at document
// start into the top frame only. It offers window.torvinDesk:
//
//   invoke(command, args) -> Promise: resolves with the command's JSON result,
//                            rejects with its error value (a text)
//   listen(event, handler) -> Promise<unlisten>: resolves once the native side
//                            has recorded the subscription
//
// Every call is one JSON text posted to the "torvinDesk" message handler; the
// native side answers each post with one JSON text {ok, value | error}.
// Events arrive in batches through __torvinDeskDeliver (a JSON text of
// [event, payload] entries, or the array itself, and the name of the lane
// they came in), each still its own event, in the order they were emitted
// within their lane. A handler may return a promise (the
// terminal widget's "parsed" callback): the batch counts as delivered, and its
// credit goes back to the native side, only once every such promise has
// settled, so the page is never handed more than it can take in.
//
// The desk runs the start load's reads while its window and this page are
// still on their way, and puts the answers it has by then in place of the
// empty object marked below ({command: {ok, value | error}}). The page's first
// call of such a command, without arguments, takes its answer from there, so
// the page's first frame can show it. Each answer serves one call, and only
// calls made before any other: after another call the desk may have written
// what an answer read.
(() => {
  'use strict';
  if (window.torvinDesk) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.torvinDesk;
  if (!channel) return;
  // Kept privately: the page may not replace the channel under the bridge.
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  const listeners = new Map(); // event -> Map(listener id -> handler)
  const startAnswers = new Map(Object.entries(/* start answers */ {}));

  function startAnswer(command, args) {
    const answer = startAnswers.get(command);
    const plain = args === undefined || (args !== null && typeof args === 'object' &&
      !Array.isArray(args) && Object.keys(args).length === 0);
    if (answer === undefined || !plain) {
      startAnswers.clear();
      return undefined;
    }
    startAnswers.delete(command);
    return answer;
  }

  async function invoke(command, args) {
    if (typeof command !== 'string') throw 'command name must be a text';
    const text = stringify({ cmd: command, args: args === undefined ? {} : args });
    const reply = startAnswer(command, args) ?? parse(await post(text));
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    const id = await invoke('plugin:event|listen', { event });
    let handlers = listeners.get(event);
    if (!handlers) listeners.set(event, (handlers = new Map()));
    handlers.set(id, handler);
    let listening = true;
    return async () => {
      if (!listening) return;
      listening = false;
      const current = listeners.get(event);
      if (current) {
        current.delete(id);
        if (current.size === 0) listeners.delete(event);
      }
      await invoke('plugin:event|unlisten', { event, id });
    };
  }

  // When the handlers last finished with a batch of each lane (a terminal
  // tab's output has a lane of its own). They take a lane's batches in order
  // (its widget parses one after the other), so a batch's own cost starts at
  // its arrival or at that moment, whichever is later. Lanes are timed apart:
  // their widgets parse side by side, and a batch of one lane finishing says
  // nothing about where another's stands.
  const clock = performance.now.bind(performance);
  const lastSettled = new Map(); // lane -> time
  const kLanesKept = 64;

  // One handler's failure must not keep the events after it from the others.
  // Resolves (never rejects) once the handlers' promises have settled, with
  // what the batch cost the page: `spent`, in milliseconds, on it alone. The
  // native side paces each lane's output by it: the time a batch waited
  // behind the one before it, or for the round trip, would make the page look
  // slower than it is.
  function deliver(batch, lane) {
    const arrived = clock();
    const key = typeof lane === 'string' ? lane : '';
    if (typeof batch === 'string') batch = parse(batch);
    const pending = [];
    for (const [event, payload] of batch) {
      const handlers = listeners.get(event);
      if (!handlers) continue;
      for (const handler of [...handlers.values()]) {
        try {
          const result = handler(payload);
          if (result && typeof result.then === 'function') pending.push(result);
        } catch (error) {
          console.error(error);
        }
      }
    }
    if (pending.length === 0) return null;
    return Promise.allSettled(pending).then(() => {
      const now = clock();
      const spent = now - Math.max(arrived, lastSettled.get(key) ?? 0);
      if (!lastSettled.has(key) && lastSettled.size >= kLanesKept) lastSettled.clear();
      lastSettled.set(key, now);
      return { spent };
    });
  }

  Object.defineProperty(window, '__torvinDeskDeliver', { value: deliver });
  Object.defineProperty(window, 'torvinDesk', {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
})();
