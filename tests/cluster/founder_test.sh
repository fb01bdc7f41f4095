#!/usr/bin/env bash
# Which node founds the cluster after every node stopped (scripts/cluster founder): node
# folders with the state files a stop or a crash leaves, no node started.
#   founder_test.sh SCRIPT WORKDIR
set -euo pipefail
script=$1
work=$2
readonly A=6f1c2b3a-0d4e-11f1-8a58-77988a50bdfb B=0a9e8d7c-0d4e-11f1-b97b-32dc3b9fe7d8
failures=0

node() { # DIR N UUID SEQNO SAFE: node N's data as a stop (SEQNO) or a crash (-1) leaves it
    local d=$1/nodes/node$2/data
    mkdir -p "$d/mysql"
    [[ -n $3 ]] || return 0
    printf '# GALERA saved state\nversion: 2.1\nuuid:    %s\nseqno:   %s\nsafe_to_bootstrap: %s\n' \
        "$3" "$4" "$5" >"$d/grastate.dat"
}

case_() { # NAME EXPECTED(node N | refused: TEXT) SETUP...
    local name=$1 expected=$2 dir=$work/$1 out rc=0
    shift 2
    rm -rf "$dir"
    mkdir -p "$dir"
    "$@" "$dir"
    # The script looks for the nodes where DIR/nodes-dir says (as root, a folder the nodes'
    # account can reach when DIR's parents are closed to it): here, where they were made.
    [[ ! -d $dir/nodes ]] || echo "$dir/nodes" >"$dir/nodes-dir"
    out=$(bash "$script" founder "$dir" 2>&1) || rc=$?
    if [[ $expected == refused:* ]]; then
        if ((rc == 0)) || [[ $out != *"${expected#refused: }"* ]]; then
            echo "FAIL $name: expected a refusal naming '${expected#refused: }', got (exit $rc): $out"
            failures=$((failures + 1))
            return
        fi
    elif ((rc != 0)) || [[ $(tail -n1 <<<"$out") != "$expected" ]]; then
        echo "FAIL $name: expected '$expected', got (exit $rc): $out"
        failures=$((failures + 1))
        return
    fi
    echo "ok   $name: $(tail -n1 <<<"$out")"
    bash "$script" purge "$dir" >/dev/null 2>&1 || true
}

most() { node "$1" 1 $A 5 0; node "$1" 2 $A 9 0; node "$1" 3 $A 7 1; }
tie() { node "$1" 1 $A 9 0; node "$1" 2 $A 9 1; node "$1" 3 $A 3 0; }
two_histories() { node "$1" 1 $A 9 0; node "$1" 2 $B 12 0; node "$1" 3 $A 7 0; }
one_unknown() { node "$1" 1 $A 4 0; node "$1" 2 $A -1 0; node "$1" 3 $A 6 0; }
none_known() { node "$1" 1 $A -1 0; node "$1" 2 $A -1 0; node "$1" 3 "" "" ""; }
fresh() { :; }

# The highest seqno, not the node that may bootstrap.
case_ most-wins "node 2" most
# On a tie, the one that stopped last.
case_ tie-safe "node 2" tie
# A node whose position InnoDB cannot tell is left out; the others still decide.
case_ one-unknown "node 3" one_unknown
case_ two-histories "refused: different clusters" two_histories
case_ none-known "refused: no node's position can be told" none_known
case_ fresh "node 1" fresh

((failures == 0)) || exit 1
