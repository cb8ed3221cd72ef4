/*
 * platform/user/device_model.cpp - character devices, classes, class
 * attributes, device nodes and markers of the user platform (see
 * device_model.h). Objects are plain records on intrusive lists, made with
 * kvp_zalloc like the core's own blocks, so the allocation counts and the
 * fault injection of memory.cpp cover them too (a test can make a class or
 * a node fail to be created and watch the load undo its earlier steps).
 *
 * Like the kernel, destroying a node does not free markers the core left
 * under it (the core owns them); such a leak shows in the counts.
 */
#include "device_model.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr size_t name_room = 64;

struct chrdev {
	chrdev *next;
	int major;
	unsigned int nbr_minors;
	const struct kvp_file_ops *ops;
	char name[name_room];
};

struct class_file {
	class_file *next;
	kvp_show_fn show;
	char name[name_room];
};

} // namespace

struct kvp_class {
	kvp_class *next;
	class_file *files;
	char name[name_room];
};

struct kvp_marker {
	kvp_marker *next;
	char name[name_room];
};

struct kvp_device {
	kvp_device *next;
	kvp_class *cls;
	int major;
	uint32_t minor;
	kvp_marker *markers;
	char name[name_room];
};

namespace {

/* Guards every list below. Innermost lock of the user platform: taken by
 * the core's calls (some under the core's channel lock) and by the host,
 * and never held across a call into the core. */
pthread_mutex_t model_lock = PTHREAD_MUTEX_INITIALIZER;
chrdev *chrdevs;
kvp_class *classes;
kvp_device *devices;

/* Dynamic majors are handed out from the top, as the kernel does. */
constexpr int highest_dynamic_major = 254;

bool copy_name(char *dst, const char *src)
{
	size_t len = strlen(src);
	if (len >= name_room)
		return false;
	memcpy(dst, src, len + 1);
	return true;
}

/* REQUIRES: model_lock held. */
chrdev *chrdev_serving(int major, uint32_t minor)
{
	for (chrdev *c = chrdevs; c; c = c->next)
		if (c->major == major && minor < c->nbr_minors)
			return c;
	return nullptr;
}

/* REQUIRES: model_lock held. */
kvp_device *device_named(const char *name)
{
	for (kvp_device *d = devices; d; d = d->next)
		if (!strcmp(d->name, name))
			return d;
	return nullptr;
}

/* REQUIRES: model_lock held. */
kvp_class *class_named(const char *name)
{
	for (kvp_class *c = classes; c; c = c->next)
		if (!strcmp(c->name, name))
			return c;
	return nullptr;
}

/* What the kernel puts in every class device's sysfs folder before anyone
 * else can add to it (device_add() on 4.9 and 6.1): two files, the power
 * management group and the link to the class. Markers cannot take these
 * names; reading them gives what the kernel's give. */
const char *const owned_entries[] = {"uevent", "dev", "power", "subsystem"};

bool owned_entry(const char *name)
{
	for (const char *owned : owned_entries)
		if (!strcmp(name, owned))
			return true;
	return false;
}

/* The text of one of the node's own entries, or -KVP_EISDIR for the two
 * that are folders (the link leads to the class's). */
long owned_entry_text(const kvp_device *d, const char *name, char *text, size_t room)
{
	if (!strcmp(name, "uevent"))
		return snprintf(text, room, "MAJOR=%d\nMINOR=%u\nDEVNAME=%s\n", d->major,
		                (unsigned)d->minor, d->name);
	if (!strcmp(name, "dev"))
		return snprintf(text, room, "%d:%u\n", d->major, (unsigned)d->minor);
	return -KVP_EISDIR;
}

/* Unlinks x from a singly linked list. REQUIRES: model_lock held. */
template <typename T>
void unlink(T **head, T *x)
{
	for (T **p = head; *p; p = &(*p)->next)
		if (*p == x) {
			*p = x->next;
			return;
		}
}

} // namespace

int kvp_chrdev_register(const char *name, unsigned int nbr_minors,
                        const struct kvp_file_ops *ops)
{
	chrdev *c = (chrdev *)kvp_zalloc(sizeof *c, KVP_CHARGE_KERNEL);
	if (!c)
		return -KVP_ENOMEM;
	if (!copy_name(c->name, name)) {
		kvp_free(c);
		return -KVP_EINVAL;
	}
	c->nbr_minors = nbr_minors;
	c->ops = ops;
	pthread_mutex_lock(&model_lock);
	for (int major = highest_dynamic_major; major > 0; major--) {
		if (!chrdev_serving(major, 0)) {
			c->major = major;
			break;
		}
	}
	if (c->major) {
		c->next = chrdevs;
		chrdevs = c;
	}
	pthread_mutex_unlock(&model_lock);
	if (!c->major) {
		kvp_free(c);
		return -KVP_EBUSY; /* no major left */
	}
	return c->major;
}

void kvp_chrdev_unregister(int major, unsigned int nbr_minors, const char *name)
{
	pthread_mutex_lock(&model_lock);
	chrdev *c = chrdev_serving(major, 0);
	if (c && c->nbr_minors == nbr_minors && !strcmp(c->name, name))
		unlink(&chrdevs, c);
	else
		c = nullptr;
	pthread_mutex_unlock(&model_lock);
	kvp_free(c);
}

struct kvp_class *kvp_class_create(const char *name, int *err)
{
	kvp_class *c = (kvp_class *)kvp_zalloc(sizeof *c, KVP_CHARGE_KERNEL);
	if (!c) {
		*err = -KVP_ENOMEM;
		return nullptr;
	}
	if (!copy_name(c->name, name)) {
		kvp_free(c);
		*err = -KVP_EINVAL;
		return nullptr;
	}
	pthread_mutex_lock(&model_lock);
	bool taken = class_named(name) != nullptr;
	if (!taken) {
		c->next = classes;
		classes = c;
	}
	pthread_mutex_unlock(&model_lock);
	if (taken) {
		kvp_free(c);
		*err = -KVP_EEXIST;
		return nullptr;
	}
	return c;
}

void kvp_class_destroy(struct kvp_class *cls)
{
	pthread_mutex_lock(&model_lock);
	unlink(&classes, cls);
	pthread_mutex_unlock(&model_lock);
	while (class_file *f = cls->files) {
		cls->files = f->next;
		kvp_free(f);
	}
	kvp_free(cls);
}

int kvp_class_create_file(struct kvp_class *cls, const char *attr_name, kvp_show_fn show)
{
	class_file *f = (class_file *)kvp_zalloc(sizeof *f, KVP_CHARGE_KERNEL);
	if (!f)
		return -KVP_ENOMEM;
	if (!copy_name(f->name, attr_name)) {
		kvp_free(f);
		return -KVP_EINVAL;
	}
	f->show = show;
	pthread_mutex_lock(&model_lock);
	bool taken = false;
	for (class_file *g = cls->files; g; g = g->next)
		taken |= !strcmp(g->name, attr_name);
	if (!taken) {
		f->next = cls->files;
		cls->files = f;
	}
	pthread_mutex_unlock(&model_lock);
	if (taken) {
		kvp_free(f);
		return -KVP_EEXIST;
	}
	return 0;
}

struct kvp_device *kvp_device_create(struct kvp_class *cls, int major, uint32_t minor,
                                     const char *name, int *err)
{
	kvp_device *d = (kvp_device *)kvp_zalloc(sizeof *d, KVP_CHARGE_KERNEL);
	if (!d) {
		*err = -KVP_ENOMEM;
		return nullptr;
	}
	if (!copy_name(d->name, name)) {
		kvp_free(d);
		*err = -KVP_EINVAL;
		return nullptr;
	}
	d->cls = cls;
	d->major = major;
	d->minor = minor;
	pthread_mutex_lock(&model_lock);
	bool taken = device_named(name) != nullptr;
	for (kvp_device *e = devices; e && !taken; e = e->next)
		taken = e->major == major && e->minor == minor;
	if (!taken) {
		d->next = devices;
		devices = d;
	}
	pthread_mutex_unlock(&model_lock);
	if (taken) {
		kvp_free(d);
		*err = -KVP_EEXIST;
		return nullptr;
	}
	return d;
}

void kvp_device_destroy(struct kvp_class *cls, int major, uint32_t minor)
{
	kvp_device *d = nullptr;
	pthread_mutex_lock(&model_lock);
	for (kvp_device *e = devices; e; e = e->next)
		if (e->cls == cls && e->major == major && e->minor == minor) {
			d = e;
			break;
		}
	if (d)
		unlink(&devices, d);
	pthread_mutex_unlock(&model_lock);
	kvp_free(d); /* markers still listed are the core's to free */
}

struct kvp_marker *kvp_marker_create(struct kvp_device *dev, const char *name)
{
	/* What sysfs cannot hold as a file name, and the names the node's
	 * folder already holds, get no marker, as in the kernel backend. */
	if (!name[0] || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, "..") ||
	    owned_entry(name))
		return nullptr;
	kvp_marker *m = (kvp_marker *)kvp_zalloc(sizeof *m, KVP_CHARGE_KERNEL);
	if (!m || !copy_name(m->name, name)) {
		kvp_free(m);
		return nullptr;
	}
	pthread_mutex_lock(&model_lock);
	bool taken = false;
	for (kvp_marker *o = dev->markers; o; o = o->next)
		taken |= !strcmp(o->name, name);
	if (!taken) {
		m->next = dev->markers;
		dev->markers = m;
	}
	pthread_mutex_unlock(&model_lock);
	if (taken) {
		kvp_free(m);
		return nullptr;
	}
	return m;
}

void kvp_marker_remove(struct kvp_device *dev, struct kvp_marker *marker)
{
	pthread_mutex_lock(&model_lock);
	unlink(&dev->markers, marker);
	pthread_mutex_unlock(&model_lock);
	kvp_free(marker);
}

int kvp_user_node_find(const char *name, int *major, uint32_t *minor,
                       const struct kvp_file_ops **ops)
{
	int r = 0;
	pthread_mutex_lock(&model_lock);
	kvp_device *d = device_named(name);
	chrdev *c = d ? chrdev_serving(d->major, d->minor) : nullptr;
	if (!d)
		r = -KVP_ENOENT;
	else if (!c)
		r = -KVP_ENXIO;
	else {
		*major = d->major;
		*minor = d->minor;
		*ops = c->ops;
	}
	pthread_mutex_unlock(&model_lock);
	return r;
}

int kvp_user_devnum_find(const char *chrdev_name, uint32_t minor, int *major,
                         const struct kvp_file_ops **ops)
{
	int r = -KVP_ENXIO;
	pthread_mutex_lock(&model_lock);
	for (chrdev *c = chrdevs; c; c = c->next)
		if (!strcmp(c->name, chrdev_name) && minor < c->nbr_minors) {
			*major = c->major;
			*ops = c->ops;
			r = 0;
			break;
		}
	pthread_mutex_unlock(&model_lock);
	return r;
}

long kvp_user_sysfs_read(const char *path, char *buf, size_t len)
{
	static const char prefix[] = "/sys/class/";
	if (strncmp(path, prefix, sizeof prefix - 1))
		return -KVP_ENOENT;
	/* Up to three components: class, then attribute, or node and marker. */
	char part[3][name_room];
	int n = 0;
	const char *p = path + sizeof prefix - 1;
	while (*p) {
		const char *slash = strchr(p, '/');
		size_t l = slash ? (size_t)(slash - p) : strlen(p);
		if (n == 3 || l == 0 || l >= name_room)
			return -KVP_ENOENT;
		memcpy(part[n], p, l);
		part[n][l] = 0;
		n++;
		p += l;
		if (*p)
			p++;
	}

	kvp_show_fn show = nullptr;
	bool marker = false, owned = false;
	char owned_text[96];
	long owned_len = 0;
	pthread_mutex_lock(&model_lock);
	kvp_class *cls = n >= 2 ? class_named(part[0]) : nullptr;
	if (cls && n == 2) {
		for (class_file *f = cls->files; f; f = f->next)
			if (!strcmp(f->name, part[1]))
				show = f->show;
	} else if (cls && n == 3) {
		kvp_device *d = device_named(part[1]);
		if (d && d->cls == cls) {
			for (kvp_marker *m = d->markers; m; m = m->next)
				marker |= !strcmp(m->name, part[2]);
			owned = owned_entry(part[2]);
			if (owned)
				owned_len = owned_entry_text(d, part[2], owned_text, sizeof owned_text);
		}
	}
	pthread_mutex_unlock(&model_lock);

	if (marker)
		return 0; /* a marker carries no data */
	if (owned) {
		if (owned_len < 0)
			return owned_len;
		size_t out = (size_t)owned_len < len ? (size_t)owned_len : len;
		memcpy(buf, owned_text, out);
		return (long)out;
	}
	if (!show)
		return -KVP_ENOENT;
	/* The show runs without the model lock: it is core code. Like sysfs,
	 * it fills one page. */
	char page[4096];
	long got = show(page, sizeof page);
	if (got < 0)
		return got;
	size_t out = (size_t)got < len ? (size_t)got : len;
	memcpy(buf, page, out);
	return (long)out;
}
