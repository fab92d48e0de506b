#!/bin/bash
# The 32-bit system tests: the i386 packages on a real 32-bit kernel. Builds
# the packages (scripts/package.sh), the i386 stand-ins the scenarios need
# beside them, and the guest image (tests/system/build_image.sh, cached), then
# boots the guest once (tests/system/run_guest.sh) and runs the parts asked
# for inside it (tests/system/inside/main.sh; all of them by default):
#   arch lifecycle journal footprint e2e[:FILTER] cron
# As root. The guest's output, journal and console land in OUT_DIR
# ($VARO_SYS_OUT, default build/sys-results), which must be new, empty or
# made by an earlier run (run_guest.sh refuses to empty any other folder).
#
# Usage: scripts/test-i386-system.sh [--packages DIR] [PART...]
#   --packages DIR  take the packages that scripts/package.sh already put in
#                   DIR instead of building them
# VARO_GUEST_LIMIT (seconds, default 10800) bounds the whole boot;
# VARO_GUEST_IMAGE names an image folder to boot instead of the cached one;
# GUEST_E2E_PACE (default 4) how many times slower than this machine the
# guest's scenarios take its emulated processor to be (E2E_PACE inside).
set -eu
cd "$(dirname "$0")/.."
project=$PWD
# Every log of this script lands in build/, which a fresh clone lacks.
mkdir -p build
packages=
if [ "${1:-}" = --packages ]; then
    packages=$(cd "${2:?--packages DIR}" && pwd)
    shift 2
fi
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(arch lifecycle journal footprint e2e cron)
out=${VARO_SYS_OUT:-build/sys-results}
export VARO_GUEST_LIMIT=${VARO_GUEST_LIMIT:-10800}
started=$SECONDS
stamp() { echo "   ($((SECONDS - started)) s)"; }

if [ -z "$packages" ]; then
    echo "== the packages (scripts/package.sh build/sys-packages)"
    scripts/package.sh build/sys-packages >build/sys-packages.log 2>&1 ||
        { tail -n 30 build/sys-packages.log; exit 1; }
    packages=$project/build/sys-packages
    stamp
fi
ls "$packages"/i386/varo-health_*_i386.deb "$packages"/i386/varo-common-standin_*_i386.deb >/dev/null

# The stand-in manager and the sleep shim of the scenarios, built for i386
# (no package ships them).
echo "== the i386 stand-ins (build/sys-i386)"
bash scripts/install-deps.sh
cmake -S . -B build/sys-i386 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARO_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_C_FLAGS=-m32 >build/sys-i386.configure.log 2>&1 ||
    { cat build/sys-i386.configure.log; exit 1; }
cmake --build build/sys-i386 -j"$(nproc)" --target varomgr sleepfix >/dev/null

echo "== the guest image"
if [ -n "${VARO_GUEST_IMAGE:-}" ]; then
    image=$VARO_GUEST_IMAGE
else
    image=$(tests/system/build_image.sh | tee /dev/stderr | tail -n 1)
fi
stamp

# The hand-in: this tree as git knows it (committed or not, as the packages
# are built from it), the packages, the stand-ins and the script to run.
handin=$(mktemp -d /var/tmp/varo-handin.XXXXXX)
runner=
# The runner ends its guest when it is ended itself.
cleanup() {
    [ -z "$runner" ] || kill -TERM "$runner" 2>/dev/null
    wait
    rm -rf "$handin"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$handin/tree" "$handin/packages/i386" "$handin/build/sandbox"
git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$handin/tree"
cp "$packages"/i386/*.deb "$handin/packages/i386/"
# The alert rules' package is built once, for every architecture, with the
# amd64 ones.
cp "$packages"/amd64/varo-health-alerts_*_all.deb "$handin/packages/i386/"
cp build/sys-i386/sandbox/varomgr build/sys-i386/sandbox/libsleepfix.so "$handin/build/sandbox/"
printf '#!/bin/bash\nexport GUEST_E2E_PACE=%s\nexec bash tree/tests/system/inside/main.sh "$PWD" %s\n' \
    "${GUEST_E2E_PACE:-4}" "${parts[*]}" >"$handin/run.sh"

echo "== the guest: ${parts[*]}"
status=0
tests/system/run_guest.sh "$image" "$handin" "$out" &
runner=$!
wait "$runner" || status=$?
runner=
echo "== 32-bit system tests: status $status after $((SECONDS - started)) s; results in $out"
exit $status
