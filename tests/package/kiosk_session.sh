#!/usr/bin/env bash
# The kiosk session's rule for the station: started again after a crash or any other failing
# end, the session over after its own "Выйти" (exit status 0), and over after five failing
# starts in a row rather than looping; the station runs in the Russian UTF-8 locale, and the
# window manager and the pointer hider end with the session. openbox, unclutter and xset are
# stand-ins that record their start; the station is a stand-in ending as each case says.
#
#   kiosk_session.sh SESSION_SCRIPT
set -uo pipefail
SESSION=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/bin"
for helper in openbox unclutter; do
    printf '#!/bin/sh\necho %s >>"%s/helpers"\necho $$ >>"%s/pids"\nexec sleep 600\n' \
        "$helper" "$WORK" "$WORK" >"$WORK/bin/$helper"
done
printf '#!/bin/sh\nexit 0\n' >"$WORK/bin/xset"
cat >"$WORK/station" <<STATION
#!/bin/bash
echo "start LANG=\$LANG LC_ALL=\${LC_ALL-unset}" >>"$WORK/starts"
ends=(\$(cat "$WORK/ends"))
end=\${ends[0]}
printf '%s\n' "\${ends[@]:1}" >"$WORK/ends"
case \$end in
segv) kill -SEGV \$\$ ;;
*) exit "\$end" ;;
esac
STATION
chmod +x "$WORK"/bin/* "$WORK/station"

failures=0
run_case() { # name, expected starts, the station's ends...
    local name=$1 want=$2
    shift 2
    echo "$*" >"$WORK/ends"
    : >"$WORK/starts"
    : >"$WORK/helpers"
    : >"$WORK/pids"
    local rc=0
    PATH=$WORK/bin:$PATH LC_ALL=C TOVRIN_KIOSK_STATION=$WORK/station timeout 60 sh "$SESSION" || rc=$?
    local starts
    starts=$(wc -l <"$WORK/starts")
    if ((rc != 0 || starts != want)); then
        echo "FAIL $name: exit $rc, $starts starts (want $want)"
        failures=$((failures + 1))
    fi
    if grep -v '^start LANG=ru_RU.UTF-8 LC_ALL=unset$' "$WORK/starts"; then
        echo "FAIL $name: the station's locale above"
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
run_case "Выйти at once" 1 0
run_case "a crash, a failure, then Выйти" 3 segv 3 0
run_case "five failing starts end the session" 5 1 1 1 1 1 1 1 1
exit $((failures > 0))
