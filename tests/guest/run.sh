#!/usr/bin/env bash
# The camera against the real loopback driver: boots the distribution's own
# kernel in a QEMU guest (no network), with the host's file system shared
# read-only, and runs build/guest_camera there as root. The driver module is
# the one DKMS built for that kernel.
#   tests/guest/run.sh [BUILD_DIR [GTEST_FILTER]]
# Prints the guest's test output and, last, "guest camera: N passed, M failed".
# Exit status: 0 passed (or skipped where no kernel or QEMU can be had), 1 failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
filter=${2:-}

skip() { echo "guest camera: skipped: $*"; exit 0; }
die() { echo "guest camera: FAILED: $*"; echo "guest camera: 0 passed, 1 failed"; exit 1; }

qemu=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 is not installed"
kver=$(dpkg-query -W -f='${Depends}' linux-image-amd64 2>/dev/null | grep -Eo 'linux-image-[0-9][^ ,]*' | head -1)
kver=${kver#linux-image-}
[ -n "$kver" ] && [ -r "/boot/vmlinuz-$kver" ] || skip "the distribution's kernel (linux-image-amd64) is not installed"
[ -x "$build/guest_camera" ] && [ -x "$build/tamsorin" ] || die "build $build first (with -DTAMSORIN_TESTS=ON)"
command -v busybox >/dev/null || die "busybox-static is missing"
command -v v4l2-ctl >/dev/null || die "v4l2-ctl (v4l-utils) is missing"

# The driver, built for that kernel; the package builds it when it installs,
# but not for a kernel whose headers came later.
if ! modprobe -S "$kver" --show-depends v4l2loopback >/dev/null 2>&1; then
  dkms autoinstall -k "$kver" >/dev/null 2>&1
  modprobe -S "$kver" --show-depends v4l2loopback >/dev/null 2>&1 ||
    die "no v4l2loopback module for $kver (v4l2loopback-dkms and linux-headers-$kver are needed)"
fi

work=$(mktemp -d /tmp/tamsorin-guest.XXXXXX)
trap 'rm -rf "$work"' EXIT
root="$work/initramfs"
mkdir -p "$root/bin" "$root/modules" "$root/dev"
cp "$(command -v busybox)" "$root/bin/busybox"
cp "$here/init" "$root/init"
# Only what mounting the share needs; the camera's own modules are loaded by
# the test from the host's module tree, the way a user's system loads them.
: > "$root/modules.order"
for m in virtio_pci 9pnet_virtio 9p overlay; do
  modprobe -S "$kver" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r ko; do
  cp "$ko" "$root/modules/"
  basename "$ko" >> "$root/modules.order"
done
[ "$(id -u)" -eq 0 ] && mknod -m 600 "$root/dev/console" c 5 1
(cd "$root" && find . | cpio -o -H newc --quiet) > "$work/initrd" || die "could not pack the initramfs"

log="$work/console.log"
start=$(date +%s)
timeout 270 "$qemu" -accel tcg -smp 2 -m 512 -nographic -no-reboot -nic none -monitor none -serial stdio \
  -kernel "/boot/vmlinuz-$kver" -initrd "$work/initrd" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 tamsorin.top=$top tamsorin.build=$build${filter:+ tamsorin.filter=$filter}" \
  -virtfs "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap" </dev/null 2>&1 |
  tr -d '\r' | tee "$log" | grep -av 'GUEST-\|SeaBIOS\|Booting from'
qrc=${PIPESTATUS[0]}
echo "guest camera: the guest ran $(($(date +%s) - start)) s"

grep -aq 'GUEST-START' "$log" || die "the guest did not reach its test (qemu exit $qrc)"
end=$(grep -aEo 'GUEST-END [0-9]+' "$log" | tail -1 | grep -Eo '[0-9]+$')
passed=$(grep -aEo '^\[  PASSED  \] [0-9]+' "$log" | tail -1 | grep -Eo '[0-9]+$')
failed=$(grep -aEo '^\[  FAILED  \] [0-9]+ tests?, listed below' "$log" | tail -1 | grep -Eo '[0-9]+' | head -1)
passed=${passed:-0} failed=${failed:-0}
if [ -z "$end" ]; then
  echo "guest camera: the guest stopped before its test ended (qemu exit $qrc)"
  failed=$((failed + 1))
elif [ "$end" -ne 0 ] && [ "$failed" -eq 0 ]; then
  failed=1
fi
echo "guest camera: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
