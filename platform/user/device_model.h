/*
 * platform/user/device_model.h - the user platform's stand-in for the
 * kernel's character devices, device classes with their attributes, device
 * nodes and the marker files under them, as the host (host.cpp) sees them.
 *
 * The core makes and destroys these objects through platform.h; the host
 * finds them by name to open a node or read a sysfs-style file. One lock
 * guards the whole model; it is the innermost lock of the user platform
 * and is never held while calling into the core (a node's operations or an
 * attribute's show run after it is dropped).
 */
#ifndef KELVANE_PLATFORM_USER_DEVICE_MODEL_H
#define KELVANE_PLATFORM_USER_DEVICE_MODEL_H

#include "platform/platform.h"

/* The node "/dev/<name>": its device number and the file operations of the
 * character device serving that number. Returns 0, -2 (ENOENT) for no such
 * node, or -6 (ENXIO) when no character device serves its number. */
int kvp_user_node_find(const char *name, int *major, uint32_t *minor,
                       const struct kvp_file_ops **ops);
/* The file operations serving (the major of the character device named
 * chrdev_name, minor), as a node made by hand with that number would reach
 * them. Returns 0 or -6 (ENXIO). */
int kvp_user_devnum_find(const char *chrdev_name, uint32_t minor, int *major,
                         const struct kvp_file_ops **ops);
/* Reads "/sys/class/<class>/<attribute>" (the show's text),
 * "/sys/class/<class>/<node>/<marker>" (0 bytes) or one of the node's own
 * entries (uevent and dev as the kernel words them; power and subsystem are
 * folders: -21, EISDIR) into buf. Returns the bytes read, or -2 (ENOENT).
 * Context: may sleep (calls the show). */
long kvp_user_sysfs_read(const char *path, char *buf, size_t len);

#endif
