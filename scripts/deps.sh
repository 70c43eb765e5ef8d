#!/usr/bin/env bash
# Installs the Debian packages Keldor builds, tests and runs with, when any
# is missing. Safe to run again: it does nothing when all are present.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  libsqlite3-dev sqlite3 zlib1g-dev libclamav-dev libzip-dev zip unzip
  libgtest-dev googletest libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev jq
  python3
  clamav-testfiles
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "deps: missing packages ${missing[*]}; run as root to install them" >&2
    exit 1
  fi
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
