#!/usr/bin/env bash
# Installs the packages that scripts/package.sh built into a fresh Debian
# bookworm chroot (scripts/chroot.sh) and tries them there: the version and
# the usage text, the manual pages, the bash, zsh and fish completions,
# tunneld's help. As root. With --arch, the chroot is of that architecture
# and runs under qemu's user mode.
#
#   scripts/try-deb.sh [--arch ARCH] [DEB...]
#       default DEBs: build-deb/packages/*.deb, or build-deb-ARCH/packages/*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

native=$(dpkg --print-architecture)
arch=$native
if [[ ${1:-} == --arch ]]; then
  arch=${2:?usage: scripts/try-deb.sh [--arch ARCH] [DEB...]}
  shift 2
fi
debs=("$@")
dir=build-chroot/try-deb
packages=build-deb/packages
if [[ $arch != "$native" ]]; then
  dir=build-chroot/try-deb-$arch
  packages=build-deb-$arch/packages
fi
((${#debs[@]})) || debs=("$packages"/*.deb)
for deb in "${debs[@]}"; do
  got=$(dpkg-deb --field "$deb" Architecture)
  [[ $got == "$arch" || $got == all ]] || { echo "try-deb: $deb is for $got, not $arch" >&2; exit 2; }
done

scripts/chroot.sh --clean "$dir"
scripts/chroot.sh --arch "$arch" "$dir" true
mkdir -p "$dir/tmp/debs"
cp "${debs[@]}" "$dir/tmp/debs/"
want=$(dpkg-deb --field "${debs[0]}" Version)
want=${want%-*}

# What a user has before installing: man-db and the shells with their
# completion setup.
scripts/chroot.sh --arch "$arch" "$dir" bash -euo pipefail -c '
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends man-db bash-completion zsh fish >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/debs/*.deb >/dev/null
'
scripts/chroot.sh --arch "$arch" "$dir" bash -euo pipefail -c '
  want=$1
  echo "== $(dpkg --print-architecture): dpkg -L tunnel tunneld"
  dpkg -L tunnel tunneld | grep -E "bin/|man/|completion"
  echo "== tunnel --version"
  got=$(tunnel --version)
  echo "$got"
  [[ $got == "$want" ]] || { echo "want $want" >&2; exit 1; }
  echo "== tunnel --help"
  tunnel --help | head -n 4
  tunnel --help | grep -q "^  tunnel login --token" || { echo "tunnel --help: no usage text" >&2; exit 1; }
  echo "== man -w tunnel; man -w tunneld"
  man -w tunnel
  man -w tunneld
  page=$(MANWIDTH=80 man tunnel 2>&1)
  grep -q "tunnel version, tunnel --version" <<<"$page" || { echo "man tunnel: page not shown" >&2; exit 1; }
  echo "== bash completion of \"tunnel un\" and \"tunnel http --\" through bash-completion"
  got=$(bash -c "
    source /usr/share/bash-completion/bash_completion
    _completion_loader tunnel
    complete -p tunnel
    COMP_WORDS=(tunnel un); COMP_CWORD=1; _tunnel; echo \"\${COMPREPLY[*]}\"
    COMP_WORDS=(tunnel http --); COMP_CWORD=2; _tunnel; echo \"\${COMPREPLY[*]}\"
  " 2>/dev/null)
  echo "$got"
  [[ $got == *"uninstall"*"--hostname --help"* ]] || { echo "bash completion did not answer" >&2; exit 1; }
  echo "== zsh: compinit finds _tunnel"
  got=$(zsh -c "autoload -Uz compinit && compinit -u -D && print -r -- \$_comps[tunnel] \${^fpath}/_tunnel(N)")
  echo "$got"
  [[ $got == "_tunnel /usr/share/zsh/vendor-completions/_tunnel" ]] || { echo "zsh does not find _tunnel" >&2; exit 1; }
  echo "== fish: complete -C \"tunnel un\""
  got=$(fish -c "complete -C \"tunnel un\"")
  echo "$got"
  [[ $got == uninstall* ]] || { echo "fish completion did not answer" >&2; exit 1; }
  echo "== tunneld --help"
  help=$(tunneld --help 2>&1)
  head -n1 <<<"$help"
' _ "$want"
scripts/chroot.sh --clean "$dir"
echo "try-deb: OK ($arch)"
