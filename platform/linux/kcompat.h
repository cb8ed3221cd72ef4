/*
 * platform/linux/kcompat.h - every difference between the kernels the glue
 * supports (Linux 4.9 to 6.12) that glue.c meets, in one place.
 *
 * glue.c includes this after the kernel headers. Each entry names the
 * kernel that changed what, and gives one spelling for both sides: the
 * newer name itself (__poll_t, EPOLLIN) or a kc_/KC_ wrapper. Nothing else
 * in the glue tests LINUX_VERSION_CODE.
 *
 * Not met, so not here: the class devnode callback takes a const device
 * since 6.2 (the glue sets none: node permissions come from the udev rule),
 * no_llseek went away in 6.12 (the nodes have no llseek at all).
 */
#ifndef KELVANE_PLATFORM_LINUX_KCOMPAT_H
#define KELVANE_PLATFORM_LINUX_KCOMPAT_H

#include <linux/version.h>

#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 9, 0)
#error "kelvane needs Linux 4.9 or later"
#endif

/* 4.16: poll handlers return __poll_t and test EPOLL* bits. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 16, 0)
typedef unsigned int __poll_t;
#define EPOLLIN POLLIN
#define EPOLLOUT POLLOUT
#endif

/* 5.0: access_ok() lost its VERIFY_READ/VERIFY_WRITE argument. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 0, 0)
#define kc_access_ok(type, addr, len) access_ok(type, addr, len)
#else
#define kc_access_ok(type, addr, len) access_ok(addr, len)
#endif

/*
 * 5.7: a raw spin lock's lockdep initialiser takes the lock's wait type
 * (the glue uses it only on kernels with CONFIG_DEBUG_SPINLOCK).
 */
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 7, 0)
#define kc_raw_spin_lock_init(lock, name, key) __raw_spin_lock_init(lock, name, key)
#else
#define kc_raw_spin_lock_init(lock, name, key) __raw_spin_lock_init(lock, name, key, LD_WAIT_CONFIG)
#endif

/* 5.8: __vmalloc() lost its page protection argument (always PAGE_KERNEL). */
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 8, 0)
#define kc_vmalloc(size, gfp) __vmalloc(size, gfp, PAGE_KERNEL)
#else
#define kc_vmalloc(size, gfp) __vmalloc(size, gfp)
#endif

/*
 * 6.4: class_create() lost its owner argument, and class attributes' show
 * and store callbacks take a const class and a const attribute.
 */
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 4, 0)
#define kc_class_create(name) class_create(THIS_MODULE, name)
#define KC_CLASS_ATTR_CONST
#else
#define kc_class_create(name) class_create(name)
#define KC_CLASS_ATTR_CONST const
#endif

#endif /* KELVANE_PLATFORM_LINUX_KCOMPAT_H */
