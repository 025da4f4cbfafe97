// The terminal widget and its add-ons. This module is its own script chunk,
// loaded when the terminal view first opens, so that the first view does not
// parse the widget. Once made, the widget lives for the rest of the page: a
// view switch only moves its element out of the document and back in, so
// nothing it holds (scroll-back, a full-screen program's screen) is lost.
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon, type ISearchOptions } from '@xterm/addon-search';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Terminal, type ITerminalOptions } from '@xterm/xterm';
import type { TerminalMode } from './api';
import { moveFocus } from './focusOrder';
import { isWebLink } from './format';
import { progressOf, type TerminalProgress } from './operations/terminalTabs';
import { shareWidgetStyles } from './terminalStyles';

export const TERMINAL_OPTIONS: ITerminalOptions = {
  cursorBlink: true,
  convertEol: true,
  fontFamily: 'SFMono-Regular, Consolas, Menlo, monospace',
  fontSize: 13,
  lineHeight: 1.35,
  letterSpacing: 0,
  theme: {
    background: '#0a0f1e',
    foreground: '#d6deeb',
    cursor: '#93c5fd',
    selectionBackground: '#1d4ed866',
    black: '#0f172a',
    red: '#fb7185',
    green: '#34d399',
    yellow: '#fbbf24',
    blue: '#60a5fa',
    magenta: '#c084fc',
    cyan: '#22d3ee',
    white: '#e5e7eb',
  },
};

export type RendererKind = 'webgl' | 'dom';

export interface TerminalSize {
  cols: number;
  rows: number;
}

/** Where the find bar's search stands: the match shown (from 1; 0 for none) of how many. */
export interface FindResults {
  index: number;
  count: number;
}

/** More matches than this are counted as "this many or more" (the search add-on stops there). */
export const FIND_LIMIT = 1000;

// Every match on a dark blue, the one found on amber. The widget takes
// decoration colours only as #RRGGBB.
const FIND_OPTIONS: ISearchOptions = {
  decorations: {
    matchBackground: '#1e3a8a',
    matchOverviewRuler: '#60a5fa',
    activeMatchBackground: '#b45309',
    activeMatchBorder: '#fbbf24',
    activeMatchColorOverviewRuler: '#fbbf24',
  },
};

export interface TerminalWidget {
  /** Shows the widget in `container` (the first time it opens there). */
  attach(container: HTMLElement): void;
  /** Takes the widget out of the document; it keeps parsing what it is given. */
  detach(): void;
  /** Resolves once the widget has parsed `data`. */
  write(data: string): Promise<void>;
  writeln(text: string): void;
  clear(): void;
  /**
   * A full terminal reset, after whatever was written before it: modes that a
   * program set and did not undo (a hidden cursor, the alternate screen, mouse
   * reporting) end, and the screen and scroll-back are emptied. What follows
   * is the output of a session in `mode`.
   */
  reset(mode: TerminalMode): void;
  /** Fits the widget to its container; false when the container has no size. */
  fit(): boolean;
  size(): TerminalSize;
  /** Takes the keyboard, so that typing goes to the session. */
  focus(): void;
  onData(handler: (data: string) => void): void;
  onResize(handler: (size: TerminalSize) => void): void;
  /** The title the program sets (OSC 0 and 2). */
  onTitle(handler: (title: string) => void): void;
  /** The program rang the bell (BEL). */
  onBell(handler: () => void): void;
  /** Progress the program reports (OSC 9;4); null when it clears it. */
  onProgress(handler: (progress: TerminalProgress | null) => void): void;
  /** Finds `text` in the scroll-back after (or before) the last match, scrolls to it and marks every match. */
  find(text: string, direction: 'next' | 'previous', incremental?: boolean): void;
  /** Takes the marks of the search away. */
  endFind(): void;
  onFindResults(handler: (results: FindResults) => void): void;
  dispose(): void;
  renderer(): RendererKind;
  /** The widget's own screen-reader mode: its rows and new output in an accessibility tree of their own. */
  setScreenReaderMode(on: boolean): void;
}

/** The widget's inner renderer service, where it pauses drawing while its element is not seen. */
interface InnerTerminal {
  _core?: { _renderService?: { _handleIntersectionChange?(entry: { isIntersecting: boolean; intersectionRatio: number }): void } };
}

/**
 * Whether WebGL runs on a GPU here. Drawn in software (llvmpipe and the like,
 * as on machines without a GPU) the WebGL renderer was measured at a fifth of
 * the DOM renderer's rate, so it is used only on real hardware. WebKit masks
 * the GPU's name, so the desk itself turns WebGL off where it finds no GPU;
 * the name check still serves browsers that tell it.
 */
function hardwareWebgl(): boolean {
  try {
    const gl = document.createElement('canvas').getContext('webgl2');
    if (!gl) return false;
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const renderer = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    return !/llvmpipe|softpipe|swiftshader|software|swrast/i.test(renderer);
  } catch {
    return false;
  }
}

/**
 * Opens a web address the user clicked in the terminal, as a link the click
 * follows: the desk sends a followed web link to the system's browser. It must
 * be followed from within the click, which is the gesture the desk asks for;
 * a script's `window.open` never reaches the desk (WebKit asks it for a new
 * window, which it never makes).
 */
function openWebLink(event: MouseEvent, uri: string) {
  if (event.button !== 0 || !isWebLink(uri)) return;
  const link = document.createElement('a');
  link.href = uri;
  link.target = '_blank';
  link.rel = 'noopener noreferrer';
  link.click();
}

/**
 * A middle click pastes the primary selection, as in every terminal on Linux.
 * WebKitGTK fires that paste event with no text in its clipboard data and only
 * inserts the text into the widget's hidden input field, an insertion the
 * widget ignores; so the text is taken from the insertion. A paste whose event
 * carried the text (Ctrl+Shift+V, the Edit menu) is the widget's own, and its
 * insertion is left alone so that it is not sent twice.
 */
function pasteInsertedText(term: Terminal, input: HTMLTextAreaElement) {
  let widgetPasted = false;
  input.addEventListener(
    'paste',
    (event) => {
      widgetPasted = (event.clipboardData?.getData('text/plain') ?? '') !== '';
    },
    true,
  );
  input.addEventListener('input', (event) => {
    const { inputType, data } = event as InputEvent;
    if (inputType !== 'insertFromPaste') return;
    const handled = widgetPasted;
    widgetPasted = false;
    if (handled || !data) return;
    // The widget reads typing from this field; the pasted text must not stay.
    input.value = '';
    term.paste(data);
  });
}

/**
 * The renderer, unless the caller names one: WebGL where the web view runs it
 * on a GPU, the widget's own DOM renderer otherwise and after a lost context.
 */
export function createTerminalWidget(preferred?: RendererKind, size?: TerminalSize): TerminalWidget {
  // Links open with a click in the browser: those a program marks in its
  // output (OSC 8) and web addresses in the text. Without a handler of its own
  // the widget would ask in an English dialog and then open a window, which the
  // desk never makes. Hovering a link names its address, since a marked
  // link's text need not be the address it goes to.
  const showAddress = (uri: string | null) => {
    if (uri === null) term.element?.removeAttribute('title');
    else term.element?.setAttribute('title', uri);
  };
  const linkHover = {
    hover: (_event: MouseEvent, uri: string) => showAddress(uri),
    leave: () => showAddress(null),
  };
  // The Unicode handling below is among the widget's proposed interfaces.
  // A tab's widget starts at the size of the one shown, so that its program's
  // first output is laid out as it will be seen.
  const term = new Terminal({ ...TERMINAL_OPTIONS, ...size, allowProposedApi: true, linkHandler: { activate: openWebLink, ...linkHover } });
  const fitAddon = new FitAddon();
  term.loadAddon(fitAddon);
  const search = new SearchAddon({ highlightLimit: FIND_LIMIT });
  term.loadAddon(search);
  // Characters take the columns that the programs here count for them: with
  // the widget's own Unicode 6 tables an emoji or a wide symbol (✅, ⚡) takes
  // one column where the C library, Python and Node.js count two, so every
  // such character moves a program's cursor and the widget's apart, and the
  // glyph covers the character after it.
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  term.loadAddon(new WebLinksAddon(openWebLink, linkHover));
  let renderer: RendererKind = 'dom';
  let opened = false;
  let unshareStyles = () => {};
  // Holds the widget's element while the view is elsewhere.
  let parked: HTMLElement | null = null;

  // Ctrl+Shift+C copies the selection, as in the terminals of Linux desktops
  // (Ctrl+C stays the interrupt the program expects). The copy goes through
  // the document's copy command, whose event the widget answers with its
  // selection; a key press is the user gesture WebKit asks of it.
  term.attachCustomKeyEventHandler((event) => {
    // Ctrl+Tab and Ctrl+Shift+Tab take the keyboard out of the terminal to
    // the next or previous control, as GTK's widgets that use Tab themselves
    // do; the session gets nothing for them. Tab stays the program's.
    // (With Shift, WebKitGTK names the key "Unidentified": its code is still Tab.)
    if ((event.key === 'Tab' || event.code === 'Tab') && event.ctrlKey && !event.altKey && !event.metaKey) {
      event.preventDefault();
      if (event.type === 'keydown' && term.element) moveFocus(term.element, event.shiftKey ? -1 : 1);
      return false;
    }
    if (event.type !== 'keydown' || !event.ctrlKey || !event.shiftKey || event.altKey || event.metaKey) return true;
    if (event.code !== 'KeyC' || !term.hasSelection()) return true;
    document.execCommand('copy');
    event.preventDefault();
    return false;
  });

  // The WebGL add-on is a script chunk of its own, fetched only where it is
  // used: without a GPU the page never parses or keeps it. The widget draws
  // with its DOM renderer until the add-on has loaded.
  const useWebgl = async () => {
    try {
      const { WebglAddon } = await import('@xterm/addon-webgl');
      // The drawing buffer is kept, so each frame is shown when drawn and not
      // one draw late (as seen with the add-on's defaults in WebKitGTK).
      const webgl = new WebglAddon(true);
      webgl.onContextLoss(() => {
        webgl.dispose();
        renderer = 'dom';
      });
      term.loadAddon(webgl);
      renderer = 'webgl';
    } catch {
      renderer = 'dom';
    }
  };

  return {
    attach(container) {
      if (!opened) {
        opened = true;
        term.open(container);
        if (term.element) unshareStyles = shareWidgetStyles(term.element);
        if (term.textarea) pasteInsertedText(term, term.textarea);
        if (preferred === 'webgl' || (preferred === undefined && hardwareWebgl())) void useWebgl();
      } else if (term.element && term.element.parentElement !== container) {
        container.appendChild(term.element);
        parked = null;
        // Out of the document the renderer pauses, and it hears that it is
        // back only from an intersection observer, after the next frame has
        // been drawn: that frame would show the rows as they were when the
        // tab was hidden, not the output that came since. It is told at once
        // (through the same inner object the fit add-on reads), so that the
        // refresh draws the rows into the first frame.
        const renderService = (term as unknown as InnerTerminal)._core?._renderService;
        renderService?._handleIntersectionChange?.({ isIntersecting: true, intersectionRatio: 1 });
        term.refresh(0, term.rows - 1);
      }
    },
    detach() {
      const element = term.element;
      if (!element || element.parentElement === null) return;
      parked = element;
      element.remove();
    },
    write: (data) => new Promise<void>((resolve) => term.write(data, resolve)),
    writeln: (text) => term.writeln(text),
    clear: () => term.clear(),
    // Through the write queue, so that output still waiting to be parsed
    // cannot set a mode again after the reset. The widget's full reset (RIS)
    // leaves a hidden cursor hidden; the soft reset after it shows it again.
    //
    // On pipes a bare line feed also returns to the first column, as a CLI
    // writing plain text expects. A pseudo-terminal's line discipline has
    // already made that choice: a program there sends a bare line feed to go
    // one row down in the same column (curses moves the cursor that way, and
    // a full-screen program clears the right-hand part of the rows below with
    // it). The switch takes effect where the reset is parsed, so output of the
    // previous session still queued keeps its own.
    reset: (mode) =>
      term.write('\x1bc\x1b[!p', () => {
        term.options.convertEol = mode === 'pipes';
      }),
    fit() {
      if (parked || !term.element?.isConnected) return false;
      try {
        fitAddon.fit();
        return true;
      } catch {
        // A container without a size has nothing to fit to.
        return false;
      }
    },
    size: () => ({ cols: term.cols, rows: term.rows }),
    focus: () => term.focus(),
    onData: (handler) => void term.onData(handler),
    onResize: (handler) => void term.onResize(({ cols, rows }) => handler({ cols, rows })),
    onTitle: (handler) => void term.onTitleChange(handler),
    onBell: (handler) => void term.onBell(handler),
    onProgress(handler) {
      // OSC 9 is also a plain notification, which is the desk's to see: only
      // a progress report is taken here.
      term.parser.registerOscHandler(9, (data) => {
        const progress = progressOf(data);
        if (progress === undefined) return false;
        handler(progress);
        return true;
      });
    },
    find(text, direction, incremental = false) {
      const options = { ...FIND_OPTIONS, incremental };
      const found = direction === 'next' ? search.findNext(text, options) : search.findPrevious(text, options);
      // The add-on scrolls only to a match it finds off the screen it knows;
      // after the window changed size its rows are laid out anew, so the
      // match found (it is selected) is brought into view here as well.
      const at = term.getSelectionPosition();
      const top = term.buffer.active.viewportY;
      if (found && at && (at.start.y < top || at.start.y >= top + term.rows)) {
        term.scrollToLine(Math.max(0, at.start.y - (term.rows >> 1)));
      }
    },
    endFind() {
      search.clearDecorations();
      term.clearSelection();
    },
    onFindResults: (handler) =>
      void search.onDidChangeResults(({ resultIndex, resultCount }) =>
        handler({ index: resultIndex + 1, count: resultCount }),
      ),
    dispose() {
      unshareStyles();
      term.dispose();
    },
    renderer: () => renderer,
    setScreenReaderMode(on) {
      if (term.options.screenReaderMode !== on) term.options.screenReaderMode = on;
    },
  };
}
