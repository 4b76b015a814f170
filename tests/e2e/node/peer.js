// The terminal WebSocket driven by the `ws` package: node peer.js URL TOKEN.
// The session's shell echoes raw bytes and has printed "READY". Prints one
// JSON object with what was seen; tests/e2e/test_websocket_peers.py judges it.
'use strict';
const WebSocket = require('ws');

const [url, token] = process.argv.slice(2);
const LARGE = Buffer.alloc(1 << 20, 0);
for (let i = 0; i < LARGE.length; i++) LARGE[i] = 48 + (i % 43);

function connect() {
  const ws = new WebSocket(url, { headers: { Authorization: `Bearer ${token}` }, perMessageDeflate: false });
  const state = { ws, received: Buffer.alloc(0), first: null, binary: true, waiter: null };
  ws.on('message', (data, isBinary) => {
    if (state.first === null) state.first = data.length;
    state.binary = state.binary && isBinary;
    state.received = Buffer.concat([state.received, data]);
    if (state.waiter) state.waiter();
  });
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(state));
    ws.once('error', reject);
  });
}

// Resolves once the bytes received so far are at least n long, then takes them.
function take(state, n) {
  return new Promise((resolve) => {
    const check = () => {
      if (state.received.length < n) return;
      state.waiter = null;
      const out = state.received;
      state.received = Buffer.alloc(0);
      resolve(out);
    };
    state.waiter = check;
    check();
  });
}

async function main() {
  const out = {};
  const a = await connect();
  out.ready = (await take(a, 5)).toString();
  a.ws.send(Buffer.from('hello'));
  out.echo = (await take(a, 5)).toString();
  // One message in two frames.
  a.ws.send(Buffer.from('frag'), { binary: true, fin: false });
  a.ws.send(Buffer.from('mented'), { binary: true, fin: true });
  out.fragmented = (await take(a, 10)).toString();
  a.ws.send(LARGE);
  out.large = (await take(a, LARGE.length)).equals(LARGE);
  a.ws.send('{"type":"resize","cols":101,"rows":31}');
  out.pong = await new Promise((resolve) => {
    a.ws.once('pong', (data) => resolve(data.toString()));
    a.ws.ping(Buffer.from('p1ng'));
  });
  out.binary = a.binary;
  out.close = await new Promise((resolve) => {
    a.ws.once('close', (code, reason) => resolve([code, reason.toString()]));
    a.ws.close(4001, 'bye');
  });
  // A new viewer first gets the last 65,536 bytes: a frame with a 64-bit length.
  const b = await connect();
  const replay = await take(b, 65536);
  out.replay = [b.first, replay.equals(LARGE.subarray(LARGE.length - 65536))];
  b.ws.close();
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack) + '\n');
  process.exit(1);
});
