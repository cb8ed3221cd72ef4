/*
 * bridge/main.c - kelvane-bridge on the module's /dev/kelvaneN nodes.
 * Exit status: 0 done, 1 bad settings or a failed --check, 2 a run that
 * stopped on an error.
 */
#include "args.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>

int main(int argc, char **argv)
{
	struct bridge_config cfg;
	bridge_config_init(&cfg);
	int check;
	int r = bridge_parse_args(&cfg, argc, argv, &check, stderr);
	if (r)
		return r > 0 ? 0 : 1;
	if (check)
		return bridge_check(&cfg, stdout) ? 1 : 0;
	/* The module's store is this boot's: every bridge of this machine
	 * serves the same one. */
	FILE *boot = fopen("/proc/sys/kernel/random/boot_id", "r");
	char id[40] = "";
	if (boot && fscanf(boot, "%39s", id) == 1)
		snprintf(cfg.store_id, sizeof cfg.store_id, "node:%s", id);
	if (boot)
		fclose(boot);

	/* Blocked before any thread starts, so bridge_run alone takes them. */
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGUSR1);
	pthread_sigmask(SIG_BLOCK, &set, NULL);

	struct bridge *b = bridge_start(&cfg, stderr);
	if (!b)
		return 1;
	r = bridge_run(b);
	bridge_print_counters(b, stderr);
	bridge_destroy(b);
	return r ? 2 : 0;
}
