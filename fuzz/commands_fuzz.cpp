/*
 * fuzz/commands_fuzz.cpp - drives the control commands of the user-space
 * edition's nodes with arbitrary input: each input is a script of commands
 * (command index, client, then the record's bytes), issued by up to three
 * clients of a two-channel store. Address fields are replaced by one of a
 * few kinds of address: a valid buffer, null, an inaccessible page, a
 * wrapping address, or one beyond user space. Nothing may crash or hang, and
 * after every input the store must unload and give back every block
 * (AddressSanitizer and LeakSanitizer watch the rest).
 *
 * Run it with `make fuzz` (FUZZ_SECONDS, default 60): it builds the fuzz
 * preset and fuzzes from build/fuzz/corpus, which it keeps between runs;
 * an empty corpus is enough, coverage grows within seconds. Inputs longer
 * than 4096 bytes are ignored.
 */
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fault_injection.h"
#include "kelvane/host.h"
#include "kelvane/ioctl.h"

namespace {

constexpr size_t max_payload = 4096;
constexpr int nbr_clients = 3;

unsigned char buffers[4][max_payload * 4]; /* valid memory for address fields */

void *inaccessible()
{
	static void *page = mmap(nullptr, (size_t)sysconf(_SC_PAGESIZE), PROT_NONE,
	                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return page;
}

struct reader {
	const uint8_t *p;
	size_t left;
	uint8_t byte()
	{
		if (!left)
			return 0;
		left--;
		return *p++;
	}
	void bytes(void *dst, size_t n)
	{
		size_t k = n < left ? n : left;
		memcpy(dst, p, k);
		memset((char *)dst + k, 0, n - k);
		p += k;
		left -= k;
	}
};

/* An address of the kind the selector byte names. Never the input's own
 * bytes: in the user-space edition "user memory" is this process's memory,
 * and a wild address that happens to be mapped would let a READ overwrite
 * the fuzzer itself, as a wild pointer passed to the real node overwrites
 * the calling program. */
void *address(reader &in)
{
	switch (in.byte() % 6) {
	case 0:
	case 1:
		return buffers[in.byte() % 4];
	case 2:
		return nullptr;
	case 3:
		return inaccessible();
	case 4:
		return (void *)(uintptr_t)-8;
	default:
		return (void *)(uintptr_t)0xffff900000000000ull; /* beyond user space */
	}
}

const unsigned int commands[] = {
	KELVANE_SUBSCRIBE, KELVANE_UNSUBSCRIBE, KELVANE_WRITE,       KELVANE_READ,
	KELVANE_CREATE,    KELVANE_DUMP,        KELVANE_READ_CHUNK,  KELVANE_GET_MAX_IDX,
	KELVANE_INFO,      KELVANE_SET_NOTIFY,  0x402b0063u, /* unknown */
};

/* Small sizes and counts are where the rules are; keep most of them so. */
void tame(kelvane_create_record *r)
{
	r->entry_size %= 64;
	if (r->entry_size & 32)
		r->entry_size = 256 + (r->entry_size & 31);
	r->nbr_entries %= 40;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	long live = kvp_user_live_allocations();
	if (kelvane_host_load(2) != 0)
		abort();
	char log[4096];
	int fds[nbr_clients];
	for (int i = 0; i < nbr_clients; i++)
		fds[i] = kelvane_host_open(i == 2 ? "/dev/kelvane1" : "/dev/kelvane0");

	reader in = {data, size};
	for (int step = 0; step < 64 && in.left; step++) {
		unsigned int cmd = commands[in.byte() % (sizeof commands / sizeof commands[0])];
		uint8_t who = in.byte();
		int fd = fds[who % nbr_clients];
		if (who & 0x80) { /* now and then a client closes and opens again */
			kelvane_host_close(fd);
			fd = fds[who % nbr_clients] = kelvane_host_open("/dev/kelvane0");
		}
		union {
			kelvane_subscribe_record sub;
			kelvane_index_record index;
			kelvane_write_record write;
			kelvane_read_record read;
			kelvane_create_record create;
			kelvane_chunk_record chunk;
			kelvane_info_record info;
			kelvane_notify_record notify;
			unsigned char raw[64];
		} rec;
		in.bytes(&rec, sizeof rec);
		void *arg = &rec;
		switch (_IOC_NR(cmd)) {
		case 2:
			rec.write.idx %= 12;
			rec.write.data = address(in);
			break;
		case 3:
			rec.read.idx %= 12;
			rec.read.buf = address(in);
			break;
		case 4:
			tame(&rec.create);
			rec.create.name[in.byte() % KELVANE_NAME_LEN] = 0;
			break;
		case 6:
			rec.chunk.idx %= 12;
			rec.chunk.nbr_before %= 70;
			rec.chunk.nbr_after %= 70;
			rec.chunk.buf = address(in);
			rec.chunk.timestamps =
			        (kelvane_timestamp *)address(in);
			break;
		default:
			break;
		}
		if (in.byte() == 0xff)
			arg = address(in); /* the record itself misplaced */
		kelvane_host_ioctl(fd, cmd, (unsigned long)arg);
		if (cmd == KELVANE_SUBSCRIBE || cmd == KELVANE_CREATE)
			kelvane_host_poll(fd, POLLIN | POLLOUT, 0);
	}
	for (int i = 0; i < nbr_clients; i++)
		kelvane_host_close(fds[i]);
	kelvane_host_log(log, sizeof log);
	if (kelvane_host_unload() != 0)
		abort(); /* every node is closed: unload must succeed */
	while (kelvane_host_log(log, sizeof log) > 0)
		;
	if (kvp_user_live_allocations() != live) {
		fprintf(stderr, "the store kept %ld blocks after unload\n",
		        kvp_user_live_allocations() - live);
		abort();
	}
	return 0;
}
