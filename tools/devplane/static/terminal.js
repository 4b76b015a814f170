// The terminal page: xterm.js bound to the devplane relay of one session.
// Output and keystrokes travel as binary messages, window sizes as the
// resize text message; the agent replays the scrollback on every attach.
(function () {
  "use strict";
  const box = document.getElementById("terminal");
  const status = document.getElementById("status");
  const size = document.getElementById("size");
  if (typeof Terminal === "undefined" || typeof FitAddon === "undefined") {
    status.textContent = "xterm.js is missing: run scripts/setup";
    return;
  }
  const term = new Terminal({ cursorBlink: true, scrollback: 5000 });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(box);

  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const ws = new WebSocket(scheme + location.host + box.dataset.ws);
  ws.binaryType = "arraybuffer";
  const encoder = new TextEncoder();

  function sendSize() {
    size.textContent = term.cols + "x" + term.rows;
    if (ws.readyState === WebSocket.OPEN) {
      ws.send(JSON.stringify({ type: "resize", cols: term.cols, rows: term.rows }));
    }
  }

  term.onResize(sendSize);
  term.onData((data) => {
    if (ws.readyState === WebSocket.OPEN) ws.send(encoder.encode(data));
  });
  term.onBinary((data) => {
    if (ws.readyState !== WebSocket.OPEN) return;
    const bytes = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i++) bytes[i] = data.charCodeAt(i) & 0xff;
    ws.send(bytes);
  });

  ws.onopen = () => {
    status.textContent = "connected";
    fit.fit();
    sendSize();
    term.focus();
  };
  ws.onmessage = (ev) => {
    if (typeof ev.data === "string") {
      let text = ev.data;
      try {
        text = JSON.parse(ev.data).error || text;
      } catch (e) {}
      status.textContent = text;
      return;
    }
    term.write(new Uint8Array(ev.data));
  };
  ws.onclose = () => {
    if (status.textContent === "connected" || status.textContent === "connecting") {
      status.textContent = "disconnected";
    }
    status.classList.add("closed");
  };
  window.addEventListener("resize", () => fit.fit());
  fit.fit();
  size.textContent = term.cols + "x" + term.rows;
})();
