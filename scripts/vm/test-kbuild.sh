#!/usr/bin/env bash
# Checks the C++ rules of platform/linux/Kbuild on both architectures with
# small cores of its own (in a temporary folder): C++ objects get the
# kernel's code-model flags, a global constructor, destructor or unwind
# table is refused, and a clean core links into kelvane.ko with no C++
# runtime symbol left undefined; that the barriers of platform_backend.h
# compile to the kernel's own on x86_64, mipsel, arm64 and armhf; then make
# module's errors for a missing kernel tree, a missing C++ compiler or one
# older than g++ 7 (no -std=gnu++17), and its output
# folder per architecture.
#
# Usage: scripts/vm/test-kbuild.sh   (after scripts/kernel-deps.sh)
#   TEST_ARCHES  architectures (default: x86_64 mipsel, x86_64-6.12 once
#                scripts/kernel-deps.sh has unpacked it, and mipsel-4.9 once
#                scripts/vm/kernel-4.9.sh has built it; x86_64-debug after
#                scripts/vm/debug-kernel.sh)
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap '[ -n "${KEEP_TMP:-}" ] || rm -rf "$tmp"' EXIT
passed=0 failed=0
ok() { echo "PASS $1"; passed=$((passed + 1)); }
ko() { echo "FAIL $1: $2"; failed=$((failed + 1)); }

# A core that links: the exports and entry points, a class with a virtual
# function, new/delete and a function-local static with a constructor.
mkdir -p "$tmp/good/module" "$tmp/good/store"
cat >"$tmp/good/module/entry.cpp" <<'CPP'
#include "platform/platform.h"
#include "module/module.h"
#include "kelvane/kelvane.h"
struct shape { virtual int sides() = 0; virtual ~shape() {} };
struct square : shape { int sides() override { return 4; } };
struct counter { int n; counter() : n(1) {} };
static int bump() { static counter c; return ++c.n; }
extern "C" int32_t kelvane_core_load(int32_t n)
{
	shape *s = new square;
	if (!s)
		return -12;
	int r = s->sides() + bump();
	delete s;
	return r > 0 && n >= 0 ? 0 : -22;
}
extern "C" void kelvane_core_unload(void) {}
extern "C" {
int32_t kelvane_create(const char *, uint32_t, uint32_t, uint32_t) { return -22; }
int32_t kelvane_write(uint32_t, uint32_t, const void *, struct kelvane_timestamp) { return -22; }
struct kelvane_handle *kelvane_subscribe(const char *, uint32_t, kelvane_data_cb, void *) { return nullptr; }
int32_t kelvane_unsubscribe(struct kelvane_handle *, kelvane_data_cb, void *) { return -22; }
int32_t kelvane_read(struct kelvane_handle *, int32_t, struct kelvane_timestamp *, void *) { return -22; }
int32_t kelvane_read_chunk(struct kelvane_handle *, int32_t, struct kelvane_timestamp *, void *, int32_t *, int32_t *) { return -22; }
int32_t kelvane_register_subscribers_callback(uint32_t, uint32_t, kelvane_subscribers_cb, void *) { return -22; }
int32_t kelvane_lost(struct kelvane_handle *) { return -22; }
}
CPP

# Cores that must be refused, one offending object each.
# (Each does real work at start-up or exit, so the compiler cannot turn it
# into constant initialisation.)
declare -A bad=(
	[ctor]='extern volatile int seed; volatile int seed; struct s { int x; s() : x(seed) {} } object;'
	[dtor]='extern volatile int seed; volatile int seed; struct s { ~s() { seed = 0; } } object;'
	[unwind]='asm(".pushsection .eh_frame,\"a\"\n.long 0\n.popsection");'
)

build() { # build NAME CORE ARCH -> output of the build, status of make
	make -s -C "$top/platform/linux" ARCH_NAME="$3" KELVANE_CORE="$2" \
		KELVANE_OUT="$tmp/out-$1-$3" -j"$(nproc)" >"$tmp/log-$1-$3" 2>&1
}

default_arches="x86_64 mipsel"
# 6.12's flags (warnings C++ must take, such as -Wmissing-declarations).
grep -q '^KDIR_X86_612=' "$top/build/kernel/env.sh" 2>/dev/null && default_arches="$default_arches x86_64-6.12"
[ -f "$top/build/kernel/linux-4.9/env.sh" ] && default_arches="$default_arches mipsel-4.9"
for arch in ${TEST_ARCHES:-$default_arches}; do
	# x86_64-debug (the KCSAN kernel, scripts/vm/debug-kernel.sh): the
	# sanitizer's flags must reach the C++ objects, and its own constructor
	# must not open the door to the program's.
	case $arch in
	x86_64 | x86_64-6.12) need='-mcmodel=kernel -mno-sse -fno-PIE -mno-red-zone' nm=nm ;;
	x86_64-debug) need='-mcmodel=kernel -mno-sse -fno-PIE -mno-red-zone -fsanitize=thread' nm=nm ;;
	# x86_64-kasan: KASAN's and UBSAN's flags too, and its constructor
	# that registers the globals accepted in its shape only.
	x86_64-kasan) need='-mcmodel=kernel -mno-sse -fno-PIE -mno-red-zone -fsanitize=kernel-address -fsanitize=bounds -fsanitize=shift' nm=nm ;;
	mipsel | mipsel-4.9) need='-mlong-calls -mno-abicalls -G 0' nm=mipsel-linux-gnu-nm ;;
	esac
	# An assembler that knows the ll/sc erratum option must be told it.
	if [ "${arch%-*}" = mipsel ] && echo nop | mipsel-linux-gnu-as -mno-fix-loongson3-llsc -o /dev/null - 2>/dev/null; then
		need="$need -Wa,-mno-fix-loongson3-llsc"
	fi
	if build good "$tmp/good" "$arch"; then
		ok "$arch/good-builds"
		# Every kernel's flags, old spellings included, suit the C++ rule.
		warned=$(grep -i 'warning' "$tmp/log-good-$arch" | head -n 3 | tr '\n' ' ')
		[ -z "$warned" ] && ok "$arch/no-warnings" || ko "$arch/no-warnings" "$warned"
		cmd=$(cat "$tmp/out-good-$arch/module/.entry.o.cmd")
		missing=
		for flag in $need -std=gnu++17 -fno-exceptions -fno-rtti -nostdinc; do
			case " $cmd " in *" $flag "*) ;; *) missing="$missing $flag" ;; esac
		done
		for flag in -Wstrict-prototypes -std=gnu11; do
			case " $cmd " in *" $flag "*) missing="$missing (has $flag)" ;; esac
		done
		[ -z "$missing" ] && ok "$arch/cxx-flags" || ko "$arch/cxx-flags" "$missing"
		undef=$($nm -u "$tmp/out-good-$arch/kelvane.ko" | awk '{ print $2 }' |
			grep -E '^(_Z|__cxa|_Unwind|__gxx|__dso_handle)' | grep -v '^__cxa_pure_virtual$' | tr '\n' ' ')
		[ -z "$undef" ] && ok "$arch/no-cxx-runtime" || ko "$arch/no-cxx-runtime" "undefined: $undef"
		if [ "$arch" = x86_64-debug ]; then
			$nm -u "$tmp/out-good-$arch/module/entry.o" | grep -q ' __tsan_' &&
				ok "$arch/instrumented" || ko "$arch/instrumented" "entry.o calls no __tsan_ hook"
		fi
		if [ "$arch" = x86_64-kasan ]; then
			$nm -u "$tmp/out-good-$arch/module/entry.o" | grep -q ' __asan_' &&
				ok "$arch/instrumented" || ko "$arch/instrumented" "entry.o calls no __asan_ hook"
		fi
	else
		ko "$arch/good-builds" "$(tail -n 5 "$tmp/log-good-$arch")"
	fi
	for name in "${!bad[@]}"; do
		rm -rf "$tmp/$name"
		cp -r "$tmp/good" "$tmp/$name"
		printf '%s\n' "${bad[$name]}" >"$tmp/$name/store/bad.cpp"
		if build "$name" "$tmp/$name" "$arch"; then
			ko "$arch/refuse-$name" "the build accepted it"
		elif grep -q 'bad.o: refused' "$tmp/log-$name-$arch"; then
			ok "$arch/refuse-$name"
		else
			ko "$arch/refuse-$name" "failed for another reason: $(tail -n 3 "$tmp/log-$name-$arch")"
		fi
	done
done
# The barriers of platform_backend.h, compiled as the C++ core compiles
# them, emit what the kernel's smp_mb/smp_rmb/smp_wmb and cpu_relax emit.
cat >"$tmp/barriers.cpp" <<'CPP'
#include "platform_backend.h"
void barriers(void) { kvp_smp_mb(); kvp_smp_rmb(); kvp_smp_wmb(); kvp_cpu_relax(); }
CPP
declare -A barrier_insns=(
	[x86_64-linux-gnu-]='lock addl $0x0,-0x4(%rsp);pause'
	[mipsel-linux-gnu-]='sync;sync;sync'
	[aarch64-linux-gnu-]='dmb ish;dmb ishld;dmb ishst;yield'
	[arm-linux-gnueabihf-]='dmb ish;dmb ish;dmb ishst'
)
for cross in "${!barrier_insns[@]}"; do
	cxx=${cross}g++ objdump=${cross}objdump
	[ "$cross" = x86_64-linux-gnu- ] && cxx=g++ objdump=objdump
	if ! "$cxx" -O2 -c -I"$top/platform/linux" -o "$tmp/barriers-$cross.o" "$tmp/barriers.cpp" 2>"$tmp/barriers-$cross.log"; then
		ko "barriers/${cross%-}" "$(head -n 3 "$tmp/barriers-$cross.log")"
		continue
	fi
	got=$("$objdump" -d "$tmp/barriers-$cross.o" | awk -F'\t' '/^ +[0-9a-f]+:/ { $1 = $2 = ""; sub(/^ +/, ""); print }' |
		grep -v -E '^(ret|bx|jr|nop)' | tr -s ' ' | paste -sd ';')
	[ "$got" = "${barrier_insns[$cross]}" ] && ok "barriers/${cross%-}" ||
		ko "barriers/${cross%-}" "got '$got', want '${barrier_insns[$cross]}'"
done
# make module for a board: what a user gets wrong must be said plainly,
# and two architectures must not share an output folder. (Checked through
# the top-level Makefile, as the README has users call it; nothing is
# built but what make -n shows.)
# shellcheck source=/dev/null
. "$top/build/kernel/env.sh"
rel_kdir=$(realpath --relative-to="$top" "$KDIR_X86")
# case NAME EXPECTED-TEXT MAKE-ARGS...: the build must fail saying TEXT.
refuses() {
	local name=$1 want=$2 out
	shift 2
	if out=$(make -s -C "$top" module "$@" 2>&1); then
		ko "module/$name" "make module $* succeeded"
	elif grep -q -F -- "$want" <<<"$out"; then
		ok "module/$name"
	else
		ko "module/$name" "expected '$want' in: $(tail -n 3 <<<"$out")"
	fi
}
refuses missing-kdir "apt-get install linux-headers-" KDIR=/nonexistent/kernel
# A relative KDIR gets past the tree check to the compiler check.
refuses no-cxx "or set KELVANE_CXX=" KDIR="$rel_kdir" KELVANE_CXX=/nonexistent/g++
refuses no-cross-cxx "no C++ compiler 'nowhere-linux-gnu-g++" KDIR="$rel_kdir" CROSS_COMPILE=nowhere-linux-gnu-
# A g++ older than 7, as g++ 6 answers: no -std=gnu++17.
cat >"$tmp/g++-6" <<'SH'
#!/bin/sh
for a; do
	case $a in
	-dumpversion) echo 6.3.0; exit 0 ;;
	-std=gnu++17 | -std=c++17) echo "g++: error: unrecognized command line option '$a'" >&2; exit 1 ;;
	esac
done
exec g++ "$@"
SH
chmod +x "$tmp/g++-6"
refuses old-cxx "(version 6.3.0) cannot build the module: it needs -std=gnu++17, g++ 7 or later" \
	KDIR="$rel_kdir" KELVANE_CXX="$tmp/g++-6"
for arch in x86_64 mips; do
	case $arch in
	x86_64) args=(KDIR="$rel_kdir") ;;
	mips) args=(KDIR="$KDIR_MIPS" ARCH=mips CROSS_COMPILE="$CROSS_MIPS") ;;
	esac
	dry=$(make -n -C "$top/platform/linux" external "${args[@]}" 2>&1 | grep -o 'M=[^ ]*' | head -n 1)
	[ "$dry" = "M=$top/build/kernel/external/$arch/module" ] && ok "module/out-$arch" ||
		ko "module/out-$arch" "builds in '$dry'"
done

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
