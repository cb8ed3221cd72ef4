/*
 * platform/linux/glue.c - the kernel backend of the platform interface and
 * the module's plumbing.
 *
 * The store core is freestanding C++ compiled into the same module; it sees
 * the kernel only through platform/platform.h. This file is the one place
 * that includes kernel headers: it implements every kvp_* service over the
 * kernel's own (slab and vmalloc memory, mutexes, interrupt-safe spin locks,
 * RCU, wait queues and poll, user copies, the monotonic clock, printk, the
 * character device, the class, device nodes and sysfs files), declares the
 * module parameter, hands load and unload to the core, and exports the
 * store's functions to other modules.
 *
 * Error numbers: the core speaks the generic Linux numbers (those of x86
 * and asm-generic). MIPS numbers its errors differently from 35 up, so
 * every error crossing this file is translated (core_err()/kernel_err()).
 *
 * Kernel versions: written against today's interfaces; what changed
 * between 4.9 and 6.12 is in kcompat.h, the only place that tests the
 * kernel's version.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/version.h>
#include <linux/bug.h>
#include <linux/errno.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/mm.h>
#include <linux/log2.h>
#include <linux/string.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/rcupdate.h>
#include <linux/wait.h>
#include <linux/poll.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <linux/sysfs.h>
#include <linux/uaccess.h>
#include <linux/timekeeping.h>
#include <linux/printk.h>
#include <linux/list.h>
#include <linux/err.h>
#include <linux/bitops.h>
#include <linux/compat.h>

#include "kcompat.h"

#include "platform/platform.h"
#include "kelvane/kelvane.h"
#include "kelvane/version.h"
#include "module/module.h"

/* ---- error numbers ------------------------------------------------------ */

/*
 * Generic numbers of the errors whose value differs on some architecture
 * (MIPS), with the kernel's name for them. Below 35 all architectures agree.
 */
static const struct {
	int generic;
	int native;
} err_table[] = {
	{ 35, EDEADLK },    { 36, ENAMETOOLONG }, { 37, ENOLCK },
	{ 38, ENOSYS },     { 39, ENOTEMPTY },    { 40, ELOOP },
	{ 42, ENOMSG },     { 43, EIDRM },        { 61, ENODATA },
	{ 62, ETIME },      { 75, EOVERFLOW },    { 84, EILSEQ },
	{ 95, EOPNOTSUPP }, { 105, ENOBUFS },     { 110, ETIMEDOUT },
	{ 114, EALREADY },  { 115, EINPROGRESS }, { 122, EDQUOT },
	{ 125, ECANCELED },
};

/* A core result (>= 0, or a negative generic number) as the kernel's. */
static long kernel_err(long r)
{
	size_t i;

	if (r >= -KVP_ERRNO_SHARED_MAX)
		return r;
	for (i = 0; i < ARRAY_SIZE(err_table); i++)
		if (-r == err_table[i].generic)
			return -err_table[i].native;
	return -EINVAL; /* a number the core should not produce */
}

/* A kernel error (negative native number) as the core's generic number. */
static int core_err(int e)
{
	size_t i;

	if (e >= -KVP_ERRNO_SHARED_MAX)
		return e;
	for (i = 0; i < ARRAY_SIZE(err_table); i++)
		if (-e == err_table[i].native)
			return -err_table[i].generic;
	return -KVP_EINVAL;
}

/* ---- memory --------------------------------------------------------------- */

/*
 * Blocks past the slab's contiguous limit (KMALLOC_MAX_SIZE, 4 MiB with
 * 4 KiB pages) come from vmalloc, as kvzalloc() does (which 4.9 lacks, so
 * it is written out here): past a page, a contiguous block is tried without
 * retrying hard or warning, then the block is mapped from single pages. A
 * request past the limit never reaches the page allocator, which warns with
 * a stack trace for it.
 *
 * Memory shortage fails the request quietly (the caller reports it to
 * whoever asked): a program that may open a node must neither fill the log
 * nor, by asking for a ring of a hundred MiB or more, make the kernel kill
 * other processes to find the pages. So the mapped pages are asked for
 * without warning and without retrying to the point of the out-of-memory
 * killer; the light reclaim they still get frees what is easily freed.
 * kvfree() frees either kind.
 *
 * Blocks a user process causes are charged to its memory cgroup
 * (__GFP_ACCOUNT, as GFP_KERNEL_ACCOUNT has it; both exist since 4.5): the
 * slab charges the object, the page allocator each page of a mapped block
 * (vmalloc passes the flag on to the pages it maps, on 4.9 as on 6.1). The
 * charge stays with the group until the block is freed, whoever frees it.
 * A group at its limit makes such a request fail: at once for the large
 * ones (__GFP_NORETRY gives up after the group's own reclaim, with no
 * out-of-memory kill), after the group's reclaim and out-of-memory handling
 * for a small one, as for any other kernel object charged to a process.
 */
static gfp_t charge_gfp(enum kvp_charge charge)
{
	return charge == KVP_CHARGE_CALLER ? GFP_KERNEL_ACCOUNT : GFP_KERNEL;
}

static void *zalloc_pages(size_t size, gfp_t base)
{
	const gfp_t gfp = base | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY;

	return kc_vmalloc(size, gfp);
}

void *kvp_zalloc(size_t size, enum kvp_charge charge)
{
	const gfp_t base = charge_gfp(charge);
	void *block;

	if (size <= PAGE_SIZE)
		return kzalloc(size, base);
	if (size <= KMALLOC_MAX_SIZE) {
		block = kzalloc(size, base | __GFP_NOWARN | __GFP_NORETRY);
		if (block)
			return block;
	}
	return zalloc_pages(size, base);
}

void kvp_free(void *block)
{
	kvfree(block);
}

/*
 * Large blocks must be 64-byte aligned. Up to a page, kmalloc of a power of
 * two is naturally aligned (guaranteed since 5.4, and true of the slab
 * caches before); beyond, vmalloc gives whole pages.
 */
void *kvp_zalloc_large(size_t size, enum kvp_charge charge)
{
	if (size <= PAGE_SIZE)
		return kzalloc(roundup_pow_of_two(max_t(size_t, size, 64)), charge_gfp(charge));
	return zalloc_pages(size, charge_gfp(charge));
}

void kvp_free_large(void *block)
{
	kvfree(block);
}

/* ---- sleeping mutex ----------------------------------------------------- */

static struct mutex *native_mutex(struct kvp_mutex *m)
{
	BUILD_BUG_ON(sizeof(struct mutex) > sizeof(struct kvp_mutex));
	BUILD_BUG_ON(__alignof__(struct mutex) > __alignof__(struct kvp_mutex));
	return (struct mutex *)m->storage;
}

static struct lock_class_key *native_class(struct kvp_lock_class *cls)
{
	BUILD_BUG_ON(sizeof(struct lock_class_key) > sizeof(struct kvp_lock_class));
	BUILD_BUG_ON(__alignof__(struct lock_class_key) > __alignof__(struct kvp_lock_class));
	return (struct lock_class_key *)cls->storage;
}

/* The core's inits go through the macros of platform_backend.h (a lock
 * class per place); these out-of-line forms serve any other caller. */
void(kvp_mutex_init)(struct kvp_mutex *m)
{
	mutex_init(native_mutex(m));
}

void kvp_linux_mutex_init(struct kvp_mutex *m, struct kvp_lock_class *cls, const char *name)
{
	__mutex_init(native_mutex(m), name, native_class(cls));
}

void kvp_mutex_destroy(struct kvp_mutex *m)
{
	mutex_destroy(native_mutex(m));
}

void kvp_mutex_lock(struct kvp_mutex *m)
{
	mutex_lock(native_mutex(m));
}

void kvp_mutex_unlock(struct kvp_mutex *m)
{
	mutex_unlock(native_mutex(m));
}

/* ---- interrupt-safe spin lock ------------------------------------------- */

static spinlock_t *native_spinlock(struct kvp_spinlock *l)
{
	BUILD_BUG_ON(sizeof(spinlock_t) > sizeof(struct kvp_spinlock));
	BUILD_BUG_ON(__alignof__(spinlock_t) > __alignof__(struct kvp_spinlock));
	return (spinlock_t *)l->storage;
}

void(kvp_spin_init)(struct kvp_spinlock *l)
{
	spin_lock_init(native_spinlock(l));
}

void kvp_linux_spin_init(struct kvp_spinlock *l, struct kvp_lock_class *cls, const char *name)
{
#ifdef CONFIG_DEBUG_SPINLOCK
	kc_raw_spin_lock_init(spinlock_check(native_spinlock(l)), name, native_class(cls));
#else
	/* Without spin lock debugging a spin lock carries no class. */
	(void)cls;
	(void)name;
	spin_lock_init(native_spinlock(l));
#endif
}

kvp_irqflags kvp_spin_lock_irqsave(struct kvp_spinlock *l)
{
	unsigned long flags;

	BUILD_BUG_ON(sizeof(kvp_irqflags) != sizeof(flags));
	spin_lock_irqsave(native_spinlock(l), flags);
	return flags;
}

void kvp_spin_unlock_irqrestore(struct kvp_spinlock *l, kvp_irqflags flags)
{
	spin_unlock_irqrestore(native_spinlock(l), flags);
}

/* ---- read-copy-update --------------------------------------------------- */

void kvp_linux_rcu_read_lock(void)
{
	rcu_read_lock();
}

void kvp_linux_rcu_read_unlock(void)
{
	rcu_read_unlock();
}

void kvp_synchronize_rcu(void)
{
	synchronize_rcu();
}

/* ---- monotonic clock ---------------------------------------------------- */

void kvp_clock_monotonic(int64_t *sec, uint32_t *nsec)
{
	struct timespec64 ts;

	ktime_get_ts64(&ts);
	*sec = ts.tv_sec;
	*nsec = (uint32_t)ts.tv_nsec;
}

/* ---- kernel log ---------------------------------------------------------- */

void kvp_log(const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk("%pV", &vaf);
	va_end(args);
}

void kvp_log_error(const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk(KERN_ERR "%pV", &vaf);
	va_end(args);
}

/*
 * Pointers in the log: never a raw kernel address, and one text shape on
 * every kernel, that of %p from 4.20 on: 2 * sizeof(void *) lowercase hex
 * digits, a hashed value for a real pointer (32 bits of it, zero-padded on
 * 64-bit), the plain value for a null or error pointer (not an address).
 * Older kernels print a null pointer as a padded "(null)", before 4.15 %p
 * prints the address itself, and later ones print "(____ptrval____)"
 * until their own key is ready (early in a boot with little entropy). So
 * the glue hashes with a key of its own on every kernel, drawn when the
 * module loads.
 */
#include <linux/random.h>

static u64 ptr_key[2];

static void ptr_key_init(void)
{
	get_random_bytes(ptr_key, sizeof(ptr_key));
}

#define SIPROUND(v0, v1, v2, v3)                                      \
	do {                                                          \
		v0 += v1; v1 = rol64(v1, 13); v1 ^= v0; v0 = rol64(v0, 32); \
		v2 += v3; v3 = rol64(v3, 16); v3 ^= v2;               \
		v0 += v3; v3 = rol64(v3, 21); v3 ^= v0;               \
		v2 += v1; v1 = rol64(v1, 17); v1 ^= v2; v2 = rol64(v2, 32); \
	} while (0)

/* SipHash-2-4 of one 64-bit word (the kernel's own arrived in 4.11). */
static u64 ptr_siphash(u64 m)
{
	u64 v0 = 0x736f6d6570736575ULL ^ ptr_key[0];
	u64 v1 = 0x646f72616e646f6dULL ^ ptr_key[1];
	u64 v2 = 0x6c7967656e657261ULL ^ ptr_key[0];
	u64 v3 = 0x7465646279746573ULL ^ ptr_key[1];
	u64 b = 8ULL << 56;

	v3 ^= m;
	SIPROUND(v0, v1, v2, v3);
	SIPROUND(v0, v1, v2, v3);
	v0 ^= m;
	v3 ^= b;
	SIPROUND(v0, v1, v2, v3);
	SIPROUND(v0, v1, v2, v3);
	v0 ^= b;
	v2 ^= 0xff;
	SIPROUND(v0, v1, v2, v3);
	SIPROUND(v0, v1, v2, v3);
	SIPROUND(v0, v1, v2, v3);
	SIPROUND(v0, v1, v2, v3);
	return v0 ^ v1 ^ v2 ^ v3;
}
#undef SIPROUND

/* Context: any. Prints a pointer as described above into buf. */
static void ptr_text(char *buf, size_t size, const void *ptr)
{
	const int width = 2 * sizeof(void *);

	if (IS_ERR_OR_NULL(ptr))
		snprintf(buf, size, "%0*lx", width, (unsigned long)ptr);
	else
		snprintf(buf, size, "%0*lx", width,
			 (unsigned long)(u32)ptr_siphash((unsigned long)ptr));
}

void kvp_log_subscriber(const void *callback, const void *priv)
{
	char cb_text[2 * sizeof(void *) + 1], priv_text[2 * sizeof(void *) + 1];

	ptr_text(cb_text, sizeof(cb_text), callback);
	ptr_text(priv_text, sizeof(priv_text), priv);
	printk("    callback: %s, priv: %s\n", cb_text, priv_text);
}

int kvp_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

/* ---- user memory ---------------------------------------------------------- */

/*
 * access_ok() refuses ranges that wrap or leave the caller's address space;
 * a null address is refused here as well, even for an empty range, so that
 * a missing buffer is reported the same way whatever its length.
 */
int kvp_copy_from_user(void *dst, const void *user_src, size_t len)
{
	const void __user *src = (const void __user *)user_src;

	if (!src || !kc_access_ok(VERIFY_READ, src, len)) {
		memset(dst, 0, len);
		return -KVP_EFAULT;
	}
	/* copy_from_user() zero-fills whatever it could not copy. */
	return copy_from_user(dst, src, len) ? -KVP_EFAULT : 0;
}

int kvp_copy_to_user(void *user_dst, const void *src, size_t len)
{
	void __user *dst = (void __user *)user_dst;

	if (!dst || !kc_access_ok(VERIFY_WRITE, dst, len))
		return -KVP_EFAULT;
	return copy_to_user(dst, src, len) ? -KVP_EFAULT : 0;
}

/* ---- wait queues and poll ------------------------------------------------ */

/* One poll call: what poll_wait() needs besides the queue. */
struct kvp_poll_ctx {
	struct file *file;
	poll_table *table;
};

static wait_queue_head_t *native_waitqueue(struct kvp_waitqueue *wq)
{
	BUILD_BUG_ON(sizeof(wait_queue_head_t) > sizeof(struct kvp_waitqueue));
	BUILD_BUG_ON(__alignof__(wait_queue_head_t) > __alignof__(struct kvp_waitqueue));
	return (wait_queue_head_t *)wq->storage;
}

void(kvp_waitqueue_init)(struct kvp_waitqueue *wq)
{
	init_waitqueue_head(native_waitqueue(wq));
}

void kvp_linux_waitqueue_init(struct kvp_waitqueue *wq, struct kvp_lock_class *cls,
			      const char *name)
{
	__init_waitqueue_head(native_waitqueue(wq), name, native_class(cls));
}

void kvp_waitqueue_destroy(struct kvp_waitqueue *wq)
{
	/* A wait queue holds no resources; its waiters are gone by release. */
	WARN_ON_ONCE(waitqueue_active(native_waitqueue(wq)));
}

void kvp_wake_up(struct kvp_waitqueue *wq)
{
	wake_up_all(native_waitqueue(wq));
}

void kvp_poll_wait(struct kvp_poll_ctx *pt, struct kvp_waitqueue *wq)
{
	poll_wait(pt->file, native_waitqueue(wq), pt->table);
}

/* poll(2) and select(2) put the events asked for into the table's key;
 * without a table poll_requested_events() answers "all". */
unsigned int kvp_poll_requested(const struct kvp_poll_ctx *pt)
{
	__poll_t asked = poll_requested_events(pt->table);
	unsigned int events = 0;

	if (asked & EPOLLIN)
		events |= KVP_POLLIN;
	if (asked & EPOLLOUT)
		events |= KVP_POLLOUT;
	return events;
}

/* ---- character device ----------------------------------------------------- */

/* The core's operations; set while the character device is registered. */
static const struct kvp_file_ops *core_ops;

static int kelvane_open(struct inode *inode, struct file *file)
{
	void *priv = NULL;
	int r;

	r = core_ops->open(iminor(inode), &priv);
	if (r < 0)
		return kernel_err(r);
	file->private_data = priv;
	return 0;
}

static int kelvane_release(struct inode *inode, struct file *file)
{
	return kernel_err(core_ops->release(file->private_data));
}

static __poll_t kelvane_poll(struct file *file, poll_table *table)
{
	struct kvp_poll_ctx ctx = { .file = file, .table = table };
	unsigned int ready = core_ops->poll(file->private_data, &ctx);
	__poll_t mask = 0;

	if (ready & KVP_POLLIN)
		mask |= EPOLLIN;
	if (ready & KVP_POLLOUT)
		mask |= EPOLLOUT;
	return mask;
}

static long kelvane_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return kernel_err(core_ops->ioctl(file->private_data, cmd, arg));
}

/*
 * 32-bit programs on a 64-bit kernel (CONFIG_COMPAT exists only there):
 * the core translates the records whose address fields make them narrower
 * (device/compat.h) and runs every other command as it is. Without this
 * entry every command of such a program would fail with ENOTTY.
 */
#ifdef CONFIG_COMPAT
static long kelvane_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return kernel_err(core_ops->compat_ioctl(file->private_data, cmd,
						 (unsigned long)compat_ptr(arg)));
}
#endif

void *kvp_compat_ptr(uint32_t addr)
{
#ifdef CONFIG_COMPAT
	return (void __force *)compat_ptr(addr);
#else
	return (void *)(uintptr_t)addr;
#endif
}

/* Exactly these operations: the nodes have no read, write, seek or mmap. */
static const struct file_operations kelvane_fops = {
	.owner = THIS_MODULE,
	.poll = kelvane_poll,
	.unlocked_ioctl = kelvane_ioctl,
#ifdef CONFIG_COMPAT
	.compat_ioctl = kelvane_compat_ioctl,
#endif
	.open = kelvane_open,
	.release = kelvane_release,
};

int kvp_chrdev_register(const char *name, unsigned int nbr_minors,
			const struct kvp_file_ops *ops)
{
	int major;

	if (core_ops)
		return -KVP_EBUSY; /* one character device per module */
	core_ops = ops;
	major = __register_chrdev(0, 0, nbr_minors, name, &kelvane_fops);
	if (major < 0) {
		core_ops = NULL;
		return core_err(major);
	}
	return major;
}

void kvp_chrdev_unregister(int major, unsigned int nbr_minors, const char *name)
{
	__unregister_chrdev(major, 0, nbr_minors, name);
	core_ops = NULL;
}

/* ---- device class, nodes and sysfs files --------------------------------- */

/* A class attribute of the core's: the sysfs attribute and its contents. */
struct class_file {
	struct list_head link;
	struct class_attribute attr;
	kvp_show_fn show;
	char name[];
};

struct kvp_class {
	struct class *cls;
	struct list_head files; /* of class_file */
};

static ssize_t class_file_show(KC_CLASS_ATTR_CONST struct class *cls,
			       KC_CLASS_ATTR_CONST struct class_attribute *attr, char *buf)
{
	const struct class_file *f = container_of(attr, const struct class_file, attr);
	long n = f->show(buf, PAGE_SIZE);

	return n < 0 ? kernel_err(n) : min_t(long, n, PAGE_SIZE);
}

struct kvp_class *kvp_class_create(const char *name, int *err)
{
	struct kvp_class *c;
	struct class *cls;

	c = kzalloc(sizeof(*c), GFP_KERNEL);
	if (!c) {
		*err = -KVP_ENOMEM;
		return NULL;
	}
	cls = kc_class_create(name);
	if (IS_ERR(cls)) {
		*err = core_err(PTR_ERR(cls));
		kfree(c);
		return NULL;
	}
	c->cls = cls;
	INIT_LIST_HEAD(&c->files);
	return c;
}

void kvp_class_destroy(struct kvp_class *c)
{
	struct class_file *f, *next;

	/* Removing a file waits for readers still inside its show. */
	list_for_each_entry_safe(f, next, &c->files, link) {
		class_remove_file(c->cls, &f->attr);
		list_del(&f->link);
		kfree(f);
	}
	class_destroy(c->cls);
	kfree(c);
}

int kvp_class_create_file(struct kvp_class *c, const char *attr_name, kvp_show_fn show)
{
	size_t len = strlen(attr_name) + 1;
	struct class_file *f;
	int r;

	f = kzalloc(sizeof(*f) + len, GFP_KERNEL);
	if (!f)
		return -KVP_ENOMEM;
	memcpy(f->name, attr_name, len);
	sysfs_attr_init(&f->attr.attr);
	f->attr.attr.name = f->name;
	f->attr.attr.mode = 0444;
	f->attr.show = class_file_show;
	f->show = show;
	r = class_create_file(c->cls, &f->attr);
	if (r) {
		kfree(f);
		return core_err(r);
	}
	list_add_tail(&f->link, &c->files);
	return 0;
}

struct kvp_device *kvp_device_create(struct kvp_class *c, int major, uint32_t minor,
				     const char *name, int *err)
{
	struct device *dev;

	dev = device_create(c->cls, NULL, MKDEV(major, minor), NULL, "%s", name);
	if (IS_ERR(dev)) {
		*err = core_err(PTR_ERR(dev));
		return NULL;
	}
	return (struct kvp_device *)dev;
}

void kvp_device_destroy(struct kvp_class *c, int major, uint32_t minor)
{
	device_destroy(c->cls, MKDEV(major, minor));
}

/* A marker: a file with no permissions and no handlers, named by a cache. */
struct kvp_marker {
	struct device_attribute attr;
	char name[];
};

/*
 * What a class device's sysfs folder holds before any marker, on 4.9 as on
 * 6.1 (device_add()): the "uevent" and "dev" files, the "subsystem" link to
 * the class and, with power management, the "power" group. A node has no
 * parent device, so no "device" link, and no bus, so no "online" file.
 * The user platform refuses the same names (device_model.cpp).
 */
static const char *const device_owned_names[] = { "uevent", "dev", "power", "subsystem" };

/* Whether sysfs would refuse a marker of that name: a name it cannot hold,
 * or one the folder already has (sysfs would then warn with a stack trace,
 * a full WARN on 4.9). */
static bool marker_name_taken(struct device *dev, const char *name)
{
	struct kernfs_node *present;
	size_t i;

	if (!name[0] || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, ".."))
		return true;
	for (i = 0; i < ARRAY_SIZE(device_owned_names); i++)
		if (!strcmp(name, device_owned_names[i]))
			return true;
	/* Anything else already there (markers are made one at a time, under
	 * the channel's lock, so the answer holds until the creation). */
	present = sysfs_get_dirent(dev->kobj.sd, name);
	if (present)
		sysfs_put(present);
	return present != NULL;
}

struct kvp_marker *kvp_marker_create(struct kvp_device *dev, const char *name)
{
	size_t len = strlen(name) + 1;
	struct kvp_marker *m;

	/* A cache whose name sysfs cannot take simply has no marker. */
	if (marker_name_taken((struct device *)dev, name))
		return NULL;
	m = kzalloc(sizeof(*m) + len, GFP_KERNEL);
	if (!m)
		return NULL;
	memcpy(m->name, name, len);
	sysfs_attr_init(&m->attr.attr);
	m->attr.attr.name = m->name;
	m->attr.attr.mode = 0;
	if (device_create_file((struct device *)dev, &m->attr)) {
		kfree(m);
		return NULL;
	}
	return m;
}

void kvp_marker_remove(struct kvp_device *dev, struct kvp_marker *m)
{
	device_remove_file((struct device *)dev, &m->attr);
	kfree(m);
}

/* ---- the module ----------------------------------------------------------- */

/*
 * The channel count. Its value at load fixes the store's size for the
 * module's life; writing it later through sysfs changes only the number
 * shown there.
 */
static int nbr_channels = 1;
module_param(nbr_channels, int, 0644);
MODULE_PARM_DESC(nbr_channels, "number of channels, one device node each (default 1)");

static int __init kelvane_init(void)
{
	/* The C++ objects see these as __INT*_TYPE__; make sure they agree. */
	BUILD_BUG_ON(sizeof(int64_t) != 8 || sizeof(uint32_t) != 4);
	BUILD_BUG_ON(sizeof(uintptr_t) != sizeof(void *));
	BUILD_BUG_ON(sizeof(unsigned long) != sizeof(void *));

	ptr_key_init();
	return kernel_err(kelvane_core_load(nbr_channels));
}

static void __exit kelvane_exit(void)
{
	kelvane_core_unload();
}

module_init(kelvane_init);
module_exit(kelvane_exit);

EXPORT_SYMBOL(kelvane_create);
EXPORT_SYMBOL(kelvane_write);
EXPORT_SYMBOL(kelvane_subscribe);
EXPORT_SYMBOL(kelvane_unsubscribe);
EXPORT_SYMBOL(kelvane_read);
EXPORT_SYMBOL(kelvane_read_chunk);
EXPORT_SYMBOL(kelvane_register_subscribers_callback);
EXPORT_SYMBOL(kelvane_lost);

MODULE_LICENSE("GPL");
MODULE_VERSION(KELVANE_VERSION_STRING);
MODULE_DESCRIPTION("In-memory publish/subscribe store of timestamped samples");
