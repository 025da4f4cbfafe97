// The idle-memory reference page (measure_desk): the desk's terminal widget
// alone, made as the desk's terminal view makes it (same module, options,
// add-ons and renderer choice), holding the same 1,000 lines the desk's
// sample prints. What any page of this kind pays (the widget's script, its
// buffer and rows, the CJK face of one line of text) and nothing else of the
// desk. measure_desk injects this bundle as a user script into
// widget_page.html.
import { createTerminalWidget } from '../apps/desktop/page/src/terminalWidget';

const LINES = 1000;
// The desk's pumps hand the widget at most 4 KiB per write.
const PIECE = 4096;

declare global {
  interface Window {
    // Settles with the widget's renderer once it has parsed every line.
    __widgetPageReady?: Promise<string>;
    // The size of the desk's terminal frame ("<width>x<height>" in CSS
    // pixels), so that the widget has as many rows and columns as there.
    __widgetFrame?: string;
  }
}

const frame = /^(\d+)x(\d+)$/.exec(window.__widgetFrame ?? '');
if (frame) {
  document.documentElement.style.setProperty('--frame-width', `${frame[1]}px`);
  document.documentElement.style.setProperty('--frame-height', `${frame[2]}px`);
}

window.__widgetPageReady = new Promise<string>((resolve) => {
  document.addEventListener('DOMContentLoaded', () => {
    const host = document.querySelector<HTMLElement>('.terminal-host');
    if (!host) return;
    const widget = createTerminalWidget();
    widget.attach(host);
    widget.fit();
    let text = '';
    for (let i = 1; i <= LINES; i++) text += `line ${i} of the idle-memory sample\n`;
    const writes: Promise<void>[] = [];
    for (let at = 0; at < text.length; at += PIECE) writes.push(widget.write(text.slice(at, at + PIECE)));
    void Promise.all(writes).then(() => resolve(widget.renderer()));
  });
});
