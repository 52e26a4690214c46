#!/usr/bin/env bash
# Installs the Debian packages the layer and its front end need to build and
# run. Idempotent and quick when everything is present: apt-get runs only when
# dpkg reports something missing. Package lists live in scripts/deps/*.list
# (one package per line, '#' comments) so that each subsystem declares its own
# needs. Lists ending in -tools.list serve some make targets only and are read
# when named: `install-deps.sh test` also installs scripts/deps/test-tools.list
# (the test suite's frameworks, servers and fixture tools), `fuzz` and `bench`
# their own.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

lists=()
for list in "$here"/deps/*.list; do
  [[ "$list" == *-tools.list ]] || lists+=("$list")
done
for extra in "$@"; do
  [[ -f "$here/deps/$extra-tools.list" ]] || { echo "install-deps: no list $extra-tools.list" >&2; exit 2; }
  lists+=("$here/deps/$extra-tools.list")
done

pkgs=()
for list in "${lists[@]}"; do
  while read -r line; do
    line=${line%%#*}
    for p in $line; do pkgs+=("$p"); done
  done <"$list"
done

missing=()
for p in "${pkgs[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#pkgs[@]} packages present"
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo -E); fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable real-time limits; answer it up front.
echo "jackd2 jackd/tweak_rt_limits boolean false" | "${sudo[@]}" debconf-set-selections
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
