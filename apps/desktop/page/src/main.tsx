import { render } from 'preact';
import './styles.css';
import { createCommandClient } from './api';
import { App } from './App';
import { createStore } from './store';

const store = createStore(createCommandClient());
render(<App store={store} />, document.getElementById('root')!);
void store.start();
