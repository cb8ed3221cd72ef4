/*
 * tools/kelvanectl/serve.cpp - `kelvanectl serve`: the chosen caches as a
 * live source for browsers and robotics viewers.
 *
 * One thread, one poll loop: it accepts connections, answers HTTP (the
 * page built into the program) and WebSocket upgrades with the subprotocol
 * foxglove.websocket.v1, reads the clients' requests, and between socket
 * events follows every cache with MODE_NEXT, asking LOST after each
 * successful read so that each loss is counted once and exactly.
 *
 * Every cache is one advertised channel (encoding "json", a JSON Schema
 * made from its field list). Each entry becomes one message frame per
 * subscription: opcode 0x01, the client's subscription id (u32 LE), the
 * entry's stamp in nanoseconds (u64 LE), and the entry decoded through
 * the field list as a JSON object with "_time" (the stamp in seconds) and
 * "_lost" (the entries of that cache this server lost so far). A change
 * of "_lost" is also told to every client as a status message.
 *
 * Memory is bounded per client: at most queue_frames message frames or
 * queue_bytes bytes wait for a client; a slow one loses its oldest
 * messages and is told how many (a warning status) once it catches up.
 * Replies and status messages are never dropped, but a client that lets
 * more than control_bytes of them pile up is disconnected.
 */
#include "serve.h"

#include "fields.h"
#include "format.h"
#include "ws.h"

#include "kelvane/client.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvanectl {

namespace {

// Limits on the messages waiting for one client: 1024 frames or 4 MiB (4u << 20 is 4194304 bytes),
// whichever is reached first. push_data makes room by dropping old messages, so reaching a limit
// here costs data but not the connection, unlike control_bytes.
constexpr size_t queue_frames = 1024;
constexpr size_t queue_bytes = 4u << 20;
constexpr size_t control_bytes = 1u << 20;
constexpr size_t max_head = 8192;
constexpr size_t max_clients = 64;
// Passed to poll as its timeout, so with no socket activity the caches are still drained about 50
// times a second. It also bounds how long a stop request waits while poll sleeps.
constexpr int loop_slice_ms = 20; /* how often the caches are looked at */
constexpr int32_t batch_max = 64;

constexpr int level_info = 0, level_warning = 1, level_error = 2;

// One served cache. open_caches appends these in order with id equal to position + 1, and
// handle_text relies on that: it checks a requested channel by range alone, so entries must not be
// removed or reordered while serving.
struct channel {
	uint32_t id = 0;
	uint32_t idx = 0;
	std::string name;
	// Points into the invocation, which must outlive the server. Null means no field list applies,
	// and the payload is then sent as hex.
	const layout *fields = nullptr;
	bool allocated = false;
	bool broken = false; /* its ring came with an entry size the fields do not cover */
	uint32_t entry_size = 0;
	uint32_t max_entries = 0;
	// Running total since the server started. drain raises it before building the payloads of the
	// same read, so entries that follow a gap already carry the new "_lost".
	uint64_t lost = 0;
	std::string advert; /* its object in the advertise message */
};

// One unit of the send queue: a whole WebSocket frame or a raw HTTP response. Only frames queued
// by push_data are droppable; the flag also decides which byte counter on_writable lowers once the
// frame is out.
struct out_frame {
	std::string bytes;
	bool droppable;
};

// One connection, first HTTP and then, after a successful handshake, WebSocket. Setting fd to -1
// marks it dead; the object stays in the list until the sweep at the end of the pass in serve, so
// the indices shared with the poll array stay valid.
struct client {
	int fd = -1;
	bool upgraded = false;
	bool closing = false;       /* send what is queued, then close */
	// Bytes received but not yet consumed: a partial request head before the upgrade, a partial
	// frame after it.
	std::string in;
	std::deque<out_frame> q;
	size_t sent = 0;            /* bytes of q.front() already sent */
	// data_frames and data_bytes cover the droppable frames still in q, including one that is
	// partly sent, and must change together with q. ctl_bytes covers what push_control queued;
	// handshake and HTTP responses and close frames bypass it.
	size_t data_frames = 0, data_bytes = 0, ctl_bytes = 0;
	// dropped counts all messages discarded for this client, dropped_told how many of them it has
	// been told about. The difference is what the next warning reports.
	uint64_t dropped = 0, dropped_told = 0;
	std::map<uint32_t, uint32_t> subs; /* subscription id -> channel id */
	std::string message;        /* fragments of a message being assembled */
	// Opcode of the message being assembled, 0 when there is none. handle_frames uses it to tell a
	// valid continuation from a stray one.
	uint8_t message_op = 0;
	std::string peer;
};

struct server {
	const invocation &inv;
	const kelvanectl::io &io;
	int node;
	int listen_fd = -1;
	std::vector<channel> channels;
	std::vector<std::unique_ptr<client>> clients;
	std::string session;

	server(const invocation &i, const kelvanectl::io &s, int n) : inv(i), io(s), node(n) {}
	// Closes the sockets on every way out of serve, including the early error returns, since the
	// server object lives on its stack.
	~server()
	{
		for (auto &c : clients)
			if (c->fd >= 0)
				close(c->fd);
		if (listen_fd >= 0)
			close(listen_fd);
	}
	// Prints the message and returns 1, so that callers can write "return s.fail(...)". A nonzero
	// value from open_caches, open_listener or drain is passed on by serve and ends the program's
	// serving.
	int fail(const std::string &msg) const
	{
		*io.err << io.program << ": serve: " << msg << "\n";
		return 1;
	}
};

std::string status_json(int level, const std::string &message, const std::string &id = "")
{
	std::string s = "{\"op\":\"status\",\"level\":" + std::to_string(level) + ",\"message\":" + json_string(message);
	if (!id.empty())
		s += ",\"id\":" + json_string(id);
	return s + "}";
}

/* ---- queues ---- */

void push_control(client &c, const std::string &text, uint8_t op = ws::op_text)
{
	if (c.closing)
		return;
	std::string f = ws::make_frame(op, text);
	c.ctl_bytes += f.size();
	c.q.push_back({std::move(f), false});
	if (c.ctl_bytes > control_bytes) {
		/* It sends requests and never reads the answers. */
		c.q.push_back({ws::make_frame(ws::op_close, ws::close_payload(1008, "too many unread replies")), false});
		c.closing = true;
	}
}

// Removes the oldest message that has not started to go out. A partly sent front frame is skipped
// because the receiver already has its header and expects the rest of its payload; cutting it
// short would make the next frame's bytes read as that payload. If nothing qualifies, the counters
// stay unchanged, which push_data uses as its signal to stop.
void drop_oldest(client &c)
{
	for (size_t k = 0; k < c.q.size(); k++) {
		if (!c.q[k].droppable || (k == 0 && c.sent > 0))
			continue;
		c.data_frames--;
		c.data_bytes -= c.q[k].bytes.size();
		c.q.erase(c.q.begin() + static_cast<std::ptrdiff_t>(k));
		c.dropped++;
		return;
	}
}

// Makes room first, then appends. With 1024 frames waiting, one is dropped to leave 1023 and the
// new one makes 1024 again. A single large frame may evict several small ones, and one bigger than
// queue_bytes is still queued once no other message can be dropped.
void push_data(client &c, std::string frame)
{
	if (c.closing)
		return;
	while (c.data_frames > 0 && (c.data_frames >= queue_frames || c.data_bytes + frame.size() > queue_bytes)) {
		size_t before = c.data_frames;
		drop_oldest(c);
		if (c.data_frames == before)
			break; /* only the one being sent is left */
	}
	c.data_frames++;
	c.data_bytes += frame.size();
	c.q.push_back({std::move(frame), true});
}

/* Tells a client that fell behind how many messages it lost, once its
 * queue has room again. */
void tell_drops(client &c)
{
	// Waits until at most 512 messages are queued, so a client that stays behind is not sent a
	// warning for each drop. With 30 dropped and 10 already told, the text says 20 messages were
	// dropped, 30 in all.
	if (c.dropped == c.dropped_told || c.data_frames > queue_frames / 2)
		return;
	uint64_t n = c.dropped - c.dropped_told;
	c.dropped_told = c.dropped;
	push_control(c, status_json(level_warning,
	                            "this client read too slowly: " + std::to_string(n) +
	                                " messages were dropped, oldest first (" + std::to_string(c.dropped) +
	                                " in all)",
	                            "dropped"));
}

/* ---- the caches ---- */

std::string json_type(field_type t)
{
	switch (t) {
	case field_type::f32:
	case field_type::f64: return "[\"number\",\"null\"]"; /* null: NaN or infinite */
	default: return "\"integer\"";
	}
}

// Builds the JSON Schema that matches what payload_of sends. Every property adds a trailing comma,
// which is valid only because "_time" and "_lost" follow unconditionally. Padding is left out.
std::string schema_of(const channel &ch)
{
	std::string props;
	if (ch.fields) {
		for (const field &f : ch.fields->fields) {
			if (f.type == field_type::pad)
				continue;
			std::string t;
			if (f.type == field_type::chr) /* one character, or an array as one string */
				t = "{\"type\":\"string\"}";
			else if (f.is_array)
				t = "{\"type\":\"array\",\"items\":{\"type\":" + json_type(f.type) + "},\"minItems\":" +
				    std::to_string(f.count) + ",\"maxItems\":" + std::to_string(f.count) + "}";
			else
				t = "{\"type\":" + json_type(f.type) + "}";
			props += json_string(f.name) + ":" + t + ",";
		}
	} else {
		props += "\"data\":{\"type\":\"string\",\"description\":\"the payload as hex\"},";
	}
	props += "\"_time\":{\"type\":\"number\",\"description\":\"the entry's timestamp in seconds\"},";
	props += "\"_lost\":{\"type\":\"integer\",\"description\":\"entries of this cache the server lost so far "
	         "(overwritten before it read them)\"}";
	return "{\"type\":\"object\",\"properties\":{" + props + "}}";
}

std::string advert_of(const channel &ch)
{
	return "{\"id\":" + std::to_string(ch.id) + ",\"topic\":" + json_string(ch.name) +
	       ",\"encoding\":\"json\",\"schemaName\":" + json_string(ch.name) +
	       ",\"schemaEncoding\":\"jsonschema\",\"schema\":" + json_string(schema_of(ch)) + "}";
}

// Turns one entry into its JSON object by reopening the decoded object and adding the two extra
// members. For example {"a":1} becomes {"a":1 and then {"a":1,"_time":5.000020,"_lost":0} for a
// stamp of 5 s and 20 us.
std::string payload_of(const channel &ch, kelvane_timestamp ts, const uint8_t *data, size_t len)
{
	std::string body;
	if (ch.fields) {
		std::string j = decoded_json(decode(*ch.fields, data, len)); /* "fields":{...} */
		// Cuts off the "fields": prefix by starting at the first brace. If there is none, "{}"
		// keeps the steps below valid, since they remove a closing brace without checking for one.
		size_t open = j.find('{');
		body = open == std::string::npos ? "{}" : j.substr(open);
	} else {
		body = "{\"data\":\"" + hex_string(data, len) + "\"}";
	}
	char tail[96];
	// The %06 padding matters: 20 microseconds must print as .000020, as .20 would mean 200000.
	// The longest result is 59 characters, so the buffer cannot truncate it.
	snprintf(tail, sizeof tail, "\"_time\":%" PRIu32 ".%06" PRIu32 ",\"_lost\":%" PRIu64 "}", ts.sec, ts.usec,
	         ch.lost);
	body.pop_back(); /* the closing brace */
	// An empty object has only "{" left here, and a comma after it would be invalid JSON.
	if (body.size() > 1)
		body += ',';
	return body + tail;
}

std::string message_frame(uint32_t sub, kelvane_timestamp ts, const std::string &payload)
{
	// Both parts are widened to 64 bits before multiplying; in 32 bits, 5 seconds would already
	// overflow. A stamp of 5 s and 20 us gives 5000020000.
	uint64_t ns = static_cast<uint64_t>(ts.sec) * 1000000000u + static_cast<uint64_t>(ts.usec) * 1000u;
	std::string m;
	m.reserve(13 + payload.size());
	m += '\x01';
	// Shifting byte by byte gives little-endian output whatever the host's byte order.
	// Subscription 258 is written as 02 01 00 00.
	for (int i = 0; i < 4; i++)
		m += static_cast<char>((sub >> (8 * i)) & 0xff);
	for (int i = 0; i < 8; i++)
		m += static_cast<char>((ns >> (8 * i)) & 0xff);
	return ws::make_frame(ws::op_binary, m + payload);
}

void broadcast_status(server &s, int level, const std::string &message, const std::string &id)
{
	std::string j = status_json(level, message, id);
	// Clients still in the HTTP phase are skipped, because a WebSocket frame ahead of the
	// handshake reply would corrupt it. They learn of earlier losses from the totals handle_http
	// sends at the upgrade.
	for (auto &c : s.clients)
		if (c->upgraded)
			push_control(*c, j);
}

/* The cache got its ring: its geometry, checked against its fields. */
bool check_allocated(server &s, channel &ch)
{
	// Both outcomes are final: once allocated or broken, the cache is not queried again, so a
	// mismatch is reported once and not on every pass. A broken cache has allocated still false,
	// so this returns false for it.
	if (ch.allocated || ch.broken)
		return ch.allocated;
	kelvane_cache_info info;
	if (kelvane_client_info(s.node, ch.idx, &info) < 0 || !info.allocated)
		return false;
	// open_caches makes the same comparison at startup and refuses to start. Here the ring
	// appeared while serving, so only this cache is given up and the others go on.
	if (ch.fields && ch.fields->size != info.entry_size) {
		ch.broken = true;
		std::string msg = "the field list of cache '" + printable(ch.name) + "' describes " +
		                  std::to_string(ch.fields->size) + " bytes but its entries have " +
		                  std::to_string(info.entry_size) + "; not serving it";
		*s.io.err << s.io.program << ": serve: " << msg << "\n";
		broadcast_status(s, level_error, msg, "fields");
		return false;
	}
	ch.allocated = true;
	ch.entry_size = info.entry_size;
	ch.max_entries = info.max_entries;
	return true;
}

/* Hands what is new in one cache to its subscribers. */
int drain(server &s, channel &ch)
{
	if (!check_allocated(s, ch))
		return 0;
	size_t len = ch.entry_size;
	// Asks for no more entries than the ring holds, and at least one. A ring of 16 gives a batch
	// of 16, one of 1000 gives 64.
	int32_t batch = ch.max_entries < static_cast<uint32_t>(batch_max) ? static_cast<int32_t>(ch.max_entries) : batch_max;
	if (batch < 1)
		batch = 1;
	// The extra byte keeps the buffer non-empty even for an entry size of 0.
	std::vector<uint8_t> buf(static_cast<size_t>(batch) * len + 1);
	std::vector<kelvane_timestamp> stamps(static_cast<size_t>(batch));
	// Bounds one call to 64 reads, at most 4096 entries, so a producer that keeps up with the
	// reads cannot starve the sockets and the other caches.
	for (int rounds = 0; rounds < 64; rounds++) {
		/* No entries before: the after slots are numbered from the before
		 * count asked for, so they start at slot 0. */
		stamps[0] = {0, 0};
		int32_t nb = 0, na = batch;
		int32_t r = kelvane_client_read_chunk(s.node, ch.idx, MODE_NEXT, stamps.data(), buf.data(), &nb, &na);
		if (r == -EAGAIN)
			return 0;
		if (r < 0)
			return s.fail("READ_CHUNK of cache '" + printable(ch.name) + "': " + errno_words(-r));
		// Asked right after each successful read, before the next one, so the count belongs to the
		// gap before this batch. -EAGAIN and -ENOTTY are tolerated and add nothing to the total;
		// other errors end serving.
		int32_t lost = kelvane_client_lost(s.node, ch.idx);
		if (lost < 0 && lost != -EAGAIN && lost != -ENOTTY)
			return s.fail("LOST of cache '" + printable(ch.name) + "': " + errno_words(-lost));
		if (lost > 0) {
			ch.lost += static_cast<uint64_t>(lost);
			broadcast_status(s, level_warning,
			                 "cache '" + ch.name + "': " + std::to_string(lost) +
			                     " entries were overwritten before the server read them (" +
			                     std::to_string(ch.lost) + " in all)",
			                 "lost");
		}
		for (int32_t k = 0; k < na; k++) {
			size_t slot = static_cast<size_t>(k);
			// The payload is decoded once per entry and reused; only the frame differs, because it
			// carries the subscription id. A client with two subscriptions to this channel gets
			// two frames.
			std::string payload = payload_of(ch, stamps[slot], buf.data() + slot * len, len);
			for (auto &c : s.clients)
				for (const auto &sub : c->subs)
					if (sub.second == ch.id)
						push_data(*c, message_frame(sub.first, stamps[slot], payload));
		}
		// A short batch means the reader has caught up, so another read is not needed now.
		if (na < batch)
			return 0;
	}
	return 0; /* more next time round: the sockets get their turn */
}

/* ---- requests ---- */

bool as_u32(const ws::value *v, uint32_t *out)
{
	// JSON numbers arrive as doubles. The range is checked before the casts, since converting an
	// out-of-range double to an integer is undefined; the round trip then rejects fractions: 2.5
	// becomes 2, which differs. A missing member comes in as null and is refused too.
	if (!v || v->kind != ws::value::number || v->n < 0 || v->n > 4294967295.0 ||
	    v->n != static_cast<double>(static_cast<uint64_t>(v->n)))
		return false;
	*out = static_cast<uint32_t>(v->n);
	return true;
}

void handle_text(server &s, client &c, const std::string &text)
{
	ws::value req;
	std::string err;
	if (!ws::parse_json(text, &req, &err)) {
		push_control(c, status_json(level_error, "malformed JSON: " + err));
		return;
	}
	const ws::value *op = req.get("op");
	if (!op || op->kind != ws::value::string) {
		push_control(c, status_json(level_error, "a request must be a JSON object with an \"op\" string"));
		return;
	}
	if (op->s == "subscribe") {
		const ws::value *subs = req.get("subscriptions");
		if (!subs || subs->kind != ws::value::array) {
			push_control(c, status_json(level_error, "subscribe: expected \"subscriptions\": [{\"id\", \"channelId\"}]"));
			return;
		}
		// Each item stands alone: a bad one gets an error status and is skipped, while the others
		// in the same request still take effect.
		for (const ws::value &sub : subs->items) {
			uint32_t id = 0, chan = 0;
			if (!as_u32(sub.get("id"), &id) || !as_u32(sub.get("channelId"), &chan)) {
				push_control(c, status_json(level_error, "subscribe: each subscription needs an \"id\" and a "
				                                         "\"channelId\", integers from 0 to 4294967295"));
				continue;
			}
			if (chan < 1 || chan > s.channels.size()) {
				push_control(c, status_json(level_error, "subscribe: channel " + std::to_string(chan) +
				                                             " is not advertised"));
				continue;
			}
			// The first use of an id wins. Replacing it silently would change which channel an id
			// in the data frames refers to.
			if (c.subs.count(id)) {
				push_control(c, status_json(level_error, "subscribe: subscription id " + std::to_string(id) +
				                                             " is already in use"));
				continue;
			}
			c.subs[id] = chan;
		}
		return;
	}
	if (op->s == "unsubscribe") {
		const ws::value *ids = req.get("subscriptionIds");
		if (!ids || ids->kind != ws::value::array) {
			push_control(c, status_json(level_error, "unsubscribe: expected \"subscriptionIds\": [...]"));
			return;
		}
		for (const ws::value &v : ids->items) {
			uint32_t id;
			if (!as_u32(&v, &id) || !c.subs.erase(id))
				push_control(c, status_json(level_error, "unsubscribe: no subscription " +
				                                             (v.kind == ws::value::number ? std::to_string(v.n) : "of that id")));
		}
		return;
	}
	push_control(c, status_json(level_error, "operation '" + op->s + "' is not supported by this server"));
}

// Queues a close frame behind whatever already waits, and the socket is closed only when all of it
// is sent. Calling it on a closing client does nothing, so the first close code stands.
void close_with(client &c, uint16_t code, const std::string &reason)
{
	if (c.closing)
		return;
	std::string f = ws::make_frame(ws::op_close, ws::close_payload(code, reason));
	c.q.push_back({std::move(f), false});
	c.closing = true;
}

// Every plain HTTP reply ends the connection, so there is no keep-alive and no second request to
// handle. extra must hold complete header lines, each ending in CRLF, because the blank line that
// ends the head follows it directly.
void http_reply(client &c, const std::string &status, const std::string &type, const std::string &body,
                const std::string &extra = "")
{
	std::string r = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
	                std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n" + extra +
	                "\r\n" + body;
	c.q.push_back({std::move(r), false});
	c.closing = true;
}

std::string hello(const server &s)
{
	std::string info = "{\"op\":\"serverInfo\",\"name\":\"kelvanectl serve\",\"capabilities\":[],"
	                   "\"supportedEncodings\":[],\"metadata\":{},\"sessionId\":" +
	                   json_string(s.session) + "}";
	return info;
}

std::string advertise(const server &s)
{
	std::string a = "{\"op\":\"advertise\",\"channels\":[";
	for (size_t i = 0; i < s.channels.size(); i++)
		a += (i ? "," : "") + s.channels[i].advert;
	return a + "]}";
}

void handle_http(server &s, client &c)
{
	// The head may arrive over several reads. Until the blank line is seen the bytes stay in c.in
	// and the search starts again on the next read.
	size_t end = c.in.find("\r\n\r\n");
	if (end == std::string::npos) {
		if (c.in.size() > max_head)
			http_reply(c, "431 Request Header Fields Too Large", "text/plain", "request head too large\n");
		return;
	}
	std::string head = c.in.substr(0, end + 4);
	// Only the head is removed. Frames a client sent right behind its handshake stay in c.in, and
	// on_readable passes them to handle_frames in the same call.
	c.in.erase(0, end + 4);
	ws::request req;
	std::string err;
	if (!ws::parse_request(head, &req, &err)) {
		http_reply(c, "400 Bad Request", "text/plain", err + "\n");
		return;
	}
	if (req.method != "GET") {
		http_reply(c, "405 Method Not Allowed", "text/plain", "only GET\n", "Allow: GET\r\n");
		return;
	}
	if (req.has_token("upgrade", "websocket")) {
		std::string key = req.header("sec-websocket-key");
		if (!req.has_token("connection", "upgrade") || key.empty() || req.header("sec-websocket-version") != "13") {
			http_reply(c, "400 Bad Request", "text/plain", "not a WebSocket version 13 handshake\n",
			           "Sec-WebSocket-Version: 13\r\n");
			return;
		}
		if (!req.has_token("sec-websocket-protocol", "foxglove.websocket.v1")) {
			http_reply(c, "400 Bad Request", "text/plain",
			           "this server speaks the WebSocket subprotocol foxglove.websocket.v1 only\n");
			return;
		}
		std::string r = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
		                "Sec-WebSocket-Accept: " +
		                ws::accept_key(key) + "\r\nSec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n";
		// Queue order matters from here: the 101 response must leave before any frame, then come
		// the server info, the channel list and the losses so far. It goes in raw because
		// push_control would wrap it in a frame.
		c.q.push_back({std::move(r), false});
		c.upgraded = true;
		push_control(c, hello(s));
		push_control(c, advertise(s));
		for (const channel &ch : s.channels)
			if (ch.lost)
				push_control(c, status_json(level_warning, "cache '" + ch.name + "': " + std::to_string(ch.lost) +
				                                               " entries were overwritten before the server read them",
				                            "lost"));
		return;
	}
	// Drops the query string. Without a '?' find returns npos and substr keeps the whole target.
	std::string path = req.target.substr(0, req.target.find('?'));
	if (path == "/")
		path = "/index.html";
	for (unsigned long i = 0; i < web_asset_count; i++) {
		if (path == web_assets[i].path) {
			http_reply(c, "200 OK", web_assets[i].type,
			           std::string(reinterpret_cast<const char *>(web_assets[i].data), web_assets[i].size));
			return;
		}
	}
	if (path == "/index.html" && web_assets_missing) {
		http_reply(c, "404 Not Found", "text/plain; charset=utf-8",
		           std::string("this kelvanectl was built without its page: ") + web_assets_missing +
		               "\nViewers still connect over WebSocket (subprotocol foxglove.websocket.v1) here.\n");
		return;
	}
	http_reply(c, "404 Not Found", "text/plain", "not found\n");
}

// Handles every complete frame in c.in and joins fragments into messages. A text frame without fin
// sets message_op, a ping in between is answered without touching it, and the continuation with
// fin completes the text and passes it to handle_text.
void handle_frames(server &s, client &c)
{
	size_t at = 0;
	while (!c.closing) {
		ws::frame f;
		size_t used = 0;
		uint16_t code = 0;
		std::string err;
		int r = ws::parse_frame(reinterpret_cast<const uint8_t *>(c.in.data()) + at, c.in.size() - at, &f, &used,
		                        &code, &err);
		// An incomplete frame: its bytes stay in c.in for the next read.
		if (r == 0)
			break;
		if (r < 0) {
			close_with(c, code, err);
			break;
		}
		at += used;
		// In the control cases "continue" goes on to the next frame of the while loop, while
		// "break" leaves the switch and falls into the assembly code below. Control frames may
		// come between fragments, so they must not reach it.
		switch (f.opcode) {
		case ws::op_ping: push_control(c, f.payload, ws::op_pong); continue;
		case ws::op_pong: continue;
		case ws::op_close: close_with(c, 1000, ""); continue;
		case ws::op_continuation:
			if (!c.message_op) {
				close_with(c, 1002, "continuation without a message");
				continue;
			}
			break;
		default:
			if (c.message_op) {
				close_with(c, 1002, "new message inside a fragmented one");
				continue;
			}
			c.message_op = f.opcode;
		}
		// Checked before appending and over all fragments together, so many small frames cannot
		// build a message larger than one frame could carry.
		if (c.message.size() + f.payload.size() > ws::max_message) {
			close_with(c, 1009, "message too big");
			continue;
		}
		c.message += f.payload;
		if (!f.fin)
			continue;
		if (c.message_op == ws::op_text)
			handle_text(s, c, c.message);
		else
			push_control(c, status_json(level_error, "binary client messages are not supported: this server "
			                                         "advertises no client channels or services"));
		c.message.clear();
		c.message_op = 0;
	}
	// Erases all consumed frames in one go, instead of moving the rest of the buffer after each
	// one.
	c.in.erase(0, at);
}

void on_readable(server &s, client &c)
{
	char buf[16384];
	// One read per call is enough: poll reports the socket again if more is waiting. Zero means
	// the peer closed its side, which drops the connection along with anything still queued.
	ssize_t n = recv(c.fd, buf, sizeof buf, 0);
	if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
		close(c.fd);
		c.fd = -1;
		return;
	}
	// Data that arrives while closing is read and discarded.
	if (n < 0 || c.closing)
		return;
	c.in.append(buf, static_cast<size_t>(n));
	// Two separate checks, not an else: handle_http may set upgraded, and frames that came with
	// the handshake must be handled now, as poll will not report bytes already read.
	if (!c.upgraded)
		handle_http(s, c);
	if (c.upgraded && !c.closing)
		handle_frames(s, c);
}

void on_writable(client &c)
{
	while (!c.q.empty()) {
		out_frame &f = c.q.front();
		// MSG_NOSIGNAL turns a write to a closed connection into an error here; otherwise SIGPIPE
		// would by default end the whole server.
		ssize_t n = send(c.fd, f.bytes.data() + c.sent, f.bytes.size() - c.sent, MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EAGAIN || errno == EINTR)
				return;
			close(c.fd);
			c.fd = -1;
			return;
		}
		c.sent += static_cast<size_t>(n);
		// The socket took only part of the frame. sent remembers how much, and a later call
		// resumes from there.
		if (c.sent < f.bytes.size())
			return;
		if (f.droppable) {
			c.data_frames--;
			c.data_bytes -= f.bytes.size();
		} else {
			// Stops at 0 instead of wrapping, because close frames, HTTP replies and the handshake
			// response were never added to ctl_bytes.
			c.ctl_bytes -= c.ctl_bytes >= f.bytes.size() ? f.bytes.size() : c.ctl_bytes;
		}
		c.q.pop_front();
		c.sent = 0;
		tell_drops(c);
	}
	// Reached only with an empty queue, so the last reply or close frame has been handed to the
	// socket first.
	if (c.closing) {
		shutdown(c.fd, SHUT_WR);
		close(c.fd);
		c.fd = -1;
	}
}

void accept_clients(server &s)
{
	// Takes all waiting connections until accept4 fails, which on this non-blocking socket
	// includes the case that none are left.
	for (;;) {
		sockaddr_storage addr;
		socklen_t alen = sizeof addr;
		int fd = accept4(s.listen_fd, reinterpret_cast<sockaddr *>(&addr), &alen, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0)
			return;
		if (s.clients.size() >= max_clients) {
			static const char busy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
			ssize_t ignored = send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL);
			(void)ignored;
			close(fd);
			continue;
		}
		auto c = std::make_unique<client>();
		c->fd = fd;
		s.clients.push_back(std::move(c));
	}
}

/* ---- setup ---- */

const layout *fields_for(const invocation &inv, size_t i, const std::string &name)
{
	if (!inv.served[i].text.empty())
		return &inv.served[i].fields;
	for (const invocation::cache_format &f : inv.cache_formats)
		if (f.cache.substr(0, KELVANE_CLIENT_NAME_MAX) == name.substr(0, KELVANE_CLIENT_NAME_MAX))
			return &f.fields;
	return inv.have_format ? &inv.fields : nullptr;
}

int open_caches(server &s)
{
	const invocation &inv = s.inv;
	// Refuses a format for a cache that is not served, so that a mistyped name is reported. Only
	// caches chosen by name can match here, not those chosen by index.
	for (const invocation::cache_format &f : inv.cache_formats) {
		bool found = false;
		for (const cache_ref &r : inv.watched)
			found = found || (!r.by_index && r.name.substr(0, KELVANE_CLIENT_NAME_MAX) ==
			                                         f.cache.substr(0, KELVANE_CLIENT_NAME_MAX));
		if (!found)
			return s.fail("--format names cache '" + printable(f.cache) + "', which is not served");
	}
	for (size_t i = 0; i < inv.watched.size(); i++) {
		const cache_ref &ref = inv.watched[i];
		kelvane_cache_info info;
		int32_t r = ref.by_index ? kelvane_client_info(s.node, ref.idx, &info)
		                         : kelvane_client_find(s.node, ref.name.c_str(), &info);
		if (r < 0)
			return s.fail(ref.by_index ? "no cache with index " + std::to_string(ref.idx) + " on " + inv.device
			                           : "no cache named '" + printable(ref.name) + "' on " + inv.device);
		std::string name = ref.by_index ? std::string(info.name) : ref.name;
		int32_t idx = kelvane_client_subscribe(s.node, name.c_str(), 0);
		if (idx < 0)
			return s.fail("cannot subscribe to cache '" + printable(name) + "': " + errno_words(-idx));
		// With a cache chosen by index, the name comes from the listing and may be cut short, so
		// subscribing by it could reach a different cache. Comparing the indices catches that.
		if (static_cast<uint32_t>(idx) != info.idx)
			return s.fail("cache " + std::to_string(info.idx) + "'s name is longer than the listing shows: name it in full");
		channel ch;
		ch.id = static_cast<uint32_t>(s.channels.size() + 1);
		ch.idx = info.idx;
		ch.name = name;
		ch.fields = fields_for(inv, i, name);
		if (ch.fields && info.allocated && ch.fields->size != info.entry_size)
			return s.fail("the field list of cache '" + printable(name) + "' describes " +
			              std::to_string(ch.fields->size) + " bytes but its entries have " +
			              std::to_string(info.entry_size));
		if (!info.allocated)
			*s.io.err << s.io.program << ": note: cache '" << printable(name)
			          << "' has no ring yet; serving it once a producer creates it\n";
		// Built once and sent to every client, since it depends only on the id, name and field
		// list, which are set by now.
		ch.advert = advert_of(ch);
		s.channels.push_back(std::move(ch));
	}
	return 0;
}

int open_listener(server &s)
{
	std::string host, err;
	uint16_t port = 0;
	if (!parse_listen(s.inv.listen, &host, &port, &err))
		return s.fail(err);
	/* Numeric addresses only (no name lookup, which a static program
	 * could not do anyway). */
	sockaddr_storage want = {};
	socklen_t want_len;
	auto *w4 = reinterpret_cast<sockaddr_in *>(&want);
	auto *w6 = reinterpret_cast<sockaddr_in6 *>(&want);
	if (inet_pton(AF_INET, host.c_str(), &w4->sin_addr) == 1) {
		w4->sin_family = AF_INET;
		w4->sin_port = htons(port);
		want_len = sizeof *w4;
	} else if (inet_pton(AF_INET6, host.c_str(), &w6->sin6_addr) == 1) {
		w6->sin6_family = AF_INET6;
		w6->sin6_port = htons(port);
		want_len = sizeof *w6;
	} else {
		return s.fail("--listen " + s.inv.listen + ": '" + host + "' is not a numeric IPv4 or IPv6 address");
	}
	int fd = socket(want.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	int one = 1;
	if (fd >= 0)
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&want), want_len) < 0 || listen(fd, 16) < 0) {
		// Saved first, because close may overwrite errno before the message is made.
		int e = errno;
		if (fd >= 0)
			close(fd);
		return s.fail("cannot listen on " + s.inv.listen + ": " + strerror(e));
	}
	s.listen_fd = fd;
	sockaddr_storage addr;
	socklen_t alen = sizeof addr;
	// Asks the socket for its actual address, so that with port 0 the line printed shows the port
	// the kernel picked.
	getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &alen);
	char name[INET6_ADDRSTRLEN] = "";
	uint16_t bound = 0;
	bool v6 = addr.ss_family == AF_INET6;
	if (v6) {
		auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
		inet_ntop(AF_INET6, &a->sin6_addr, name, sizeof name);
		bound = ntohs(a->sin6_port);
	} else {
		auto *a = reinterpret_cast<sockaddr_in *>(&addr);
		inet_ntop(AF_INET, &a->sin_addr, name, sizeof name);
		bound = ntohs(a->sin_port);
	}
	std::string where = (v6 ? "[" + std::string(name) + "]" : std::string(name)) + ":" + std::to_string(bound);
	*s.io.out << s.io.program << ": serving " << s.channels.size() << " cache"
	          << (s.channels.size() == 1 ? "" : "s") << " on http://" << where << "/ (WebSocket ws://" << where
	          << "/, subprotocol foxglove.websocket.v1)\n";
	if (s.inv.listen_given)
		*s.io.out << s.io.program << ": listening on " << where
		          << " as asked with --listen, not on the default 127.0.0.1:8765"
		          << (host == "127.0.0.1" || host == "::1" ? "" : "; anyone who can reach it may connect (no authentication)")
		          << "\n";
	s.io.out->flush();
	return 0;
}

} // namespace

int serve(const invocation &inv, const io &io, int node)
{
	server s(inv, io, node);
	if (int r = open_caches(s))
		return r;
	if (int r = open_listener(s))
		return r;
	s.session = format_timestamp(monotonic_now());
	std::vector<pollfd> fds;
	while (!stop_requested()) {
		fds.clear();
		fds.push_back({s.listen_fd, POLLIN, 0});
		// Rebuilt on each pass so that clients[i] matches fds[i + 1], after the listener in slot
		// 0. POLLOUT is requested only with something to send or a close to finish; an idle socket
		// is nearly always writable and would make poll return at once.
		for (auto &c : s.clients) {
			short ev = c->closing ? 0 : POLLIN;
			if (!c->q.empty() || c->closing)
				ev |= POLLOUT;
			fds.push_back({c->fd, ev, 0});
		}
		int n = poll(fds.data(), fds.size(), loop_slice_ms);
		if (n < 0 && errno != EINTR)
			return s.fail(std::string("poll: ") + strerror(errno));
		if (n > 0) {
			// The client list must not change while revents are read by index. Accepting comes
			// after this loop for that reason, and dead clients are only marked here.
			size_t known = s.clients.size();
			for (size_t i = 0; i < known; i++) {
				client &c = *s.clients[i];
				short re = fds[i + 1].revents;
				if (c.fd >= 0 && (re & (POLLIN | POLLHUP | POLLERR)))
					on_readable(s, c);
				if (c.fd >= 0 && (re & (POLLOUT | POLLERR)))
					on_writable(c);
			}
			if (fds[0].revents & POLLIN)
				accept_clients(s);
		}
		for (channel &ch : s.channels)
			if (int r = drain(s, ch))
				return r;
		for (auto &c : s.clients)
			if (c->fd >= 0 && !c->q.empty())
				on_writable(*c); /* start at once; poll finishes what the socket cannot take now */
		// The only place where clients are removed, after everything that uses their indices or
		// references in this pass. i advances only when nothing was erased, since erasing moves
		// the next client into slot i.
		for (size_t i = 0; i < s.clients.size();)
			if (s.clients[i]->fd < 0)
				s.clients.erase(s.clients.begin() + static_cast<std::ptrdiff_t>(i));
			else
				i++;
	}
	return 0;
}

} // namespace kelvanectl
