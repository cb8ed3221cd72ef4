/*
 * limits.h - the largest ring a cache may have, for the store (which
 * refuses larger CREATEs with -22) and for programs that want to say why
 * a CREATE was refused. Valid C and C++, kernel and user space; includes
 * nothing.
 *
 * The slot count keeps position arithmetic inside 32 bits; the byte count
 * (slots times entry size) keeps one payload block within what the kernel
 * can hand out.
 */
#ifndef KELVANE_LIMITS_H
#define KELVANE_LIMITS_H

#define KELVANE_MAX_RING_SLOTS (1u << 24)
#define KELVANE_MAX_RING_BYTES (64ull << 20)

#endif /* KELVANE_LIMITS_H */
