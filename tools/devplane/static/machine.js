// The machine page: CPU, memory and disk charts of the sampled history
// (uPlot), the latest figures as text, and the terminals list, all kept up to
// date by polling small endpoints; the page itself is never reloaded.
(function () {
  "use strict";
  const live = document.getElementById("live");
  const terminals = document.getElementById("terminals-part");
  const heartbeat = document.getElementById("heartbeat-part");
  const interval = live ? Number(live.dataset.interval) : 5;
  const pollMs = Math.max(interval, 1) * 1000;
  const time = window.devplaneTime;

  // --- terminals list and heartbeat line --------------------------------------

  // A part of the page kept as devplane renders it. Replaced only when it
  // changed, so a button under the pointer stays put; its times are then
  // shown in the console's format.
  function keeper(part) {
    let last = part.innerHTML;
    return async () => {
      try {
        const r = await fetch(part.dataset.src, { cache: "no-store" });
        const html = await r.text();
        if (!r.ok || html === last) return;
        last = html;
        part.innerHTML = html;
        if (time) time.localize(part);
      } catch (e) {
        // devplane itself is away; the next round tries again.
      }
    };
  }
  if (terminals) setInterval(keeper(terminals), pollMs);
  // The heartbeat's age counts in seconds, and the stale mark follows it.
  if (heartbeat) setInterval(keeper(heartbeat), 1000);

  if (!live) return;

  // --- samples ----------------------------------------------------------------

  const CHARTS = [
    { key: "cpu", field: "cpuPercent", label: "CPU" },
    { key: "mem", field: "memPercent", label: "Memory" },
    { key: "disk", field: "diskPercent", label: "Disk" },
  ];
  let fields = null;
  let rows = [];
  let minutes = 15;

  const col = (name) => fields.indexOf(name);
  const clock = (t) => (time ? time.format(new Date(t * 1000))
                               : new Date(t * 1000).toLocaleTimeString());
  // Axis ticks: hours and minutes, the seconds only where ticks are that close.
  const tickTime = (t) => new Date(t * 1000).toLocaleTimeString([], {
    hour: "2-digit", minute: "2-digit", second: t % 60 ? "2-digit" : undefined });

  // Chart series from the rows: a failed sample is a point without a value,
  // which breaks the line; so is a stretch with no samples at all (devplane
  // was not running), marked one interval after the last sample.
  function series() {
    const xs = [], reasons = [], ys = CHARTS.map(() => []);
    const t = col("time"), err = col("error");
    rows.forEach((row, i) => {
      if (i > 0 && row[t] - rows[i - 1][t] > 2.5 * interval) {
        xs.push(rows[i - 1][t] + interval);
        reasons.push("no samples: devplane was not running");
        ys.forEach((y) => y.push(null));
      }
      xs.push(row[t]);
      reasons.push(row[err]);
      CHARTS.forEach((c, k) => ys[k].push(row[err] === null ? row[col(c.field)] : null));
    });
    return { xs, reasons, ys };
  }

  function showLatest() {
    const latest = document.getElementById("latest");
    if (!rows.length) {
      latest.textContent = "No samples yet.";
      return;
    }
    const row = rows[rows.length - 1];
    const v = (name) => row[col(name)];
    latest.title = new Date(v("time") * 1000).toISOString();
    if (row[col("error")] !== null) {
      latest.textContent = `Sample at ${clock(v("time"))} failed: ${v("error")}`;
      latest.className = "error";
      return;
    }
    latest.className = "";
    latest.textContent =
      `At ${clock(v("time"))}: CPU ${v("cpuPercent")} %, ` +
      `memory ${v("memPercent")} % (${v("memUsedMiB")} of ${v("memTotalMiB")} MiB), ` +
      `disk ${v("diskPercent")} % (${v("diskUsedMiB")} of ${v("diskTotalMiB")} MiB)`;
    fields.forEach((name) => {
      const cell = document.getElementById("stat-" + name);
      if (cell && v(name) !== null) cell.textContent = v(name);
    });
  }

  // --- charts -------------------------------------------------------------------

  const charts = {};
  let current = { xs: [], reasons: [], ys: [] };

  function windowRange() {
    const now = Date.now() / 1000;
    return [now - minutes * 60, now];
  }

  // Failed samples and missing stretches shaded, so a gap reads as one.
  function shadeGaps(u) {
    const { ctx } = u;
    const { left, top, width, height } = u.bbox;
    ctx.save();
    ctx.fillStyle = "rgba(183, 28, 28, 0.12)";
    current.xs.forEach((x, i) => {
      if (current.reasons[i] === null) return;
      const from = u.valToPos(i > 0 ? current.xs[i - 1] : x - interval, "x", true);
      const to = u.valToPos(i + 1 < current.xs.length ? current.xs[i + 1] : x, "x", true);
      const a = Math.max(from, left), b = Math.min(to, left + width);
      if (b > a) ctx.fillRect(a, top, b - a, height);
    });
    ctx.restore();
  }

  // Points lie a pixel or two apart in a long range, so a gap within a few
  // pixels of the pointer wins over the sample under it: a break is what the
  // pointer is looking for.
  const GAP_REACH_PX = 4;

  function hover(u, chart) {
    const out = document.querySelector(`#chart-${chart.key} .hover`);
    let i = u.cursor.idx;
    if (i === null || i === undefined || i >= current.xs.length) {
      out.textContent = "";
      return;
    }
    // The nearest gap in reach, so that adjacent gaps with different reasons
    // each show their own.
    const left = u.cursor.left;
    let nearest = -1;
    let best = Infinity;
    for (let j = Math.max(i - 8, 0); j < Math.min(i + 9, current.xs.length); j++) {
      const away = Math.abs(u.valToPos(current.xs[j], "x") - left);
      if (current.reasons[j] !== null && away <= GAP_REACH_PX && away < best) {
        nearest = j;
        best = away;
      }
    }
    if (nearest >= 0) i = nearest;
    const reason = current.reasons[i];
    out.textContent = reason !== null
      ? `${clock(current.xs[i])}: gap, ${reason}`
      : `${clock(current.xs[i])}: ${u.data[1][i]} %`;
    out.classList.toggle("error", reason !== null);
  }

  function makeChart(chart, k) {
    const box = document.querySelector(`#chart-${chart.key} .plot`);
    const opts = {
      width: Math.max(box.clientWidth, 200),
      height: 150,
      legend: { show: false },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true, range: windowRange }, y: { range: [0, 100] } },
      axes: [
        { space: 70, values: (u, ticks) => ticks.map(tickTime) },
        { values: (u, ticks) => ticks.map((v) => v + " %"), size: 60,
          splits: () => [0, 25, 50, 75, 100] },
      ],
      series: [{}, { label: chart.label, stroke: "#00796b", width: 1.5,
                     fill: "rgba(0, 121, 107, 0.08)", spanGaps: false,
                     points: { show: false } }],
      hooks: {
        draw: [shadeGaps],
        setCursor: [(u) => hover(u, chart)],
      },
    };
    charts[chart.key] = new uPlot(opts, [current.xs, current.ys[k]], box);
  }

  function draw() {
    current = series();
    if (typeof uPlot === "undefined") return;
    CHARTS.forEach((chart, k) => {
      if (!charts[chart.key]) makeChart(chart, k);
      else charts[chart.key].setData([current.xs, current.ys[k]]);
    });
  }

  window.addEventListener("resize", () => {
    Object.values(charts).forEach((u) => {
      u.setSize({ width: Math.max(u.root.parentNode.clientWidth, 200), height: 150 });
    });
  });

  // What tests and the curious read: the rows and each chart's plotted data.
  window.devplaneCharts = {
    charts,
    rows: () => rows,
    data: () => Object.fromEntries(
      Object.entries(charts).map(([key, u]) => [key, [u.data[0], u.data[1]]])),
  };

  // --- polling ------------------------------------------------------------------

  async function fetchRows(query) {
    const r = await fetch(`${live.dataset.history}?${query}`, { cache: "no-store" });
    if (!r.ok) throw new Error(`history: ${r.status}`);
    const doc = await r.json();
    fields = doc.fields;
    return doc.rows;
  }

  async function load() {
    const asked = minutes;
    const got = await fetchRows(`minutes=${asked}`);
    if (asked !== minutes) return;
    rows = got;
    draw();
    showLatest();
  }

  let polling = false;

  async function poll() {
    if (polling) return;
    polling = true;
    const asked = minutes;
    try {
      if (!fields) {
        await load();
        return;
      }
      const t = col("time");
      const last = rows.length ? rows[rows.length - 1][t] : windowRange()[0];
      const more = await fetchRows(`after=${last}`);
      if (asked !== minutes) return;  // another range is being loaded
      // Rows may have been replaced meanwhile: append only what is newer.
      const newest = rows.length ? rows[rows.length - 1][t] : -Infinity;
      const from = windowRange()[0];
      rows = rows.concat(more.filter((row) => row[t] > newest)).filter((row) => row[t] >= from);
      draw();
      showLatest();
    } catch (e) {
      document.getElementById("latest").textContent = `Cannot read the history: ${e.message}`;
    } finally {
      polling = false;
    }
  }

  document.querySelectorAll("#range button").forEach((button) => {
    button.addEventListener("click", () => {
      minutes = Number(button.dataset.minutes);
      document.querySelectorAll("#range button").forEach((b) => {
        b.setAttribute("aria-pressed", String(b === button));
      });
      load().catch((e) => {
        document.getElementById("latest").textContent = `Cannot read the history: ${e.message}`;
      });
    });
  });

  if (typeof uPlot === "undefined") {
    document.getElementById("charts").insertAdjacentHTML(
      "beforeend", '<p class="error">uPlot is missing: run scripts/setup</p>');
  }
  poll();
  setInterval(poll, pollMs);
})();
