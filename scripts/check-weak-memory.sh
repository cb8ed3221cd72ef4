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
# A mutant weakens a copy of the sources in its case directory or sets a
# backend switch (platform/genmc/platform_backend.h). A weakening names its
# site: the line(s) of the sources that end in the marker
# "/* barrier: <site> */" (a barrier or an ordered access) or
# "/* check: <site> */" (a test of the protocol), where a fixed text is
# replaced. The site is found by its name, not by its place in the file, so
# moving code moves the mutant with it; a site whose name or text has gone
# fails instead of passing unseen. The real files are never touched.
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

# The one line the programs copy instead of compiling it: GET_MAX_IDX's
# load of the highest index (device/commands.cpp, which the checked
# sources do not include). Both sides must still load it with acquire.
if ! grep -qF 'kvp_load_acquire(&caches[cl->channel].max_idx)' "$root/device/commands.cpp" ||
	! grep -qF 'kvp_load_acquire(&kelvane::caches[0].max_idx)' "$root/tests/weak-memory/store_check.cpp"; then
	echo "FAIL copied load: GET_MAX_IDX (device/commands.cpp) and the INDEX program" \
		"(tests/weak-memory/store_check.cpp) no longer load max_idx the same way"
	exit 1
fi

# name | scenario | model | expected | switches | file|text|replacement ...
# expected: clean (no error), caught (an error), redundant (a mutant that
# checks clean: the ordering is implied by another, as the code says).
# Scenarios are described in tests/weak-memory/store_check.cpp.
# Configurations (tests/weak-memory/store_check.cpp says what each checks):
#   2w: 2 writers x 2 writes, 1 reader with one MODE_LATEST read
#   1w: 1 writer x 4 writes (a slot reused under a slow reader), one read
#   seq: 1 writer x 3 writes, 1 reader with two reads (no going back)
#   window: 1 writer x 4 writes, 1 reader with one window read
#   window3: a window of 3 entries of a 4-slot ring written full before
#       the reader starts, then 3 writes, one pass: the window is copied
#       in two blocks (1 entry, then 2), and the writes reach its middle
#   small: 1 writer x 3 writes on 2 slots (the third reuses the first's
#       slot), one read: for IMM, which explores far more per execution
#       than RC11 (the 3-slot configurations take it over ten minutes), and
#       for the mutants that must check clean
#   oldest: 1 entry written first, then 1 writer x 2 writes, one
#       MODE_OLDEST read: the fewest writes that let a reader load `bank`,
#       see the next write flip it away and the one after open the bank it
#       loaded (a snapshot torn between the two writes); the ring is never
#       empty, so an empty answer is a fault
#   next: the same writes, two MODE_NEXT reads (the first from the oldest,
#       the second strictly newer or caught up)
#   closest: 2 entries written first, stamped out of order (1 after the
#       request, 2 before it and older than 1), then 1 writer x 2 writes,
#       the second overwriting 1's slot; one MODE_CLOSEST read: on {1, 2}
#       the selection scans 1 and bisects the run from 2 (the slot it may
#       pick), so only a re-check of the oldest slot it looked at sees a
#       stamp torn by the write
#   closest-window: the same, one MODE_CLOSEST window of 1 before and 1
#       after (the window a state gives, or none), in one pass ($one_pass):
#       unlike a single read's, a window's failed pass is not where the
#       checker cuts an execution, and further passes of stale snapshots
#       multiply the executions past any budget; each pass is the same
#       code on a new snapshot, so the first shows what any accepted one can
# Each covers one selection's snapshot and re-check, not the modes'
# interplay with more writers (the LATEST configurations above do that).
#   count-carry (with small): the write count's high word carries during
#       the run and the reader's kelvane_lost must stay within the writes
# A mutant runs in the smallest configuration that shows its fault.
w2="-DREADS=1"
w1="-DWRITERS=1 -DWRITES_PER_WRITER=4 -DREADS=1"
seq="-DWRITERS=1 -DWRITES_PER_WRITER=3"
window="-DWRITERS=1 -DWRITES_PER_WRITER=4 -DWINDOW=1"
small="-DWRITERS=1 -DWRITES_PER_WRITER=3 -DREADS=1 -DSLOTS=2"
oldest="-DWRITERS=1 -DPREWRITES=1 -DWRITES_PER_WRITER=2 -DREADS=1 -DREAD_MODE=MODE_OLDEST"
next="-DWRITERS=1 -DPREWRITES=1 -DWRITES_PER_WRITER=2 -DREADS=2 -DREAD_MODE=MODE_NEXT"
closest="-DWRITERS=1 -DPREWRITES=2 -DWRITES_PER_WRITER=2 -DSTAMPS_OUT_OF_ORDER=1 -DREAD_MODE=MODE_CLOSEST"
closest_window="$closest -DWINDOW=1"
one_pass="store/read.cpp|constexpr unsigned read_passes = 32;|constexpr unsigned read_passes = 1;"
closest="$closest -DREADS=1"
window3="-DWRITERS=1 -DSLOTS=4 -DPREWRITES=3 -DWRITES_PER_WRITER=3 -DWINDOW=3"
# Positions past the first direct one are searched through the RCU table
# (lookup_idx_table): INDEX with one direct position checks that path.
# Two subscribers beside one writer (the subscriber lists' turns); RC11
# only: under IMM the checker had not finished after nine minutes.
two_subs="-DSUBSCRIBERS=2 -DWRITERS=1"
no_direct="store/cache.h|constexpr uint32_t direct_slots = 64;|constexpr uint32_t direct_slots = 1;"
cases=(
	"read-2w-rc11|READ|rc11|clean|$w2|"
	"read-2w-user-fences|READ|rc11|clean|$w2 -DKVP_GENMC_USER_FENCES|"
	"read-1w-rc11|READ|rc11|clean|$w1|"
	"read-seq-rc11|READ|rc11|clean|$seq|"
	"window-rc11|CHUNK|rc11|clean|$window|"
	"read-small-rc11|READ|rc11|clean|$small|"
	"read-small-imm|READ|imm|clean|$small|"
	"read-oldest-rc11|READ|rc11|clean|$oldest|"
	"read-next-rc11|READ|rc11|clean|$next|"
	"read-closest-rc11|READ|rc11|clean|$closest|"
	"window-closest-rc11|CHUNK|rc11|clean|$closest_window|$one_pass"
	"read-count-carry-rc11|READ|rc11|clean|$small -DCOUNT_CARRY|"
	"index-rc11|INDEX|rc11|clean||"
	"index-imm|INDEX|imm|clean||"
	"index-by-table-rc11|INDEX|rc11|clean||$no_direct"
	"lists-rc11|LISTS|rc11|clean||"
	"lists-imm|LISTS|imm|clean||"
	"grow-rc11|GROW|rc11|clean||"
	"grow-imm|GROW|imm|clean||"
	"registry-rc11|REGISTRY|rc11|clean||"
	"registry-user-fences|REGISTRY|rc11|clean|-DKVP_GENMC_USER_FENCES|"

	# the barriers: the bank's sequence counter, the slot's write number
	"no-rmb-in-read-retry|READ|rc11|caught|$w1|seq.read-retry-rmb|kvp_smp_rmb();|"
	"no-wmb-in-write-begin|READ|rc11|caught|$w1|seq.write-begin-wmb|kvp_smp_wmb();|"
	"no-wmb-before-slot|READ|rc11|caught|$w1|write.claim-wmb|kvp_smp_wmb();|"
	"no-rmb-before-wnum-check|READ|rc11|caught|$w1|read.slot-recheck-rmb|kvp_smp_rmb();|"
	"no-rmb-in-slots-intact|CHUNK|rc11|caught|$window|window.slots-intact-rmb|kvp_smp_rmb();|"
	# a window checked block by block as it is copied: every block counts
	"window3-rc11|CHUNK|rc11|clean|$window3|$one_pass"
	"window-checks-first-block-only|CHUNK|rc11|caught|$window3|$one_pass|window.block-check|if (!slots_intact(c, v, offset))|if (offset == 0 && !slots_intact(c, v, offset))"
	"no-rmb-in-read-retry-imm|READ|imm|caught|$small|seq.read-retry-rmb|kvp_smp_rmb();|"
	"no-wmb-before-slot-imm|READ|imm|caught|$small|write.claim-wmb|kvp_smp_wmb();|"
	# the bank selector and the bank's count: the barriers order a
	# reader's snapshot after the write that published it, these add
	# nothing (store/read.cpp, store/write.cpp); each pair weakened at
	# once, so each of the four alone is redundant too
	"bank-and-count-loaded-relaxed|READ|rc11|redundant|$small|snapshot.count-acquire|kvp_load_acquire(&c->bank_seq[b].count)|kvp_load_relaxed(&c->bank_seq[b].count)|snapshot.bank-acquire|kvp_load_acquire(&c->bank)|kvp_load_relaxed(&c->bank)"
	"bank-and-count-stored-relaxed|READ|rc11|redundant|$small|write.bank-release|kvp_store_release(&c->bank, n);|kvp_store_relaxed(&c->bank, n);|seq.write-end-release|kvp_store_release(&s->count, kvp_load_relaxed(&s->count) + 1u);|kvp_store_relaxed(&s->count, kvp_load_relaxed(&s->count) + 1u);"
	# a snapshot of a bank whose section is open (store/read.cpp): for
	# MODE_LATEST the slot check throws away whatever it lets through,
	# but a snapshot torn between two writes can hold no entry at all,
	# which MODE_OLDEST and MODE_NEXT report as an empty ring
	"snapshot-accepts-odd-count|READ|rc11|redundant|$small|snapshot.odd-count|if (s & 1u) {|if (0 && (s & 1u)) {"
	"snapshot-accepts-odd-count-oldest|READ|rc11|caught|$oldest|snapshot.odd-count|if (s & 1u) {|if (0 && (s & 1u)) {"
	"snapshot-accepts-odd-count-next|READ|rc11|caught|$next|snapshot.odd-count|if (s & 1u) {|if (0 && (s & 1u)) {"
	# MODE_CLOSEST: a read, or a window, that re-checks the slot it picked
	# (or copied) instead of the oldest one its search looked at
	"reader-rechecks-picked-slot|READ|rc11|caught|$closest|read.lowest-slot|p.low_pos].wnum) != slot_wnum(p.low_wnum)|p.pos].wnum) != slot_wnum(p.wnum)"
	"window-rechecks-copied-slots|CHUNK|rc11|caught|$closest_window|$one_pass|window.search-lowest|&lowest);|nullptr);"
	# ... and so can the count's high word, which no slot check sees: with
	# the count carrying during the run (COUNT_CARRY) it is caught
	"snapshot-accepts-odd-count-carry|READ|rc11|caught|$small -DCOUNT_CARRY|snapshot.odd-count|if (s & 1u) {|if (0 && (s & 1u)) {"
	# the ring's publication
	"allocated-stored-relaxed|INDEX|rc11|caught||create.allocated-release|kvp_store_release(&c->allocated, 1u);|kvp_store_relaxed(&c->allocated, 1u);"
	"allocated-loaded-relaxed|INDEX|rc11|caught||cache.allocated-acquire|return kvp_load_acquire(&c->allocated) != 0;|return kvp_load_relaxed(&c->allocated) != 0;"
	# the registry
	"table-size-stored-relaxed|REGISTRY|rc11|redundant||registry.table-size-release|kvp_store_release(&ch->table_size, size + table_growth);|kvp_store_relaxed(&ch->table_size, size + table_growth);"
	"table-size-loaded-relaxed|REGISTRY|rc11|redundant||registry.table-size-acquire|kvp_load_acquire(&ch->table_size)|kvp_load_relaxed(&ch->table_size)"
	"record-stored-relaxed|REGISTRY|rc11|caught||registry.table-release|kvp_store_release(&table[pos], fresh);|kvp_store_relaxed(&table[pos], fresh);"
	"record-loaded-relaxed|REGISTRY|rc11|caught||registry.lookup-record-acquire|cache *c = kvp_load_acquire(&table[i]);|cache *c = kvp_load_relaxed(&table[i]);"
	"direct-stored-relaxed|INDEX|rc11|caught||registry.direct-release|kvp_store_release(&ch->direct[pos], fresh);|kvp_store_relaxed(&ch->direct[pos], fresh);"
	"table-entry-loaded-relaxed|INDEX|rc11|caught||$no_direct|registry.table-entry-acquire|c = kvp_load_acquire(&table[idx]);|c = kvp_load_relaxed(&table[idx]);"
	"direct-loaded-relaxed|INDEX|rc11|caught||registry.direct-acquire|return kvp_load_acquire(&ch->direct[idx]);|return kvp_load_relaxed(&ch->direct[idx]);"
	"max-idx-stored-relaxed|INDEX|rc11|caught||registry.max-idx-release|kvp_store_release(&ch->max_idx, pos);|kvp_store_relaxed(&ch->max_idx, pos);"
	"table-before-direct|REGISTRY|rc11|caught||registry.direct-before-table|if (pos < direct_slots)\\n\\t\\t\\tkvp_store_release(&ch->direct[pos], fresh);\\n\\t\\tkvp_store_release(&table[pos], fresh);|kvp_store_release(&table[pos], fresh);\\n\\t\\tif (pos < direct_slots)\\n\\t\\t\\tkvp_store_release(&ch->direct[pos], fresh);"
	"table-assigned-relaxed|GROW|rc11|caught||registry.table-assign|kvp_rcu_assign_pointer(&ch->cache_table, table);|kvp_store_relaxed(&ch->cache_table, table);"
	"table-dereferenced-relaxed|GROW|rc11|caught||registry.table-dereference|kvp_rcu_dereference(&ch->cache_table)|kvp_load_relaxed(&ch->cache_table)"
	"no-grace-period|REGISTRY|rc11|caught|-DKVP_GENMC_NO_GRACE_PERIOD|"
	# the store's own twins (store/mutants.h)
	"reader-skips-recheck|READ|rc11|caught|$w1 -DKELVANE_MUTANT_READER_RECHECK=1|"
	"writers-not-serialised|READ|rc11|caught|$w2 -DKELVANE_MUTANT_WRITER_LOCK=1|"
	"notifying-is-a-flag|LISTS|rc11|caught|-DKELVANE_MUTANT_NOTIFY_FLAG=1|"
	# the subscriber lists' walker counts and unsubscribers' turns
	# (store/write.cpp notify_pass, subscription/subscriber_list.cpp)
	"subscribers-two-rc11|LISTS|rc11|clean|$two_subs|"
	"subscriber-pass-counted-out-relaxed|LISTS|rc11|caught||store/write.cpp|kvp_store_release(&c->walkers[phase]|kvp_store_relaxed(&c->walkers[phase]"
	"subscriber-wait-loads-relaxed|LISTS|rc11|caught||platform/platform.h|for (uint32_t tries = 0; kvp_load_acquire(a) != value; tries++)|for (uint32_t tries = 0; kvp_load_relaxed(a) != value; tries++)"
	"subscriber-head-before-count|LISTS|rc11|caught||store/write.cpp|kvp_irqflags flags = kvp_spin_lock_irqsave(&c->subscriber_lock);\n\t/* Counted in|subscriber_entry *e = kvp_load_relaxed(&c->callback_subscribers.first);\n\tkvp_irqflags flags = kvp_spin_lock_irqsave(&c->subscriber_lock);\n\t/* Counted in|store/write.cpp|\tsubscriber_entry *e = kvp_load_relaxed(&c->callback_subscribers.first);\n\t/* The count as of|\t/* The count as of"
	"subscriber-waits-on-new-phase|LISTS|rc11|caught||subscription/subscriber_list.cpp|kvp_wait_until(&c->walkers[old], 0u);|kvp_wait_until(&c->walkers[old ^ 1u], 0u);"
	"subscribers-take-no-turns|LISTS|rc11|caught|$two_subs|subscription/subscriber_list.cpp|kvp_wait_until(&c->unsubscribe_serving, ticket);|"
	# the turn's release: the passes the previous unsubscriber waited for
	# counted out under subscriber_lock, which our flip takes after them
	"subscriber-turn-passed-relaxed|LISTS|rc11|redundant|$two_subs|subscription/subscriber_list.cpp|kvp_store_release(&c->unsubscribe_serving, ticket + 1u);|kvp_store_relaxed(&c->unsubscribe_serving, ticket + 1u);"
)

sources=(store/*.cpp subscription/*.cpp platform/genmc/services.cpp)

# Weakens a named site in the copied sources under src/: the lines that
# carry the marker "/* barrier: SITE */" or "/* check: SITE */" (all in one
# file) each hold the text, which is replaced there; a text may run on past
# its line (markers at the ends of the lines it spans are part of it). Fails
# when no line carries the name, when the name is in two files, or when one
# of its lines does not hold the text. A field with a slash is a file
# instead, for a configuration change (every occurrence replaced; there must
# be one). \n and \t in the texts stand for a newline and a tab.
weaken() {
	perl -e '
		my ($site, $from, $to) = @ARGV;
		for ($from, $to) { s/\\n/\n/g; s/\\t/\t/g; }
		my $marker = qr{ ?/\* (?:barrier|check): [\w.-]+ \*/};
		my $re = join("$marker?\n", map { quotemeta } split(/\n/, $from, -1));
		my @files = $site =~ m{/} ? ("src/$site") : do {
			my @all = split /\0/, `grep -rlZF -e "/* barrier: $site */" -e "/* check: $site */" src`;
			die "no site named $site in the sources\n" unless @all;
			die "site $site is named in more than one file: @all\n" if @all > 1;
			@all;
		};
		my $file = $files[0];
		local $/; open(my $in, "<", $file) or die "$file: $!\n"; my $s = <$in>; close $in;
		my @spans;	# [start, end) of each line the site names
		if ($site =~ m{/}) {
			@spans = ([0, length $s]);
		} else {
			while ($s =~ m{^.*/\* (?:barrier|check): \Q$site\E \*/.*$}mg) {
				push @spans, [$-[0], $+[0]];
			}
		}
		my @hits;	# matches that start inside a span, one list per span
		while ($s =~ /$re/g) {
			my ($a, $b) = ($-[0], $+[0]);
			for my $i (0 .. $#spans) {
				push @{$hits[$i]}, [$a, $b] if $a >= $spans[$i][0] && $a < $spans[$i][1];
			}
			pos($s) = $a + 1 if $b == $a;
		}
		for my $i (0 .. $#spans) {
			die $site =~ m{/} ? "text not found in $file: $from\n"
			    : "text not on the line of $site in $file: $from\n" unless $hits[$i];
		}
		my @all = sort { $b->[0] <=> $a->[0] } map { @$_ } grep { $_ } @hits;
		substr($s, $_->[0], $_->[1] - $_->[0]) = $to for @all;
		open(my $out, ">", $file) or die; print $out $s; close $out;
		my $where = $file; $where =~ s{^src/}{};
		print scalar(@all), $site =~ m{/} ? "\n" : " in $where\n";' "$@"
}

# Runs one case in $work/<name>; writes its verdict line to .../verdict.
run_case() {
	local name=$1 scenario=$2 model=$3 expect=$4 switches=$5
	shift 5
	local dir=$work/$name
	rm -rf "$dir"
	mkdir -p "$dir/src/platform"
	cd "$dir" || return
	cp -r "$root/store" "$root/subscription" "$root/include" src/
	cp -r "$root/platform/platform.h" "$root/platform/genmc" src/platform/
	mkdir -p src/tests/weak-memory
	cp "$root/tests/weak-memory/store_check.cpp" src/tests/weak-memory/
	local what="$switches" changed=
	# The weakenings: file, text, replacement, as often as given (an
	# empty last replacement is a missing field).
	while [ $# -ge 2 ] && [ -n "$1" ]; do
		local n
		if ! n=$(weaken "$1" "$2" "${3:-}" 2>weaken.err); then
			echo "FAIL $name: $(cat weaken.err)" >verdict
			return
		fi
		what="${what:+$what, }$1: $n weakened"
		shift 2
		[ $# -eq 0 ] || shift
		changed=1
	done
	case $switches in *MUTANT* | *KVP_GENMC_NO_*) changed=1 ;; esac
	if [ "$expect" != clean ] && [ -z "$changed" ]; then
		echo "FAIL $name: a mutant that changes nothing" >verdict
		return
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

# Every site named in the sources is weakened by a case: a name that no
# case uses any more is a barrier nothing checks.
used=" $(printf '%s\n' "${cases[@]}" | tr '|' '\n' | grep -E '^[a-z]+\.[a-z-]+$' | sort -u | tr '\n' ' ') "
for site in $(cd "$root" && grep -rhoE '/\* (barrier|check): [a-z.-]+ \*/' store subscription platform include |
	sed -E 's/.*: ([a-z.-]+) \*\//\1/' | sort -u); do
	if [[ $used != *" $site "* ]]; then
		echo "FAIL named site $site: no case weakens it"
		exit 1
	fi
done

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
	IFS='|' read -r -a fields <<<"$c"
	(run_case "${fields[@]}") &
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
