import { render } from 'preact';
import './styles.css';
import { createCommandClient } from './api';
import { App } from './App';
import { createStore } from './store';

/**
 * How long the first render waits for the start load. Its commands answer a
 * few milliseconds after they are sent, but a page that has already rendered
 * is busy laying out and painting its first frame by then (about 100 ms on a
 * machine without a GPU), and only afterwards applies the results and lays out
 * and paints the window a second time. Rendered with the results, the window
 * is complete in one frame. A command that takes longer does not hold the
 * window back: its result is applied when it arrives, as before.
 */
const FIRST_RENDER_WAIT_MS = 100;

const store = createStore(createCommandClient());
let rendered = false;
const renderApp = () => {
  if (rendered) return;
  rendered = true;
  render(<App store={store} />, document.getElementById('root')!);
};
const waiting = setTimeout(renderApp, FIRST_RENDER_WAIT_MS);
void store.start(() => {
  clearTimeout(waiting);
  renderApp();
});
