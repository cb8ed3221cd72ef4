/*
 * ioctl.h - control commands of the /dev/kelvaneN nodes and their records,
 * shared by user programs and the module.
 *
 * Every command works in the channel of the node it is issued on. Integer
 * fields are 32-bit in native byte order; address fields are user addresses
 * of the program's pointer width, so in a 64-bit program the records that
 * hold one widen naturally, and their command numbers with them. A 32-bit
 * program on a 64-bit kernel keeps its own narrower records and numbers:
 * the node translates them, and every command works the same for it.
 * Command numbers come from the platform's _IO/_IOR/_IOW macros with type
 * '+'; never hard-code their values, which differ between architectures.
 * The direction bits are the historical ones and do not always match the
 * way a record travels: READ, READ_CHUNK and INFO copy their record back.
 */
#ifndef KELVANE_IOCTL_H
#define KELVANE_IOCTL_H

#include "kelvane.h"
#include <linux/ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELVANE_NAME_LEN 20 /* characters of a cache name that count */

struct kelvane_subscribe_record {
	char name[KELVANE_NAME_LEN]; /* up to the first NUL or the end */
	int32_t notify;              /* non-zero: the node becomes readable on writes */
	int32_t create;              /* non-zero: create a placeholder if the name is new */
};

struct kelvane_index_record {
	uint32_t idx;
};

struct kelvane_write_record {
	uint32_t idx;
	const void *data; /* entry_size payload bytes */
	uint32_t sec;     /* 0.0 means now */
	uint32_t usec;
};

struct kelvane_read_record {
	uint32_t idx;
	int32_t mode;
	void *buf;    /* receives entry_size bytes */
	uint32_t sec; /* in: requested time (MODE_CLOSEST); out: the entry's */
	uint32_t usec;
};

struct kelvane_create_record {
	char name[KELVANE_NAME_LEN];
	uint32_t entry_size;
	uint32_t nbr_entries; /* ring slots; 0: find or create only */
};

struct kelvane_chunk_record {
	uint32_t idx;
	int32_t mode;
	void *buf;                             /* room for nbr_before + nbr_after payloads */
	struct kelvane_timestamp *timestamps;  /* as many; [0] carries the requested time */
	int32_t nbr_before;                    /* requested on input, obtained on output */
	int32_t nbr_after;
};

struct kelvane_info_record {
	uint32_t idx;             /* in */
	uint32_t exists;          /* out: 1 if the channel has a cache at idx */
	char name[KELVANE_NAME_LEN]; /* out: the name, NUL-padded; no NUL at 20 characters */
	uint32_t entry_size;      /* out if allocated */
	uint32_t max_entries;     /* out if allocated */
	uint32_t allocated;       /* out: 0 placeholder, 1 allocated */
	uint32_t nbr_entries;     /* out if allocated */
	int32_t nbr_subscribers;  /* out */
};

struct kelvane_notify_record {
	uint32_t idx;
	int32_t notify;
};

/* LOST: entries the client's Handle of idx lost since the previous LOST
 * (or the subscription), whatever reads came between (kelvane_lost); the
 * record is copied back. Result 0, -22 not subscribed to idx, -11 no ring,
 * -14 record not accessible (then nothing is told: the next LOST tells it).
 * Lost are the entries written after the subscription that were
 * overwritten before any read returned them. Not lost: entries a read
 * returned; entries a MODE_LATEST or MODE_CLOSEST read jumped over, with
 * the point it moved to (a skip by choice); entries already written when
 * the Handle subscribed, even if overwritten before its first read. A read
 * that moves the Handle back (MODE_OLDEST, or MODE_CLOSEST to an older
 * time) rewinds its position only: entries it had passed are not counted
 * again. Each lost entry is told once, by write number whatever the
 * timestamps, exactly however many writes pass (the count is 64-bit); at
 * most INT32_MAX per call, the rest with the next calls. A read or a count
 * whose record does not reach the caller changes nothing. */
struct kelvane_lost_record {
	uint32_t idx;      /* in */
	uint32_t nbr_lost; /* out */
};

#define KELVANE_IOC_TYPE '+'
#define KELVANE_SUBSCRIBE _IOR(KELVANE_IOC_TYPE, 0, struct kelvane_subscribe_record)
#define KELVANE_UNSUBSCRIBE _IOR(KELVANE_IOC_TYPE, 1, struct kelvane_index_record)
#define KELVANE_WRITE _IOW(KELVANE_IOC_TYPE, 2, struct kelvane_write_record)
#define KELVANE_READ _IOR(KELVANE_IOC_TYPE, 3, struct kelvane_read_record)
#define KELVANE_CREATE _IOR(KELVANE_IOC_TYPE, 4, struct kelvane_create_record)
#define KELVANE_DUMP _IO(KELVANE_IOC_TYPE, 5)
#define KELVANE_READ_CHUNK _IOR(KELVANE_IOC_TYPE, 6, struct kelvane_chunk_record)
#define KELVANE_GET_MAX_IDX _IO(KELVANE_IOC_TYPE, 7)
#define KELVANE_INFO _IOR(KELVANE_IOC_TYPE, 8, struct kelvane_info_record)
#define KELVANE_SET_NOTIFY _IOR(KELVANE_IOC_TYPE, 9, struct kelvane_notify_record)
#define KELVANE_LOST _IOR(KELVANE_IOC_TYPE, 10, struct kelvane_lost_record)

/* ---- layout checks: the 32-bit layout, and its natural widening ---------- */
#ifdef __cplusplus
#define KELVANE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KELVANE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define KELVANE_OFFSET(type, field) __builtin_offsetof(struct type, field)
#define KELVANE_PTR_EXTRA (sizeof(void *) - 4) /* 0 on 32-bit, 4 on 64-bit */

KELVANE_STATIC_ASSERT(sizeof(void *) == 4 || sizeof(void *) == 8, "32- or 64-bit pointers");
KELVANE_STATIC_ASSERT(sizeof(struct kelvane_timestamp) == 8, "timestamp is 8 bytes");
KELVANE_STATIC_ASSERT(sizeof(struct kelvane_subscribe_record) == 28, "subscribe record");
KELVANE_STATIC_ASSERT(KELVANE_OFFSET(kelvane_subscribe_record, notify) == 20, "notify");
KELVANE_STATIC_ASSERT(KELVANE_OFFSET(kelvane_subscribe_record, create) == 24, "create");
KELVANE_STATIC_ASSERT(sizeof(struct kelvane_index_record) == 4, "index record");
KELVANE_STATIC_ASSERT(sizeof(struct kelvane_create_record) == 28, "create record");
KELVANE_STATIC_ASSERT(KELVANE_OFFSET(kelvane_create_record, entry_size) == 20, "entry_size");
KELVANE_STATIC_ASSERT(KELVANE_OFFSET(kelvane_create_record, nbr_entries) == 24, "nbr_entries");
KELVANE_STATIC_ASSERT(sizeof(struct kelvane_info_record) == 48, "info record");
KELVANE_STATIC_ASSERT(KELVANE_OFFSET(kelvane_info_record, name) == 8, "info name");
KELVANE_STATIC_ASSERT(KELVANE_OFFSET(kelvane_info_record, entry_size) == 28, "info entry_size");
KELVANE_STATIC_ASSERT(KELVANE_OFFSET(kelvane_info_record, allocated) == 36, "info allocated");
KELVANE_STATIC_ASSERT(KELVANE_OFFSET(kelvane_info_record, nbr_subscribers) == 44, "info subscribers");
KELVANE_STATIC_ASSERT(sizeof(struct kelvane_notify_record) == 8, "notify record");
KELVANE_STATIC_ASSERT(sizeof(struct kelvane_lost_record) == 8, "lost record");
KELVANE_STATIC_ASSERT(KELVANE_OFFSET(kelvane_lost_record, nbr_lost) == 4, "lost nbr_lost");
/* Records with an address field: the field sits at offset 4 on 32-bit and
 * is aligned to 8 on 64-bit, which shifts everything after it. */
KELVANE_STATIC_ASSERT(sizeof(struct kelvane_write_record) == 16 + 2 * KELVANE_PTR_EXTRA, "write record");
KELVANE_STATIC_ASSERT(KELVANE_OFFSET(kelvane_write_record, data) == 4 + KELVANE_PTR_EXTRA, "write data");
KELVANE_STATIC_ASSERT(KELVANE_OFFSET(kelvane_write_record, sec) == 8 + 2 * KELVANE_PTR_EXTRA, "write sec");
KELVANE_STATIC_ASSERT(sizeof(struct kelvane_read_record) == 20 + KELVANE_PTR_EXTRA, "read record");
KELVANE_STATIC_ASSERT(KELVANE_OFFSET(kelvane_read_record, buf) == 8, "read buf");
KELVANE_STATIC_ASSERT(KELVANE_OFFSET(kelvane_read_record, sec) == 12 + KELVANE_PTR_EXTRA, "read sec");
KELVANE_STATIC_ASSERT(sizeof(struct kelvane_chunk_record) == 24 + 2 * KELVANE_PTR_EXTRA, "chunk record");
KELVANE_STATIC_ASSERT(KELVANE_OFFSET(kelvane_chunk_record, timestamps) == 12 + KELVANE_PTR_EXTRA, "chunk timestamps");
KELVANE_STATIC_ASSERT(KELVANE_OFFSET(kelvane_chunk_record, nbr_before) == 16 + 2 * KELVANE_PTR_EXTRA, "chunk before");

#undef KELVANE_PTR_EXTRA
#undef KELVANE_OFFSET
#undef KELVANE_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* KELVANE_IOCTL_H */
