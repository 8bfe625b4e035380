#!/bin/sh
# Runs inside the sandbox, as the command of spawn_table: every measurement of
# one process-table size. /zv is the bench build, /zvout the results.
#   lookups.sh REPEATS CALLGRIND_CYCLES FULL_CYCLES
set -eu
repeats=$1 cg_cycles=$2 full_cycles=$3
out=/zvout

/zv/lookups count >"$out/count.tsv"
/zv/lookups check >"$out/check.txt" || { cat "$out/check.txt" >&2; echo "lookups.sh: the contenders disagree" >&2; exit 1; }
/zv/lookups time "$repeats" >"$out/time.tsv"
# The whole observation phase: seven walks, one walk, one bare walk.
/zv/lookups time "$repeats" seven walk walkfloor >"$out/phase_time.tsv"
for c in ours floor seven walk walkfloor; do
    valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/callgrind.$c.out" \
        --log-file="$out/callgrind.$c.log" /zv/lookups callgrind "$c" "$cg_cycles"
done
/zv/lookups callgrind pgrep >"$out/ir.pgrep.tsv"
/zv/lookups callgrind pidof >"$out/ir.pidof.tsv"
# Last: its third cycle starts the restart actions of the missing services.
/zv/full_cycle "$full_cycles" >"$out/full_cycle.tsv"
