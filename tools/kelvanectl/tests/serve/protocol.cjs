// kelvanectl serve against an independent client, @foxglove/ws-protocol
// over ws: advertise, subscribe, every message's stamp and payload
// against what was written, losses counted exactly, a client that stops
// reading, and bad requests answered or closed while the server lives on.
"use strict";
const net = require("net");
const WebSocket = require("ws");
const { FoxgloveClient } = require("@foxglove/ws-protocol");
const { check, fail, sleep, until, harness } = require("./common.cjs");

const SUB = FoxgloveClient.SUPPORTED_SUBPROTOCOL;

function connect(addr) {
  const ws = new WebSocket("ws://" + addr + "/", [SUB]);
  const client = new FoxgloveClient({ ws });
  const got = { info: null, channels: [], status: [], messages: [], closed: null };
  client.on("serverInfo", (i) => (got.info = i));
  client.on("advertise", (chs) => got.channels.push(...chs));
  client.on("status", (s) => got.status.push(s));
  client.on("message", (m) => got.messages.push(m));
  client.on("close", (e) => (got.closed = e));
  client.on("error", () => {});
  return { client, got, ws };
}

// Sends a request the server must refuse and waits for its answer: every
// request sent before it has been handled then.
async function barrier(c, n) {
  const before = c.got.status.length;
  c.client.unsubscribe(4000000000 + n);
  await until("the server's answer", () => c.got.status.length > before);
}

const f64 = (v) => { const b = Buffer.alloc(8); b.writeDoubleLE(v); return b; };
const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; };
const i16 = (v) => { const b = Buffer.alloc(2); b.writeInt16LE(v); return b; };
const decode = (m) => JSON.parse(new TextDecoder().decode(m.data));
const stampNs = (sec, usec) => BigInt(sec) * 1000000000n + BigInt(usec) * 1000n;

async function main() {
  const h = harness(process.argv[2]);
  for (const c of [["sq", 17, 512], ["plain", 4, 64], ["small", 4, 8], ["big", 1024, 4096]])
    check((await h.send(["run", "create", c[0], String(c[1]), String(c[2])])) === 0, "create " + c[0]);
  const sqFields = "f64 x, u32 i, i16 s, u8[3] raw";
  h.background(["serve", "--listen", "127.0.0.1:0", "sq:" + sqFields, "plain", "small:u32 i", "big:u32 i, u8[1020] rest"]);
  const addr = await h.url();
  check(h.lines.some((l) => /listening on 127\.0\.0\.1:\d+ as asked with --listen/.test(l)), "no line about --listen");

  // advertise: one channel per cache, JSON with a schema from the fields
  const a = connect(addr);
  await until("advertise", () => a.got.channels.length === 4);
  check(a.got.info && a.got.info.name && Array.isArray(a.got.info.capabilities), "serverInfo: " + JSON.stringify(a.got.info));
  const ch = Object.fromEntries(a.got.channels.map((c) => [c.topic, c]));
  for (const t of ["sq", "plain", "small", "big"]) {
    check(ch[t] && ch[t].encoding === "json" && ch[t].schemaEncoding === "jsonschema", "channel " + t + ": " + JSON.stringify(ch[t]));
  }
  const props = JSON.parse(ch.sq.schema).properties;
  check(JSON.stringify(props.x.type) === '["number","null"]' && props.i.type === "integer" && props.s.type === "integer" &&
        props.raw.type === "array" && props.raw.items.type === "integer" && props.raw.maxItems === 3 &&
        props._lost.type === "integer" && props._time.type === "number",
        "sq's schema: " + ch.sq.schema);
  check(JSON.parse(ch.plain.schema).properties.data.type === "string", "plain's schema: " + ch.plain.schema);

  // every message against what was written: a square wave with counters
  const subSq = a.client.subscribe(ch.sq.id);
  const subPlain = a.client.subscribe(ch.plain.id);
  await barrier(a, 1);
  const written = [];
  for (let k = 0; k < 200; k++) {
    const x = Math.floor(k / 25) % 2 ? 1.5 : -0.25;
    const raw = [k & 0xff, (k * 7) & 0xff, 255];
    const hex = Buffer.concat([f64(x), u32(k * 1000003), i16(-k * 100), Buffer.from(raw)]).toString("hex");
    const sec = 100 + Math.floor(k / 50), usec = (k % 50) * 20000 + 1;
    written.push({ x, i: k * 1000003, s: -k * 100, raw, sec, usec });
    check((await h.send(["run", "write", "sq", "--hex", hex, "--at", sec + "." + String(usec).padStart(6, "0")])) === 0, "write sq");
  }
  for (let k = 0; k < 5; k++)
    check((await h.send(["run", "write", "plain", "--hex", "0a0b0c" + k.toString(16).padStart(2, "0"), "--at", "7." + k])) === 0, "write plain");
  await until("200 sq messages", () => a.got.messages.filter((m) => m.subscriptionId === subSq).length === 200);
  await until("5 plain messages", () => a.got.messages.filter((m) => m.subscriptionId === subPlain).length === 5);
  const sq = a.got.messages.filter((m) => m.subscriptionId === subSq);
  sq.forEach((m, k) => {
    const w = written[k], p = decode(m);
    check(m.timestamp === stampNs(w.sec, w.usec), `sq ${k}: stamp ${m.timestamp}, written ${w.sec}.${w.usec}`);
    check(p.x === w.x && p.i === w.i && p.s === w.s && JSON.stringify(p.raw) === JSON.stringify(w.raw) && p._lost === 0 &&
          Math.abs(p._time - (w.sec + w.usec / 1e6)) < 1e-6, `sq ${k}: ${JSON.stringify(p)} written ${JSON.stringify(w)}`);
  });
  const plain = a.got.messages.filter((m) => m.subscriptionId === subPlain);
  plain.forEach((m, k) => {
    check(decode(m).data === "0a0b0c0" + k && m.timestamp === stampNs(7, k * 100000), "plain " + k + ": " + JSON.stringify(decode(m)));
  });

  // unsubscribe: no more messages for it
  a.client.unsubscribe(subPlain);
  await barrier(a, 2);
  check((await h.send(["run", "write", "plain", "--hex", "01020304", "--at", "8.0"])) === 0, "write plain");
  await sleep(100);
  check(a.got.messages.filter((m) => m.subscriptionId === subPlain).length === 5, "a message after unsubscribe");

  // losses: a burst into an 8-slot ring; what arrives is what was written,
  // and the last message's _lost makes up exactly for what did not
  const subSmall = a.client.subscribe(ch.small.id);
  await barrier(a, 3);
  const statusBefore = a.got.status.length;
  check((await h.send(["burst", "small", "3000", "0"])) === 0, "burst small");
  await until("the burst's last entry", () => a.got.messages.some((m) => m.subscriptionId === subSmall && decode(m).i === 2999));
  const small = a.got.messages.filter((m) => m.subscriptionId === subSmall).map((m) => ({ m, p: decode(m) }));
  let prev = -1, prevLost = 0;
  for (const { m, p } of small) {
    check(p.i > prev && p._lost >= prevLost, `small: ${p.i} after ${prev}, lost ${p._lost} after ${prevLost}`);
    check(m.timestamp === stampNs(1000 + Math.floor(p.i / 1000), (p.i % 1000) * 1000), `small ${p.i}: stamp ${m.timestamp}`);
    prev = p.i;
    prevLost = p._lost;
  }
  const last = small[small.length - 1].p;
  check(small.length + last._lost === 3000, `small: ${small.length} received + ${last._lost} lost != 3000 written`);
  check(last._lost > 0, "small: a burst of 3000 into 8 slots lost nothing");
  check(a.got.status.slice(statusBefore).some((s) => s.level === 1 && /overwritten before the server read them/.test(s.message)),
        "no status message about the lost entries");

  // a client that stops reading: its queue stays bounded, it loses the
  // oldest messages and is told how many; the others are not held up
  const slow = connect(addr);
  await until("slow's advertise", () => slow.got.channels.length === 4);
  const subBig = slow.client.subscribe(ch.big.id);
  await barrier(slow, 4);
  const sock = slow.ws._socket; // ws's net.Socket: stop reading it
  sock.pause();
  const total = 8000;
  check((await h.send(["burst", "big", String(total), "500"])) === 0, "burst big");
  await sleep(300);
  sock.resume();
  // Dropping at the oldest, the newest always arrives; the report of the
  // drops comes after it, once the queue has room.
  const newest = () => {
    const m = slow.got.messages[slow.got.messages.length - 1];
    return m && m.subscriptionId === subBig && decode(m).i === total - 1;
  };
  await until("slow's newest entry", newest, 30000);
  const droppedSoFar = () => {
    let n = 0;
    for (const s of slow.got.status) {
      const m = /^this client read too slowly: (\d+) messages were dropped, oldest first \((\d+) in all\)/.exec(s.message);
      if (m) { n += Number(m[1]); check(Number(m[2]) === n, "dropped in all: " + s.message); }
    }
    return n;
  };
  const bigOf = () => slow.got.messages.filter((m) => m.subscriptionId === subBig);
  // Every entry is accounted for once the last report of drops is in.
  const accounted = () => { const b = bigOf(); return b.length + droppedSoFar() + decode(b[b.length - 1])._lost === total; };
  for (const end = Date.now() + 10000; !accounted() && Date.now() < end;) await sleep(20);
  const big = bigOf().map(decode);
  const dropped = droppedSoFar();
  for (let k = 1; k < big.length; k++) check(big[k].i > big[k - 1].i, "big: out of order");
  for (const p of big) check(p.rest[0] === ((p.i + 4) & 0xff) && p.rest[1019] === ((p.i + 1023) & 0xff), "big " + p.i + ": payload");
  const bigLost = big.length ? big[big.length - 1]._lost : 0;
  check(big.length && big[big.length - 1].i === total - 1, "slow did not get the newest entry");
  check(big.length + dropped + bigLost === total, `slow: ${big.length} received + ${dropped} dropped + ${bigLost} lost != ${total}`);
  check(dropped > 0 && big.length < total / 2, `slow: ${big.length} received, ${dropped} dropped: its queue was not bounded`);
  console.log(`slow client: ${big.length} received, ${dropped} dropped, ${bigLost} lost of ${total}`);

  await badRequests(addr, ch);

  // still serving after all of it
  const z = connect(addr);
  await until("a new client's advertise", () => z.got.channels.length === 4);
  z.client.close();
  a.client.close();
  slow.client.close();
  await h.stop();
  console.log("serve protocol: ok");
}


// Bad requests, each on a connection of its own.
async function badRequests(addr, ch) {
  const [host, port] = [addr.slice(0, addr.lastIndexOf(":")), Number(addr.slice(addr.lastIndexOf(":") + 1))];
  const textCases = [
    ["subscribe to an unknown channel", JSON.stringify({ op: "subscribe", subscriptions: [{ id: 1, channelId: 999 }] }), /not advertised/],
    ["malformed JSON", "{\"op\":\"subscribe\",", /malformed JSON/],
    ["not an object", "[1,2,3]", /"op"/],
    ["unknown operation", JSON.stringify({ op: "fly" }), /not supported/],
    ["unsubscribe an unknown id", JSON.stringify({ op: "unsubscribe", subscriptionIds: [77] }), /no subscription/],
    ["a negative id", JSON.stringify({ op: "subscribe", subscriptions: [{ id: -1, channelId: ch.sq.id }] }), /integers/],
    ["a fractional channel", JSON.stringify({ op: "subscribe", subscriptions: [{ id: 1, channelId: 1.5 }] }), /integers/],
    ["subscriptions not a list", JSON.stringify({ op: "subscribe", subscriptions: 5 }), /expected/],
    ["deep nesting", "[".repeat(5000), /malformed JSON/],
  ];
  for (const [what, text, re] of textCases) {
    const ws = new WebSocket("ws://" + addr + "/", [SUB]);
    const statuses = [];
    ws.on("message", (d, binary) => { if (!binary) { const m = JSON.parse(d.toString()); if (m.op === "status" && m.level === 2) statuses.push(m); } });
    await new Promise((r, j) => { ws.on("open", r); ws.on("error", j); });
    ws.send(text);
    await until(what + ": an error status", () => statuses.length > 0);
    check(statuses[0].level === 2 && re.test(statuses[0].message), what + ": " + JSON.stringify(statuses[0]));
    ws.close();
  }
  // a duplicate subscription id
  {
    const ws = new WebSocket("ws://" + addr + "/", [SUB]);
    const statuses = [];
    ws.on("message", (d, binary) => { if (!binary) { const m = JSON.parse(d.toString()); if (m.op === "status" && m.level === 2) statuses.push(m); } });
    await new Promise((r) => ws.on("open", r));
    ws.send(JSON.stringify({ op: "subscribe", subscriptions: [{ id: 5, channelId: ch.sq.id }, { id: 5, channelId: ch.plain.id }] }));
    await until("duplicate id: an error status", () => statuses.length > 0);
    check(/already in use/.test(statuses[0].message), "duplicate id: " + statuses[0].message);
    ws.send(Buffer.from([1, 2, 3]));
    await until("binary: an error status", () => statuses.length > 1);
    check(/binary/.test(statuses[1].message), "binary: " + statuses[1].message);
    ws.close();
  }
  // a frame over the limit is refused with 1009 and the connection closed
  {
    const ws = new WebSocket("ws://" + addr + "/", [SUB]);
    await new Promise((r) => ws.on("open", r));
    const closed = new Promise((r) => ws.on("close", (code) => r(code)));
    ws.send("x".repeat(70000));
    check((await closed) === 1009, "a 70000-byte frame was not closed with 1009");
  }
  // raw bytes: HTTP that is not WebSocket, handshakes that are wrong,
  // frames that break the protocol
  const rawCases = [
    ["a page that does not exist", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", /^HTTP\/1\.1 404/],
    ["POST", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", /^HTTP\/1\.1 405/],
    ["garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\r\n\r\n", /^HTTP\/1\.1 400/],
    ["no subprotocol", "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n", /^HTTP\/1\.1 400[^]*foxglove\.websocket\.v1/],
    ["an old version", "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n", /^HTTP\/1\.1 400/],
    ["a head without end", "GET / HTTP/1.1\r\n" + "X-Pad: " + "a".repeat(20000), /^HTTP\/1\.1 431/],
  ];
  const upgrade = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n";
  const frameCases = [
    ["an unmasked frame", Buffer.from([0x81, 0x02, 0x7b, 0x7d]), 1002],
    ["reserved bits", Buffer.from([0xc1, 0x80, 0, 0, 0, 0]), 1002],
    ["an unknown opcode", Buffer.from([0x83, 0x80, 0, 0, 0, 0]), 1002],
    ["a long ping", Buffer.concat([Buffer.from([0x89, 0xfe, 0x00, 0x80, 0, 0, 0, 0]), Buffer.alloc(128)]), 1002],
    ["a 2^63-byte length", Buffer.from([0x82, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]), 1009],
    ["a stray continuation", Buffer.from([0x80, 0x80, 0, 0, 0, 0]), 1002],
    ["fragments over the limit", Buffer.concat([0, 1].map((k) =>
      Buffer.concat([Buffer.from([k ? 0x80 : 0x01, 0xff, 0, 0, 0, 0, 0, 0, 0x98, 0x00, 0, 0, 0, 0]), Buffer.alloc(0x9800, 0x20)]))), 1009],
  ];
  for (const [what, bytes, re] of rawCases) {
    const reply = await rawExchange(host, port, [Buffer.from(bytes, "latin1")]);
    check(re.test(reply.toString("latin1")), what + ": " + JSON.stringify(reply.toString("latin1").slice(0, 200)));
  }
  for (const [what, bytes, code] of frameCases) {
    const reply = await rawExchange(host, port, [Buffer.from(upgrade, "latin1"), bytes]);
    const closeAt = findClose(reply);
    check(closeAt === code, what + ": closed with " + closeAt + ", expected " + code);
  }
}

// Sends the chunks, returns everything the server sent until it closed.
function rawExchange(host, port, chunks) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, host);
    const got = [];
    s.on("connect", async () => { for (const c of chunks) { s.write(c); await sleep(20); } });
    s.on("data", (d) => got.push(d));
    s.on("error", () => {});
    const timer = setTimeout(() => { s.destroy(); reject(new Error("the server did not close the connection")); }, 5000);
    s.on("close", () => { clearTimeout(timer); resolve(Buffer.concat(got)); });
  });
}

// The code of the close frame among the server's frames after the 101.
function findClose(buf) {
  let at = buf.indexOf("\r\n\r\n");
  if (at < 0) return null;
  at += 4;
  while (at + 2 <= buf.length) {
    const op = buf[at] & 0x0f;
    let n = buf[at + 1] & 0x7f, h = 2;
    if (n === 126) { n = buf.readUInt16BE(at + 2); h = 4; } else if (n === 127) { n = Number(buf.readBigUInt64BE(at + 2)); h = 10; }
    if (op === 8) return buf.readUInt16BE(at + h);
    at += h + n;
  }
  return null;
}

main().catch((e) => { console.error(e && e.stack ? e.stack : e); process.exit(1); });
