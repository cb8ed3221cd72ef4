/*
 * module/load.cpp - load and unload: the character device, the class with
 * its read-only "nbr_channels" attribute, the channel table and one device
 * node per channel, all through the platform.
 *
 * Load makes them in that order and, when a step fails, undoes the earlier
 * ones in reverse order (the labels below are named after what they undo),
 * so a failed load leaves nothing behind. Unload releases every channel's
 * caches while its node still exists (markers live under the node), then
 * the node, and finally the table, the class and the character device.
 */
#include "module/module.h"

#include "device/client.h"
#include "store/errors.h"
#include "store/registry.h"

using namespace kelvane;

namespace {

constexpr unsigned int nbr_minors = 256;
const char chrdev_name[] = "Kelvane";

/* Exactly these operations: the nodes have no read, write, seek or mmap.
 * The 32-bit entry serves 32-bit programs where the kernel is 64-bit. */
const struct kvp_file_ops kelvane_fops = {kelvane_open, kelvane_release, kelvane_poll,
                                          kelvane_ioctl, kelvane_compat_ioctl};

/* Module globals, set by a successful load and used by unload; load and
 * unload never run concurrently (the module loader serialises them). */
struct kvp_class *kelvane_class;
int kelvane_major;
int32_t loaded_nbr_channels; /* the count this load was asked for */

/* The class attribute: the channel count fixed at load. Context: may sleep. */
long nbr_channels_show(char *buf, size_t len)
{
	int n = kvp_snprintf(buf, len, "%d\n", (int)loaded_nbr_channels);
	if (n < 0)
		return n;
	return (size_t)n < len ? n : (long)len - 1;
}

} // namespace

extern "C" int32_t kelvane_core_load(int32_t n)
{
	int err = 0;
	uint32_t i = 0;

	/* Minors past 256 are not served by the character device, and a
	 * negative count read as unsigned would ask for an enormous table. */
	if (n < 0 || (uint32_t)n > nbr_minors) {
		kvp_log_error("Kelvane: nbr_channels=%d refused: it must be 0 to %u.\n", (int)n, nbr_minors);
		return err_inval;
	}

	loaded_nbr_channels = n;
	kelvane_major = kvp_chrdev_register(chrdev_name, nbr_minors, &kelvane_fops);
	if (kelvane_major < 0) {
		kvp_log_error("Kelvane: Couldn't get a major number.\n");
		return err_nodev;
	}
	kelvane_class = kvp_class_create("kelvane", &err);
	if (!kelvane_class)
		goto unregister_chrdev;
	err = kvp_class_create_file(kelvane_class, "nbr_channels", nbr_channels_show);
	if (err)
		goto destroy_class;
	err = channels_create((uint32_t)n);
	if (err)
		goto destroy_class;
	for (i = 0; i < (uint32_t)n; i++) {
		char name[16];
		kvp_snprintf(name, sizeof name, "kelvane%d", (int)i);
		caches[i].device = kvp_device_create(kelvane_class, kelvane_major, i, name, &err);
		if (!caches[i].device)
			goto destroy_nodes;
	}
	return 0;

destroy_nodes:
	for (; i > 0; i--) /* the nodes made so far, newest first */
		kvp_device_destroy(kelvane_class, kelvane_major, i - 1);
	channels_free();
destroy_class:
	/* Also removes the attribute, if it was made. */
	kvp_class_destroy(kelvane_class);
	kelvane_class = nullptr;
unregister_chrdev:
	kvp_chrdev_unregister(kelvane_major, nbr_minors, chrdev_name);
	kelvane_major = 0;
	return err;
}

extern "C" void kelvane_core_unload(void)
{
	for (uint32_t i = 0; i < nbr_channels; i++) {
		/* Markers are files under the node: release the caches first. */
		channel_release_caches(&caches[i]);
		kvp_device_destroy(kelvane_class, kelvane_major, i);
		caches[i].device = nullptr;
	}
	channels_free();
	kvp_class_destroy(kelvane_class);
	kelvane_class = nullptr;
	kvp_chrdev_unregister(kelvane_major, nbr_minors, chrdev_name);
	kelvane_major = 0;
}
