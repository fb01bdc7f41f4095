#!/usr/bin/env bash
# The Debian packages as a deployer gets them: built from this build folder with cpack, passed
# by lintian (no error), and their content as the station and the kiosk need it.
#
#   check_package.sh BUILD_DIR [WORK_DIR]
set -uo pipefail

BUILD=$1
WORK=${2:-}
own_work=0
if [[ -z $WORK ]]; then
    WORK=$(mktemp -d)
    own_work=1
fi
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
check() { # description, command...
    local what=$1
    shift
    "$@" >/dev/null 2>&1 || fail "$what"
}

(cd "$BUILD" && cpack -G DEB -B "$WORK/debs" >"$WORK/cpack.log" 2>&1) || {
    cat "$WORK/cpack.log"
    echo "FAIL: cpack -G DEB"
    exit 1
}
shopt -s nullglob
stations=("$WORK"/debs/tovrin_*_*.deb)
kiosks=("$WORK"/debs/tovrin-kiosk_*_all.deb)
((${#stations[@]} == 1 && ${#kiosks[@]} == 1)) || {
    echo "FAIL: cpack gave" "$WORK"/debs/*.deb
    exit 1
}
station=${stations[0]}
kiosk=${kiosks[0]}
version=$(dpkg-deb -f "$station" Version)
[[ $(basename "$station") == "tovrin_${version}_$(dpkg --print-architecture).deb" ]] ||
    fail "file name $(basename "$station")"

# --- lintian: no error, and overrides only for the station's folder ---------------------------
report=$(lintian --fail-on error "$station" "$kiosk" 2>&1)
rc=$?
((rc == 0)) || fail "lintian: $report"
# (--show-overrides makes lintian's exit status fail, so it runs apart.)
report=$(lintian --show-overrides "$station" "$kiosk" 2>&1)
overridden=$(grep '^O:' <<<"$report" | sed 's/^O: [^:]*: \([^ ]*\).*/\1/' | sort -u)
[[ -z $overridden || $overridden == dir-or-file-in-opt ]] || fail "overridden: $overridden"

root=$WORK/root
mkdir -p "$root"
dpkg-deb -x "$station" "$root"
dpkg-deb -x "$kiosk" "$root"

# --- control fields ----------------------------------------------------------------------------
depends=$(dpkg-deb -f "$station" Depends)
for dep in libmariadb3 qt6-translations-l10n qt6-qpa-plugins libqt6widgets6 libsodium23 libexpat1; do
    [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done
description=$(dpkg-deb -f "$station" Description)
(($(wc -l <<<"$description") >= 3)) || fail "no extended description: $description"
[[ $(dpkg-deb -f "$kiosk" Depends) == *"tovrin (= $version)"* ]] || fail "kiosk does not depend on this tovrin"

# --- the station's folder: root's, programs stripped, each one linked from /usr/bin -----------
listing=$(dpkg-deb -c "$station")
while read -r mode owner _ _ _ path rest; do
    [[ $owner == root/root ]] || fail "$path owned by $owner"
    [[ ${mode:0:1} == l ]] && continue
    [[ ${mode:5:1} == w || ${mode:8:1} == w ]] && fail "$path writable by others than root: $mode"
done <<<"$listing"
folder=$root/opt/tovrin
programs=0
for exe in "$folder"/*; do
    [[ -f $exe && -x $exe && ! -L $exe ]] || continue
    programs=$((programs + 1))
    name=$(basename "$exe")
    file -b "$exe" | grep -q ', stripped' || fail "$name not stripped: $(file -b "$exe")"
    [[ $(readlink "$root/usr/bin/$name") == "/opt/tovrin/$name" ]] || fail "no /usr/bin/$name link"
    [[ -s $root/usr/share/man/man1/$name.1.gz ]] || fail "no man page for $name"
done
for name in tovrin tovrin-schema tovrin-exchange; do
    [[ -x $folder/$name ]] || fail "$name not in /opt/tovrin"
done
((programs >= 3)) || fail "programs in /opt/tovrin: $programs"
# The settings file beside the executable is a link into the operators' folder.
[[ -L $folder/tovrin.ini && $(readlink "$folder/tovrin.ini") == /etc/tovrin/tovrin.ini ]] ||
    fail "tovrin.ini beside the executable is not the link to /etc/tovrin/tovrin.ini"
[[ ! -e $root/etc/tovrin ]] || fail "/etc/tovrin is shipped (the configuration makes it)"
[[ -f $root/usr/share/tovrin/tovrin.ini ]] || fail "no settings file to start from"
grep -q 'install -d -o root -g tovrin -m 2770 /etc/tovrin' <(dpkg-deb -I "$station" postinst) ||
    fail "postinst does not make /etc/tovrin the group's"

# --- desktop entry, icon, metainfo, documents --------------------------------------------------
entry=$root/usr/share/applications/tovrin.desktop
check "desktop-file-validate tovrin.desktop" desktop-file-validate "$entry"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[[ $exec_line == /* && -n $(readlink "$root$exec_line") ]] || fail "Exec is not an absolute path to a program of the package: $exec_line"
[[ $(sed -n 's/^Icon=//p' "$entry") == tovrin ]] || fail "the entry names another icon"
check "scalable icon" test -s "$root/usr/share/icons/hicolor/scalable/apps/tovrin.svg"
for size in 16 32 48 64 128 256; do
    png=$root/usr/share/icons/hicolor/${size}x${size}/apps/tovrin.png
    [[ $(file -b "$png") == "PNG image data, $size x $size,"* ]] || fail "icon $size: $(file -b "$png" 2>&1)"
done
metainfo=("$root"/usr/share/metainfo/*.metainfo.xml)
((${#metainfo[@]} == 1)) || fail "metainfo files: ${metainfo[*]}"
check "appstreamcli validate" appstreamcli validate --no-net "${metainfo[0]}"
grep -q '<launchable type="desktop-id">tovrin.desktop</launchable>' "${metainfo[0]}" ||
    fail "the metainfo does not launch tovrin.desktop"
for doc in tovrin tovrin-kiosk; do
    copyright=$root/usr/share/doc/$doc/copyright
    grep -q '^License: MIT$' "$copyright" || fail "$doc: copyright without MIT"
    for lib in libmariadb3 libsodium23 libexpat1 qt6-translations-l10n; do
        grep -q "$lib" "$copyright" || fail "$doc: copyright does not name $lib"
    done
    [[ $(zcat "$root/usr/share/doc/$doc/changelog.gz" | head -1) == "tovrin ($version) "* ]] ||
        fail "$doc: changelog without $version"
done
# The front page and its pages as shipped: every link between them holds; only the developer's
# pages, which stay in the source tree, may be absent.
doc=$root/usr/share/doc/tovrin
for page in README.md docs/operator.md docs/installing.md docs/settings.md docs/exchange.md \
    docs/stations.md docs/cluster.md docs/troubleshooting.md docs/main-window.png; do
    [[ -s $doc/$page ]] || fail "the package lacks $page"
done
links=$(python3 "$(dirname "${BASH_SOURCE[0]}")/../docs/check_links.py" "$doc" \
    --page README.md 'docs/*.md' --absent-ok CONTRIBUTING.md bench/README.md LICENSE 2>&1) ||
    fail "the shipped pages' links: $links"

# --- the kiosk session -------------------------------------------------------------------------
session=$root/usr/share/xsessions/tovrin-kiosk.desktop
check "desktop-file-validate tovrin-kiosk.desktop" desktop-file-validate "$session"
session_exec=$(sed -n 's/^Exec=//p' "$session")
[[ -x $root$session_exec ]] || fail "the session's Exec is not in the package: $session_exec"
lightdm=$root/etc/lightdm/lightdm.conf.d/50-tovrin-kiosk.conf
grep -qx 'autologin-session=tovrin-kiosk' "$lightdm" || fail "LightDM does not start the kiosk session"
grep -qx 'autologin-user=station' "$lightdm" || fail "LightDM does not log the operator in"
grep -qx /etc/lightdm/lightdm.conf.d/50-tovrin-kiosk.conf <(dpkg-deb -I "$kiosk" conffiles) ||
    fail "the LightDM file is not a conffile"

((own_work)) && rm -rf "$WORK"
if ((failures)); then
    echo "$failures failure(s)"
    exit 1
fi
echo "packages $(basename "$station") $(basename "$kiosk"): all checks passed"
