/*
 * tools/demo/exchange_demo.cpp - the typical exchange on the user-space
 * edition, step by step: a producer and a consumer, each a client of
 * /dev/kelvane0 on its own thread. The producer creates "temp" (16-byte
 * entries, 64 slots) and waits until poll says writable; the consumer
 * subscribes with notify, which wakes it. Each WRITE returns the number of
 * subscribers (1); the consumer's poll reports readable and it reads with
 * MODE_NEXT until -11. The consumer closes its node, and the producer's
 * next WRITE returns 0. Then an INFO listing of the channel and the DUMP
 * lines from the kernel log.
 */
#include "kelvane/host.h"
#include "kelvane/ioctl.h"

#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr uint32_t entry_size = 16;
constexpr int nbr_samples = 5;

std::mutex print_lock;
std::mutex step_lock;
std::condition_variable step;
bool consumer_closed = false;

void say(const char *who, const char *fmt, ...)
{
	std::lock_guard<std::mutex> g(print_lock);
	printf("%-9s ", who);
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("\n");
	fflush(stdout);
}

long cmd(int fd, unsigned int c, void *rec)
{
	return kelvane_host_ioctl(fd, c, (unsigned long)rec);
}

struct sample {
	char text[entry_size];
};

void producer(int fd, bool *ok)
{
	kelvane_create_record c;
	memset(&c, 0, sizeof c);
	strncpy(c.name, "temp", sizeof c.name);
	c.entry_size = entry_size;
	c.nbr_entries = 64;
	say("producer", "CREATE temp, %u-byte entries, 64 slots -> index %ld", entry_size,
	    cmd(fd, KELVANE_CREATE, &c));
	int ready = kelvane_host_poll(fd, POLLOUT, 10000);
	say("producer", "poll -> %s", ready == POLLOUT ? "POLLOUT (somebody listens)" : "timeout");
	*ok = ready == POLLOUT;
	for (int i = 0; i < nbr_samples && *ok; i++) {
		sample s;
		memset(&s, 0, sizeof s);
		snprintf(s.text, sizeof s.text, "sample %d", i);
		kelvane_write_record w;
		memset(&w, 0, sizeof w);
		w.idx = 0;
		w.data = &s;
		long r = cmd(fd, KELVANE_WRITE, &w); /* timestamp 0.0: now */
		say("producer", "WRITE \"%s\" -> %ld subscriber(s)", s.text, r);
		*ok = r == 1;
	}
	std::unique_lock<std::mutex> g(step_lock);
	step.wait(g, [] { return consumer_closed; });
	g.unlock();
	sample last;
	memset(&last, 0, sizeof last);
	strncpy(last.text, "nobody hears", sizeof last.text - 1);
	kelvane_write_record w;
	memset(&w, 0, sizeof w);
	w.data = &last;
	long r = cmd(fd, KELVANE_WRITE, &w);
	say("producer", "WRITE \"%s\" -> %ld subscriber(s)", last.text, r);
	*ok = *ok && r == 0;
}

void consumer(int fd, bool *ok)
{
	kelvane_subscribe_record s;
	memset(&s, 0, sizeof s);
	strncpy(s.name, "temp", sizeof s.name);
	s.notify = 1;
	s.create = 1;
	long idx = cmd(fd, KELVANE_SUBSCRIBE, &s);
	say("consumer", "SUBSCRIBE temp with notify -> index %ld", idx);
	int got = 0;
	*ok = idx == 0;
	while (*ok && got < nbr_samples) {
		int ready = kelvane_host_poll(fd, POLLIN, 10000);
		say("consumer", "poll -> %s", ready == POLLIN ? "POLLIN (new data)" : "timeout");
		if (ready != POLLIN) {
			*ok = false;
			break;
		}
		for (;;) {
			sample buf;
			kelvane_read_record r;
			memset(&r, 0, sizeof r);
			r.idx = 0;
			r.mode = MODE_NEXT;
			r.buf = &buf;
			long res = cmd(fd, KELVANE_READ, &r);
			if (res < 0) {
				say("consumer", "READ MODE_NEXT -> %ld (caught up)", res);
				break;
			}
			say("consumer", "READ MODE_NEXT -> %ld: \"%s\" at %u.%06u", res, buf.text, r.sec,
			    r.usec);
			got++;
		}
	}
	kelvane_host_close(fd);
	say("consumer", "closed its node (unsubscribed)");
	std::lock_guard<std::mutex> g(step_lock);
	consumer_closed = true;
	step.notify_all();
}

void info_listing(int fd)
{
	long max = cmd(fd, KELVANE_GET_MAX_IDX, nullptr);
	printf("\nINFO listing of channel 0 (GET_MAX_IDX -> %ld):\n", max);
	for (long i = 0; i <= max; i++) {
		kelvane_info_record r;
		memset(&r, 0, sizeof r);
		r.idx = (uint32_t)i;
		cmd(fd, KELVANE_INFO, &r);
		if (!r.exists)
			continue;
		printf("  [%ld] %-19.20s entry_size %u, max_entries %u, allocated %u, entries %u, "
		       "subscribers %d\n",
		       i, r.name, r.entry_size, r.max_entries, r.allocated, r.nbr_entries,
		       r.nbr_subscribers);
	}
}

} // namespace

int main()
{
	int r = kelvane_host_load(1);
	if (r) {
		fprintf(stderr, "load failed: %d\n", r);
		return 1;
	}
	printf("loaded with nbr_channels 1: /dev/kelvane0\n\n");
	int pfd = kelvane_host_open("/dev/kelvane0");
	int cfd = kelvane_host_open("/dev/kelvane0");
	if (pfd < 0 || cfd < 0) {
		fprintf(stderr, "open failed: %d %d\n", pfd, cfd);
		return 1;
	}
	bool pok = false, cok = false;
	std::thread p(producer, pfd, &pok);
	std::thread c(consumer, cfd, &cok);
	c.join();
	p.join();

	info_listing(pfd);
	char log[8192];
	kelvane_host_log(log, sizeof log); /* only the dump below */
	cmd(pfd, KELVANE_DUMP, nullptr);
	long n = kelvane_host_log(log, sizeof log - 1);
	log[n > 0 ? n : 0] = 0;
	printf("\nDUMP (kernel log):\n%s", log);

	kelvane_host_close(pfd);
	r = kelvane_host_unload();
	printf("\nunloaded: %d\n", r);
	bool ok = pok && cok && r == 0;
	printf("%s\n", ok ? "exchange complete" : "exchange FAILED");
	return ok ? 0 : 1;
}
