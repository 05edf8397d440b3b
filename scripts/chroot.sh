#!/usr/bin/env bash
# A fresh Debian bookworm to try things in, as root: a minimal debootstrap
# tree (made once and kept as a tarball), unpacked anew into DIR, with /proc,
# /sys and /dev mounted while COMMAND runs inside it.
#
#   scripts/chroot.sh DIR [COMMAND...]    # default COMMAND: an interactive bash
#   scripts/chroot.sh --clean DIR         # unmount and remove DIR
#
# The tree uses the Debian mirror of this machine's apt sources. It is cached
# in build-chroot/bookworm.tar (delete the file to make it again).
set -euo pipefail
cd "$(dirname "$0")/.."

unmount_all() {
  local dir=$1 m
  # Deepest first.
  for m in $(awk -v d="$(realpath "$dir")" '$2 ~ "^"d"/" {print $2}' /proc/mounts | sort -r); do
    umount -l "$m" 2>/dev/null || true
  done
}

if [[ ${1:-} == --clean ]]; then
  dir=${2:?usage: scripts/chroot.sh --clean DIR}
  [[ -d $dir ]] || exit 0
  unmount_all "$dir"
  rm -rf --one-file-system "$dir"
  exit 0
fi

dir=${1:?usage: scripts/chroot.sh DIR [COMMAND...]}
shift

cache=build-chroot/bookworm.tar
if [[ ! -f $cache ]]; then
  command -v debootstrap >/dev/null || {
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  }
  # The first Debian mirror named in this machine's apt sources.
  mirror=$(grep -hoE 'https?://[^ ]+/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
             /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1 | tr -d ' ' || true)
  mirror=${mirror:-http://deb.debian.org/debian}
  tmp=$(mktemp -d build-chroot.XXXXXX)
  mkdir -p build-chroot
  echo "chroot: debootstrap bookworm from $mirror"
  debootstrap --variant=minbase bookworm "$tmp" "$mirror" >build-chroot/debootstrap.log
  # The same suites as a fresh installation: updates and security too.
  cat >"$tmp/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian*}/debian-security bookworm-security main
EOF
  tar -C "$tmp" -cf "$cache" .
  rm -rf --one-file-system "$tmp"
fi

if [[ ! -d $dir ]]; then
  mkdir -p "$dir"
  tar -C "$dir" -xf "$cache"
fi
cp /etc/resolv.conf "$dir/etc/resolv.conf"
trap 'unmount_all "$dir"' EXIT
mountpoint -q "$dir/proc" || mount -t proc proc "$dir/proc"
mountpoint -q "$dir/sys" || mount --rbind /sys "$dir/sys"
mountpoint -q "$dir/dev" || mount --rbind /dev "$dir/dev"
if (($#)); then
  chroot "$dir" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
else
  chroot "$dir" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -l
fi
