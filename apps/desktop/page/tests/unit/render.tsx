import { render } from 'preact';
import { act } from 'preact/test-utils';
import { App } from '../../src/App';
import type { Store } from '../../src/store';

/** Renders the whole page for `store` into a fresh container; returns it with a teardown. */
export function renderPage(store: Store) {
  const root = document.createElement('div');
  document.body.append(root);
  act(() => render(<App store={store} />, root));
  return {
    root,
    unmount() {
      act(() => render(null, root));
      root.remove();
    },
  };
}

export function buttonByText(root: ParentNode, text: string): HTMLButtonElement {
  const button = [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);
  if (!button) throw new Error(`no button "${text}"`);
  return button;
}

export function keyDown(target: Element, init: KeyboardEventInit): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  act(() => {
    target.dispatchEvent(event);
  });
  return event;
}

export function typeInto(field: HTMLInputElement | HTMLTextAreaElement, value: string) {
  act(() => {
    field.value = value;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export { act };
