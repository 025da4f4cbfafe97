import { render } from 'preact';
import './styles.css';
import { createCommandClient } from './api';
import { App } from './App';
import { createStore } from './store';

const store = createStore(createCommandClient());
render(<App store={store} />, document.getElementById('root')!);
// After the start load, whose reads the desk ran ahead of any other call.
void store.start().finally(() => {
  void store.loadScreenReaderMode();
  // A view shown by its key takes the keyboard to its content, unless a
  // running terminal took it (the terminal view gives it to the session).
  store.client
    .onShowView((view) => {
      if (!store.showView(view)) return;
      requestAnimationFrame(() => {
        const content = document.querySelector<HTMLElement>('main.content');
        if (content && !content.contains(document.activeElement)) content.focus();
      });
    })
    .catch(() => {});
});
