'use strict';
// What both peer relays share: the relayed names and the envelope rules.

const RELAYED = new Set([
  'TICKET', 'PAYMENT_RECORD', 'CUSTOMER', 'ATTENDANCE', 'ORDER',
  'ORDER_MODIFIER', 'I_AM_AWAKE', 'I_AM_AWAKE_RESPONSE', 'PRINT_DATA',
]);

// Decodes one incoming envelope; throws when it is not one.
function decode(text) {
  const envelope = JSON.parse(text);
  if (envelope === null || typeof envelope !== 'object' || Array.isArray(envelope) ||
      typeof envelope.event !== 'string') {
    throw new Error('not an envelope');
  }
  return envelope;
}

// {"event":...,"data":...}, compact, "data" null when absent.
function encode(event, data) {
  return JSON.stringify({ event, data: data === undefined ? null : data });
}

// node RELAY.js [PORT] [--tls CERT KEY]: the port (default 3457), and the
// certificate chain and key files (PEM) when the relay serves TLS.
function parseArguments() {
  const args = process.argv.slice(2);
  let port = 3457;
  let tls = null;
  const fail = () => {
    console.error(`usage: node ${process.argv[1]} [PORT] [--tls CERT KEY]`);
    process.exit(2);
  };
  for (let i = 0; i < args.length; ++i) {
    if (args[i] === '--tls') {
      if (i + 2 >= args.length) fail();
      tls = { cert: args[i + 1], key: args[i + 2] };
      i += 2;
    } else {
      port = Number(args[i]);
      if (!Number.isInteger(port) || port <= 0 || port > 65535) fail();
    }
  }
  return { port, tls };
}

module.exports = { RELAYED, decode, encode, parseArguments };
