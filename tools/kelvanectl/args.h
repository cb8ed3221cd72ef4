/*
 * tools/kelvanectl/args.h - kelvanectl's command line, turned into one
 * plain invocation record before any device is touched.
 *
 * Everything here is pure: parse_args and the value parsers look at text
 * only, so every rule (which options a subcommand takes, what a SEC.USEC
 * time or a --hex payload may look like, which errors are reported) is
 * unit-tested on the host. Errors come back as a message for the user;
 * the caller prints it with the subcommand's usage line.
 */
#ifndef KELVANECTL_ARGS_H
#define KELVANECTL_ARGS_H

#include "fields.h"

#include "kelvane/kelvane.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvanectl {

enum class command { none, ls, create, write, read, chunk, watch, wait, record, replay, notify, dump, serve };

/* A cache named on the command line: all decimal digits is an index,
 * anything else a name (at most 20 characters, the part the store keeps);
 * "name:NAME" is always a name (for names made of digits). */
struct cache_ref {
	bool by_index = false;
	uint32_t idx = 0;
	std::string name;
};

enum class payload_kind { none, hex, text, file };

struct invocation {
	command cmd = command::none;
	bool help = false;            /* --help or help: print the usage and succeed */
	bool version = false;         /* --version: print the version and succeed */
	std::string device;           /* the node to open, e.g. /dev/kelvane0 */
	uint32_t channel = 0;         /* channel of that node, if known */
	bool channel_known = true;    /* false for a --device path without a number */

	bool json = false;
	bool raw = false;
	bool csv = false;             /* --csv: comma-separated rows, a header first */
	bool age = false;             /* --age: times also as their age */
	bool have_format = false;     /* --format FIELDS: payloads as typed fields */
	layout fields;
	std::string format_text;      /* the list as given, kept by record */
	/* --format NAME=FIELDS: one cache's own list (the option may be given
	 * once per cache, and once without a name for every other cache). */
	struct cache_format {
		std::string cache;
		layout fields;
		std::string text;
	};
	std::vector<cache_format> cache_formats;

	/* create */
	std::string name;
	uint32_t entry_size = 0;
	uint32_t slots = 0;
	bool wait_subscriber = false;
	int64_t timeout_us = -1;      /* --timeout: -1 means wait for ever */

	/* write, read, chunk, notify */
	cache_ref target;
	payload_kind payload = payload_kind::none;
	std::vector<uint8_t> payload_bytes; /* --hex and --text, already decoded */
	std::string payload_file;           /* "-" is stdin */
	bool have_at = false;
	kelvane_timestamp at = {0, 0};
	int32_t mode = -1;
	int32_t before = 0;
	int32_t after = 0;

	/* read --at T CACHE..., wait, watch, record: the caches */
	std::vector<cache_ref> watched;
	int64_t count = -1;           /* -n: -1 means no limit */
	bool skip_held = false;       /* --new: only entries written from now on */
	bool create = false;          /* --create: a missing name becomes a placeholder */
	bool stats = false;           /* --stats: rate, lag and losses on stderr */

	/* wait */
	kelvane_timestamp until = {0, 0};

	/* record, replay */
	std::string file;             /* record -o FILE, replay FILE */
	double rate = 1.0;            /* replay --rate: speed factor */
	bool fast = false;            /* replay --as-fast-as-possible */

	/* notify */
	bool notify_on = false;

	/* serve: the caches are in watched; served[i] is watched[i]'s own
	 * field list from CACHE:FIELDS (text empty when it had none). */
	std::vector<cache_format> served;
	std::string listen = "127.0.0.1:8765"; /* --listen ADDR:PORT */
	bool listen_given = false;
};

struct parse_result {
	bool ok = false;
	std::string error; /* when !ok: what was wrong, for the user */
	invocation inv;
};

/* args excludes the program name. */
parse_result parse_args(const std::vector<std::string> &args);

/* The usage line(s) of one subcommand (command::none: the whole list). */
std::string usage(command cmd);
/* The full --help text of one subcommand (command::none: the program's). */
std::string help_text(command cmd);
/* "ls", "create", ...; "" for command::none. */
const char *command_name(command cmd);

/* ---- value parsers: true and the value, or false and a message ---- */

/* "SEC" or "SEC.FRACTION" with at most six fraction digits, read as a
 * decimal fraction of a second: "10.5" is 10.500000, "10.000005" is
 * 10 s 5 us. SEC must fit 32 bits. */
bool parse_timestamp(const std::string &text, kelvane_timestamp *ts, std::string *error);

/* Seconds as a duration, same syntax as a timestamp; in microseconds. */
bool parse_duration(const std::string &text, int64_t *us, std::string *error);

/* Hex bytes: "0a1bff", "0x0a1bff", "0a 1b ff", "0a:1b:ff" or "0a-1b-ff".
 * Separators only between whole bytes; an empty string is no bytes. */
bool parse_hex(const std::string &text, std::vector<uint8_t> *bytes, std::string *error);

/* Text with C escapes: \n \t \r \0 \\ and \xHH; anything else is literal.
 * The result is not terminated (padding to the entry size is the
 * caller's business). */
bool parse_text(const std::string &text, std::vector<uint8_t> *bytes, std::string *error);

/* oldest|latest|next|closest, or their numbers 0-3. */
bool parse_mode(const std::string &text, int32_t *mode, std::string *error);
const char *mode_name(int32_t mode);

/* A decimal number in [0, max]. what names it in the message. */
bool parse_number(const std::string &text, uint64_t max, const char *what, uint64_t *value,
                  std::string *error);

/* NAME|IDX as described at cache_ref. */
bool parse_cache_ref(const std::string &text, cache_ref *ref, std::string *error);

/* --listen ADDR:PORT: an address ("127.0.0.1", "::1" or "[::1]") and a
 * port (0: any free one). */
bool parse_listen(const std::string &text, std::string *host, uint16_t *port, std::string *error);

/* The channel number at the end of a node path ("/dev/kelvane3" gives 3). */
bool channel_of_device(const std::string &path, uint32_t *channel);

} // namespace kelvanectl

#endif /* KELVANECTL_ARGS_H */
