// Node's own HTTP/1.1 request parser as a reference for request framing:
// reads a JSON list of base64 byte strings on stdin, each the whole of what
// one client sends before closing its side, and prints for each the requests
// the parser finds (method, target, body length) and how the stream ends:
// "closed" (at a request boundary), "incomplete" (inside a request) or
// "refused" (the parser's error code). Requests after an upgrade or CONNECT
// are not parsed.
'use strict';
const { HTTPParser, methods } = process.binding('http_parser');

function parse(data) {
  const out = { requests: [], end: 'closed' };
  const parser = new HTTPParser();
  let current = null;
  let stopped = false;
  parser[HTTPParser.kOnHeadersComplete] = (major, minor, headers, method, url, status, message, upgrade) => {
    current = { method: methods[method], target: url, body: 0 };
    out.requests.push(current);
    if (upgrade) stopped = true;
    return 0;
  };
  parser[HTTPParser.kOnBody] = (chunk) => {
    current.body += chunk.length;
  };
  parser[HTTPParser.kOnMessageComplete] = () => {
    current.complete = true;
  };
  parser.initialize(HTTPParser.REQUEST, {}, 0, 0);
  const r = parser.execute(data);
  if (r instanceof Error) {
    out.end = 'refused';
    out.code = r.code;
    out.requests = out.requests.filter((q) => q.complete);
  } else if (!stopped) {
    const f = parser.finish();
    if (f instanceof Error) out.end = 'incomplete';
    out.requests = out.requests.filter((q) => q.complete);
    if (out.end === 'closed' && current && !current.complete) out.end = 'incomplete';
  }
  for (const q of out.requests) delete q.complete;
  return out;
}

let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  const cases = JSON.parse(input);
  process.stdout.write(JSON.stringify(cases.map((c) => parse(Buffer.from(c, 'base64')))));
});
