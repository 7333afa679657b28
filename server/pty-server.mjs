// Stand-in for Tarnwick's PTY server: listens on PTY_PORT (127.0.0.1) and
// echoes every byte back. Node.js built-ins only.
import net from 'node:net';

const port = Number.parseInt(process.env.PTY_PORT || '3099', 10);
const sockets = new Set();

const server = net.createServer((socket) => {
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
  socket.on('error', () => {});
  socket.pipe(socket);
});

server.on('error', (error) => {
  console.error(`PTY server stand-in: ${error.message}`);
  process.exit(1);
});
server.listen(port, '127.0.0.1');

function shutDown() {
  server.close(() => process.exit(0));
  for (const socket of sockets) socket.destroy();
}
process.on('SIGTERM', shutDown);
process.on('SIGINT', shutDown);
