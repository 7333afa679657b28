// Stand-in for Tarnwick's web server, for building and testing the host
// without the real application. Node.js built-ins only.
//
//   GET  /                     a page that says what it is
//   GET  /api/vault/status     200 once listening
//   POST /api/sftp/upload?serverId=&path=&name=   raw body -> <remote>/<serverId>/<path>/<name>
//   GET  /api/sftp/download?serverId=&path=       <remote>/<serverId>/<path>
//
// Files stream both ways, so one of any size passes through a fixed amount
// of memory. An upload lands in a hidden file beside its target and is moved
// onto it only once its whole declared length has come: one that breaks
// off leaves the target as it was.
//
// The "remote servers" are folders: one per serverId under TWK_REMOTE_ROOT
// (default: remote/ under <tmpdir>/tarnwick-standin). Anything that would
// leave a server's folder is refused with 400.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');

const host = process.env.HOSTNAME || '127.0.0.1';
const port = Number.parseInt(process.env.PORT || '3000', 10);
const remoteRoot = path.resolve(
  process.env.TWK_REMOTE_ROOT || path.join(os.tmpdir(), 'tarnwick-standin', 'remote'));

const PAGE = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tarnwick web-server stand-in</title>
<style>
  html, body { margin: 0; height: 100%; }
  body {
    background: #1e6b52; color: #ffffff;
    font-family: sans-serif; display: flex; flex-direction: column;
    align-items: center; justify-content: center; text-align: center;
  }
  h1 { font-size: 64px; margin: 0 0 24px; }
  p { font-size: 28px; margin: 0; }
</style>
</head>
<body>
<h1>Tarnwick web-server stand-in</h1>
<p>The real web application is not bundled in this build.</p>
</body>
</html>
`;

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function serverFolder(serverId) {
  if (typeof serverId !== 'string' || serverId === '' || serverId === '.' || serverId === '..' ||
      /[\/\\\0]/.test(serverId)) {
    throw new HttpError(400, 'bad serverId');
  }
  return path.join(remoteRoot, serverId);
}

// A remote path (absolute or not, in the remote server's own terms) inside
// that server's folder.
function insideServer(serverId, remotePath) {
  const folder = serverFolder(serverId);
  if (typeof remotePath !== 'string' || remotePath.includes('\0')) {
    throw new HttpError(400, 'bad path');
  }
  const resolved = path.resolve(folder, '.' + path.sep + remotePath);
  const relative = path.relative(folder, resolved);
  if (relative === '..' || relative.startsWith('..' + path.sep) || path.isAbsolute(relative)) {
    throw new HttpError(400, 'path leaves the server folder');
  }
  return resolved;
}

function fileName(name) {
  if (typeof name !== 'string' || name === '' || name === '.' || name === '..' ||
      /[\/\\\0]/.test(name)) {
    throw new HttpError(400, 'bad name');
  }
  return name;
}

function fsStatus(error) {
  switch (error.code) {
    case 'ENOENT': return 404;
    case 'EISDIR': case 'ENOTDIR': case 'EEXIST': return 400;
    case 'EACCES': case 'EPERM': return 403;
    default: return 500;
  }
}

// Big steps: a large file then passes in fewer reads and writes.
const CHUNK = 1024 * 1024;
let uploads = 0;

async function upload(query, request) {
  const dir = insideServer(query.get('serverId'), query.get('path') ?? '');
  const name = fileName(query.get('name'));
  const target = path.join(dir, name);
  const partial = path.join(dir, `.${name}.upload-${process.pid}-${uploads++}`);
  let size = 0;
  try {
    await fs.promises.mkdir(dir, { recursive: true });
    const out = fs.createWriteStream(partial, { flags: 'wx', highWaterMark: CHUNK });
    await pipeline(request, out);
    size = out.bytesWritten;
    // The parser ends the body early, without an error, when the client
    // closes its side: only a whole message is an upload.
    if (!request.complete) throw new HttpError(400, 'upload failed: the body broke off');
    await fs.promises.rename(partial, target);
  } catch (error) {
    await fs.promises.rm(partial, { force: true });
    if (error instanceof HttpError) throw error;
    throw new HttpError(fsStatus(error), `upload failed: ${error.message}`);
  }
  return { status: 200, type: 'application/json', body: JSON.stringify({ ok: true, size }) };
}

async function download(query) {
  const target = insideServer(query.get('serverId'), query.get('path') ?? '');
  let handle;
  try {
    handle = await fs.promises.open(target, 'r');
    const stats = await handle.stat();
    if (stats.isDirectory()) {
      throw Object.assign(new Error('EISDIR: illegal operation on a directory, read'),
        { code: 'EISDIR' });
    }
    return {
      status: 200, type: 'application/octet-stream', length: stats.size,
      stream: handle.createReadStream({ highWaterMark: CHUNK }),
    };
  } catch (error) {
    await handle?.close();
    throw new HttpError(fsStatus(error), `download failed: ${error.message}`);
  }
}

async function route(request) {
  const url = new URL(request.url, 'http://127.0.0.1');
  const key = `${request.method} ${url.pathname}`;
  switch (key) {
    case 'GET /':
      return { status: 200, type: 'text/html; charset=utf-8', body: PAGE };
    case 'GET /api/vault/status':
      // Polled by the application's own start page, which runs at
      // twk://localhost and may read the answer only when allowed to.
      return {
        status: 200, type: 'application/json', body: '{"status":"ready"}',
        headers: { 'Access-Control-Allow-Origin': 'twk://localhost' },
      };
    case 'POST /api/sftp/upload':
      return upload(url.searchParams, request);
    case 'GET /api/sftp/download':
      return download(url.searchParams);
    default:
      throw new HttpError(404, 'not found');
  }
}

const server = http.createServer((request, response) => {
  route(request).then(
    (answer) => {
      const headers = { 'Content-Type': answer.type, ...answer.headers };
      if (answer.stream) {
        headers['Content-Length'] = answer.length;
        response.writeHead(answer.status, headers);
        // A read that fails midway cuts the body short, which the client
        // sees as a broken answer rather than a whole one.
        pipeline(answer.stream, response).catch(() => response.destroy());
        return;
      }
      response.writeHead(answer.status, headers);
      response.end(answer.body);
    },
    (error) => {
      const status = error instanceof HttpError ? error.status : 500;
      // The request body may not have been read; drain it so the client
      // gets the answer rather than a reset connection.
      request.resume();
      response.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
      response.end(error.message);
    });
});

server.on('error', (error) => {
  console.error(`web server stand-in: ${error.message}`);
  process.exit(1);
});
server.listen(port, host);

function shutDown() {
  server.close(() => process.exit(0));
  server.closeAllConnections();
}
process.on('SIGTERM', shutDown);
process.on('SIGINT', shutDown);
