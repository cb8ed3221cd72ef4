/*
 * tests/torture/payload.h - the self-checking payload of the torture runs,
 * shared by the user-space harness (torture.cpp) and the kernel test module
 * (tests/kernel/kelvane_torture.c), so both judge entries the same way.
 *
 * A payload of size bytes (at least ktp_min_size, any size above) is a row
 * of 32-bit words:
 *   w[0] magic ^ writer   w[1] writer   w[2] seq   w[3] sec   w[4] usec
 *   w[5 .. n-2] filler: key + i * golden, key a hash of w[0..4]
 *   w[n-1] checksum of w[0..4]
 * and bytes past the last whole word are the key's low byte plus their
 * offset. sec/usec are the timestamp the writer gave the store (0.0 when it
 * let the store stamp the entry). Every word depends on the header, so a
 * copy that mixes two writes anywhere, at any word or byte, fails the
 * check; a slot that was never written is all zeros and reads as
 * KTP_ZERO.
 *
 * Plain C (kernel C90-ish style): no allocation, no library calls.
 */
#ifndef KELVANE_TESTS_TORTURE_PAYLOAD_H
#define KELVANE_TESTS_TORTURE_PAYLOAD_H

#include "kelvane/kelvane.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KTP_MAGIC 0x6b74700du
#define KTP_GOLDEN 0x9e3779b9u
#define KTP_MIN_SIZE 24u /* header (5 words) and checksum */

enum ktp_verdict { KTP_OK = 0, KTP_ZERO = 1, KTP_TORN = 2 };

struct ktp_header {
	uint32_t writer;
	uint32_t seq;
	uint32_t sec;
	uint32_t usec;
};

static inline uint32_t ktp_mix(uint32_t h, uint32_t v)
{
	h ^= v * 0xcc9e2d51u;
	h = (h << 13) | (h >> 19);
	return h * 5u + 0xe6546b64u;
}

static inline uint32_t ktp_key(const uint32_t *w)
{
	uint32_t h = 0x12345678u;
	uint32_t i;

	for (i = 0; i < 5; i++)
		h = ktp_mix(h, w[i]);
	h ^= h >> 16;
	h *= 0x85ebca6bu;
	return h ^ (h >> 13);
}

/* Fills size bytes at buf (4-byte aligned) with the payload of
 * (writer, seq) stamped sec.usec. REQUIRES: size >= KTP_MIN_SIZE. */
static inline void ktp_fill(void *buf, uint32_t size, const struct ktp_header *hd)
{
	uint32_t *w = (uint32_t *)buf;
	uint32_t n = size / 4, i, key;
	unsigned char *tail;

	w[0] = KTP_MAGIC ^ hd->writer;
	w[1] = hd->writer;
	w[2] = hd->seq;
	w[3] = hd->sec;
	w[4] = hd->usec;
	key = ktp_key(w);
	for (i = 5; i < n - 1; i++)
		w[i] = key + i * KTP_GOLDEN;
	w[n - 1] = ~key;
	tail = (unsigned char *)buf + n * 4;
	for (i = 0; i < size % 4; i++)
		tail[i] = (unsigned char)(key + i);
}

/* Judges size bytes at buf; on KTP_OK, *hd receives the header. */
static inline enum ktp_verdict ktp_check(const void *buf, uint32_t size, struct ktp_header *hd)
{
	const uint32_t *w = (const uint32_t *)buf;
	const unsigned char *tail = (const unsigned char *)buf + (size / 4) * 4;
	uint32_t n = size / 4, i, key, any = 0;

	if (size < KTP_MIN_SIZE)
		return KTP_TORN;
	if (!w[0] && !w[1] && !w[2] && !w[3] && !w[4] && !w[n - 1]) {
		for (i = 0; i < n; i++)
			any |= w[i];
		for (i = 0; i < size % 4; i++)
			any |= tail[i];
		return any ? KTP_TORN : KTP_ZERO;
	}
	if (w[0] != (KTP_MAGIC ^ w[1]))
		return KTP_TORN;
	key = ktp_key(w);
	if (w[n - 1] != ~key)
		return KTP_TORN;
	for (i = 5; i < n - 1; i++)
		if (w[i] != key + i * KTP_GOLDEN)
			return KTP_TORN;
	for (i = 0; i < size % 4; i++)
		if (tail[i] != (unsigned char)(key + i))
			return KTP_TORN;
	hd->writer = w[1];
	hd->seq = w[2];
	hd->sec = w[3];
	hd->usec = w[4];
	return KTP_OK;
}

/* The timestamp writers give entries when they stamp them themselves: a
 * run of distinct times, one per tick, that never reads as 0.0. */
static inline struct kelvane_timestamp ktp_time_of(uint32_t tick)
{
	struct kelvane_timestamp ts;

	/* From 1.000000 on; 32-bit division only (no 64-bit helpers in the
	 * kernel on 32-bit machines), so ticks wrap after about 4.29e9. */
	tick += 1000000u;
	ts.sec = (uint32_t)(tick / 1000000u);
	ts.usec = (uint32_t)(tick % 1000000u);
	return ts;
}

#ifdef __cplusplus
}
#endif

#endif
