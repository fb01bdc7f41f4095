#!/usr/bin/env bash
# tovrin-schema's arguments: usage on request, an error for anything it does not know, and the
# statements only for exactly one database name; then its statements run on the test server
# give what the settings dialog's button gives, the lookup's index included.
set -u
SCHEMA=$1
SERVER_DIR=${2:-}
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

if [[ -n $SERVER_DIR ]]; then
    # shellcheck disable=SC1091
    source "$SERVER_DIR/server.env"
    sql() {
        mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$MYSQL_TCP_PORT" -utovrin \
            -ptovrin-test --batch --skip-column-names "$@"
    }
    base=schema_cli_$$
    if ! "$SCHEMA" "$base" | sql; then
        echo "FAIL: the statements of tovrin-schema $base did not run on the server"
        fail=1
    fi
    indexed=$(sql "$base" <<<"select count(*) from information_schema.STATISTICS where \
TABLE_SCHEMA = database() and TABLE_NAME = 'shtr_base' and SEQ_IN_INDEX = 1 and \
COLUMN_NAME = 'shtr' and SUB_PART = 20")
    tables=$(sql "$base" <<<"select group_concat(TABLE_NAME order by TABLE_NAME) from \
information_schema.TABLES where TABLE_SCHEMA = database()")
    if [[ $indexed != 1 || $tables != base,shtr_base ]]; then
        echo "FAIL: tovrin-schema's database: index on shtr [$indexed], tables [$tables]"
        fail=1
    fi
    sql <<<"DROP DATABASE IF EXISTS \`$base\`"
fi
exit $fail
