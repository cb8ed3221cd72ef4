/*
 * tools/kelvanectl/ws.h - the pieces of a WebSocket server that look at
 * bytes only: the handshake's accept key (SHA-1, base64), the HTTP
 * request head, frames in both directions, and a small JSON reader for
 * the clients' requests. Pure functions, unit-tested on the host.
 */
#ifndef KELVANECTL_WS_H
#define KELVANECTL_WS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvanectl {
namespace ws {

/* SHA-1 of bytes, 20 bytes. */
std::string sha1(const std::string &data);
std::string base64(const std::string &data);
/* Sec-WebSocket-Accept for a Sec-WebSocket-Key. */
std::string accept_key(const std::string &key);

/* An HTTP request head (up to and including the blank line). */
struct request {
	std::string method, target, version;
	std::map<std::string, std::string> headers; /* names lower-case, values trimmed */
	std::string header(const std::string &lower_name) const;
	/* Whether a comma-separated header holds token (case-insensitive). */
	bool has_token(const std::string &lower_name, const std::string &token) const;
};
/* true and the request, or false and a reason. */
bool parse_request(const std::string &head, request *out, std::string *error);

/* The most a client may send in one message (all fragments together). */
constexpr size_t max_message = 64 * 1024;

enum opcode : uint8_t { op_continuation = 0, op_text = 1, op_binary = 2, op_close = 8, op_ping = 9, op_pong = 10 };

struct frame {
	bool fin = false;
	uint8_t opcode = 0;
	std::string payload; /* unmasked */
};

/* Reads one client frame from the front of buf. 1: a frame, *used bytes
 * consumed; 0: more bytes needed; -1: a protocol fault, *close_code
 * (1002 protocol error, 1009 too big) and *error say which. */
int parse_frame(const uint8_t *buf, size_t len, frame *out, size_t *used, uint16_t *close_code,
                std::string *error);
/* A server frame (unmasked, one fragment). */
std::string make_frame(uint8_t opcode, const std::string &payload);
std::string close_payload(uint16_t code, const std::string &reason);

/* ---- JSON, as much as the requests need ---- */
struct value {
	enum kind_t { null, boolean, number, string, array, object } kind = null;
	bool b = false;
	double n = 0;
	std::string s;
	std::vector<value> items;
	std::vector<std::pair<std::string, value>> members;
	const value *get(const std::string &key) const; /* null when absent or not an object */
};
/* true and the value, or false and where it went wrong. Nesting deeper
 * than 32 is refused. */
bool parse_json(const std::string &text, value *out, std::string *error);

} // namespace ws
} // namespace kelvanectl

#endif /* KELVANECTL_WS_H */
