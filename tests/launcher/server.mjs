// A small static server for the launcher page: serves src/ on 127.0.0.1 at a port chosen at run
// time, with the content security policy that the program sends, its script hashes included.
import { createHash } from 'node:crypto';
import { readFile, readdir } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const SRC_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src');

export const BASE_POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// One 'sha256-…' entry for each script file of the page folder, platform-toolbar.js first.
export async function scriptHashes() {
  const names = (await readdir(SRC_DIR)).filter((name) => name.endsWith('.js'));
  names.sort((a, b) => (a === 'platform-toolbar.js' ? -1 : b === 'platform-toolbar.js' ? 1 : a.localeCompare(b)));
  const hashes = [];
  for (const name of names) {
    const digest = createHash('sha256').update(await readFile(path.join(SRC_DIR, name))).digest('base64');
    hashes.push(`'sha256-${digest}'`);
  }
  return hashes;
}

export async function startServer() {
  const policy = `${BASE_POLICY} ${(await scriptHashes()).join(' ')}`;
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    let key = decodeURIComponent(url.pathname);
    if (key === '/' || key === '') key = '/index.html';
    // The browser asks for a site icon on its own; the program's asset service has none either.
    if (key === '/favicon.ico') {
      response.writeHead(204).end();
      return;
    }
    const file = path.normalize(path.join(SRC_DIR, key));
    if (!file.startsWith(SRC_DIR + path.sep)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      const type = TYPES[path.extname(file)] || 'application/octet-stream';
      const headers = { 'Content-Type': type, 'Cache-Control': 'no-cache' };
      if (type.startsWith('text/html')) headers['Content-Security-Policy'] = policy;
      response.writeHead(200, headers).end(body);
    } catch (_) {
      response.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('absent');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    policy,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
