// The page of kelvanectl serve: connects back to the server over its
// WebSocket protocol (foxglove.websocket.v1), subscribes to every channel
// and plots each cache's numeric fields against the entries' stamps, with
// the entries the server lost and the messages this page missed shown.
"use strict";
(function () {
  const keep = 2000; // points per chart
  const colors = ["#ff0000", "#0000ff", "#008000", "#ff8000", "#8000ff", "#008080"];
  const state = document.getElementById("state");
  const charts = document.getElementById("charts");
  const byChannel = new Map(); // channel id -> chart
  const bySub = new Map(); // subscription id -> chart
  let dropped = 0;
  let received = 0;

  function numericFields(schemaText) {
    let schema;
    try { schema = JSON.parse(schemaText); } catch (e) { return []; }
    const props = (schema && schema.properties) || {};
    const numeric = (t) => t === "number" || t === "integer" || (Array.isArray(t) && t.some(numeric));
    return Object.keys(props).filter((k) => k !== "_time" && k !== "_lost" && numeric(props[k].type));
  }

  function makeChart(ch) {
    const fields = numericFields(ch.schema);
    const box = document.createElement("div");
    box.className = "cache";
    const title = document.createElement("h2");
    title.textContent = ch.topic;
    const lost = document.createElement("span");
    lost.className = "lost";
    lost.textContent = "lost 0";
    title.appendChild(lost);
    box.appendChild(title);
    charts.appendChild(box);
    const chart = { ch, fields, lost, data: [[]].concat(fields.map(() => [])), plot: null, dirty: false, count: 0 };
    if (fields.length === 0) {
      const note = document.createElement("div");
      note.textContent = "no numeric fields (give the cache a field list: NAME:FIELDS)";
      box.appendChild(note);
      return chart;
    }
    const opts = {
      width: Math.max(300, window.innerWidth - 40),
      height: 300,
      scales: { x: { time: false } },
      axes: [{ label: "time (s, the entries' stamps)" }, {}],
      series: [{ label: "time" }].concat(fields.map((f, i) => ({
        label: f, stroke: colors[i % colors.length], width: 2, points: { show: false },
      }))),
      legend: { show: true },
    };
    chart.plot = new uPlot(opts, chart.data, box);
    return chart;
  }

  function redraw() {
    for (const chart of byChannel.values()) {
      if (chart.dirty && chart.plot) {
        chart.plot.setData(chart.data);
        chart.dirty = false;
      }
    }
    if (document.body.dataset.received !== String(received)) {
      document.body.dataset.received = String(received);
      showState();
    }
    requestAnimationFrame(redraw);
  }

  let note = "";
  function showState(extra) {
    if (extra !== undefined) note = extra;
    state.textContent = "connected to " + location.host + ", " + received + " messages" +
      (dropped ? ", " + dropped + " dropped (this page read too slowly)" : "") + (note ? "; " + note : "");
  }

  const sock = new WebSocket("ws://" + location.host + "/", ["foxglove.websocket.v1"]);
  sock.binaryType = "arraybuffer";
  sock.onopen = () => showState();
  sock.onclose = () => { state.textContent = "disconnected"; };
  sock.onmessage = (ev) => {
    if (typeof ev.data === "string") {
      const msg = JSON.parse(ev.data);
      if (msg.op === "advertise") {
        const subs = [];
        for (const ch of msg.channels) {
          if (byChannel.has(ch.id)) continue;
          const chart = makeChart(ch);
          byChannel.set(ch.id, chart);
          bySub.set(ch.id, chart);
          subs.push({ id: ch.id, channelId: ch.id });
        }
        sock.send(JSON.stringify({ op: "subscribe", subscriptions: subs }));
      } else if (msg.op === "status") {
        const m = /^this client read too slowly: \d+ messages were dropped, oldest first \((\d+) in all\)/.exec(msg.message);
        if (m) dropped = Number(m[1]);
        showState(msg.level > 0 && !m ? msg.message : "");
      }
      return;
    }
    const view = new DataView(ev.data);
    if (view.getUint8(0) !== 1) return;
    const chart = bySub.get(view.getUint32(1, true));
    if (!chart) return;
    const ns = view.getBigUint64(5, true);
    const payload = JSON.parse(new TextDecoder().decode(new Uint8Array(ev.data, 13)));
    const t = Number(ns / 1000n) / 1e6;
    chart.data[0].push(t);
    chart.fields.forEach((f, i) => chart.data[i + 1].push(payload[f] === null ? null : Number(payload[f])));
    if (chart.data[0].length > keep) chart.data.forEach((col) => col.splice(0, col.length - keep));
    chart.lost.textContent = "lost " + payload._lost;
    chart.dirty = true;
    chart.count++;
    received++;
  };
  requestAnimationFrame(redraw);
})();
