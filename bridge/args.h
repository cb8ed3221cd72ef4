/*
 * bridge/args.h - kelvane-bridge's command line and its --check.
 */
#ifndef KELVANE_BRIDGE_ARGS_H
#define KELVANE_BRIDGE_ARGS_H

#include "bridge.h"

#include <stdio.h>

/* Fills cfg (already defaulted) from -c FILE and the flags. 0: run;
 * 1: done (--help, --version); -1: bad usage, said on err. *check is set
 * for --check. */
int bridge_parse_args(struct bridge_config *cfg, int argc, char **argv, int *check, FILE *err);
/* --check: the settings, every named channel's node and a DDS participant.
 * 0 if all is well, else -1; a line per finding on out. */
int bridge_check(const struct bridge_config *cfg, FILE *out);

#endif
