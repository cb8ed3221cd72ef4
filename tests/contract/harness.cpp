/*
 * tests/contract/harness.cpp - the runner of the contract suite (see
 * harness.h): cases in registration order, one result line each, and the
 * closing "N passed, N failed" line.
 */
#include "harness.h"
#include "transport.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace kt {

namespace {

struct test_case {
	const char *name;
	test_fn fn;
};

std::vector<test_case> &cases()
{
	static std::vector<test_case> all;
	return all;
}

std::mutex report_lock;
std::atomic<int> case_failures;
std::string skip_reason;

} // namespace

registrar::registrar(const char *name, test_fn fn)
{
	cases().push_back({name, fn});
}

void fail(const char *file, int line, const std::string &what)
{
	std::lock_guard<std::mutex> g(report_lock);
	const char *base = std::strrchr(file, '/');
	std::printf("    %s:%d: %s\n", base ? base + 1 : file, line, what.c_str());
	std::fflush(stdout);
	case_failures++;
}

bool failed()
{
	return case_failures.load() != 0;
}

void skip(const std::string &why)
{
	std::lock_guard<std::mutex> g(report_lock);
	skip_reason = why;
}

std::string show(long long v)
{
	return std::to_string(v);
}

std::string show(const std::string &v)
{
	std::string out = "\"";
	for (char c : v) {
		if (c == '\n')
			out += "\\n";
		else
			out += c;
	}
	return out + "\"";
}

} // namespace kt

int main(int argc, char **argv)
{
	std::vector<const char *> filters;
	int first = kt_transport::init(argc, argv);
	if (first < 0) {
		std::printf("transport %s: cannot start (%d)\n", kt_transport::name(), first);
		return 2;
	}
	for (int i = first; i < argc; i++)
		filters.push_back(argv[i]);

	int passed = 0, failed = 0, skipped = 0;
	std::printf("contract suite on transport %s\n", kt_transport::name());
	for (const kt::test_case &c : kt::cases()) {
		bool selected = filters.empty();
		for (const char *f : filters)
			selected |= std::strstr(c.name, f) != nullptr;
		if (!selected)
			continue;
		kt::case_failures = 0;
		kt::skip_reason.clear();
		std::printf("[ RUN  ] %s\n", c.name);
		std::fflush(stdout);
		c.fn();
		if (kt::case_failures) {
			failed++;
			std::printf("[ FAIL ] %s\n", c.name);
		} else if (!kt::skip_reason.empty()) {
			skipped++;
			std::printf("[ SKIP ] %s: %s\n", c.name, kt::skip_reason.c_str());
		} else {
			passed++;
			std::printf("[  OK  ] %s\n", c.name);
		}
		std::fflush(stdout);
	}
	if (skipped)
		std::printf("%d skipped\n", skipped);
	std::printf("%d passed, %d failed\n", passed, failed);
	return failed ? 1 : 0;
}
