/*
 * examples/c-reader/main.c - a C consumer of the real nodes through
 * libkelvane-client: subscribe to a cache with notification, sleep in
 * poll until a producer writes, and print every new entry.
 *
 *   cc -o c-reader main.c $(pkg-config --cflags --libs kelvane-client)
 *   ./c-reader temp            # kelvanectl write temp --text hi, elsewhere
 */
#include <kelvane/client.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
	const char *name = argc > 1 ? argv[1] : "temp";
	int count = argc > 2 ? atoi(argv[2]) : 10;

	int node = kelvane_client_open_channel(0);
	if (node < 0) {
		fprintf(stderr, "c-reader: /dev/kelvane0: %s\n", strerror(-node));
		return 1;
	}
	struct kelvane_cache_info info;
	int32_t r = kelvane_client_find(node, name, &info);
	if (r < 0 || !info.allocated) {
		fprintf(stderr, "c-reader: no cache '%s' with a ring\n", name);
		kelvane_client_close(node);
		return 1;
	}
	int32_t idx = kelvane_client_subscribe(node, name, KELVANE_CLIENT_NOTIFY);
	if (idx < 0) {
		fprintf(stderr, "c-reader: subscribe %s: %s\n", name, strerror(-idx));
		kelvane_client_close(node);
		return 1;
	}
	unsigned char *buf = malloc(info.entry_size ? info.entry_size : 1);
	int status = 0;
	while (count > 0) {
		struct kelvane_timestamp ts = {0, 0};
		r = kelvane_client_read(node, (uint32_t)idx, MODE_NEXT, &ts, buf);
		if (r == -EAGAIN) { /* read everything: wait for the next write */
			int w = kelvane_client_wait(node, 10000);
			if (w <= 0) {
				fprintf(stderr, "c-reader: %s\n", w ? strerror(-w) : "no write for 10 s");
				status = 1;
				break;
			}
			continue;
		}
		if (r < 0) {
			fprintf(stderr, "c-reader: read: %s\n", strerror(-r));
			status = 1;
			break;
		}
		printf("%s %u.%06u", name, ts.sec, ts.usec);
		for (uint32_t i = 0; i < info.entry_size; i++)
			printf(" %02x", buf[i]);
		printf("\n");
		fflush(stdout);
		count--;
	}
	free(buf);
	kelvane_client_close(node);
	return status;
}
