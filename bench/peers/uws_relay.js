'use strict';
// The relay on uWebSockets.js through its fastest path: every client
// subscribes to one topic, and a sender publishes to it, which leaves the
// sender out. Every envelope is decoded and written again once.
// permessage-deflate is accepted when offered, with one shared compressor.
// With --tls CERT KEY it serves TLS through SSLApp (uWebSockets' own TLS).
const path = require('path');
const { RELAYED, decode, encode, parseArguments } = require('./events');

// The native module itself: the package's entry point quietly falls back to a
// JavaScript imitation when it cannot load it, and that is not what we measure.
const packageDir = path.dirname(require.resolve('@trufflesuite/uws-js-unofficial/package.json'));
const binary = path.join(packageDir, 'dist',
  `uws_${process.platform}_${process.arch}_${process.versions.modules}.node`);
const uWS = require(binary);

const { port, tls } = parseArguments();
const TOPIC = 'relay';

const app = tls ? uWS.SSLApp({ cert_file_name: tls.cert, key_file_name: tls.key }) : uWS.App();
app.ws('/*', {
  compression: uWS.SHARED_COMPRESSOR | uWS.SHARED_DECOMPRESSOR,
  maxPayloadLength: 64 * 1024 * 1024,
  // Never drop a message for a slow receiver, never time out an idle one.
  maxBackpressure: 1024 * 1024 * 1024,
  closeOnBackpressureLimit: false,
  idleTimeout: 0,
  open: (socket) => {
    socket.subscribe(TOPIC);
  },
  message: (socket, message, isBinary) => {
    let envelope;
    try {
      if (isBinary) throw new Error('binary message');
      envelope = decode(Buffer.from(message).toString('utf8'));
    } catch (error) {
      console.log(`Error: ${error.message}`);
      socket.end();
      return;
    }
    if (!RELAYED.has(envelope.event)) return;
    socket.publish(TOPIC, encode(envelope.event, envelope.data), false, true);
  },
}).listen('0.0.0.0', port, (token) => {
  if (!token) {
    console.error(`uWS relay: cannot listen on 0.0.0.0:${port}`);
    process.exit(1);
  }
  console.error(`uWS relay (native ${binary}) on 0.0.0.0:${port}${tls ? ' over TLS' : ''}`);
});
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
