#!/bin/bash
# Builds the Debian packages for amd64 and for i386 (the appliance's) from
# this tree with debhelper (debian/), checks that every program and library
# they ship is built for the package's architecture, and runs lintian on them:
# any error or warning, of the compiler or of lintian, fails.
# Usage: scripts/package.sh [OUT_DIR]   (default build/packages)
# The packages land in OUT_DIR/amd64 and OUT_DIR/i386.
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
out=${1:-build/packages}
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(dpkg-parsechangelog -S Version)
source_name=$(dpkg-parsechangelog -S Source)
started=$SECONDS

# The packages are built from a copy of the files git knows about (committed
# or not), so that no build folder or other leftover of this tree gets in; a
# tree that is no git work tree of its own is copied without its build folder.
stage_sources() {
    local dir=$1
    mkdir -p "$dir"
    if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$PWD" ]; then
        git ls-files -z --cached --others --exclude-standard |
            tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$dir"
    else
        tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$dir"
    fi
}

# build ARCH DPKG_BUILDPACKAGE_OPTIONS...: the amd64 build also makes the
# source package; the i386 one the architecture's binary packages only. The
# unit tests run in the project's test command, not in the package build.
build() {
    local arch=$1
    shift
    local dir=$out/$arch
    rm -rf "$dir"
    stage_sources "$dir/$source_name-$version"
    echo "== building the $arch packages"
    if ! (cd "$dir/$source_name-$version" &&
        DEB_BUILD_OPTIONS="parallel=$(nproc) nocheck" dpkg-buildpackage -us -uc "$@") \
        >"$dir/build.log" 2>&1; then
        tail -n 40 "$dir/build.log"
        echo "building the $arch packages failed; the whole log: $dir/build.log" >&2
        return 1
    fi
    # The hardened flags (fortified calls among them) may warn where the
    # project's own build does not; the packaged build is warning-free too.
    if grep -E '^[^ :]+:[0-9]+:[0-9]+: warning:' "$dir/build.log"; then
        echo "the $arch package build gave compiler warnings; the whole log: $dir/build.log" >&2
        return 1
    fi
    rm -rf "${dir:?}/$source_name-$version"
}

# ELF machine that readelf names for each architecture.
machine_of() {
    case $1 in
    amd64) echo "Advanced Micro Devices X86-64" ;;
    i386) echo "Intel 80386" ;;
    esac
}

# check_elf ARCH: every ELF file in the architecture's packages is built for it.
check_elf() {
    local arch=$1 deb file machine status=0 found=0
    local unpacked
    unpacked=$(mktemp -d)
    for deb in "$out/$arch"/*.deb; do
        dpkg-deb -x "$deb" "$unpacked/${deb##*/}"
    done
    while IFS= read -r -d '' file; do
        [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
        found=$((found + 1))
        machine=$(readelf -h "$file" 2>/dev/null | sed -n 's/^ *Machine: *//p')
        printf '   %-5s %s: %s\n' "$arch" "${file#"$unpacked"/}" "$(file -b "$file" | cut -d, -f1-2)"
        if [ "$machine" != "$(machine_of "$arch")" ]; then
            echo "not an $arch program: ${file#"$unpacked"/} ($machine)" >&2
            status=1
        fi
    done < <(find "$unpacked" -type f -print0 | sort -z)
    rm -rf "$unpacked"
    [ "$found" -gt 0 ] || { echo "no program in the $arch packages" >&2; status=1; }
    return $status
}

# check_alerts_package: the alert rules' package, built with the amd64 ones
# for every architecture, installs the rules file where the monitoring
# server's Prometheus reads its configuration, as a configuration file, and
# promtool takes it.
check_alerts_package() {
    local deb unpacked status=0
    local rules=etc/prometheus/varo-health.rules.yml
    deb=$(echo "$out"/amd64/varo-health-alerts_*_all.deb)
    [ -f "$deb" ] || { echo "no varo-health-alerts package in $out/amd64" >&2; return 1; }
    unpacked=$(mktemp -d)
    dpkg-deb -R "$deb" "$unpacked"
    cmp -s "$unpacked/$rules" dist/prometheus/varo-health.rules.yml ||
        { echo "${deb##*/} does not install dist/prometheus/varo-health.rules.yml as /$rules" >&2; status=1; }
    grep -qx "/$rules" "$unpacked/DEBIAN/conffiles" ||
        { echo "${deb##*/}: /$rules is not a conffile" >&2; status=1; }
    promtool check rules "$unpacked/$rules" >/dev/null ||
        { echo "${deb##*/}: promtool check rules refused /$rules" >&2; status=1; }
    [ $status -ne 0 ] || printf '   %s: /%s, a conffile, passes promtool check rules\n' "${deb##*/}" "$rules"
    rm -rf "$unpacked"
    return $status
}

build amd64
build i386 -B -a i386 -Pcross,nocheck
for arch in amd64 i386; do
    echo "== programs and libraries in the $arch packages"
    check_elf "$arch"
done
echo "== the alert rules' package"
check_alerts_package
echo "== lintian"
status=0
for arch in amd64 i386; do
    lintian --fail-on error,warning "$out/$arch"/*.changes || status=1
done
[ $status -eq 0 ] || { echo "lintian found errors or warnings" >&2; exit 1; }
ls -l "$out"/*/*.deb
echo "packages built and checked in $((SECONDS - started)) s: $out"
