'use strict';
// The relay on Node's ws package, as most people would write it: every
// envelope is decoded and written again once, then sent to every other client
// in the order in which they connected. permessage-deflate is accepted when a
// client offers it. With --tls CERT KEY it serves TLS: ws behind Node's https
// server.
const fs = require('fs');
const https = require('https');
const { WebSocketServer, WebSocket } = require('ws');
const { RELAYED, decode, encode, parseArguments } = require('./events');

const { port, tls } = parseArguments();
const clients = new Set();  // insertion order is connection order

const options = { perMessageDeflate: true, maxPayload: 64 * 1024 * 1024 };
let httpsServer = null;
if (tls) {
  httpsServer = https.createServer({ cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) });
  options.server = httpsServer;
} else {
  options.host = '0.0.0.0';
  options.port = port;
}
const server = new WebSocketServer(options);

server.on('connection', (socket) => {
  clients.add(socket);
  socket.on('message', (message, isBinary) => {
    let envelope;
    try {
      if (isBinary) throw new Error('binary message');
      envelope = decode(message.toString('utf8'));
    } catch (error) {
      console.log(`Error: ${error.message}`);
      socket.close();
      return;
    }
    if (!RELAYED.has(envelope.event)) return;
    const out = Buffer.from(encode(envelope.event, envelope.data));
    for (const peer of clients) {
      if (peer !== socket && peer.readyState === WebSocket.OPEN) peer.send(out, { binary: false });
    }
  });
  socket.on('close', () => clients.delete(socket));
  socket.on('error', () => {});
});

const listening = () => console.error(
  `ws relay (ws ${require('ws/package.json').version}) on 0.0.0.0:${port}${tls ? ' over TLS' : ''}`);
if (httpsServer) {
  httpsServer.listen(port, '0.0.0.0', listening);
} else {
  server.on('listening', listening);
}
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
