/*
 * tools/kelvanectl/kelvanectl.h - the program as a function: run one
 * kelvanectl command line against the node it names, with its own input
 * and output streams. main() calls it with the process's streams; the
 * tests call it in-process, several at once on different threads.
 *
 * Exit status: 0 done, 1 the store or the system said no (the message
 * names the cache and the reason; also a wait that timed out, and notify,
 * which cannot work from a process of its own), 2 bad arguments (with the
 * command's usage line).
 */
#ifndef KELVANECTL_KELVANECTL_H
#define KELVANECTL_KELVANECTL_H

#include <iosfwd>
#include <string>
#include <vector>

namespace kelvanectl {

struct io {
	std::istream *in;
	std::ostream *out;
	std::ostream *err;
	bool in_is_terminal; /* no payload from stdin then, rather than a hang */
	const char *program = "kelvanectl"; /* in messages, usage and --version */
	const char *about = nullptr;        /* a paragraph for the end of --help */
};

/* args excludes the program name. */
int run(const std::vector<std::string> &args, const io &io);

/* Asks every waiting command (watch, create --wait-subscriber) to stop
 * soon and finish normally. Async-signal-safe: main's SIGINT handler
 * calls it. */
void request_stop();
/* Whether request_stop was called (and not cleared since). */
bool stop_requested();
/* Forgets an earlier request (for the next in-process run). */
void clear_stop();

} // namespace kelvanectl

#endif /* KELVANECTL_KELVANECTL_H */
