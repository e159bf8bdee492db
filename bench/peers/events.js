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

function portFromArguments() {
  const port = Number(process.argv[2] || 3457);
  if (!Number.isInteger(port) || port <= 0 || port > 65535) {
    console.error(`usage: node ${process.argv[1]} [PORT]`);
    process.exit(2);
  }
  return port;
}

module.exports = { RELAYED, decode, encode, portFromArguments };
