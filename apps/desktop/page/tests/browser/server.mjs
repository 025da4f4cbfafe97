// A tiny static server for the built page, on loopback only. It answers like the
// desk's window does: the root and unknown paths get the document, and every reply
// carries a strict content-security policy built from the script's digest.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, relative, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
};

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

/** Reads every file of `distDir` into memory, keyed by request path. */
export function loadDist(distDir) {
  const files = new Map();
  for (const path of walk(distDir)) {
    files.set('/' + relative(distDir, path).split(sep).join('/'), readFileSync(path));
  }
  return files;
}

export function contentSecurityPolicy(files) {
  const scripts = [...files]
    .filter(([path]) => path.endsWith('.js'))
    .map(([, body]) => `'sha256-${createHash('sha256').update(body).digest('base64')}'`);
  return [
    "default-src 'self'",
    `script-src 'self' ${scripts.join(' ')}`,
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    "connect-src 'self'",
    "object-src 'none'",
    "base-uri 'none'",
  ].join('; ');
}

export function serveDist(distDir) {
  const files = loadDist(distDir);
  const csp = contentSecurityPolicy(files);
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://localhost').pathname;
    const known = files.has(path) ? path : '/index.html';
    res.writeHead(200, {
      'content-type': TYPES[extname(known)] ?? 'application/octet-stream',
      'content-security-policy': csp,
      'cache-control': 'no-store',
    });
    res.end(files.get(known));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, files, close: () => new Promise((r) => server.close(r)) });
    });
  });
}
