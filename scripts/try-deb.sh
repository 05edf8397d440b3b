#!/usr/bin/env bash
# Installs the packages that scripts/package.sh built into a fresh Debian
# bookworm chroot (scripts/chroot.sh) and tries them there: the version, the
# manual pages, the bash completion, tunneld's help. As root.
#
#   scripts/try-deb.sh [DEB...]      # default: build-deb/packages/*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

debs=("$@")
((${#debs[@]})) || debs=(build-deb/packages/*.deb)
dir=build-chroot/try-deb

scripts/chroot.sh --clean "$dir"
scripts/chroot.sh "$dir" true
mkdir -p "$dir/tmp/debs"
cp "${debs[@]}" "$dir/tmp/debs/"
want=$(dpkg-deb --field "${debs[0]}" Version)
want=${want%-*}

# What a user has before installing: man-db and bash-completion.
scripts/chroot.sh "$dir" bash -euo pipefail -c '
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends man-db bash-completion >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/debs/*.deb >/dev/null
'
scripts/chroot.sh "$dir" bash -euo pipefail -c '
  want=$1
  echo "== dpkg -L tunnel tunneld"
  dpkg -L tunnel tunneld | grep -E "bin/|man/|completions/"
  echo "== tunnel --version"
  got=$(tunnel --version)
  echo "$got"
  [[ $got == "$want" ]] || { echo "want $want" >&2; exit 1; }
  echo "== man -w tunnel; man -w tunneld"
  man -w tunnel
  man -w tunneld
  page=$(MANWIDTH=80 man tunnel 2>&1)
  grep -q "tunnel version, tunnel --version" <<<"$page" || { echo "man tunnel: page not shown" >&2; exit 1; }
  echo "== completion of \"tunnel un\" and \"tunnel http --\" through bash-completion"
  got=$(bash -c "
    source /usr/share/bash-completion/bash_completion
    _completion_loader tunnel
    complete -p tunnel
    COMP_WORDS=(tunnel un); COMP_CWORD=1; _tunnel; echo \"\${COMPREPLY[*]}\"
    COMP_WORDS=(tunnel http --); COMP_CWORD=2; _tunnel; echo \"\${COMPREPLY[*]}\"
  " 2>/dev/null)
  echo "$got"
  [[ $got == *"uninstall"*"--hostname --help"* ]] || { echo "completion did not answer" >&2; exit 1; }
  echo "== tunneld --help"
  help=$(tunneld --help 2>&1)
  head -n1 <<<"$help"
' _ "$want"
scripts/chroot.sh --clean "$dir"
echo "try-deb: OK"
