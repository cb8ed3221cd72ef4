// A C++ user of the installed library, through the device stand-in: the
// same commands a program on /dev/kelvane0 issues.
#include <kelvane/host.h>
#include <kelvane/ioctl.h>

#include <cstdio>
#include <cstring>

int main()
{
	if (kelvane_host_load(1) != 0)
		return 1;
	int fd = kelvane_host_open("/dev/kelvane0");
	kelvane_create_record create{};
	std::strcpy(create.name, "temp");
	create.entry_size = 4;
	create.nbr_entries = 8;
	if (fd < 0 || kelvane_host_ioctl(fd, KELVANE_CREATE, (unsigned long)&create) != 0)
		return 2;
	long max_idx = kelvane_host_ioctl(fd, KELVANE_GET_MAX_IDX, 0);
	kelvane_host_close(fd);
	std::printf("consumer (C++): created cache 0, max index %ld\n", max_idx);
	return kelvane_host_unload() == 0 && max_idx == 0 ? 0 : 3;
}
