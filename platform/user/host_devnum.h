/*
 * platform/user/host_devnum.h - opening a node by device number, as a
 * program would after making a node by hand (mknod) with the character
 * device's major and a minor of its choosing. The stand-in's nodes are
 * only those the module made; this reaches the minors it did not make.
 */
#ifndef KELVANE_PLATFORM_USER_HOST_DEVNUM_H
#define KELVANE_PLATFORM_USER_HOST_DEVNUM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A descriptor on (the major of the character device chrdev_name, minor),
 * or -errno: -6 (ENXIO) when no such device serves that minor, or the
 * node's open error. */
int kvp_user_open_devnum(const char *chrdev_name, uint32_t minor);

#ifdef __cplusplus
}
#endif

#endif
