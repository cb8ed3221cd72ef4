/* A C producer and consumer on the installed library: load the store,
 * create a cache, write, read it back. Exit status 0 on success. */
#include <kelvane/host.h>
#include <kelvane/ioctl.h>
#include <kelvane/kelvane.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
	if (kelvane_host_load(1) != 0)
		return 1;
	int32_t idx = kelvane_create("temp", 0, 4, 8);
	struct kelvane_handle *h = kelvane_subscribe("temp", 0, NULL, NULL);
	struct kelvane_timestamp ts = {1, 2};
	char in[4] = "abc", out[4] = "";
	if (idx != 0 || !h || kelvane_write(0, 0, in, ts) != 0 ||
	    kelvane_read(h, MODE_LATEST, &ts, out) != 0 || strcmp(in, out) != 0)
		return 2;
	kelvane_unsubscribe(h, NULL, NULL);
	printf("consumer (C): read \"%s\" at %u.%06u\n", out, ts.sec, ts.usec);
	return kelvane_host_unload();
}
