import { afterEach, describe, expect, it } from 'vitest';
import { sharedSheetCount, shareWidgetStyles } from '../../src/terminalStyles';

// The two style elements as the widget's DOM renderer writes them into its
// element: rules scoped by its numbered class, and keyframes named after it.
const rowsCss = (n: number) => `.xterm-dom-renderer-owner-${n} .xterm-rows span { display: inline-block; }`;
const themeCss = (n: number, red = '#fb7185') =>
  `@keyframes blink_bar_${n} { 50% { box-shadow: none; } }` +
  `.xterm-dom-renderer-owner-${n} .xterm-rows.xterm-focus .xterm-cursor.xterm-cursor-bar { animation: blink_bar_${n} 1s step-end infinite; }` +
  `.xterm-dom-renderer-owner-${n} .xterm-fg-1 { color: ${red}; }`;

function widget(n: number, theme = themeCss(n)) {
  const element = document.createElement('div');
  element.className = `xterm xterm-dom-renderer-owner-${n}`;
  const screen = document.createElement('div');
  const styles = [rowsCss(n), theme].map((css) => {
    const style = document.createElement('style');
    style.textContent = css;
    screen.appendChild(style);
    return style;
  });
  element.appendChild(screen);
  document.body.appendChild(element);
  return { element, styles };
}

/** The text the document sees, not what the renderer reads back. */
function raw(style: HTMLStyleElement): string {
  let proto = Object.getPrototypeOf(style);
  while (!Object.getOwnPropertyDescriptor(proto, 'textContent')) proto = Object.getPrototypeOf(proto);
  return Object.getOwnPropertyDescriptor(proto, 'textContent')!.get!.call(style);
}
const headTexts = () => [...document.head.querySelectorAll('style')].map(raw);
const sharedClasses = (element: HTMLElement) => [...element.classList].filter((c) => c.startsWith('xterm-shared-'));

describe('terminal widget styles', () => {
  const undo: (() => void)[] = [];
  afterEach(() => {
    undo.splice(0).forEach((u) => u());
    document.head.replaceChildren();
    document.body.replaceChildren();
  });

  it('writes the rules of widgets that draw alike once, for a class they all carry', () => {
    const a = widget(1);
    const b = widget(2);
    undo.push(shareWidgetStyles(a.element), shareWidgetStyles(b.element));

    expect(sharedSheetCount()).toBe(2);
    expect(sharedClasses(a.element)).toEqual(sharedClasses(b.element));
    const shared = headTexts().filter(Boolean).join('\n');
    expect(shared).not.toMatch(/owner-\d|blink_bar_\d/);
    for (const cls of sharedClasses(a.element)) expect(shared).toContain(`.${cls} `);
    expect(shared).toMatch(/@keyframes (blink_bar_xterm-shared-\d+)[^]*animation: \1 /);
    // Out of the widget's element (which a tab switch moves), and empty.
    for (const style of [...a.styles, ...b.styles]) {
      expect(style.parentElement).toBe(document.head);
      expect(raw(style)).toBe('');
    }
    // The renderer still reads back what it wrote.
    expect(a.styles[1].textContent).toBe(themeCss(1));
  });

  it('gives a widget whose program changed its colours a sheet of its own, and takes it away once unused', () => {
    const a = widget(1);
    const b = widget(2);
    undo.push(shareWidgetStyles(a.element), shareWidgetStyles(b.element));
    const before = sharedClasses(a.element);

    b.styles[1].textContent = themeCss(2, '#ff0000'); // as after OSC 4
    expect(sharedSheetCount()).toBe(3);
    expect(sharedClasses(a.element)).toEqual(before);
    expect(sharedClasses(b.element)).not.toEqual(before);
    expect(headTexts().join('\n')).toContain('color: #ff0000');

    b.styles[1].textContent = themeCss(2); // the colours reset (OSC 104)
    expect(sharedSheetCount()).toBe(2);
    expect(sharedClasses(b.element)).toEqual(before);
    expect(headTexts().join('\n')).not.toContain('#ff0000');

    // The same text again changes nothing (every option change rewrites it).
    a.styles[0].textContent = rowsCss(1);
    expect(sharedClasses(a.element)).toEqual(before);
  });

  it('removes a shared sheet with the last widget that used it', () => {
    const a = widget(1);
    const b = widget(2);
    const undoA = shareWidgetStyles(a.element);
    const undoB = shareWidgetStyles(b.element);
    undoA();
    expect(sharedSheetCount()).toBe(2);
    undoB();
    expect(sharedSheetCount()).toBe(0);
    expect(headTexts().filter(Boolean)).toEqual([]);
  });
});
