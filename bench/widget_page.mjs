// Builds the idle-memory reference page for measure_desk: the terminal widget
// module of the desk's page bundled into one script (the WebGL add-on stays a
// dynamic import, fetched only where a GPU draws, as in the desk), and a
// document with the widget's stylesheet, its frame and one line of Chinese
// text in the page's font.
//
//   node bench/widget_page.mjs <out-dir>   writes widget_page.js and widget_page.html
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = join(here, '..', 'apps', 'desktop', 'page');
const requireFromPage = createRequire(join(pageDir, 'package.json'));
const esbuild = requireFromPage('esbuild');
const out = process.argv[2];
if (!out) {
  console.error('usage: node bench/widget_page.mjs <out-dir>');
  process.exit(2);
}
mkdirSync(out, { recursive: true });

await esbuild.build({
  entryPoints: [join(here, 'widget_page.ts')],
  bundle: true,
  minify: true,
  format: 'iife',
  target: 'es2022',
  external: ['@xterm/addon-webgl'],
  outfile: join(out, 'widget_page.js'),
  logLevel: 'warning',
});

// The desk's own rules for the page's font and the terminal's frame
// (apps/desktop/page/src/styles.css); the frame takes the size of the desk's
// (measure_desk passes it on), or about that size by default.
const xtermCss = readFileSync(requireFromPage.resolve('@xterm/xterm/css/xterm.css'), 'utf8');
const html = `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>widget</title>
<style>
${xtermCss}
:root { font-family: -apple-system, BlinkMacSystemFont, Segoe UI, sans-serif; }
body { margin: 0; }
.terminal-wrap { width: var(--frame-width, 800px); height: var(--frame-height, 560px); background: #0a0f1e; overflow: hidden; padding: 10px 12px; box-sizing: border-box; }
.terminal-host { height: 100%; }
.terminal-wrap .xterm .xterm-helper-textarea { white-space: pre; }
</style>
</head>
<body>
<p>终端会话运行中，已输出一千行</p>
<div class="terminal-wrap"><div class="terminal-host"></div></div>
</body>
</html>
`;
writeFileSync(join(out, 'widget_page.html'), html);
