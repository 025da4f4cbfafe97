import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The packaged page is served from the desk's own scheme under a strict
// content-security policy: same-origin files only, nothing inline.
const sameOriginAssets = (): Plugin => ({
  name: 'torvin-desk:same-origin-assets',
  apply: 'build',
  transformIndexHtml: (html) => html.replace(/\s+crossorigin(?=[\s>])/g, ''),
});

export default defineConfig({
  base: '/',
  publicDir: false,
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  plugins: [sameOriginAssets()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    modulePreload: false,
    sourcemap: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    // The terminal widget (src/terminalWidget.ts, with xterm.js) becomes a
    // second script chunk of its own through its dynamic import.
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
  },
});
