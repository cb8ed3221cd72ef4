/*
 * tests/contract/harness.h - the contract suite's own small test harness.
 *
 * The suite runs on the host and, unchanged, as a static program inside a
 * VM (x86_64 and mipsel) where no test framework is installed, so it
 * carries its own: KT_TEST defines a case, KT_CHECK* record a failure and
 * go on, KT_REQUIRE* record it and leave the case. Checks may run on any
 * thread of a case. The runner prints one line per case and closes with
 * "N passed, N failed"; its exit status is 0 only when nothing failed.
 * Arguments naming cases (substrings) select which run.
 */
#ifndef KELVANE_TESTS_CONTRACT_HARNESS_H
#define KELVANE_TESTS_CONTRACT_HARNESS_H

#include <string>

namespace kt {

using test_fn = void (*)();

struct registrar {
	registrar(const char *name, test_fn fn);
};

/* Records a failure of the running case (thread-safe). */
void fail(const char *file, int line, const std::string &what);
/* Whether the running case has failed so far. */
bool failed();
/* Marks the running case skipped (the transport lacks what it needs). */
void skip(const std::string &why);

std::string show(long long v);
std::string show(const std::string &v);

} // namespace kt

#define KT_TEST(name)                                                   \
	static void kt_case_##name();                                       \
	static kt::registrar kt_reg_##name(#name, kt_case_##name);          \
	static void kt_case_##name()

#define KT_CHECK(cond)                                                  \
	((cond) ? true : (kt::fail(__FILE__, __LINE__, "CHECK(" #cond ")"), false))

#define KT_CHECK_OP(a, op, b, conv)                                     \
	[&]() {                                                             \
		auto kt_a = conv(a);                                            \
		auto kt_b = conv(b);                                            \
		if (kt_a op kt_b)                                               \
			return true;                                                \
		kt::fail(__FILE__, __LINE__,                                    \
		         #a " " #op " " #b ": " + kt::show(kt_a) + " vs " + kt::show(kt_b)); \
		return false;                                                   \
	}()

#define KT_NUM(x) ((long long)(x))
#define KT_STR(x) (std::string(x))
#define KT_CHECK_EQ(a, b) KT_CHECK_OP(a, ==, b, KT_NUM)
#define KT_CHECK_NE(a, b) KT_CHECK_OP(a, !=, b, KT_NUM)
#define KT_CHECK_GE(a, b) KT_CHECK_OP(a, >=, b, KT_NUM)
#define KT_CHECK_STREQ(a, b) KT_CHECK_OP(a, ==, b, KT_STR)

#define KT_REQUIRE(cond) do { if (!KT_CHECK(cond)) return; } while (0)
#define KT_REQUIRE_EQ(a, b) do { if (!KT_CHECK_EQ(a, b)) return; } while (0)
#define KT_REQUIRE_GE(a, b) do { if (!KT_CHECK_GE(a, b)) return; } while (0)

#endif
