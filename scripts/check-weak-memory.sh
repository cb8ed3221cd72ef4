#!/usr/bin/env bash
# Model-checks the store's real sources under weak memory with GenMC
# (built from ../shared/tools by scripts/shared-tool.sh): the programs of
# tests/weak-memory/store_check.cpp, linked with store/*.cpp,
# subscription/*.cpp and the model-checking backend platform/genmc/, run
# under RC11 and IMM, with the kernel's barrier mapping and the user
# edition's. Every clean case must explore all its executions without an
# error; every mutant (one ordering of the kernel mapping weakened) must
# make the checker report one, or is listed as redundant: it must then
# check clean, and the code's comment at that place says what orders it.
#
# A mutant weakens a copy of the sources in its case directory (a fixed
# text replaced, which must occur in the file: a mutant whose text has
# gone fails instead of passing unseen) or sets a backend switch
# (platform/genmc/platform_backend.h). The real files are never touched.
#
# Work: build/weak-memory/<case>/ (sources, bitcode, genmc.out).
# Prints one line per case and a summary; exits non-zero on any failure.
# When the GenMC tarball is absent, says so and exits 0.
#
# Usage: scripts/check-weak-memory.sh [case-name-pattern]
#   WEAK_MEMORY_JOBS     cases run at once (default 2)
#   WEAK_MEMORY_TIMEOUT  seconds one case may take (default 900)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/weak-memory
jobs=${WEAK_MEMORY_JOBS:-2}
limit=${WEAK_MEMORY_TIMEOUT:-900}
only=${1:-}

rc=0
genmc=$("$root/scripts/shared-tool.sh" genmc) || rc=$?
if [ "$rc" -eq 2 ]; then
	echo "check-weak-memory: skipped (no GenMC tarball)"
	exit 0
elif [ "$rc" -ne 0 ]; then
	exit 1
fi
genmc_include=$(dirname "$genmc")/include
mkdir -p "$work"

# The pass that splits record copies into field copies (see its header).
plugin=$work/split_copies.so
if [ ! -f "$plugin" ] || [ "$root/tests/weak-memory/split_copies.cpp" -nt "$plugin" ]; then
	# shellcheck disable=SC2046 # llvm-config prints separate flags
	clang++-14 -shared -fPIC -O1 $(llvm-config-14 --cxxflags) \
		"$root/tests/weak-memory/split_copies.cpp" -o "$plugin" || exit 1
fi

# name | scenario | model | expected | backend switches | file|text|replacement
# expected: clean (no error), caught (an error), redundant (a mutant that
# checks clean: the ordering is implied by another, as the code says).
# Scenarios are described in tests/weak-memory/store_check.cpp.
cases=(
	"read-rc11|READ|rc11|clean||"
	"read-imm|READ|imm|clean||"
	"read-user-fences|READ|rc11|clean|-DKVP_GENMC_USER_FENCES|"
	"chunk-rc11|CHUNK|rc11|clean||"
	"chunk-imm|CHUNK|imm|clean||"
	"readers-rc11|READERS|rc11|clean||"
	"readers-imm|READERS|imm|clean||"
	"lists-rc11|LISTS|rc11|clean||"
	"lists-imm|LISTS|imm|clean||"
	"registry-rc11|REGISTRY|rc11|clean||"
	"registry-imm|REGISTRY|imm|clean||"
	"registry-user-fences|REGISTRY|rc11|clean|-DKVP_GENMC_USER_FENCES|"

	# the barriers of the sequence counter
	"no-rmb-in-read-retry|READ|rc11|caught|-DKVP_GENMC_DROP_RMB|"
	"no-wmb-in-write-begin|READ|rc11|caught|-DKVP_GENMC_DROP_WMB|"
	"no-rmb-in-read-retry-imm|READ|imm|caught|-DKVP_GENMC_DROP_RMB|"
	"no-wmb-in-write-begin-imm|READ|imm|caught|-DKVP_GENMC_DROP_WMB|"
	# acquire and release of the count
	"count-relaxed-in-first-pass|READ|rc11|caught||store/read.cpp|kvp_load_acquire(&c->bank_seq[b].count)|kvp_load_relaxed(&c->bank_seq[b].count)"
	"count-relaxed-in-read-begin|READ|rc11|caught||platform/platform.h|uint32_t c = kvp_load_acquire(&s->count);|uint32_t c = kvp_load_relaxed(&s->count);"
	"count-relaxed-in-write-end|READ|rc11|caught||platform/platform.h|kvp_store_release(&s->count, kvp_load_relaxed(&s->count) + 1u);|kvp_store_relaxed(&s->count, kvp_load_relaxed(&s->count) + 1u);"
	# the bank selector
	"bank-stored-relaxed|READ|rc11|redundant||store/write.cpp|kvp_store_release(&c->bank, n);|kvp_store_relaxed(&c->bank, n);"
	"bank-loaded-relaxed|READ|rc11|redundant||store/read.cpp|kvp_load_acquire(&c->bank)|kvp_load_relaxed(&c->bank)"
	# the ring's publication
	"allocated-stored-relaxed|REGISTRY|rc11|caught||store/create.cpp|kvp_store_release(&c->allocated, 1u);|kvp_store_relaxed(&c->allocated, 1u);"
	"allocated-loaded-relaxed|REGISTRY|rc11|caught||store/cache.h|return kvp_load_acquire(&c->allocated) != 0;|return kvp_load_relaxed(&c->allocated) != 0;"
	# the registry
	"table-assigned-relaxed|REGISTRY|rc11|caught||store/registry.cpp|kvp_rcu_assign_pointer(&ch->cache_table, table);|kvp_store_relaxed(&ch->cache_table, table);"
	"table-dereferenced-relaxed|REGISTRY|rc11|caught||store/registry.cpp|kvp_rcu_dereference(&ch->cache_table)|kvp_load_relaxed(&ch->cache_table)"
	"table-size-stored-relaxed|REGISTRY|rc11|redundant||store/registry.cpp|kvp_store_release(&ch->table_size, size + table_growth);|kvp_store_relaxed(&ch->table_size, size + table_growth);"
	"table-size-loaded-relaxed|REGISTRY|rc11|redundant||store/registry.cpp|kvp_load_acquire(&ch->table_size)|kvp_load_relaxed(&ch->table_size)"
	"record-stored-relaxed|REGISTRY|rc11|caught||store/registry.cpp|__atomic_store_n(&table[pos], fresh, __ATOMIC_RELEASE);|__atomic_store_n(&table[pos], fresh, __ATOMIC_RELAXED);"
	"record-loaded-relaxed|REGISTRY|rc11|caught||store/registry.cpp|cache *c = __atomic_load_n(&table[i], __ATOMIC_ACQUIRE);|cache *c = __atomic_load_n(&table[i], __ATOMIC_RELAXED);"
	"direct-stored-relaxed|REGISTRY|rc11|caught||store/registry.cpp|kvp_store_release(&ch->direct[pos], fresh);|kvp_store_relaxed(&ch->direct[pos], fresh);"
	"direct-loaded-relaxed|REGISTRY|rc11|caught||store/registry.h|return kvp_load_acquire(&ch->direct[idx]);|return kvp_load_relaxed(&ch->direct[idx]);"
	"no-grace-period|REGISTRY|rc11|caught|-DKVP_GENMC_NO_GRACE_PERIOD|"
	# the store's own twins (store/mutants.h)
	"reader-skips-recheck|READ|rc11|caught|-DKELVANE_MUTANT_READER_RECHECK=1|"
	"writers-not-serialised|READ|rc11|caught|-DKELVANE_MUTANT_WRITER_LOCK=1|"
	"notifying-is-a-flag|LISTS|rc11|caught|-DKELVANE_MUTANT_NOTIFY_FLAG=1|"
)

sources=(store/*.cpp subscription/*.cpp platform/genmc/services.cpp)

# Replaces every occurrence of a fixed text in a file; fails when there is
# none.
weaken() {
	perl -e '
		my ($file, $from, $to) = @ARGV;
		local $/; open(my $in, "<", $file) or die "$file: $!\n"; my $s = <$in>; close $in;
		my $n = () = $s =~ /\Q$from\E/g;
		die "text not found in $file: $from\n" unless $n;
		$s =~ s/\Q$from\E/$to/g;
		open(my $out, ">", $file) or die; print $out $s; close $out;
		print "$n\n";' "$@"
}

# Runs one case in $work/<name>; writes its verdict line to .../verdict.
run_case() {
	local name=$1 scenario=$2 model=$3 expect=$4 switches=$5 file=$6 from=$7 to=$8
	local dir=$work/$name
	rm -rf "$dir"
	mkdir -p "$dir/src/platform"
	cd "$dir" || return
	cp -r "$root/store" "$root/subscription" "$root/include" src/
	cp -r "$root/platform/platform.h" "$root/platform/genmc" src/platform/
	mkdir -p src/tests/weak-memory
	cp "$root/tests/weak-memory/store_check.cpp" src/tests/weak-memory/
	local what="$switches"
	if [ -n "$file" ]; then
		local n
		if ! n=$(weaken "src/$file" "$from" "$to" 2>weaken.err); then
			echo "FAIL $name: $(cat weaken.err)" >verdict
			return
		fi
		what="$file: $n place(s) weakened"
	fi
	# The checker's interpreter runs 64-bit modules; wasm64 is a 64-bit
	# target whose calls pass records in memory rather than packed into
	# integers, so every record is read with the sizes it was written
	# with. The store's atomics are target-independent IR.
	local flags=(--target=wasm64-unknown-unknown -matomics -ffreestanding -std=c++17 -O0
		-Xclang -disable-O0-optnone -g -fno-exceptions -fno-rtti -fno-threadsafe-statics
		-fno-discard-value-names -Isrc -Isrc/include -Isrc/platform/genmc
		-I"$genmc_include" -idirafter /usr/include -idirafter /usr/include/x86_64-linux-gnu
		-DSCENARIO_"$scenario")
	# shellcheck disable=SC2206 # the switches are separate words
	flags+=($switches)
	local bcs=() f
	for f in "${sources[@]}" tests/weak-memory/store_check.cpp; do
		local bc=bc/${f//\//_}.bc
		mkdir -p bc
		if ! clang++-14 "${flags[@]}" -emit-llvm -c "src/$f" -o "$bc" 2>>compile.out; then
			echo "FAIL $name: $f does not compile (see $dir/compile.out)" >verdict
			return
		fi
		bcs+=("$bc")
	done
	if ! llvm-link-14 "${bcs[@]}" -o linked.bc 2>>compile.out ||
		! opt-14 -load-pass-plugin="$plugin" -passes='sroa,mem2reg,split-copies' \
			linked.bc -o program.bc 2>>compile.out; then
		echo "FAIL $name: link or opt failed (see $dir/compile.out)" >verdict
		return
	fi
	local start end erc=0
	start=$(date +%s.%N)
	# Without -- main is C++ main; freestanding, it carries its mangled name.
	timeout "$limit" "$genmc" -"$model" -disable-estimation -program-entry-function=_Z4mainv \
		-input-from-bitcode-file program.bc >genmc.out 2>&1 || erc=$?
	end=$(date +%s.%N)
	local secs explored blocked error
	secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
	explored=$(sed -n 's/^Number of complete executions explored: \([0-9]*\).*/\1/p' genmc.out)
	blocked=$(sed -n 's/^Number of blocked executions seen: \([0-9]*\).*/\1/p' genmc.out)
	error=$(grep -m1 -E '^(Error|Assertion violation|Mixed-size|ERROR)' genmc.out || true)
	local result
	if [ "$erc" -eq 124 ]; then
		result="no result within ${limit}s"
	elif grep -q '^No errors were detected' genmc.out; then
		result=clean
	elif grep -q '^\*\*\* Verification unsuccessful' genmc.out &&
		! grep -q -e '^ERROR:' -e 'Mixed-size' -e 'Attempt to access non-allocated' genmc.out; then
		result=caught
	else
		result="checker failed: ${error:-exit $erc}"
	fi
	local detail="$model, ${what:-as built}, ${explored:-?} executions (+${blocked:-0} blocked), ${secs}s"
	case $expect/$result in
	clean/clean | redundant/clean)
		echo "ok   $name: $expect, $detail" ;;
	caught/caught)
		echo "ok   $name: caught ($error), $detail" ;;
	*)
		echo "FAIL $name: expected $expect, got $result ($error), $detail" ;;
	esac >verdict
}

selected=()
for c in "${cases[@]}"; do
	name=${c%%|*}
	if [ -z "$only" ] || [[ $name == $only ]]; then
		selected+=("$c")
	fi
done

start=$(date +%s)
running=0
for c in "${selected[@]}"; do
	IFS='|' read -r name scenario model expect switches file from to <<<"$c"
	(run_case "$name" "$scenario" "$model" "$expect" "$switches" "$file" "$from" "$to") &
	running=$((running + 1))
	if [ "$running" -ge "$jobs" ]; then
		wait -n
		running=$((running - 1))
	fi
done
wait

fails=0
for c in "${selected[@]}"; do
	name=${c%%|*}
	v=$(cat "$work/$name/verdict" 2>/dev/null || echo "FAIL $name: no verdict")
	echo "$v"
	case $v in FAIL*) fails=$((fails + 1)) ;; esac
done
echo "check-weak-memory: ${#selected[@]} cases, $fails failed, $(($(date +%s) - start))s"
[ "$fails" -eq 0 ]
