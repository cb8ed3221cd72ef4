// read-mcap.cjs FILE - reads an MCAP recording with the independent
// @mcap/core reader, twice: front to back (McapStreamReader, which checks
// the structure and every chunk's CRC) and through the summary and its
// chunk indexes (McapIndexedReader, as random-access viewers do). Fails
// unless both see the same messages and the summary's statistics and
// channels agree with them. Prints the channels, then one CSV row per
// message "topic,SEC.USEC,hex", in channel order and then file order.
"use strict";
const fs = require("fs");
const { McapStreamReader, McapIndexedReader } = require("@mcap/core");

function fail(msg) {
  console.error("read-mcap: " + msg);
  process.exit(1);
}

function stamp(ns) {
  const sec = ns / 1000000000n;
  const usec = (ns % 1000000000n) / 1000n;
  return sec.toString() + "." + usec.toString().padStart(6, "0");
}

const hex = (data) => Buffer.from(data).toString("hex");

async function main() {
  const file = process.argv[2];
  const bytes = fs.readFileSync(file);

  const stream = new McapStreamReader({ validateCrcs: true });
  stream.append(bytes);
  const channels = new Map();
  const schemas = new Map();
  const streamed = [];
  let dataEnd = false;
  for (let r; (r = stream.nextRecord()); ) {
    if (r.type === "Channel") channels.set(r.id, r);
    else if (r.type === "Schema") schemas.set(r.id, r);
    else if (r.type === "Message") streamed.push(r);
    else if (r.type === "DataEnd") dataEnd = true;
  }
  if (!stream.done()) fail(file + ": the stream reader did not reach a valid footer");
  if (!dataEnd) fail(file + ": no Data End record");

  const indexed = await McapIndexedReader.Initialize({
    readable: {
      size: async () => BigInt(bytes.length),
      read: async (offset, size) => bytes.subarray(Number(offset), Number(offset + size)),
    },
  });
  const viaIndex = [];
  for await (const m of indexed.readMessages()) viaIndex.push(m);
  if (viaIndex.length !== streamed.length)
    fail(`${file}: ${streamed.length} messages front to back, ${viaIndex.length} through the index`);
  const key = (m) => `${m.channelId} ${m.sequence} ${m.logTime} ${hex(m.data)}`;
  const a = streamed.map(key).sort(), b = viaIndex.map(key).sort();
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) fail(`${file}: the index gives other messages`);
  const st = indexed.statistics;
  if (!st) fail(file + ": no Statistics record in the summary");
  if (st.messageCount !== BigInt(streamed.length)) fail(`${file}: statistics count ${st.messageCount} messages`);
  if (st.channelCount !== channels.size) fail(`${file}: statistics count ${st.channelCount} channels`);
  for (const [id, c] of channels) {
    const s = indexed.channelsById.get(id);
    if (!s || s.topic !== c.topic) fail(`${file}: the summary lacks channel ${id}`);
    const n = streamed.filter((m) => m.channelId === id).length;
    if (st.channelMessageCounts.get(id) !== BigInt(n)) fail(`${file}: statistics count for channel ${id}`);
  }

  for (const [id, c] of [...channels].sort((x, y) => x[0] - y[0])) {
    const meta = [...c.metadata].map(([k, v]) => `${k}=${v}`).sort().join(" ");
    const s = schemas.get(c.schemaId);
    const schema = s ? `${s.encoding}:${JSON.stringify(new TextDecoder().decode(s.data))}` : "none";
    console.log(`channel ${id} topic=${c.topic} encoding=${c.messageEncoding} schema=${schema} ${meta}`);
  }
  for (const [id, c] of [...channels].sort((x, y) => x[0] - y[0]))
    for (const m of streamed)
      if (m.channelId === id) {
        if (m.publishTime !== m.logTime) fail(`${file}: publish time differs from log time`);
        console.log(`${c.topic},${stamp(m.logTime)},${hex(m.data)}`);
      }
}

main().catch((e) => fail(String(e && e.stack ? e.stack : e)));
