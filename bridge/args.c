/*
 * bridge/args.c - kelvane-bridge's command line: flags override the config
 * file, rules from both add up.
 */
#include "args.h"

#include "kelvane/version.h"

#include <dds/dds.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

/* Printed whole by --help on stdout and after an unknown option on err. The defaults and limits in
   it are text only: the values come from the cfg the caller has already defaulted, so a changed
   default has to be changed here by hand. */
static const char usage[] =
	"usage: kelvane-bridge [options]\n"
	"Carries caches of the store to and from DDS topics \"kelvane/<channel>/<cache>\".\n"
	"  -c, --config FILE        settings file (default: none)\n"
	"  -e, --export CH:GLOB     export the caches of channel CH matching GLOB\n"
	"  -i, --import CH:GLOB     import the remote caches of channel CH matching GLOB\n"
	"  -d, --domain N           DDS domain id (default 0)\n"
	"      --reliable           reliable delivery (default: best effort)\n"
	"      --best-effort\n"
	"      --transient-local    late joiners get the ring's history (default: volatile)\n"
	"      --volatile\n"
	"      --max-blocking-ms N  a reliable write's wait for room before it drops (100)\n"
	"      --deadline-ms N      expect an entry at least every N ms, count misses (0: off)\n"
	"      --liveliness-ms N    automatic liveliness with an N ms lease (0: off)\n"
	"      --ros2-names         topics rt/kelvane/..., type kelvane_msgs::msg::dds_::Entry_\n"
	"      --format CH:GLOB=FIELDS  describe the exports' payload (kelvanectl's field list)\n"
	"      --stats-file PATH    keep the counters in PATH\n"
	"      --stats-interval S   print the counters every S seconds\n"
	"      --once               export what the caches hold, take what arrives, exit\n"
	"      --once-wait-ms N     how long --once waits for peers (1000)\n"
	"      --check              check the settings, the store and DDS, then exit\n"
	"  -v, --verbose            log every export and import\n"
	"  -h, --help\n"
	"      --version\n";

/* Counting from 256 keeps these codes above any option letter, so both kinds can share one switch. */
enum { OPT_RELIABLE = 256, OPT_BEST_EFFORT, OPT_TL, OPT_VOLATILE, OPT_BLOCK, OPT_SFILE,
       OPT_SINT, OPT_ONCE, OPT_ONCE_WAIT, OPT_CHECK, OPT_VERSION, OPT_DEADLINE, OPT_LIVELINESS,
       OPT_FORMAT, OPT_ROS2 };

/* With a NULL flag pointer getopt_long returns the last column, so --export and -e reach the same
   case. A new option needs a row here and a case in the switch; one with a letter also goes into
   both option strings below. */
static const struct option longopts[] = {
	{"config", required_argument, NULL, 'c'},
	{"export", required_argument, NULL, 'e'},
	{"import", required_argument, NULL, 'i'},
	{"domain", required_argument, NULL, 'd'},
	{"reliable", no_argument, NULL, OPT_RELIABLE},
	{"best-effort", no_argument, NULL, OPT_BEST_EFFORT},
	{"transient-local", no_argument, NULL, OPT_TL},
	{"volatile", no_argument, NULL, OPT_VOLATILE},
	{"max-blocking-ms", required_argument, NULL, OPT_BLOCK},
	{"deadline-ms", required_argument, NULL, OPT_DEADLINE},
	{"liveliness-ms", required_argument, NULL, OPT_LIVELINESS},
	{"format", required_argument, NULL, OPT_FORMAT},
	{"ros2-names", no_argument, NULL, OPT_ROS2},
	{"stats-file", required_argument, NULL, OPT_SFILE},
	{"stats-interval", required_argument, NULL, OPT_SINT},
	{"once", no_argument, NULL, OPT_ONCE},
	{"once-wait-ms", required_argument, NULL, OPT_ONCE_WAIT},
	{"check", no_argument, NULL, OPT_CHECK},
	{"verbose", no_argument, NULL, 'v'},
	{"help", no_argument, NULL, 'h'},
	{"version", no_argument, NULL, OPT_VERSION},
	{NULL, 0, NULL, 0},
};

/* Accepts a decimal number from 0 to max and leaves *out alone on failure. With max 232, "12"
   gives 12, while "12x", "-1" and "233" fail. An overflowing string comes back from strtol as
   LONG_MAX or LONG_MIN, which the range test refuses. */
static int number(const char *s, long max, long *out)
{
	char *end;
	long v = strtol(s, &end, 10);
	/* An empty string needs its own test: strtol reads nothing, end points at the terminating NUL
	   and the value is 0, which would pass as a number. */
	if (!*s || *end || v < 0 || v > max)
		return -1;
	*out = v;
	return 0;
}

/* Writes into cfg as it goes, so after -1 it may hold part of the settings. A -c file that fails
   to load gives -1 even when --help is present, because files are loaded before any flag is acted
   on. */
int bridge_parse_args(struct bridge_config *cfg, int argc, char **argv, int *check, FILE *err)
{
	/* The config file first, wherever -c stands, so flags win. */
	optind = 1;
	/* Silences getopt in the first pass; the second meets the same bad options and would report
	   them again. */
	opterr = 0;
	int c;
	/* The option string has to match the second pass, or a value could be mistaken for an option. */
	while ((c = getopt_long(argc, argv, "c:e:i:d:vh", longopts, NULL)) != -1)
		if (c == 'c' && bridge_config_load(cfg, optarg, err))
			return -1;
	optind = 1;
	opterr = 1;
	*check = 0;
	while ((c = getopt_long(argc, argv, "c:e:i:d:vh", longopts, NULL)) != -1) {
		long v;
		struct bridge_rule *rules = NULL;
		int *nbr = NULL;
		switch (c) {
		/* Loaded in the first pass; without this case it would end in the usage error. */
		case 'c':
			break;
		case 'e':
		case 'i':
			rules = c == 'e' ? cfg->exports : cfg->imports;
			nbr = c == 'e' ? &cfg->nbr_exports : &cfg->nbr_imports;
			/* The count is tested before the slot's address is used, and grows only after a good
			   parse, so a refused rule is never counted. Rules already in cfg use up the same
			   room. */
			if (*nbr >= BRIDGE_MAX_RULES || bridge_rule_parse(&rules[*nbr], optarg)) {
				fprintf(err, "kelvane-bridge: bad rule '%s': expected CHANNEL:NAME-OR-GLOB\n",
				        optarg);
				return -1;
			}
			(*nbr)++;
			break;
		case 'd':
			if (number(optarg, 232, &v))
				goto bad_number;
			cfg->domain = (uint32_t)v;
			break;
		case OPT_RELIABLE:
		case OPT_BEST_EFFORT:
			/* The last of the pair on the line wins: --reliable --best-effort leaves 0. */
			cfg->reliable = c == OPT_RELIABLE;
			break;
		case OPT_TL:
		case OPT_VOLATILE:
			cfg->transient_local = c == OPT_TL;
			break;
		case OPT_BLOCK:
			if (number(optarg, 60000, &v))
				goto bad_number;
			cfg->max_blocking_ms = (int)v;
			break;
		case OPT_DEADLINE:
		case OPT_LIVELINESS:
			/* The upper bound also keeps the cast to int lossless. */
			if (number(optarg, 3600000, &v))
				goto bad_number;
			*(c == OPT_DEADLINE ? &cfg->deadline_ms : &cfg->liveliness_ms) = (int)v;
			break;
		case OPT_FORMAT:
			if (cfg->nbr_formats >= BRIDGE_MAX_RULES ||
			    bridge_format_parse(&cfg->formats[cfg->nbr_formats], optarg)) {
				fprintf(err, "kelvane-bridge: bad format '%s': expected "
				             "CHANNEL:NAME-OR-GLOB=FIELDS\n", optarg);
				return -1;
			}
			cfg->nbr_formats++;
			break;
		case OPT_SFILE:
			/* A path that just fills the buffer is refused too, since strcpy needs one more byte
			   for the NUL. */
			if (strlen(optarg) >= sizeof cfg->stats_file)
				goto bad_number;
			strcpy(cfg->stats_file, optarg);
			break;
		case OPT_SINT:
			if (number(optarg, 86400, &v))
				goto bad_number;
			cfg->stats_interval_s = (int)v;
			break;
		case OPT_ROS2:
			cfg->ros2_names = 1;
			break;
		case OPT_ONCE:
			cfg->once = 1;
			break;
		case OPT_ONCE_WAIT:
			if (number(optarg, 600000, &v))
				goto bad_number;
			cfg->once_wait_ms = (int)v;
			break;
		case OPT_CHECK:
			*check = 1;
			break;
		case 'v':
			cfg->verbose = 1;
			break;
		case 'h':
			fputs(usage, stdout);
			return 1;
		case OPT_VERSION:
			printf("kelvane-bridge %s\n", KELVANE_VERSION_STRING);
			return 1;
		default:
			fputs(usage, err);
			return -1;
		}
		/* Keeps a good option out of the error path below, which is reached by goto only. */
		continue;
	bad_number:
		fprintf(err, "kelvane-bridge: bad value '%s' for %s\n", optarg, argv[optind - 1]);
		return -1;
	}
	/* Options are used up here, so whatever remains is a stray word; it is refused rather than
	   ignored. */
	if (optind < argc) {
		fprintf(err, "kelvane-bridge: unexpected argument '%s'\n", argv[optind]);
		return -1;
	}
	return 0;
}

/* Bad settings end the check at once. Node and DDS failures are collected in rc instead, so one
   run reports them together. */
int bridge_check(const struct bridge_config *cfg, FILE *out)
{
	if (bridge_config_check(cfg, out))
		return -1;
	int rc = 0;
	for (int pass = 0; pass < 2; pass++) {
		const struct bridge_rule *rules = pass ? cfg->imports : cfg->exports;
		int n = pass ? cfg->nbr_imports : cfg->nbr_exports;
		for (int i = 0; i < n; i++) {
			struct store_cache_info one;
			/* Room for one entry is enough, as only the sign of the result counts: a channel with
			   no caches passes, a negative errno fails. Two rules on one channel ask twice. */
			int r = store_list(rules[i].channel, &one, 1);
			if (r < 0) {
				fprintf(out, "kelvane-bridge: channel %u: no node: %s\n",
				        rules[i].channel, strerror(-r));
				rc = -1;
			}
		}
	}
	/* Joining the domain is the test itself; the participant is deleted again straight away. A
	   negative handle is the DDS error code, which dds_strretcode turns into text. */
	dds_entity_t p = dds_create_participant(cfg->domain, NULL, NULL);
	if (p < 0) {
		fprintf(out, "kelvane-bridge: cannot join DDS domain %u: %s\n", cfg->domain,
		        dds_strretcode(p));
		rc = -1;
	} else {
		dds_delete(p);
	}
	if (rc == 0)
		fprintf(out, "kelvane-bridge: ok: %d export and %d import rules, domain %u, %s, %s\n",
		        cfg->nbr_exports, cfg->nbr_imports, cfg->domain,
		        cfg->reliable ? "reliable" : "best effort",
		        cfg->transient_local ? "transient-local" : "volatile");
	return rc;
}
