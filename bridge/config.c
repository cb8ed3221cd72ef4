/*
 * bridge/config.c - kelvane-bridge's settings: defaults, the config file
 * and the checks that run before anything starts.
 *
 * The file holds one setting per line, "key value", '#' starts a comment:
 *   domain 0                     DDS domain id
 *   reliability best-effort      or reliable
 *   durability volatile          or transient-local
 *   max-blocking-ms 100          a reliable write's wait for room
 *   deadline-ms 0                an entry at least this often (0: no deadline)
 *   liveliness-ms 0              automatic liveliness lease (0: none)
 *   export 0:imu*                channel:cache name or glob, repeatable
 *   import 0:*                   channel:remote cache name or glob, repeatable
 *   stats-interval 10            seconds between counter lines, 0 none
 *   stats-file /run/kelvane-bridge.counters
 *   format 0:imu*=f32 x, f32 y   the exports' payload as fields (rest of the line)
 *   naming plain                 or ros2: topics and type as a ROS 2 node names them
 */
#include "bridge.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

void bridge_config_init(struct bridge_config *cfg)
{
	memset(cfg, 0, sizeof *cfg);
	cfg->max_blocking_ms = 100;
	cfg->once_wait_ms = 1000;
}

/* A decimal in [0, max]: 0, or -1. */
static int parse_uint(const char *s, unsigned long max, unsigned long *out)
{
	if (!isdigit((unsigned char)*s))
		return -1;
	errno = 0;
	char *end;
	unsigned long v = strtoul(s, &end, 10);
	if (errno || *end || v > max)
		return -1;
	*out = v;
	return 0;
}

int bridge_rule_parse(struct bridge_rule *rule, const char *text)
{
	const char *colon = strchr(text, ':');
	if (!colon || colon == text)
		return -1;
	char num[16];
	size_t n = (size_t)(colon - text);
	if (n >= sizeof num)
		return -1;
	memcpy(num, text, n);
	num[n] = 0;
	unsigned long ch;
	if (parse_uint(num, 255, &ch))
		return -1;
	const char *pat = colon + 1;
	/* Names and globs never hold '/': it separates the topic's parts. */
	if (!*pat || strlen(pat) >= BRIDGE_PATTERN_LEN || strchr(pat, '/'))
		return -1;
	rule->channel = (uint32_t)ch;
	strcpy(rule->pattern, pat);
	return 0;
}

int bridge_format_parse(struct bridge_format *f, const char *text)
{
	while (*text == ' ' || *text == '\t')
		text++;
	const char *eq = strchr(text, '=');
	char rule[BRIDGE_PATTERN_LEN + 16];
	if (!eq || (size_t)(eq - text) >= sizeof rule)
		return -1;
	size_t rn = (size_t)(eq - text);
	while (rn && (text[rn - 1] == ' ' || text[rn - 1] == '\t'))
		rn--;
	memcpy(rule, text, rn);
	rule[rn] = 0;
	const char *fields = eq + 1;
	while (*fields == ' ' || *fields == '\t')
		fields++;
	size_t n = strlen(fields);
	while (n && (fields[n - 1] == ' ' || fields[n - 1] == '\t' || fields[n - 1] == '\n'))
		n--;
	if (bridge_rule_parse(&f->cache, rule) || n == 0 || n >= sizeof f->fields)
		return -1;
	for (size_t i = 0; i < n; i++)
		if ((unsigned char)fields[i] < 0x20 || fields[i] == 0x7f)
			return -1;
	memcpy(f->fields, fields, n);
	f->fields[n] = 0;
	return 0;
}

static int add_rule(struct bridge_rule *rules, int *nbr, const char *text)
{
	if (*nbr >= BRIDGE_MAX_RULES)
		return -1;
	if (bridge_rule_parse(&rules[*nbr], text))
		return -1;
	(*nbr)++;
	return 0;
}

/* One "key value" setting: 0, or -1 with *why set. */
static int apply(struct bridge_config *cfg, const char *key, const char *val, const char **why)
{
	unsigned long v;
	*why = "bad value";
	if (!strcmp(key, "domain")) {
		if (parse_uint(val, 232, &v)) /* the highest id the port mapping allows */
			return -1;
		cfg->domain = (uint32_t)v;
	} else if (!strcmp(key, "reliability")) {
		if (!strcmp(val, "reliable"))
			cfg->reliable = 1;
		else if (!strcmp(val, "best-effort"))
			cfg->reliable = 0;
		else
			return -1;
	} else if (!strcmp(key, "durability")) {
		if (!strcmp(val, "transient-local"))
			cfg->transient_local = 1;
		else if (!strcmp(val, "volatile"))
			cfg->transient_local = 0;
		else
			return -1;
	} else if (!strcmp(key, "naming")) {
		if (!strcmp(val, "ros2"))
			cfg->ros2_names = 1;
		else if (!strcmp(val, "plain"))
			cfg->ros2_names = 0;
		else
			return -1;
	} else if (!strcmp(key, "max-blocking-ms")) {
		if (parse_uint(val, 60000, &v))
			return -1;
		cfg->max_blocking_ms = (int)v;
	} else if (!strcmp(key, "deadline-ms")) {
		if (parse_uint(val, 3600000, &v))
			return -1;
		cfg->deadline_ms = (int)v;
	} else if (!strcmp(key, "liveliness-ms")) {
		if (parse_uint(val, 3600000, &v))
			return -1;
		cfg->liveliness_ms = (int)v;
	} else if (!strcmp(key, "export")) {
		*why = "expected CHANNEL:NAME-OR-GLOB (at most 32 rules)";
		return add_rule(cfg->exports, &cfg->nbr_exports, val);
	} else if (!strcmp(key, "import")) {
		*why = "expected CHANNEL:NAME-OR-GLOB (at most 32 rules)";
		return add_rule(cfg->imports, &cfg->nbr_imports, val);
	} else if (!strcmp(key, "stats-interval")) {
		if (parse_uint(val, 86400, &v))
			return -1;
		cfg->stats_interval_s = (int)v;
	} else if (!strcmp(key, "stats-file")) {
		if (strlen(val) >= sizeof cfg->stats_file)
			return -1;
		strcpy(cfg->stats_file, val);
	} else {
		*why = "unknown setting";
		return -1;
	}
	return 0;
}

int bridge_config_load(struct bridge_config *cfg, const char *path, FILE *err)
{
	FILE *f = fopen(path, "r");
	if (!f) {
		fprintf(err, "%s: %s\n", path, strerror(errno));
		return -1;
	}
	char line[512];
	int lineno = 0, rc = 0;
	while (fgets(line, sizeof line, f)) {
		lineno++;
		size_t len = strlen(line);
		if (len == sizeof line - 1 && line[len - 1] != '\n') {
			fprintf(err, "%s:%d: line too long\n", path, lineno);
			rc = -1;
			break;
		}
		char *hash = strchr(line, '#');
		if (hash)
			*hash = 0;
		char key[64], val[400], extra[2];
		int n = sscanf(line, "%63s %399s %1s", key, val, extra);
		if (n <= 0)
			continue; /* blank or comment */
		const char *why = "expected \"key value\"";
		if (!strcmp(key, "format")) {
			/* The value is the rest of the line: a list has spaces. */
			const char *rest = strstr(line, "format") + strlen("format");
			if (cfg->nbr_formats >= BRIDGE_MAX_RULES ||
			    bridge_format_parse(&cfg->formats[cfg->nbr_formats], rest)) {
				fprintf(err, "%s:%d: format: expected CHANNEL:NAME-OR-GLOB=FIELDS\n",
				        path, lineno);
				rc = -1;
				break;
			}
			cfg->nbr_formats++;
			continue;
		}
		if (n != 2 || apply(cfg, key, val, &why)) {
			fprintf(err, "%s:%d: %s: %s\n", path, lineno, n >= 1 ? key : "", why);
			rc = -1;
			break;
		}
	}
	fclose(f);
	return rc;
}

int bridge_config_check(const struct bridge_config *cfg, FILE *err)
{
	if (cfg->nbr_exports == 0 && cfg->nbr_imports == 0) {
		fprintf(err, "nothing to do: no export and no import rule\n");
		return -1;
	}
	/* The same cache both ways would feed the bridge its own entries. */
	for (int i = 0; i < cfg->nbr_exports; i++)
		for (int j = 0; j < cfg->nbr_imports; j++)
			if (cfg->exports[i].channel == cfg->imports[j].channel &&
			    !strcmp(cfg->exports[i].pattern, cfg->imports[j].pattern) &&
			    !strpbrk(cfg->exports[i].pattern, "*?[")) {
				fprintf(err, "cache %u:%s is both exported and imported\n",
				        cfg->exports[i].channel, cfg->exports[i].pattern);
				return -1;
			}
	return 0;
}
