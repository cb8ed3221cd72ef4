/*
 * tests/contract/transport.h - how the contract suite reaches the device.
 *
 * The suite is written once against these calls; the build links exactly
 * one transport: transport_host.cpp (the user-space edition's stand-in,
 * include/kelvane/host.h) or transport_linux.cpp (the real module in a VM:
 * insmod/rmmod, /dev/kelvaneN, /sys, the kernel log). Results use the
 * kernel's convention: a value >= 0, or -errno. Record addresses are native
 * pointers of the running process in both.
 */
#ifndef KELVANE_TESTS_CONTRACT_TRANSPORT_H
#define KELVANE_TESTS_CONTRACT_TRANSPORT_H

#include <stddef.h>
#include <string>
#include <vector>

namespace kt_transport {

const char *name();
/* Takes the transport's own arguments; returns the index of the first
 * argument left for the runner, or -errno when it cannot work. */
int init(int argc, char **argv);

/* Loading the module with that nbr_channels, and unloading it. */
int load(int nbr_channels);
int unload();

/* Opening a node by path ("/dev/kelvane0"), or by the character device's
 * major and a minor of the caller's choosing (as a node made by hand would);
 * -ENOSYS when the transport cannot make such a node. */
int open_node(const char *path);
int open_minor(unsigned int minor);
int close_node(int fd);
long ioctl_node(int fd, unsigned int cmd, void *arg);
/* poll(2) on one node: the ready events among `events`, 0 on timeout. */
int poll_node(int fd, short events, int timeout_ms);

/* A sysfs file's contents (bytes read), or -errno. */
long read_file(const char *path, char *buf, size_t len);
/* Whether the file exists (markers are unreadable on the real module). */
bool file_exists(const char *path);
/* The names in a sysfs folder (without "." and ".."), or -ENOSYS when the
 * transport cannot list folders. Returns 0 or -errno. */
int list_dir(const char *path, std::vector<std::string> *names);
/* The kernel-log text printed since the last call, as plain lines (no
 * level or time prefixes); bytes. */
long read_log(char *buf, size_t len);

/* The address of the store's function whose (mangled) name contains
 * `name` (e.g. "user_cb"), as the kernel knows it: what the log must never
 * show. -ENOSYS where the log shows plain values by design (the user-space
 * edition), -EACCES when the kernel hides its addresses from this process,
 * -ENOENT when no such function is listed. */
long kernel_address(const char *name, unsigned long long *addr);
/* The size of a pointer of the store's (what the log's pointer texts are
 * as wide as): the program's own, or the kernel's, which is wider for a
 * 32-bit program on a 64-bit kernel. */
size_t store_pointer_size();

/* Blocks the store core holds right now, or -1 when the transport cannot
 * see them (then leaks are LeakSanitizer's or kmemleak's to find). */
long core_live_blocks();

} // namespace kt_transport

#endif
