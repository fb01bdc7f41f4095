#!/usr/bin/env bash
# tovrin-schema's arguments: usage on request, an error for anything it does not know, and the
# statements only for exactly one database name.
set -u
SCHEMA=$1
fail=0
ERR=$(mktemp)
trap 'rm -f "$ERR"' EXIT
check() { # expected-exit stdout-pattern stderr-pattern args...
    local want=$1 out_re=$2 err_re=$3
    shift 3
    local out err rc
    out=$("$SCHEMA" "$@" 2>"$ERR")
    rc=$?
    err=$(cat "$ERR")
    if [[ $rc != "$want" ]] || ! [[ $out =~ $out_re ]] || ! [[ $err =~ $err_re ]]; then
        echo "FAIL: tovrin-schema $* -> exit $rc, stdout [$out], stderr [$err]"
        fail=1
    fi
}
check 0 '^usage: tovrin-schema' '^$' --help
check 0 '^usage: tovrin-schema' '^$' -h
check 0 '^usage: tovrin-schema' '^$' tovrin --help
check 2 '^$' 'unknown option --hlep' --hlep
check 2 '^$' 'unknown option -x' -x tovrin
check 2 '^$' '^usage:' 
check 2 '^$' 'one database name only' a b
check 2 '^$' '^usage:' ''
check 0 'CREATE DATABASE.*`tovrin`' '^$' tovrin
check 0 'CREATE DATABASE.*`-odd`' '^$' -- -odd
check 0 'CREATE DATABASE.*`--help`' '^$' -- --help
exit $fail
