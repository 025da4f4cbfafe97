// A small WebDriver client for driving the real desk window through
// WebKitWebDriver, with plain fetch against the WebDriver HTTP API.
//
//   const desk = await DeskSession.start({ desk: '/path/to/torvin-desk', env: {...} });
//   const value = await desk.executeAsync('window.torvinDesk.invoke(arguments[0]).then(arguments[1])', ['x']);
//   await desk.quit();
//
// The desk runs as WebKitWebDriver's browser binary, with TORVIN_DESK_AUTOMATION=1
// in its environment (and only there), which lets the driver take its window.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';

const DRIVER = process.env.WEBKIT_WEBDRIVER || '/usr/bin/WebKitWebDriver';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Process ids whose parent is `pid` (read from /proc). */
function childrenOf(pid) {
  const children = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // The parent is the second field after the command, which may hold spaces.
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent === pid) children.push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return children;
}

export class WebDriverError extends Error {
  constructor(status, body) {
    super(`WebDriver ${status}: ${body?.value?.error ?? ''} ${body?.value?.message ?? JSON.stringify(body)}`);
    this.status = status;
    this.error = body?.value?.error;
  }
}

export class DeskSession {
  /**
   * Starts WebKitWebDriver and a session whose browser is the desk.
   * env: added to this process's environment for the driver and the desk.
   */
  static async start({ desk, env = {}, timeoutMs = 60000 }) {
    const port = await freePort();
    const driver = spawn(DRIVER, [`--port=${port}`, '--host=127.0.0.1'], {
      env: { ...process.env, ...env, TORVIN_DESK_AUTOMATION: '1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let driverLog = '';
    driver.stdout.on('data', (d) => (driverLog += d));
    driver.stderr.on('data', (d) => (driverLog += d));
    const session = new DeskSession(`http://127.0.0.1:${port}`, driver, () => driverLog);
    try {
      await session.#waitForDriver(timeoutMs);
      const created = await session.#request('POST', '/session', {
        capabilities: {
          alwaysMatch: {
            'webkitgtk:browserOptions': { binary: desk, args: ['--automation'] },
          },
        },
      });
      session.id = created.sessionId;
      await session.setTimeouts({ script: 30000, pageLoad: timeoutMs });
      return session;
    } catch (error) {
      driver.kill('SIGKILL');
      error.message += `\n--- WebKitWebDriver output ---\n${driverLog}`;
      throw error;
    }
  }

  constructor(base, driver, log) {
    this.base = base;
    this.driver = driver;
    this.log = log;
    this.id = null;
  }

  async #waitForDriver(timeoutMs) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      try {
        const res = await fetch(`${this.base}/status`);
        if (res.ok) return;
      } catch {
        // not listening yet
      }
      if (this.driver.exitCode !== null) throw new Error(`WebKitWebDriver exited (${this.driver.exitCode})`);
      if (Date.now() > until) throw new Error('WebKitWebDriver did not start');
      await sleep(50);
    }
  }

  async #request(method, path, body) {
    const res = await fetch(`${this.base}${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    const parsed = text ? JSON.parse(text) : {};
    if (!res.ok) throw new WebDriverError(res.status, parsed);
    return parsed.value ?? parsed;
  }

  #session(method, path, body) {
    return this.#request(method, `/session/${this.id}${path}`, body);
  }

  setTimeouts(timeouts) {
    return this.#session('POST', '/timeouts', timeouts);
  }

  /** Runs a script body in the page; `arguments` holds `args`. */
  execute(script, args = []) {
    return this.#session('POST', '/execute/sync', { script, args });
  }

  /** Like execute; the script calls its last argument with the result. */
  executeAsync(script, args = []) {
    return this.#session('POST', '/execute/async', { script, args });
  }

  /**
   * Runs `expression` (a promise-returning expression over `args`) in the page
   * and settles into {ok, value} or {ok: false, error}.
   */
  settle(expression, args = []) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       const args = Array.prototype.slice.call(arguments, 0, -1);
       Promise.resolve().then(() => (${expression}))
         .then((value) => done({ ok: true, value: value === undefined ? null : value }),
               (error) => done({ ok: false, error: typeof error === 'string' ? error : String(error) }));`,
      args,
    );
  }

  url() {
    return this.#session('GET', '/url');
  }

  navigate(url) {
    return this.#session('POST', '/url', { url });
  }

  title() {
    return this.#session('GET', '/title');
  }

  windowRect() {
    return this.#session('GET', '/window/rect');
  }

  setWindowRect(rect) {
    return this.#session('POST', '/window/rect', rect);
  }

  async findElement(css) {
    const found = await this.#session('POST', '/element', { using: 'css selector', value: css });
    return found[ELEMENT];
  }

  click(element) {
    return this.#session('POST', `/element/${element}/click`, {});
  }

  /** The window's content as PNG bytes. */
  async screenshot() {
    return Buffer.from(await this.#session('GET', '/screenshot'), 'base64');
  }

  /** Polls `probe` until it returns a truthy value. */
  async until(probe, what, timeoutMs = 15000) {
    const until = Date.now() + timeoutMs;
    let last;
    for (;;) {
      last = await probe();
      if (last) return last;
      if (Date.now() > until) throw new Error(`timed out waiting for ${what}; last ${JSON.stringify(last)}`);
      await sleep(50);
    }
  }

  async quit() {
    try {
      if (this.id) await this.#request('DELETE', `/session/${this.id}`);
      // The driver ends its browser only while it tears the session down,
      // which may finish after the reply; stopped in between, it would leave
      // the desk behind as an orphan. So the desk is given time to go first.
      const until = Date.now() + 10000;
      while (childrenOf(this.driver.pid).length && Date.now() < until) await sleep(50);
    } catch {
      // the desk may already be gone
    } finally {
      this.driver.kill('SIGTERM');
      await new Promise((resolve) => {
        if (this.driver.exitCode !== null || this.driver.signalCode !== null) resolve();
        else this.driver.once('exit', resolve);
      });
    }
  }
}
