// One stylesheet for every terminal widget that draws alike. The widget's DOM
// renderer writes two style elements of its own into its element: a few
// rules for its rows, and its colours (some 800 rules, one for each colour of
// the 256-colour palette and its dim and background forms), each rule scoped
// to that one widget by a class with its number. Parsed, the colours take
// over a megabyte a widget; and since they sit inside the widget's element,
// a tab switch took them out of the document and put the other widget's in,
// which made the web view parse them again and restyle the whole page before
// the other tab could be drawn.
//
// Here the widget's style elements live in the document's head, out of the
// element that a tab switch moves, and stay empty while their text is that of
// another widget but for the widget's number: the rules are then written
// once, for a class that every widget with that text carries. A widget whose
// program changed its colours (OSC 4, 10, 11) writes a text of its own and
// gets a sheet of its own; one nobody uses any more is taken away.

/** The class the widget's renderer scopes its rules with (a number follows). */
const OWNER = /\.xterm-dom-renderer-owner-\d+/g;
/** The renderer's blinking cursors: keyframes named after the widget's number. */
const KEYFRAMES = /\b(blink_(?:underline|bar|block))_\d+\b/g;

/** The document's own text of a style element, past the property set on it below. */
function textProperty(style: HTMLStyleElement): PropertyDescriptor {
  for (let proto = Object.getPrototypeOf(style); proto; proto = Object.getPrototypeOf(proto)) {
    const found = Object.getOwnPropertyDescriptor(proto, 'textContent');
    if (found) return found;
  }
  throw new Error('a style element without textContent');
}
const setText = (style: HTMLStyleElement, css: string) => textProperty(style).set!.call(style, css);

interface SharedSheet {
  className: string;
  element: HTMLStyleElement;
  users: number;
}

// By text with the widget's own names taken out.
const sheets = new Map<string, SharedSheet>();
let sheetNumber = 0;

/** The text with each widget's own names replaced by `className`'s. */
export function sharedText(css: string, className: string): string {
  return css.replace(OWNER, `.${className}`).replace(KEYFRAMES, `$1_${className}`);
}

/** The key of a text: the same for two widgets' texts that differ only in their numbers. */
const keyOf = (css: string) => sharedText(css, 'x');

function take(key: string, css: string, doc: Document): SharedSheet {
  let sheet = sheets.get(key);
  if (!sheet) {
    const className = `xterm-shared-${++sheetNumber}`;
    const element = doc.createElement('style');
    setText(element, sharedText(css, className));
    doc.head.appendChild(element);
    sheet = { className, element, users: 0 };
    sheets.set(key, sheet);
  }
  sheet.users++;
  return sheet;
}

function release(key: string) {
  const sheet = sheets.get(key);
  if (!sheet || --sheet.users > 0) return;
  sheet.element.remove();
  sheets.delete(key);
}

/**
 * Moves the style elements the widget's renderer put into `widget` (its
 * element, once opened) to the document's head and shares their rules with
 * every widget that writes the same. Returns what undoes it when the widget
 * is disposed.
 */
export function shareWidgetStyles(widget: HTMLElement): () => void {
  const doc = widget.ownerDocument;
  const releases: (() => void)[] = [];
  for (const style of widget.querySelectorAll('style')) {
    let key: string | null = null;
    let own = '';
    const use = (css: string) => {
      const next = keyOf(css);
      if (next === key) return;
      if (key !== null) {
        widget.classList.remove(sheets.get(key)!.className);
        release(key);
      }
      key = next;
      widget.classList.add(take(next, css, doc).className);
      own = css;
      // The shared sheet holds the rules: the widget's own element stays empty.
      setText(style, '');
    };
    use(style.textContent ?? '');
    // The renderer rewrites its text whenever an option or a colour changes.
    Object.defineProperty(style, 'textContent', {
      configurable: true,
      get: () => own,
      set: (css: string) => use(String(css ?? '')),
    });
    doc.head.appendChild(style);
    releases.push(() => {
      if (key === null) return;
      widget.classList.remove(sheets.get(key)!.className);
      release(key);
      key = null;
    });
  }
  return () => releases.forEach((undo) => undo());
}

/** How many shared sheets the document holds (for tests). */
export const sharedSheetCount = () => sheets.size;
