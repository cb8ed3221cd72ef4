/*
 * host.h - the user-space edition's stand-in for loading the module and for
 * its device nodes and sysfs files. Programs that link libkelvane use these
 * where a program on the real module would use insmod/rmmod, open(2),
 * ioctl(2), poll(2) and read(2) on /dev/kelvaneN and /sys.
 */
#ifndef KELVANE_HOST_H
#define KELVANE_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* As loading the module with that parameter: 0 or -errno. */
int kelvane_host_load(int nbr_channels);
/* As unloading it: 0, or -EBUSY while a node is open. */
int kelvane_host_unload(void);
/* "/dev/kelvane0": descriptor >= 0, or -errno (-ENOENT: no such node). */
int kelvane_host_open(const char *path);
/* The node's release; 0 or -EBADF. */
int kelvane_host_close(int fd);
/* The command's result, or -EBADF. */
long kelvane_host_ioctl(int fd, unsigned int cmd, unsigned long arg);
/* As a 32-bit program's ioctl(2) on a 64-bit kernel: arg and the record's
 * address fields are 32-bit addresses (memory below 4 GiB), and the
 * records with an address field are laid out as on a 32-bit platform,
 * with that platform's command numbers. The command's result, or -EBADF. */
long kelvane_host_compat_ioctl(int fd, unsigned int cmd, uint32_t arg);
/* Ready mask (POLLIN/POLLOUT of <poll.h>), 0 on timeout, -errno. */
int kelvane_host_poll(int fd, short events, int timeout_ms);
/* sysfs-style files: "/sys/class/kelvane/nbr_channels" gives "3\n",
 * "/sys/module/kelvane/parameters/nbr_channels" the parameter, a cache
 * marker "/sys/class/kelvane/kelvane0/<name>" exists and reads as 0 bytes;
 * bytes read, or -ENOENT. */
long kelvane_host_read_file(const char *path, char *buf, size_t len);
/* Takes the kernel-log text printed since the last call (like dmesg -c);
 * bytes. */
long kelvane_host_log(char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* KELVANE_HOST_H */
