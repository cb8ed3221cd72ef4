/*
 * platform/user/user_copy.cpp - user-memory copies with a real address
 * check. In the user edition "user memory" is the calling process's own
 * memory, and a null, unmapped, inaccessible, wrapped or out-of-range
 * address fails with EFAULT instead of crashing the caller, exactly like
 * copy_from_user/copy_to_user on the real node.
 *
 * The check is the one the kernel's copies rely on: the range test of
 * range_ok, then the processor's own page protection. On x86-64 a copy is
 * a plain string move under a fault guard: a SIGSEGV or SIGBUS it raises
 * jumps back out of it (as the kernel's exception table does for its
 * copies) and the copy fails; no system call on the way. The guard is a
 * handler installed at the first copy that passes every other fault on to
 * the handler it replaced (or the default action), so a program that
 * installs its own SIGSEGV or SIGBUS handler later must chain to the
 * previous one for its copies to keep failing cleanly. Elsewhere, or when
 * the handler cannot be installed, the copy goes through
 * process_vm_readv/process_vm_writev on the own process, where the kernel
 * checks every page; so do ThreadSanitizer builds, whose runtime takes a
 * SIGSEGV for a crash before the guard could see it.
 *
 * Every copy is one operation of the copy switch of fault_injection.h. A
 * copy chosen to fail moves the first half of its bytes and then fails, as
 * a copy that meets an inaccessible page midway does: the core must act on
 * the result, never on what reached the other side.
 */
#include "platform/platform.h"
#include "fault_injection.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

/* ThreadSanitizer takes a SIGSEGV for a crash before any handler of the
 * program sees it: its builds copy through the system calls. */
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVP_NO_GUARDED_COPY 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KVP_NO_GUARDED_COPY 1
#endif

#if defined(__x86_64__) && !defined(KVP_NO_GUARDED_COPY)
#define KVP_GUARDED_COPY 1

struct sigaction previous_segv, previous_bus;
bool guard_installed;
pthread_once_t guard_once = PTHREAD_ONCE_INIT;

/* Where a fault inside this thread's guarded copy jumps to, or null. */
thread_local sigjmp_buf *volatile copy_fault_jump;

void on_fault(int sig, siginfo_t *info, void *uctx)
{
	sigjmp_buf *jump = copy_fault_jump;
	if (jump) {
		copy_fault_jump = nullptr;
		siglongjmp(*jump, 1);
	}
	/* Not ours: what would have happened without the guard. */
	const struct sigaction *prev = sig == SIGSEGV ? &previous_segv : &previous_bus;
	if ((prev->sa_flags & SA_SIGINFO) && prev->sa_sigaction) {
		prev->sa_sigaction(sig, info, uctx);
		return;
	}
	if (!(prev->sa_flags & SA_SIGINFO) && prev->sa_handler != SIG_DFL &&
	    prev->sa_handler != SIG_IGN) {
		prev->sa_handler(sig);
		return;
	}
	signal(sig, SIG_DFL);
	raise(sig); /* SA_NODEFER: delivered now, with the default action */
}

void install_guard()
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_sigaction = on_fault;
	sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
	sigemptyset(&sa.sa_mask);
	if (sigaction(SIGSEGV, &sa, &previous_segv))
		return;
	if (sigaction(SIGBUS, &sa, &previous_bus)) {
		sigaction(SIGSEGV, &previous_segv, nullptr);
		return;
	}
	guard_installed = true;
}

/* Copies len bytes from src to dst, either of which may be inaccessible:
 * false when a fault stopped it (the bytes before the fault moved, as
 * with the kernel's copies). A string move the compiler cannot turn into
 * a library call, which a sanitizer would check before the fault could
 * tell. REQUIRES: guard_installed. */
__attribute__((noinline)) bool guarded_copy(void *dst, const void *src, size_t len)
{
	sigjmp_buf jump;
	if (sigsetjmp(jump, 0))
		return false; /* the mask is as it was: SA_NODEFER blocked nothing */
	copy_fault_jump = &jump;
	asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(len) : : "memory");
	copy_fault_jump = nullptr;
	return true;
}
#endif

/* The range check made before any copy: no wrap-around (as the kernel's
 * access_ok), and no null address even for an empty range (as the kernel
 * glue), so that a missing buffer is reported the same way on both. */
bool range_ok(const void *addr, size_t len)
{
	uintptr_t a = (uintptr_t)addr;
	return a != 0 && len <= UINTPTR_MAX - a; /* a + len does not wrap */
}

/* Moves len bytes between the own process's memory (remote side) and
 * local; returns true when every byte moved. */
bool move(void *local, void *remote, size_t len, bool to_remote)
{
#ifdef KVP_GUARDED_COPY
	pthread_once(&guard_once, install_guard);
	if (guard_installed)
		return to_remote ? guarded_copy(remote, local, len) : guarded_copy(local, remote, len);
#endif
	const pid_t self = getpid(); /* not cached: a forked child is another process */
	unsigned char *l = (unsigned char *)local;
	unsigned char *r = (unsigned char *)remote;
	while (len) {
		struct iovec liov = {l, len};
		struct iovec riov = {r, len};
		ssize_t n = to_remote ? process_vm_writev(self, &liov, 1, &riov, 1, 0)
		                      : process_vm_readv(self, &liov, 1, &riov, 1, 0);
		if (n <= 0)
			return false;
		l += n;
		r += n;
		len -= (size_t)n;
	}
	return true;
}

/* How many bytes a copy moves before it fails: all of them, or, when the
 * copy switch chose it to fail, the first half (less, when even those are
 * not accessible). */
size_t bytes_to_move(size_t len, bool *injected)
{
	*injected = kvp_user_fault_hit(KVP_USER_FAULT_COPY);
	return *injected ? len / 2 : len;
}

} // namespace

int kvp_copy_from_user(void *dst, const void *user_src, size_t len)
{
	bool injected;
	size_t n = bytes_to_move(len, &injected);
	if (!range_ok(user_src, len) || (n && !move(dst, (void *)user_src, n, false))) {
		memset(dst, 0, len);
		return -KVP_EFAULT;
	}
	if (injected) {
		/* As the kernel's copy: what did not arrive reads as zeros. */
		memset((unsigned char *)dst + n, 0, len - n);
		return -KVP_EFAULT;
	}
	return 0;
}

int kvp_copy_to_user(void *user_dst, const void *src, size_t len)
{
	bool injected;
	size_t n = bytes_to_move(len, &injected);
	if (!range_ok(user_dst, len) || (n && !move((void *)src, user_dst, n, true)) || injected)
		return -KVP_EFAULT;
	return 0;
}
