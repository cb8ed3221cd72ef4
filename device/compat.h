/*
 * device/compat.h - the records of 32-bit programs on a 64-bit kernel.
 *
 * Three records hold a user address (WRITE's data, READ's buf, READ_CHUNK's
 * buf and timestamps). A 32-bit program lays them out with 4-byte addresses
 * and no padding, so their sizes, and with them the command numbers the
 * _IOR/_IOW macros build, differ from a 64-bit program's. The other records
 * hold only 32-bit integers and a 20-byte name: the same bytes and the same
 * numbers for both kinds of program.
 *
 * The node's 32-bit entry (kelvane_compat_ioctl, commands.cpp) copies one
 * of these records in, widens it into the native record (each address
 * through kvp_compat_ptr), runs the native command on it and narrows what
 * the command copies back. On a 32-bit build these layouts are the native
 * ones and the widening changes nothing.
 *
 * Valid C (the layout checks below) and C++ (the conversions at the end).
 */
#ifndef KELVANE_DEVICE_COMPAT_H
#define KELVANE_DEVICE_COMPAT_H

#include "kelvane/ioctl.h"
#include "platform/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kelvane_write_record32 {
	uint32_t idx;
	uint32_t data; /* entry_size payload bytes */
	uint32_t sec;
	uint32_t usec;
};

struct kelvane_read_record32 {
	uint32_t idx;
	int32_t mode;
	uint32_t buf; /* receives entry_size bytes */
	uint32_t sec;
	uint32_t usec;
};

struct kelvane_chunk_record32 {
	uint32_t idx;
	int32_t mode;
	uint32_t buf;        /* room for nbr_before + nbr_after payloads */
	uint32_t timestamps; /* as many; [0] carries the requested time */
	int32_t nbr_before;
	int32_t nbr_after;
};

#define KELVANE_WRITE32 _IOW(KELVANE_IOC_TYPE, 2, struct kelvane_write_record32)
#define KELVANE_READ32 _IOR(KELVANE_IOC_TYPE, 3, struct kelvane_read_record32)
#define KELVANE_READ_CHUNK32 _IOR(KELVANE_IOC_TYPE, 6, struct kelvane_chunk_record32)

#ifdef __cplusplus
#define KELVANE_COMPAT_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KELVANE_COMPAT_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define KELVANE_COMPAT_OFFSET(type, field) __builtin_offsetof(struct type, field)

/* The 32-bit program's layouts: those of a 32-bit build of ioctl.h. */
KELVANE_COMPAT_ASSERT(sizeof(struct kelvane_write_record32) == 16, "write record");
KELVANE_COMPAT_ASSERT(KELVANE_COMPAT_OFFSET(kelvane_write_record32, data) == 4, "write data");
KELVANE_COMPAT_ASSERT(KELVANE_COMPAT_OFFSET(kelvane_write_record32, sec) == 8, "write sec");
KELVANE_COMPAT_ASSERT(KELVANE_COMPAT_OFFSET(kelvane_write_record32, usec) == 12, "write usec");
KELVANE_COMPAT_ASSERT(sizeof(struct kelvane_read_record32) == 20, "read record");
KELVANE_COMPAT_ASSERT(KELVANE_COMPAT_OFFSET(kelvane_read_record32, buf) == 8, "read buf");
KELVANE_COMPAT_ASSERT(KELVANE_COMPAT_OFFSET(kelvane_read_record32, sec) == 12, "read sec");
KELVANE_COMPAT_ASSERT(KELVANE_COMPAT_OFFSET(kelvane_read_record32, usec) == 16, "read usec");
KELVANE_COMPAT_ASSERT(sizeof(struct kelvane_chunk_record32) == 24, "chunk record");
KELVANE_COMPAT_ASSERT(KELVANE_COMPAT_OFFSET(kelvane_chunk_record32, buf) == 8, "chunk buf");
KELVANE_COMPAT_ASSERT(KELVANE_COMPAT_OFFSET(kelvane_chunk_record32, timestamps) == 12,
		      "chunk timestamps");
KELVANE_COMPAT_ASSERT(KELVANE_COMPAT_OFFSET(kelvane_chunk_record32, nbr_before) == 16,
		      "chunk before");
KELVANE_COMPAT_ASSERT(KELVANE_COMPAT_OFFSET(kelvane_chunk_record32, nbr_after) == 20,
		      "chunk after");
/* Without an address field the records, and so their numbers, are shared. */
KELVANE_COMPAT_ASSERT(sizeof(struct kelvane_subscribe_record) == 28 &&
			      sizeof(struct kelvane_index_record) == 4 &&
			      sizeof(struct kelvane_create_record) == 28 &&
			      sizeof(struct kelvane_info_record) == 48 &&
			      sizeof(struct kelvane_notify_record) == 8 &&
			      sizeof(struct kelvane_lost_record) == 8,
		      "records without an address are the same for 32- and 64-bit programs");

#undef KELVANE_COMPAT_OFFSET
#undef KELVANE_COMPAT_ASSERT

#ifdef __cplusplus
} /* extern "C" */

namespace kelvane {

/* The native records, each address widened by kvp_compat_ptr. */
inline kelvane_write_record widen(const kelvane_write_record32 &r)
{
	kelvane_write_record w = {};
	w.idx = r.idx;
	w.data = kvp_compat_ptr(r.data);
	w.sec = r.sec;
	w.usec = r.usec;
	return w;
}

inline kelvane_read_record widen(const kelvane_read_record32 &r)
{
	kelvane_read_record w = {};
	w.idx = r.idx;
	w.mode = r.mode;
	w.buf = kvp_compat_ptr(r.buf);
	w.sec = r.sec;
	w.usec = r.usec;
	return w;
}

inline kelvane_chunk_record widen(const kelvane_chunk_record32 &r)
{
	kelvane_chunk_record w = {};
	w.idx = r.idx;
	w.mode = r.mode;
	w.buf = kvp_compat_ptr(r.buf);
	w.timestamps = (kelvane_timestamp *)kvp_compat_ptr(r.timestamps);
	w.nbr_before = r.nbr_before;
	w.nbr_after = r.nbr_after;
	return w;
}

/* What READ and READ_CHUNK copy back, in the 32-bit layout: the record as
 * the program sent it (`sent`), with the fields the command fills in taken
 * from the native record. The addresses go back exactly as they came. */
inline kelvane_read_record32 narrow(const kelvane_read_record &r, kelvane_read_record32 sent)
{
	sent.idx = r.idx;
	sent.mode = r.mode;
	sent.sec = r.sec;
	sent.usec = r.usec;
	return sent;
}

inline kelvane_chunk_record32 narrow(const kelvane_chunk_record &r, kelvane_chunk_record32 sent)
{
	sent.idx = r.idx;
	sent.mode = r.mode;
	sent.nbr_before = r.nbr_before;
	sent.nbr_after = r.nbr_after;
	return sent;
}

} // namespace kelvane

#endif /* __cplusplus */

#endif /* KELVANE_DEVICE_COMPAT_H */
