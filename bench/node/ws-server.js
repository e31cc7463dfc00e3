// The node peer of the development server in the benchmarks: the `ws` package as a broadcast
// server is usually written, doing the same connect and heartbeat work. Each hello is answered
// with a "ready" that names a session and its secret, drawn from the system's generator; one
// sweep a second sends a heartbeat to every client that has been sent nothing for the interval.
// Prints its base URL on stdout once listening.
//   node ws-server.js HEARTBEAT_MS
'use strict';
const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const heartbeatMs = Number(process.argv[2] || 15000);
const heartbeat = JSON.stringify({ type: 'heartbeat' });
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });

function send(ws, text) {
  ws.send(text);
  ws.lastSent = Date.now();
}

wss.on('listening', () => {
  process.stdout.write(`http://127.0.0.1:${wss.address().port}\n`);
});

wss.on('connection', (ws) => {
  ws.ready = false;
  ws.on('message', (data, isBinary) => {
    if (ws.ready) return;
    let hello = null;
    try {
      hello = isBinary ? null : JSON.parse(data.toString());
    } catch (e) {
      hello = null;
    }
    if (!hello || hello.type !== 'hello' || typeof hello.user !== 'string') {
      send(ws, JSON.stringify({ type: 'error', message: 'not a hello' }));
      ws.close(1001);
      return;
    }
    const session = crypto.randomBytes(16).toString('hex');
    const secret = crypto.randomBytes(32).toString('hex');
    send(ws, JSON.stringify({ type: 'ready', heartbeatMs, session, resumed: false, secret }));
    ws.ready = true;
  });
});

setInterval(() => {
  const now = Date.now();
  for (const ws of wss.clients) {
    if (ws.ready && now - ws.lastSent >= heartbeatMs) send(ws, heartbeat);
  }
}, 1000);

process.on('SIGTERM', () => process.exit(0));
