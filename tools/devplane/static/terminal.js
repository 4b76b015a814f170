// The terminal page: xterm.js bound to the devplane relay of one session.
// Output and keystrokes travel as binary messages, window sizes as the
// resize text message; the agent replays the scrollback on every attach.
(function () {
  "use strict";
  const box = document.getElementById("terminal");
  const status = document.getElementById("status");
  const size = document.getElementById("size");
  const reconnect = document.getElementById("reconnect");
  if (typeof Terminal === "undefined" || typeof FitAddon === "undefined") {
    status.textContent = "xterm.js is missing: run scripts/setup";
    return;
  }
  const term = new Terminal({ cursorBlink: true, scrollback: 5000 });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(box);

  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const encoder = new TextEncoder();
  let ws = null;
  // The replay holds whatever the shell printed, terminal queries included
  // (cursor position, device attributes, colours). xterm answers them through
  // onData as if typed, and the shell would read the answers as input; so
  // nothing is sent while xterm parses the replay.
  let replaying = false;

  function send(data) {
    if (ws && ws.readyState === WebSocket.OPEN && !replaying) ws.send(data);
  }

  function sendSize(rows) {
    if (ws && ws.readyState === WebSocket.OPEN) {
      ws.send(JSON.stringify({ type: "resize", cols: term.cols, rows: rows }));
    }
  }

  function setStatus(text, closed) {
    status.textContent = text;
    status.classList.toggle("closed", closed);
    reconnect.hidden = !closed;
  }

  term.onResize(() => {
    size.textContent = term.cols + "x" + term.rows;
    sendSize(term.rows);
  });
  term.onData((data) => send(encoder.encode(data)));
  term.onBinary((data) => {
    const bytes = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i++) bytes[i] = data.charCodeAt(i) & 0xff;
    send(bytes);
  });

  // Why the connection closed: the relay's reason (session ended, taken
  // over, agent unreachable, ...), else what the browser saw.
  function closeReason(ev) {
    if (ev.reason) return ev.reason;
    if (ev.code === 1006) return "connection to devplane lost";
    return "disconnected";
  }

  function connect() {
    setStatus("connecting", false);
    const sock = new WebSocket(scheme + location.host + box.dataset.ws);
    sock.binaryType = "arraybuffer";
    ws = sock;
    replaying = false;
    let first = true;

    sock.onopen = () => {
      // The replay is drawn on a clean terminal of the current size, and the
      // shell learns that size before anything else.
      term.reset();
      fit.fit();
      size.textContent = term.cols + "x" + term.rows;
      sendSize(term.rows);
      setStatus("connected", false);
      term.focus();
    };
    sock.onmessage = (ev) => {
      if (ws !== sock) return;
      if (typeof ev.data === "string") {
        let text = ev.data;
        try {
          text = JSON.parse(ev.data).error || text;
        } catch (e) {}
        status.textContent = text;
        return;
      }
      const bytes = new Uint8Array(ev.data);
      if (!first) {
        term.write(bytes);
        return;
      }
      // The first binary message is the replay.
      first = false;
      replaying = true;
      term.write(bytes, () => {
        if (ws !== sock) return;
        replaying = false;
        // The replay was drawn for the size the session had back then: a
        // resize back and forth makes full-screen programs redraw.
        if (term.rows > 1) {
          sendSize(term.rows - 1);
          sendSize(term.rows);
        }
      });
    };
    sock.onclose = (ev) => {
      if (ws !== sock) return;
      replaying = false;
      setStatus(closeReason(ev), true);
    };
  }

  reconnect.addEventListener("click", connect);
  // The box changes with the window and when the bar above it wraps.
  new ResizeObserver(() => fit.fit()).observe(box);
  fit.fit();
  size.textContent = term.cols + "x" + term.rows;
  connect();
})();
