// The terminal page: xterm.js bound to the devplane relay of one session.
// Output and keystrokes travel as binary messages, window sizes as the
// resize text message; the agent replays the scrollback on every attach, of
// which a Reconnect draws only what this page has not shown yet.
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
  // For tests and the curious: the terminal and its buffer.
  window.devplaneTerminal = term;

  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const encoder = new TextEncoder();
  let ws = null;
  // The replay holds whatever the shell printed, terminal queries included
  // (cursor position, device attributes, colours). xterm answers them through
  // onData as if typed, and the shell would read the answers as input; so
  // nothing is sent while xterm parses the replay.
  let replaying = false;

  // What this page has drawn, its last bytes: as many as a replay holds,
  // in a buffer of twice that, moved down only when full.
  const REPLAY_MAX = 65536;
  const GAP_LINE = "--- some output was lost while disconnected ---";
  const store = new Uint8Array(2 * REPLAY_MAX);
  let end = 0;

  function remember(bytes) {
    if (bytes.length >= REPLAY_MAX) {
      store.set(bytes.subarray(bytes.length - REPLAY_MAX));
      end = REPLAY_MAX;
      return;
    }
    if (end + bytes.length > store.length) {
      store.copyWithin(0, end - (REPLAY_MAX - bytes.length), end);
      end = REPLAY_MAX - bytes.length;
    }
    store.set(bytes, end);
    end += bytes.length;
  }

  // The length of the longest start of the replay that is the end of what
  // was shown (Knuth-Morris-Pratt over the replay, run along the shown
  // bytes): where the two overlap, the rest of the replay is what is new.
  function overlap(replay) {
    const shown = store.subarray(Math.max(0, end - REPLAY_MAX), end);
    const fail = new Int32Array(replay.length);
    for (let i = 1, k = 0; i < replay.length; i++) {
      while (k > 0 && replay[i] !== replay[k]) k = fail[k - 1];
      if (replay[i] === replay[k]) k++;
      fail[i] = k;
    }
    let k = 0;
    for (let i = 0; i < shown.length; i++) {
      while (k > 0 && (k === replay.length || shown[i] !== replay[k])) k = fail[k - 1];
      if (shown[i] === replay[k]) k++;
    }
    return k;
  }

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
      // The shell learns the current size before anything else. What is on
      // screen stays: the replay continues it.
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
      let bytes = new Uint8Array(ev.data);
      if (!first) {
        remember(bytes);
        term.write(bytes);
        return;
      }
      // The first binary message is the replay: on a Reconnect, what was
      // shown before ends inside it unless more than it holds was missed.
      first = false;
      replaying = true;
      if (end > 0 && bytes.length > 0) {
        const k = overlap(bytes);
        if (k > 0) {
          bytes = bytes.subarray(k);
        } else {
          // CAN ends an escape sequence the drop may have cut short, so
          // the line reads as text.
          const col = term.buffer.active.cursorX;
          term.write("\x18" + (col > 0 ? "\r\n" : "") + GAP_LINE + "\r\n");
        }
      }
      remember(bytes);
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
