/*
 * tests/contract/harness.cpp - the runner of the contract suite (see
 * harness.h): cases in registration order, one result line each, and the
 * closing "N passed, N failed" line. A case that has not returned after
 * KT_CASE_SECONDS (default 60) is a hang: the runner says which case and
 * exits 1 there and then, instead of waiting for the caller's time limit.
 */
#include "harness.h"
#include "transport.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <unistd.h>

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

/* The case running now, for the watchdog. */
const char *volatile running_case = "";

void write_all(const char *s)
{
	size_t n = strlen(s);
	while (n) {
		ssize_t w = ::write(STDOUT_FILENO, s, n);
		if (w <= 0)
			return;
		s += w;
		n -= (size_t)w;
	}
}

/* SIGALRM: the running case is hung. Only async-signal-safe calls. */
void on_watchdog(int)
{
	write_all("[ HUNG ] ");
	write_all(running_case);
	write_all(": no result within KT_CASE_SECONDS; giving up\n");
	_exit(1);
}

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

	const char *limit_env = std::getenv("KT_CASE_SECONDS");
	unsigned limit = limit_env ? (unsigned)std::strtoul(limit_env, nullptr, 10) : 60;
	std::signal(SIGALRM, kt::on_watchdog);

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
		kt::running_case = c.name;
		alarm(limit); /* 0: no watchdog */
		c.fn();
		alarm(0);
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
