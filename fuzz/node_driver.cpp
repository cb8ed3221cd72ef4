/*
 * fuzz/node_driver.cpp - the command harness (commands_fuzz.cpp) through
 * the real module's nodes, as a static program for the test VM: replays
 * input files, then inputs drawn from a seed for a while, each through
 * finit_module, open, ioctl, poll, close and delete_module (fuzz/nodes.h).
 *
 *   kelvane-node-fuzz FILE...                    replay FILEs
 *   kelvane-node-fuzz --seed S --seconds T [--inputs N] [FILE...]
 *       after the FILEs, inputs drawn from seed S until T seconds have
 *       passed (or N inputs were run): half fresh random scripts, half
 *       FILEs mutated (bytes changed, inserted, removed, steps appended),
 *       so the same S and N give the same inputs again.
 *
 * Every input is written to $KELVANE_FUZZ_CURRENT (default
 * /tmp/node-fuzz-input) before it runs, so a failed check (the harness
 * aborts) leaves the input behind. Prints "node-fuzz: N inputs, M commands"
 * at the end; exits 0 when every check held.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" long kelvane_fuzz_commands_run(void);

namespace {

/* splitmix64: small, and the same sequence everywhere. */
struct rng {
	uint64_t s;
	uint64_t next()
	{
		uint64_t z = (s += 0x9e3779b97f4a7c15ull);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		return z ^ (z >> 31);
	}
	uint32_t below(uint32_t n) { return n ? (uint32_t)(next() % n) : 0; }
};

std::vector<uint8_t> read_file(const char *path)
{
	std::vector<uint8_t> v;
	FILE *f = fopen(path, "rb");
	if (!f) {
		fprintf(stderr, "node-fuzz: cannot read %s\n", path);
		exit(2);
	}
	int c;
	while ((c = fgetc(f)) != EOF)
		v.push_back((uint8_t)c);
	fclose(f);
	return v;
}

const char *current_path()
{
	const char *p = getenv("KELVANE_FUZZ_CURRENT");
	return p ? p : "/tmp/node-fuzz-input";
}

void run(const std::vector<uint8_t> &input)
{
	if (FILE *f = fopen(current_path(), "wb")) {
		fwrite(input.data(), 1, input.size(), f);
		fclose(f);
	}
	LLVMFuzzerTestOneInput(input.data(), input.size());
}

/* An input drawn from the generator: a fresh script of random bytes (read
 * through the harness's input format like any other), or a seed file
 * changed in a few places. */
std::vector<uint8_t> draw(rng &g, const std::vector<std::vector<uint8_t>> &seeds)
{
	std::vector<uint8_t> v;
	if (seeds.empty() || g.below(2) == 0) {
		size_t n = 1 + g.below(600);
		for (size_t i = 0; i < n; i++)
			v.push_back((uint8_t)g.next());
		return v;
	}
	v = seeds[g.below((uint32_t)seeds.size())];
	uint32_t edits = 1 + g.below(8);
	for (uint32_t e = 0; e < edits; e++) {
		switch (g.below(4)) {
		case 0: /* change a byte */
			if (!v.empty())
				v[g.below((uint32_t)v.size())] = (uint8_t)g.next();
			break;
		case 1: /* insert a byte */
			v.insert(v.begin() + g.below((uint32_t)v.size() + 1), (uint8_t)g.next());
			break;
		case 2: /* remove a byte */
			if (v.size() > 1)
				v.erase(v.begin() + g.below((uint32_t)v.size()));
			break;
		default: /* more steps at the end */
			for (uint32_t i = 0, n = 4 + g.below(40); i < n; i++)
				v.push_back((uint8_t)g.next());
			break;
		}
	}
	if (v.size() > 4096)
		v.resize(4096);
	return v;
}

} // namespace

int main(int argc, char **argv)
{
	bool random = false;
	uint64_t seed = 0;
	double seconds = 0;
	long max_inputs = -1;
	std::vector<std::vector<uint8_t>> files;
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "--seed") && i + 1 < argc) {
			seed = strtoull(argv[++i], nullptr, 0);
			random = true;
		} else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
			seconds = atof(argv[++i]);
		} else if (!strcmp(argv[i], "--inputs") && i + 1 < argc) {
			max_inputs = atol(argv[++i]);
		} else if (argv[i][0] == '-') {
			fprintf(stderr, "usage: kelvane-node-fuzz [--seed S --seconds T [--inputs N]] FILE...\n");
			return 2;
		} else {
			files.push_back(read_file(argv[i]));
		}
	}
	setvbuf(stdout, nullptr, _IOLBF, 0);
	long inputs = 0;
	if (!random) {
		for (const std::vector<uint8_t> &f : files) {
			run(f);
			inputs++;
		}
	} else {
		printf("node-fuzz: seed %llu\n", (unsigned long long)seed);
		rng g = {seed};
		struct timespec t0, now;
		clock_gettime(CLOCK_MONOTONIC, &t0);
		for (;;) {
			if (max_inputs >= 0 && inputs >= max_inputs)
				break;
			clock_gettime(CLOCK_MONOTONIC, &now);
			double spent = (double)(now.tv_sec - t0.tv_sec) +
			               (double)(now.tv_nsec - t0.tv_nsec) / 1e9;
			if (max_inputs < 0 && spent >= seconds)
				break;
			run(draw(g, files));
			inputs++;
		}
	}
	printf("node-fuzz: %ld inputs, %ld commands\n", inputs, kelvane_fuzz_commands_run());
	return 0;
}
