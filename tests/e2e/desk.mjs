// The real desk under test: a sandbox of its own (home, data, CLI
// configuration, a fake Ghostty on PATH, a workspace), and the desk's window
// driven through WebKitWebDriver with the shell's WebDriver client.
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { DeskSession } from '../../apps/desktop/native/tests/shell/webdriver.mjs';
import { sleep } from './harness.mjs';

// An element reference as the driver returns it from a script: one member
// whose value is the element's id (WebKitWebDriver's key differs from the
// standard's by a letter, so the key is not relied on).
const elementId = (reference) => Object.values(reference)[0];
export const ENTER = '\uE007';
// WebDriver's codes of the keys the checks press.
export const KEY = { TAB: '\uE004', ENTER, SHIFT: '\uE008', CONTROL: '\uE009', PAGE_DOWN: '\uE00F' };

// Settings the CLI keeps beside the two the desk edits; they must survive.
export const SEEDED_SETTINGS = { model: 'sonnet', permissions: { allow: ['Bash(ls:*)'], defaultMode: 'default' } };
export const SEEDED_GLOBAL = { theme: 'dark', brisalInChromeDefaultEnabled: true };

/** Temporary directories that the desk and the CLI see as their whole world. */
export class Sandbox {
  constructor(label) {
    this.root = mkdtempSync(join(tmpdir(), `torvin-desk-e2e-${label}-`));
    this.home = this.#dir('home');
    this.data = this.#dir('data');
    this.config = this.#dir('torvin-config');
    this.bin = this.#dir('bin');
    this.workspace = this.#dir('workspace');
    this.deskDir = join(this.data, 'Torvin Desk');
    this.ghosttyLog = join(this.root, 'ghostty-argv');

    this.#dir('workspace/src');
    writeFileSync(join(this.workspace, 'README.md'), '# demo\n');
    writeFileSync(join(this.workspace, 'src/main.ts'), 'export {};\n');
    writeFileSync(join(this.config, 'settings.json'), JSON.stringify(SEEDED_SETTINGS, null, 2));
    writeFileSync(join(this.config, '.torvin.json'), JSON.stringify(SEEDED_GLOBAL, null, 2));

    // Records its arguments, NUL-separated, and leaves at once.
    const ghostty = join(this.bin, 'ghostty');
    writeFileSync(ghostty, `#!/bin/sh\nprintf '%s\\0' "$@" > '${this.ghosttyLog}.tmp' && mv '${this.ghosttyLog}.tmp' '${this.ghosttyLog}'\n`);
    chmodSync(ghostty, 0o755);

    // The system's browser: the default handler of web addresses in this
    // sandbox, which records each address it is asked to open, one per line,
    // and the environment it was started with (the last one, NUL-separated).
    this.browserLog = join(this.root, 'browser-opened');
    this.browserEnvLog = join(this.root, 'browser-environment');
    const browser = join(this.bin, 'browser');
    writeFileSync(
      browser,
      `#!/bin/sh\nenv -0 > '${this.browserEnvLog}'\nprintf '%s\\n' "$1" >> '${this.browserLog}'\n`,
    );
    chmodSync(browser, 0o755);
    this.#dir('data/applications');
    writeFileSync(
      join(this.data, 'applications/e2e-browser.desktop'),
      `[Desktop Entry]\nType=Application\nName=e2e browser\nExec=${browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
    );
    this.#dir('home/.config');
    writeFileSync(
      join(this.home, '.config/mimeapps.list'),
      '[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\nx-scheme-handler/https=e2e-browser.desktop\n',
    );
  }

  /** The addresses the sandbox's browser was asked to open, in order. */
  browserOpened() {
    try {
      return readFileSync(this.browserLog, 'utf8').split('\n').filter(Boolean);
    } catch {
      return [];
    }
  }

  /** The environment the sandbox's browser was last started with, by name. */
  browserEnvironment() {
    try {
      const items = readFileSync(this.browserEnvLog, 'utf8').split('\0').filter(Boolean);
      return Object.fromEntries(items.map((item) => [item.slice(0, item.indexOf('=')), item.slice(item.indexOf('=') + 1)]));
    } catch {
      return {};
    }
  }

  /** The value of a variable in the environment a running process was started with. */
  static environmentOf(pid, name) {
    try {
      const prefix = `${name}=`;
      const item = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').find((i) => i.startsWith(prefix));
      return item === undefined ? undefined : item.slice(prefix.length);
    } catch {
      return undefined;
    }
  }

  #dir(name) {
    const path = join(this.root, name);
    mkdirSync(path, { recursive: true });
    return path;
  }

  /** The environment of the desk: nothing of the caller's CLI, home or data leaks in. */
  env(services) {
    return {
      HOME: this.home,
      XDG_DATA_HOME: this.data,
      XDG_CONFIG_HOME: join(this.home, '.config'),
      XDG_CACHE_HOME: join(this.home, '.cache'),
      TORVIN_CONFIG_DIR: this.config,
      PATH: [this.bin, dirname(process.execPath), '/usr/bin', '/bin'].join(':'),
      npm_config_registry: services.registry,
      TORVIN_DESK_DOWNLOAD_BASE: services.downloadBase,
      // No session bus and no accessibility bridge: otherwise GLib and GTK
      // start session daemons of their own that outlive the desk.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(this.root, 'no-session-bus')}`,
      NO_AT_BRIDGE: '1',
      ...(services.extra ?? {}),
    };
  }

  remove() {
    rmSync(this.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }

  /** Processes running with this sandbox's configuration in their environment: the desk, its WebKit processes, a CLI it started. */
  processes() {
    const marker = `TORVIN_CONFIG_DIR=${this.config}\0`;
    const found = [];
    for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
      try {
        if (readFileSync(`/proc/${pid}/environ`, 'latin1').includes(marker)) {
          const command = readFileSync(`/proc/${pid}/cmdline`, 'latin1').replace(/\0/g, ' ');
          found.push({ pid: Number(pid), name: readFileSync(`/proc/${pid}/comm`, 'utf8').trim(), command });
        }
      } catch {
        // gone already, or not ours to read
      }
    }
    return found;
  }
}

// A move of the driver's pointer to a point of the page (page coordinates).
const pointerAt = ({ x, y }) => ({ type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(x), y: Math.round(y) });

/** The desk's window with the page-level moves a user makes. */
export class DeskPage {
  static async open(deskBinary, env, shotsDir) {
    // The caller's own choice of CLI or runtime must not reach the desk.
    for (const name of ['TORVIN_BIN', 'TORVIN_NODE_BIN', 'TORVIN_CONFIG_DIR']) delete process.env[name];
    const session = await DeskSession.start({ desk: deskBinary, env });
    const page = new DeskPage(session, shotsDir);
    await page.until('return document.querySelector("#root .app") !== null', [], 'the page to render');
    // The checks read the terminal's text from the widget's DOM rows, which
    // only its DOM renderer has; set before the widget is first made.
    await page.js(`window.__torvinDeskRenderer = 'dom'; return null`);
    return page;
  }

  constructor(session, shotsDir) {
    this.session = session;
    this.shotsDir = shotsDir;
  }

  // The script's result travels inside an array: the shared client reads a
  // bare null result as the reply object itself.
  async js(script, args = []) {
    const [result] = await this.session.execute(`return [(() => {${script}\n})()];`, args);
    return result;
  }

  async until(script, args, what, timeoutMs = 30000) {
    return this.session.until(() => this.js(script, args), what, timeoutMs);
  }

  // Raw WebDriver calls the shared client does not wrap.
  async #element(path, body) {
    const res = await fetch(`${this.session.base}/session/${this.session.id}${path}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`WebDriver ${path}: ${res.status} ${await res.text()}`);
  }

  /** The window's outer size, and a new one (WebDriver's window rect). */
  async window() {
    const res = await fetch(`${this.session.base}/session/${this.session.id}/window/rect`);
    if (!res.ok) throw new Error(`WebDriver window/rect: ${res.status} ${await res.text()}`);
    return (await res.json()).value;
  }

  async setWindow(size) {
    await this.#element('/window/rect', size);
  }

  /** The first element matching `selector` whose trimmed text is `text`. */
  async find(selector, text) {
    const found = await this.js(
      `return [...document.querySelectorAll(arguments[0])].find((e) => arguments[1] === null || e.textContent.trim() === arguments[1]) ?? null`,
      [selector, text ?? null],
    );
    if (!found) throw new Error(`no ${selector}${text ? ` reading "${text}"` : ''}`);
    return elementId(found);
  }

  async click(selector, text) {
    await this.session.click(await this.find(selector, text));
  }

  /** Types into a field the way a user does: real key events through the driver. */
  async type(selector, text, { clear = false } = {}) {
    const element = await this.find(selector);
    if (clear) await this.#element(`/element/${element}/clear`, {});
    await this.#element(`/element/${element}/value`, { text });
  }

  async show(label) {
    const element = await this.js(
      `return [...document.querySelectorAll('nav.rail button')].find((b) => b.querySelector('.rail-label')?.textContent === arguments[0]) ?? null`,
      [label],
    );
    await this.session.click(elementId(element));
    await this.until(
      `return document.querySelector('nav.rail button.active .rail-label')?.textContent === arguments[0]`,
      [label],
      `the view ${label}`,
    );
  }

  text(selector) {
    return this.js(`return document.querySelector(arguments[0])?.textContent ?? null`, [selector]);
  }

  texts(selector) {
    return this.js(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)`, [selector]);
  }

  notice() {
    return this.js(`const n = document.querySelector('.content > .notice'); return n ? { text: n.textContent, ok: n.classList.contains('notice-ok') } : null`);
  }

  async untilNotice(text, timeoutMs) {
    return this.until(
      `return document.querySelector('.content > .notice')?.textContent === arguments[0]`,
      [text],
      `the notice "${text}"`,
      timeoutMs,
    );
  }

  /**
   * Records every text the notice line shows from now on, so that a progress
   * notice that lasts only a moment is still seen.
   */
  recordNotices() {
    return this.js(`
      const seen = [];
      let last = document.querySelector('.content > .notice')?.textContent ?? '';
      const note = () => {
        const now = document.querySelector('.content > .notice')?.textContent ?? '';
        if (now !== last) seen.push((last = now));
      };
      window.__e2eNoticeObserver?.disconnect();
      window.__e2eNoticeObserver = new MutationObserver(note);
      window.__e2eNoticeObserver.observe(document.querySelector('.content'), { childList: true, subtree: true, characterData: true });
      window.__e2eNotices = seen;
      return null;`);
  }

  recordedNotices() {
    return this.js('return window.__e2eNotices ?? []');
  }

  /** The terminal widget's visible rows, one text per row, trailing blanks cut. */
  terminalRows() {
    return this.js(`return [...document.querySelectorAll('.terminal-wrap .xterm-rows > div')].map((r) => r.textContent.replace(/\\s+$/, ''))`);
  }

  /** Waits for a row matching `pattern`, or for `pattern(rows)` to hold. */
  async untilTerminalShows(pattern, what, timeoutMs = 30000) {
    const holds = typeof pattern === 'function' ? pattern : (rows) => rows.some((row) => pattern.test(row));
    const until = Date.now() + timeoutMs;
    let rows;
    for (;;) {
      rows = await this.terminalRows();
      if (holds(rows)) return rows;
      if (Date.now() > until) throw new Error(`the terminal never showed ${what}; rows:\n${rows.filter(Boolean).join('\n')}`);
      await sleep(50);
    }
  }

  /**
   * Moves the pointer to each point in turn (page coordinates, as the page's
   * own layout gives them), as real input through the driver; `click` ends
   * with `count` presses and releases of the main button where it stopped.
   */
  async pointer(points, { click = false, count = 1 } = {}) {
    const press = click ? Array.from({ length: count }, () => [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }]).flat() : [];
    await this.#pointerActions([...points.map(pointerAt), ...press]);
  }

  /** Drags the main button from one point of the page to another, through the driver. */
  async drag(from, to) {
    await this.#pointerActions([pointerAt(from), { type: 'pointerDown', button: 0 }, pointerAt(to), { type: 'pointerUp', button: 0 }]);
  }

  // One sequence of real pointer input through the driver.
  #pointerActions(actions) {
    return this.#element('/actions', {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }],
    });
  }

  /**
   * A click of the X pointer's `button` (X's numbering: 2 is the middle one)
   * at a point of the page, as a real mouse gives it. WebKitWebDriver reports
   * the release of any button as one of the main button, so a middle click
   * cannot go through the driver. Where the page lies on the screen is found
   * by moving the pointer and seeing where the page says it is.
   */
  async xClick({ x, y }, button) {
    const xdotool = (...args) => execFileSync('xdotool', args.map(String)).toString();
    const window = xdotool('search', '--name', '^Torvin Desk$').trim().split('\n').at(-1);
    const geometry = Object.fromEntries(
      xdotool('getwindowgeometry', '--shell', window).trim().split('\n').map((line) => line.split('=')),
    );
    const probe = [Number(geometry.X) + 200, Number(geometry.Y) + 200];
    xdotool('mousemove', probe[0] + 1, probe[1] + 1);
    await this.js(
      `window.__pointerAt = null;
       addEventListener('mousemove', (e) => { window.__pointerAt = [e.clientX, e.clientY]; }, { once: true, capture: true });
       return null`,
    );
    xdotool('mousemove', ...probe);
    const [left, top] = await this.until('return window.__pointerAt', [], 'the page seeing the X pointer');
    xdotool('mousemove', Math.round(x + probe[0] - left), Math.round(y + probe[1] - top), 'click', button);
  }

  /**
   * Presses keys where the keyboard is now, as real key input through the
   * driver: each entry is a key, or an array of keys held together (a
   * modifier first).
   */
  async keys(presses) {
    const actions = [];
    for (const press of presses) {
      const chord = Array.isArray(press) ? press : [press];
      for (const key of chord) actions.push({ type: 'keyDown', value: key });
      for (const key of [...chord].reverse()) actions.push({ type: 'keyUp', value: key });
    }
    await this.#element('/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }

  /**
   * Keys as the X server gives them (xdotool's names, such as "ctrl+Next"),
   * to the desk's window brought to the front: keys that the window itself
   * might take before the page (tab keys) are tested as a user presses them.
   */
  async xKey(...keys) {
    const xdotool = (...args) => execFileSync('xdotool', args.map(String)).toString();
    const window = xdotool('search', '--name', '^Torvin Desk$').trim().split('\n').at(-1);
    xdotool('windowfocus', '--sync', window);
    xdotool('key', '--window', window, ...keys);
  }

  /** Keys into the terminal widget, through its own input element. */
  async typeInTerminal(text) {
    const element = await this.find('.terminal-wrap .xterm-helper-textarea');
    await this.#element(`/element/${element}/value`, { text });
  }

  /**
   * The desk's window as the X server shows it. WebKitWebDriver's own
   * screenshot never answers while the page holds a password field (with
   * WebKit's non-DMA-BUF renderer), so it is only the fallback.
   */
  async screenshot(name) {
    if (!this.shotsDir) return;
    mkdirSync(this.shotsDir, { recursive: true });
    const file = join(this.shotsDir, `${name}.png`);
    // The picture is of the last frame painted; wait for a fresh one.
    await this.session.executeAsync('requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](null)))');
    try {
      execFileSync('import', ['-window', 'Torvin Desk', file], { timeout: 20000, stdio: 'ignore' });
    } catch {
      writeFileSync(file, await this.session.screenshot());
    }
  }

  quit() {
    return this.session.quit();
  }
}
