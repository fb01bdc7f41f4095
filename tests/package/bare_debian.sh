#!/usr/bin/env bash
# The packages of this build folder installed with apt on a bare Debian 12 (debootstrap), the
# station started there against a server and showing its list, the kiosk installed and removed
# (scripts/try-bare-debian). Needs root and debootstrap (scripts/setup-deps), and the Debian
# registry: without root or debootstrap the test is skipped (77).
#
#   bare_debian.sh BUILD_DIR
set -uo pipefail
BUILD=$1
SOURCE=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if ((EUID != 0)) || ! command -v debootstrap >/dev/null; then
    echo "SKIP: needs root and debootstrap"
    exit 77
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
(cd "$BUILD" && cpack -G DEB -B "$WORK" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; exit 1; }
shopt -s nullglob
station=("$WORK"/tovrin_*_*.deb)
kiosk=("$WORK"/tovrin-kiosk_*_all.deb)
((${#station[@]} == 1 && ${#kiosk[@]} == 1)) || { echo "FAIL: cpack gave" "$WORK"/*.deb; exit 1; }
exec bash "$SOURCE/scripts/try-bare-debian" --kiosk "${kiosk[0]}" "${station[0]}"
