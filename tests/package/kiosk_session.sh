#!/usr/bin/env bash
# The kiosk session's rule for the station: started again after its own "Выйти" (exit status 0),
# a crash or any other end, so the touch screen never leaves it, and the session over after
# five failing starts in a row rather than looping ("Выйти" never counts); the station runs in
# the Russian UTF-8 locale with TOVRIN_KIOSK set (its pickers read-only), through to-journal
# (its standard error in the journal), and one window manager and one pointer hider end with
# the session. openbox, unclutter and xset are stand-ins that record their start; to-journal is
# a stand-in that records its program and runs it; the station is a stand-in ending as each
# case says. to-journal itself: the program's exit status passes through, with and without a
# journal.
#
#   kiosk_session.sh SESSION_SCRIPT [TO_JOURNAL_SCRIPT]
set -uo pipefail
SESSION=$1
TO_JOURNAL=${2:-$(dirname "$SESSION")/../to-journal}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/bin"
for helper in openbox unclutter; do
    printf '#!/bin/sh\necho %s >>"%s/helpers"\necho $$ >>"%s/pids"\nexec sleep 600\n' \
        "$helper" "$WORK" "$WORK" >"$WORK/bin/$helper"
done
printf '#!/bin/sh\nexit 0\n' >"$WORK/bin/xset"
printf '#!/bin/sh\necho "$*" >>"%s/journalled"\nexec "$@"\n' "$WORK" >"$WORK/to-journal"
cat >"$WORK/station" <<STATION
#!/bin/bash
echo "start LANG=\$LANG LC_ALL=\${LC_ALL-unset} TOVRIN_KIOSK=\${TOVRIN_KIOSK-unset}" >>"$WORK/starts"
ends=(\$(cat "$WORK/ends"))
end=\${ends[0]}
printf '%s\n' "\${ends[@]:1}" >"$WORK/ends"
case \$end in
segv) kill -SEGV \$\$ ;;
*) exit "\$end" ;;
esac
STATION
chmod +x "$WORK"/bin/* "$WORK/station" "$WORK/to-journal"

failures=0
run_case() { # name, expected starts, the station's ends...
    local name=$1 want=$2
    shift 2
    echo "$*" >"$WORK/ends"
    : >"$WORK/starts"
    : >"$WORK/helpers"
    : >"$WORK/pids"
    : >"$WORK/journalled"
    local rc=0
    PATH=$WORK/bin:$PATH LC_ALL=C TOVRIN_KIOSK_STATION=$WORK/station \
        TOVRIN_KIOSK_TO_JOURNAL=$WORK/to-journal timeout 60 sh "$SESSION" || rc=$?
    local starts
    starts=$(wc -l <"$WORK/starts")
    if ((rc != 0 || starts != want)); then
        echo "FAIL $name: exit $rc, $starts starts (want $want)"
        failures=$((failures + 1))
    fi
    if grep -v '^start LANG=ru_RU.UTF-8 LC_ALL=unset TOVRIN_KIOSK=1$' "$WORK/starts"; then
        echo "FAIL $name: the station's locale or kiosk mark above"
        failures=$((failures + 1))
    fi
    if [[ $(sort -u "$WORK/journalled") != "$WORK/station" || $(wc -l <"$WORK/journalled") != "$want" ]]; then
        echo "FAIL $name: the station not started through to-journal each time: $(cat "$WORK/journalled")"
        failures=$((failures + 1))
    fi
    if [[ $(sort "$WORK/helpers" | tr '\n' ' ') != "openbox unclutter " ]]; then
        echo "FAIL $name: helpers started: $(cat "$WORK/helpers")"
        failures=$((failures + 1))
    fi
    local pid
    for pid in $(cat "$WORK/pids"); do
        if kill -0 "$pid" 2>/dev/null; then
            echo "FAIL $name: openbox or unclutter outlived the session"
            kill "$pid"
            failures=$((failures + 1))
        fi
    done
}
run_case "Выйти brings the station back" 7 0 0 1 1 1 1 1
run_case "a crash, a failure, Выйти" 8 segv 3 0 1 1 1 1 1
run_case "Выйти between failures restarts the count" 10 1 1 1 1 0 1 1 1 1 1
run_case "five failing starts end the session" 5 1 1 1 1 1 1 1 1

# to-journal: without a journal the program runs with the standard error given; with one it
# runs under systemd-cat (a stand-in here, exec'ing the program as the real one does). The
# program's exit status comes back either way.
printf '#!/bin/sh\necho "$*" >"%s/cat-args"\nshift 2\nexec "$@"\n' "$WORK" >"$WORK/bin/systemd-cat"
chmod +x "$WORK/bin/systemd-cat"
sed "s|/run/systemd/journal/stdout|$WORK/journal.socket|" "$TO_JOURNAL" >"$WORK/to-journal-copy"
for journal in no yes; do
    rm -f "$WORK/journal.socket" "$WORK/cat-args"
    [[ $journal == yes ]] && python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$WORK/journal.socket"
    rc=0
    out=$(PATH=$WORK/bin:$PATH sh "$WORK/to-journal-copy" sh -c 'echo oops >&2; exit 42' 2>&1) || rc=$?
    if ((rc != 42)); then
        echo "FAIL to-journal (journal $journal): exit $rc, not the program's 42"
        failures=$((failures + 1))
    fi
    if [[ $journal == yes ]] && [[ $(cat "$WORK/cat-args" 2>/dev/null) != "--identifier=tovrin --stderr-priority=warning sh -c echo oops >&2; exit 42" ]]; then
        echo "FAIL to-journal: systemd-cat not used as it should: $(cat "$WORK/cat-args" 2>/dev/null)"
        failures=$((failures + 1))
    fi
    if [[ $journal == no && ($out != oops || -e $WORK/cat-args) ]]; then
        echo "FAIL to-journal without a journal: $out"
        failures=$((failures + 1))
    fi
done
exit $((failures > 0))
