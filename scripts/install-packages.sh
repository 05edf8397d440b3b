#!/usr/bin/env bash
# Installs the Debian packages of the command line that are missing, as root,
# without starting or enabling any service: while apt-get runs, a temporary
# /usr/sbin/policy-rc.d refuses every start (any policy-rc.d already there is
# put back afterwards), and every service of the packages it installed, those
# named and those pulled in, is then disabled at boot. Packages that were
# installed before are left as they are.
#
#   scripts/install-packages.sh PACKAGE...
set -euo pipefail

missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

installed() {
  dpkg-query -W -f='${binary:Package} ${db:Status-Status}\n' | awk '$2 == "installed" { print $1 }' | sort
}
before=$(installed)

policy=/usr/sbin/policy-rc.d
saved=$(mktemp -d /tmp/policy-rc.d.XXXXXX)
restore_policy() {
  rm -f "$policy"
  if [[ -e $saved/policy-rc.d || -L $saved/policy-rc.d ]]; then
    mv "$saved/policy-rc.d" "$policy"
  fi
  rmdir "$saved"
}
if [[ -e $policy || -L $policy ]]; then
  mv "$policy" "$saved/policy-rc.d"
fi
trap restore_policy EXIT
trap 'exit 130' INT TERM
# invoke-rc.d and deb-systemd-invoke ask it before starting, restarting or
# reloading anything; 101 is "action forbidden".
printf '#!/bin/sh\n# Put here by scripts/install-packages.sh while apt-get runs.\nexit 101\n' >"$policy"
chmod 755 "$policy"

echo "setup: installing ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

# Postinst scripts enable their services at boot (systemd unit links, and
# the S links of /etc/rc?.d for init scripts) whatever policy-rc.d says.
# The systemd package's own units (a getty on tty1, the pstore archive) are
# the init system's, not services: they stay as it sets them.
units=()
scripts=()
for pkg in $(comm -13 <(echo "$before") <(installed)); do
  [[ ${pkg%:*} == systemd ]] && continue
  while read -r f; do
    case $f in
      /lib/systemd/system/*.service | /lib/systemd/system/*.socket | /lib/systemd/system/*.timer | \
        /lib/systemd/system/*.path | /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket | \
        /usr/lib/systemd/system/*.timer | /usr/lib/systemd/system/*.path)
        units+=("${f##*/}") ;;
      /etc/init.d/*) scripts+=("${f##*/}") ;;
    esac
  done < <(dpkg-query -L "$pkg")
done
disabled=()
if command -v systemctl >/dev/null; then
  for u in "${units[@]}"; do
    # A template's enabled instances go with it.
    if [[ $(systemctl is-enabled "$u" 2>/dev/null) == enabled ]]; then
      systemctl disable --quiet "$u" 2>/dev/null && disabled+=("$u")
    fi
  done
fi
for s in "${scripts[@]}"; do
  if compgen -G "/etc/rc[2-5].d/S??$s" >/dev/null; then
    update-rc.d "$s" disable >/dev/null 2>&1 && disabled+=("/etc/init.d/$s")
  fi
done
if ((${#disabled[@]})); then
  echo "setup: not started, and disabled at boot: ${disabled[*]}"
fi
