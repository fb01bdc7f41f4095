#!/usr/bin/env bash
# The Debian packages as a deployer gets them: built from this build folder with cpack, passed
# by lintian --pedantic (no tag, no override), built again byte for byte the same, and their
# content as the station and the kiosk need it.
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

# Without SOURCE_DATE_EPOCH from outside: the default is what is tested below.
(cd "$BUILD" && env -u SOURCE_DATE_EPOCH cpack -G DEB -B "$WORK/debs" >"$WORK/cpack.log" 2>&1) || {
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

# --- reproducible: a second run over files with other times gives the same bytes --------------
# The packaged files' times are clamped to SOURCE_DATE_EPOCH, which the CPack settings take from
# the last commit when it is not set.
find "$BUILD/packaging" -type f -exec touch -d '2001-02-03 04:05:06' {} + 2>/dev/null
(cd "$BUILD" && env -u SOURCE_DATE_EPOCH cpack -G DEB -B "$WORK/again" >"$WORK/cpack-again.log" 2>&1) ||
    fail "cpack again"
for deb in "$station" "$kiosk"; do
    cmp -s "$deb" "$WORK/again/$(basename "$deb")" || fail "$(basename "$deb") differs when built again"
done

# --- lintian --pedantic: nothing at all, and no override ----------------------------------------
report=$(lintian --pedantic --fail-on error,warning,info,pedantic "$station" "$kiosk" 2>&1)
rc=$?
report=$(grep -v '^running with root privileges' <<<"$report")
((rc == 0)) && [[ -z $report ]] || fail "lintian --pedantic: $report"
for deb in "$station" "$kiosk"; do
    [[ -z $(dpkg-deb -c "$deb" | grep 'usr/share/lintian/overrides') ]] || fail "$(basename "$deb") ships lintian overrides"
done

root=$WORK/root
mkdir -p "$root"
dpkg-deb -x "$station" "$root"
dpkg-deb -x "$kiosk" "$root"

# --- control fields ----------------------------------------------------------------------------
depends=$(dpkg-deb -f "$station" Depends)
for dep in libmariadb3 qt6-translations-l10n qt6-qpa-plugins libqt6widgets6 libsodium23 libexpat1; do
    [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done
# The MariaDB client library is loaded with dlopen, so its version is written by hand: at least
# what libmariadb3's symbols file gives for each function that the station resolves.
SOURCE=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
mariadb_min=$(sed -n 's/.*libmariadb3 (>= \([^)]*\)).*/\1/p' <<<"$depends")
[[ -n $mariadb_min ]] || fail "libmariadb3 without a version: $depends"
symbols=$(ls /var/lib/dpkg/info/libmariadb3:*.symbols 2>/dev/null | head -1)
if [[ -n $mariadb_min && -f $symbols ]]; then
    mapfile -t resolved < <(grep -o 'resolve(h, "[a-z_]*"\|dlvsym(h, "[a-z_]*"' \
        "$SOURCE/db/client_library.cpp" | sed 's/.*"\(.*\)"/\1/' | sort -u)
    ((${#resolved[@]} >= 20)) || fail "the functions db/client_library.cpp resolves: ${resolved[*]}"
    for fn in "${resolved[@]}"; do
        need=$(awk -v f="$fn" '$1 ~ "^"f"@" {print $2}' "$symbols" | sort -V | head -1)
        [[ -n $need ]] || { fail "$fn is not in $symbols"; continue; }
        dpkg --compare-versions "$mariadb_min" ge "$need" || fail "$fn needs libmariadb3 $need, Depends says $mariadb_min"
    done
fi
# One pointer hider: the session's own, not unclutter-startup's from /etc/X11/Xsession too.
[[ $(dpkg-deb -f "$kiosk" Conflicts) == *unclutter-startup* ]] || fail "the kiosk does not keep unclutter-startup out"
# Installed-Size is the package's own files, counted as dpkg-gencontrol does (a file or link its
# size in KiB rounded up, a folder 1), whatever this machine has installed.
for deb in "$station" "$kiosk"; do
    unpacked=$WORK/size-$(basename "$deb")
    mkdir -p "$unpacked" && dpkg-deb -x "$deb" "$unpacked"
    own=$(find "$unpacked" -mindepth 1 -printf '%y %s\n' |
        awk '{ n += ($1 == "f" || $1 == "l") ? int(($2 + 1023) / 1024) : 1 } END { print n + 0 }')
    size=$(dpkg-deb -f "$deb" Installed-Size)
    ((size == own)) || fail "$(basename "$deb"): Installed-Size $size, its own files $own KiB"
done
description=$(dpkg-deb -f "$station" Description)
(($(wc -l <<<"$description") >= 3)) || fail "no extended description: $description"
[[ $(dpkg-deb -f "$kiosk" Depends) == *"tovrin (= $version)"* ]] || fail "kiosk does not depend on this tovrin"

# --- the station's folder: root's, programs stripped, each one linked from /usr/bin -----------
[[ -z $(dpkg-deb -c "$station" | grep ' \./opt/') ]] || fail "files in /opt"

listing=$(dpkg-deb -c "$station")
while read -r mode owner _ _ _ path rest; do
    [[ $owner == root/root ]] || fail "$path owned by $owner"
    [[ ${mode:0:1} == l ]] && continue
    [[ ${mode:5:1} == w || ${mode:8:1} == w ]] && fail "$path writable by others than root: $mode"
done <<<"$listing"
folder=$root/usr/lib/tovrin
programs=0
for exe in "$folder"/*; do
    [[ -f $exe && -x $exe && ! -L $exe ]] || continue
    programs=$((programs + 1))
    name=$(basename "$exe")
    file -b "$exe" | grep -q ', stripped' || fail "$name not stripped: $(file -b "$exe")"
    sections=$(objdump -h "$exe" | awk '{print $2}')
    grep -qx '\.comment' <<<"$sections" && fail "$name keeps its .comment section"
    [[ $(readlink "$root/usr/bin/$name") == "../lib/tovrin/$name" ]] || fail "no /usr/bin/$name link"
    [[ -s $root/usr/share/man/man1/$name.1.gz ]] || fail "no man page for $name"
done
for name in tovrin tovrin-schema tovrin-exchange; do
    [[ -x $folder/$name ]] || fail "$name not in /usr/lib/tovrin"
done
((programs >= 3)) || fail "programs in /usr/lib/tovrin: $programs"
# The settings file beside the executable is a link into the operators' folder.
[[ -L $folder/tovrin.ini && $(readlink "$folder/tovrin.ini") == /etc/tovrin/tovrin.ini ]] ||
    fail "tovrin.ini beside the executable is not the link to /etc/tovrin/tovrin.ini"
[[ ! -e $root/etc/tovrin ]] || fail "/etc/tovrin is shipped (the configuration makes it)"
[[ -f $root/usr/share/tovrin/tovrin.ini ]] || fail "no settings file to start from"
postinst=$(dpkg-deb -I "$station" postinst)
grep -q 'install -d -o root -g tovrin -m 2770 /etc/tovrin$' <<<"$postinst" ||
    fail "postinst does not make /etc/tovrin the group's"
grep -q 'install -d -o root -g tovrin -m 2750 /etc/tovrin/tls$' <<<"$postinst" ||
    fail "postinst does not make /etc/tovrin/tls root's, readable by the group"

# --- desktop entry, icon, metainfo, documents --------------------------------------------------
# The entry is named after the AppStream id, so that software centres pair them.
entry=$root/usr/share/applications/org.tovrin.station.desktop
check "desktop-file-validate org.tovrin.station.desktop" desktop-file-validate "$entry"
[[ $(ls "$root/usr/share/applications") == org.tovrin.station.desktop ]] || fail "other desktop entries"
# The entry runs the station with its standard error in the journal.
read -r -a exec_argv <<<"$(sed -n 's/^Exec=//p' "$entry")"
[[ ${exec_argv[0]} == /usr/libexec/tovrin/to-journal && -x $root${exec_argv[0]} ]] ||
    fail "the entry does not start the station through to-journal: ${exec_argv[*]}"
[[ ${#exec_argv[@]} == 2 && ${exec_argv[1]} == /* && -n $(readlink "$root${exec_argv[1]}") ]] ||
    fail "the entry's program is not an absolute path to a program of the package: ${exec_argv[*]}"
[[ $(sed -n 's/^Icon=//p' "$entry") == tovrin ]] || fail "the entry names another icon"
check "scalable icon" test -s "$root/usr/share/icons/hicolor/scalable/apps/tovrin.svg"
for size in 16 32 48 64 128 256; do
    png=$root/usr/share/icons/hicolor/${size}x${size}/apps/tovrin.png
    [[ $(file -b "$png") == "PNG image data, $size x $size,"* ]] || fail "icon $size: $(file -b "$png" 2>&1)"
done
metainfo=("$root"/usr/share/metainfo/*.metainfo.xml)
((${#metainfo[@]} == 1)) || fail "metainfo files: ${metainfo[*]}"
check "appstreamcli validate" appstreamcli validate --no-net "${metainfo[0]}"
[[ $(basename "${metainfo[0]}") == org.tovrin.station.metainfo.xml ]] || fail "metainfo ${metainfo[0]}"
grep -q '<id>org.tovrin.station</id>' "${metainfo[0]}" || fail "the metainfo's id is not org.tovrin.station"
grep -q '<launchable type="desktop-id">org.tovrin.station.desktop</launchable>' "${metainfo[0]}" ||
    fail "the metainfo does not launch org.tovrin.station.desktop"
for doc in tovrin tovrin-kiosk; do
    copyright=$root/usr/share/doc/$doc/copyright
    grep -q '^License: Expat$' "$copyright" || fail "$doc: copyright without Expat"
    grep -q '^Source: ' "$copyright" || fail "$doc: copyright without Source"
    grep -q '^License: MIT' "$copyright" && fail "$doc: copyright names MIT, not Expat"
    for lib in libmariadb3 libsodium23 libexpat1 qt6-translations-l10n; do
        grep -q "$lib" "$copyright" || fail "$doc: copyright does not name $lib"
    done
    [[ $(zcat "$root/usr/share/doc/$doc/changelog.gz" | head -1) == "tovrin ($version) "* ]] ||
        fail "$doc: changelog without $version"
done
# The front page and its pages as shipped, compressed as Debian does: every link between them
# holds (a link to page.md finds page.md.gz, as a reader of /usr/share/doc knows); only the
# developer's pages, which stay in the source tree, may be absent.
doc=$root/usr/share/doc/tovrin
for page in README.md docs/operator.md docs/installing.md docs/settings.md docs/exchange.md \
    docs/stations.md docs/cluster.md docs/troubleshooting.md; do
    [[ -s $doc/$page.gz && ! -e $doc/$page ]] || fail "the package lacks $page.gz (or ships it uncompressed)"
done
[[ -s $doc/docs/main-window.png ]] || fail "the package lacks docs/main-window.png"
plain=$WORK/doc-plain
rm -rf "$plain" && cp -a "$doc" "$plain" && find "$plain" -name '*.md.gz' -exec gunzip {} +
links=$(python3 "$(dirname "${BASH_SOURCE[0]}")/../docs/check_links.py" "$plain" \
    --page README.md 'docs/*.md' --absent-ok CONTRIBUTING.md bench/README.md LICENSE 2>&1) ||
    fail "the shipped pages' links: $links"

# --- every version in a shipped file is the package's --------------------------------------------
for page in "$root"/usr/share/man/man*/*.gz; do
    th=$(zcat "$page" | grep -m1 '^\.TH')
    [[ $th == *" $version\""* ]] || fail "$(basename "$page") says another version: $th"
done
top_release=$(grep -m1 -o '<release version="[^"]*"' "${metainfo[0]}")
[[ $top_release == "<release version=\"$version\"" ]] || fail "the metainfo's newest release: $top_release"
[[ -z $(zgrep -l '@PROJECT_VERSION@' "$root"/usr/share/man/man*/*.gz) ]] || fail "a man page without its version"
# The package and archive names that the shipped pages show.
named=$(zcat "$root"/usr/share/doc/tovrin/README.md.gz "$root"/usr/share/doc/tovrin/docs/*.md.gz |
    grep -o 'tovrin\(-kiosk\)\{0,1\}[_-][0-9][0-9.]*[0-9][_-]' | sed 's/^tovrin\(-kiosk\)\{0,1\}.//; s/.$//' | sort -u)
[[ $named == "$version" ]] || fail "the shipped pages name the versions $named, not $version"

# --- documents: compressed as Debian does, their links where they point ---------------------------
docs=$root/usr/share/doc/tovrin
[[ -s $docs/README.md.gz && ! -e $docs/README.md ]] || fail "the README is not shipped compressed"
for page in "$SOURCE"/docs/*.md; do
    [[ -s $docs/docs/$(basename "$page").gz ]] || fail "docs/$(basename "$page") not shipped compressed"
done
while read -r target; do
    [[ -e $docs/$target || -e $docs/$target.gz ]] || fail "the README links to $target, which is not shipped"
done < <(zcat "$docs/README.md.gz" | grep -o '](docs/[^)#]*' | cut -c3- | sort -u)
[[ -z $(find "$root/usr/share/doc" "$root/usr/share/man" -type f -size +4k ! -name '*.gz' ! -name '*.png') ]] ||
    fail "uncompressed documents: $(find "$root/usr/share/doc" -type f -size +4k ! -name '*.gz' ! -name '*.png')"

# --- the scheduler's example units: valid, naming the package's own paths ----------------------
examples=$docs/examples
units=(tovrin-import.service tovrin-import.timer tovrin-export.service tovrin-export.timer)
mkdir -p "$root/etc/systemd/system" "$root/usr/lib/systemd"
for unit in "${units[@]}"; do
    if [[ -f $examples/$unit ]]; then
        cp "$examples/$unit" "$root/etc/systemd/system/"
    else
        fail "no example $unit"
    fi
done
if command -v systemd-analyze >/dev/null; then
    # The root is the unpacked package, with this machine's own units beside it.
    cp -a /lib/systemd/system "$root/usr/lib/systemd/"
    verify=$(systemd-analyze verify --root="$root" "${units[@]/#//etc/systemd/system/}" 2>&1) ||
        fail "systemd-analyze verify: $verify"
    [[ -z $verify ]] || fail "systemd-analyze verify: $verify"
    rm -rf "$root/usr/lib/systemd/system" "$root/etc/systemd"
else
    fail "no systemd-analyze"
fi

# --- the kiosk session -------------------------------------------------------------------------
session=$root/usr/share/xsessions/tovrin-kiosk.desktop
check "desktop-file-validate tovrin-kiosk.desktop" desktop-file-validate "$session"
session_exec=$(sed -n 's/^Exec=//p' "$session")
[[ -x $root$session_exec ]] || fail "the session's Exec is not in the package: $session_exec"
# LightDM's setting: shipped as the configuration's template, put in place by the configuration
# and taken away by a removal (a conffile would outlive the removal; the installs in
# scripts/try-bare-debian run both).
lightdm=$root/usr/share/tovrin-kiosk/50-tovrin-kiosk.conf
grep -qx 'autologin-session=tovrin-kiosk' "$lightdm" || fail "LightDM does not start the kiosk session"
grep -qx 'autologin-user=station' "$lightdm" || fail "LightDM does not log the operator in"
[[ ! -e $root/etc/lightdm ]] || fail "the LightDM setting is shipped in /etc (it would outlive a removal)"
dpkg-deb -I "$kiosk" conffiles >/dev/null 2>&1 && fail "the kiosk has conffiles: $(dpkg-deb -I "$kiosk" conffiles)"
grep -q 'install -m 0644 /usr/share/tovrin-kiosk/50-tovrin-kiosk.conf "$LIGHTDM_CONF"' \
    <(dpkg-deb -I "$kiosk" postinst) || fail "the kiosk's postinst does not put the LightDM setting in place"
grep -Eq '^remove \| purge\)' <(dpkg-deb -I "$kiosk" postrm) &&
    grep -q 'rm -f /etc/lightdm/lightdm.conf.d/50-tovrin-kiosk.conf' <(dpkg-deb -I "$kiosk" postrm) ||
    fail "the kiosk's postrm does not take the LightDM setting away on removal"

((own_work)) && rm -rf "$WORK"
if ((failures)); then
    echo "$failures failure(s)"
    exit 1
fi
echo "packages $(basename "$station") $(basename "$kiosk"): all checks passed"
