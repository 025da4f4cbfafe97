// The desk's outside services, faked on loopback: the npm registry's latest
// version of the CLI, the download site's manifest, and a chat-completions
// service. One HTTP server answers all three under separate base paths.
import { createServer } from 'node:http';

export const NPM_LATEST = '9.9.9';
export const MANIFEST = {
  version: '0.3.0',
  notes: '修复终端在窄窗口下的显示问题。',
  downloads: {
    macos: {
      zeprin: {
        url: null, // filled in with the server's own address
        sha256: '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08',
        size: 1572864,
      },
    },
  },
};
// A chat message holding this marker gets a server error instead of a reply.
export const FAIL_MARKER = '[请失败]';
export const FAIL_BODY = 'service down';

const MAX_BODY = 1 << 20;

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        reject(new Error('request body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

// The reply names the mode the desk's request was in: "agent" requests carry
// the workspace block in their system text.
function chatReply(request) {
  const [system, user] = request.messages ?? [];
  const mode = typeof system?.content === 'string' && system.content.includes('\n\n工作区: ') ? 'agent' : 'chat';
  return `收到(${mode})：${user?.content ?? ''}`;
}

async function answerChat(req, res, log) {
  let request;
  try {
    request = JSON.parse(await readBody(req));
  } catch {
    res.writeHead(400).end('bad request');
    return;
  }
  log.push({ authorization: req.headers.authorization ?? null, body: request });
  const user = request.messages?.[1]?.content ?? '';
  if (user.includes(FAIL_MARKER)) {
    res.writeHead(500, { 'content-type': 'text/plain; charset=utf-8' });
    res.end(FAIL_BODY);
    return;
  }
  sendJson(res, 200, { choices: [{ index: 0, message: { role: 'assistant', content: chatReply(request) } }] });
}

// How long the slow download site takes to answer: the desk's start is long
// over by then.
export const SLOW_SITE_MS = 3000;

/** Starts the services on 127.0.0.1; `close()` ends them. */
export async function startServices() {
  const chatRequests = [];
  const slowSiteRequests = [];
  let manifest = null;
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    if (req.method === 'GET' && path === '/registry/torvin/latest') {
      sendJson(res, 200, { name: 'torvin', version: NPM_LATEST });
    } else if (req.method === 'GET' && path === '/site/downloads/latest.json') {
      sendJson(res, 200, manifest);
    } else if (req.method === 'GET' && path === '/slow-site/downloads/latest.json') {
      slowSiteRequests.push(Date.now());
      setTimeout(() => sendJson(res, 200, manifest), SLOW_SITE_MS);
    } else if (req.method === 'POST' && path === '/chat/v1/chat/completions') {
      answerChat(req, res, chatRequests).catch(() => res.destroy());
    } else {
      sendJson(res, 404, { message: 'not found' });
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const origin = `http://127.0.0.1:${server.address().port}`;
  manifest = structuredClone(MANIFEST);
  manifest.downloads.macos.zeprin.url = `${origin}/site/downloads/TorvinDesk-0.3.0.dmg`;
  return {
    registry: `${origin}/registry/`,
    downloadBase: `${origin}/site`,
    slowDownloadBase: `${origin}/slow-site`,
    chatBase: `${origin}/chat/v1`,
    manifest,
    chatRequests,
    slowSiteRequests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}

/** A loopback address on which nothing listens (a port bound, then let go). */
export async function unreachableBase() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return `http://127.0.0.1:${port}`;
}
