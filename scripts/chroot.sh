#!/usr/bin/env bash
# A fresh Debian bookworm to try things in, as root: a minimal debootstrap
# tree (made once and kept as a tarball), unpacked anew into DIR, with /proc,
# /sys and /dev mounted while COMMAND runs inside it.
#
#   scripts/chroot.sh [--arch ARCH] DIR [COMMAND...]   # default COMMAND: an interactive bash
#   scripts/chroot.sh --clean DIR                      # unmount and remove DIR
#
# The tree uses the Debian mirror of this machine's apt sources. It is cached
# in build-chroot/bookworm.tar, or build-chroot/bookworm-ARCH.tar for another
# architecture than this machine's (delete the file to make it again).
#
# A tree of another architecture (arm64, armhf) runs under qemu's user mode
# (qemu-user-static): debootstrap's second stage and every COMMAND. The
# kernel starts the tree's executables through binfmt_misc; when this machine
# has no registration for the architecture, one is made while the command
# runs and removed afterwards.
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

native=$(dpkg --print-architecture)
arch=$native
if [[ ${1:-} == --arch ]]; then
  arch=${2:?usage: scripts/chroot.sh --arch ARCH DIR [COMMAND...]}
  shift 2
fi
dir=${1:?usage: scripts/chroot.sh [--arch ARCH] DIR [COMMAND...]}
shift

cache=build-chroot/bookworm.tar
qemu=
if [[ $arch != "$native" ]]; then
  case $arch in
    arm64) qemu=aarch64 ;;
    armhf) qemu=arm ;;
    *) echo "chroot: no qemu for architecture $arch" >&2; exit 2 ;;
  esac
  cache=build-chroot/bookworm-$arch.tar
  scripts/install-packages.sh qemu-user-static
fi

# The binfmt_misc registration of qemu-user-static for the tree's
# architecture, made for this run when missing. Its "F" flag opens the
# interpreter now, so it works inside the chroot without a copy of qemu.
binfmt=/proc/sys/fs/binfmt_misc
binfmt_added=
binfmt_mounted=
binfmt_on() {
  [[ -n $qemu ]] || return 0
  if [[ ! -e $binfmt/register ]]; then
    mount -t binfmt_misc binfmt_misc "$binfmt"
    binfmt_mounted=yes
  fi
  if [[ ! -e $binfmt/qemu-$qemu ]]; then
    grep -v '^#' "/usr/lib/binfmt.d/qemu-$qemu.conf" >"$binfmt/register"
    binfmt_added=qemu-$qemu
  elif ! grep -qx enabled "$binfmt/qemu-$qemu"; then
    echo "chroot: $binfmt/qemu-$qemu is registered but disabled" >&2
    exit 1
  fi
}
binfmt_off() {
  if [[ -n $binfmt_added ]]; then
    echo -1 >"$binfmt/$binfmt_added"
    binfmt_added=
  fi
  if [[ -n $binfmt_mounted ]]; then
    umount "$binfmt"
    binfmt_mounted=
  fi
}

if [[ ! -f $cache ]]; then
  command -v debootstrap >/dev/null || scripts/install-packages.sh debootstrap
  # The first Debian mirror named in this machine's apt sources.
  mirror=$(grep -hoE 'https?://[^ ]+/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
             /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1 | tr -d ' ' || true)
  mirror=${mirror:-http://deb.debian.org/debian}
  mkdir -p build-chroot
  tmp=$(mktemp -d build-chroot/tree.XXXXXX)
  echo "chroot: debootstrap bookworm ($arch) from $mirror"
  if [[ -z $qemu ]]; then
    debootstrap --variant=minbase bookworm "$tmp" "$mirror" >build-chroot/debootstrap.log
  else
    trap 'binfmt_off' EXIT
    debootstrap --foreign --arch="$arch" --variant=minbase bookworm "$tmp" "$mirror" \
      >build-chroot/debootstrap-"$arch".log
    binfmt_on
    chroot "$tmp" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      /debootstrap/debootstrap --second-stage >>build-chroot/debootstrap-"$arch".log
    binfmt_off
    unmount_all "$tmp"
  fi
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
# debootstrap writes no /etc/hosts; an installed system has one that names
# localhost.
if [[ ! -e $dir/etc/hosts ]]; then
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"
fi
trap 'unmount_all "$dir"; binfmt_off' EXIT
binfmt_on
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
