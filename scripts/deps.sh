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
  clamav-daemon
  lighttpd tinyproxy
  libgmime-3.0-dev libssl-dev openssl swaks libnet-ssleay-perl postfix
  libcpp-httplib-dev libkainjow-mustache-dev libsodium-dev
  chromium chromium-driver python3-selenium python3-prometheus-client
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
  # The benchmarks and tests start clamd, lighttpd, tinyproxy and Postfix
  # themselves, privately, on loopback ports and files of their own: their
  # packages must start no system service.
  quiet=false
  quiet_postfix=false
  for p in "${missing[@]}"; do
    case "$p" in clamav-daemon|lighttpd|tinyproxy|postfix) quiet=true ;; esac
    [ "$p" = postfix ] && quiet_postfix=true
  done
  if $quiet_postfix; then
    # Postfix gets no system configuration.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  fi
  if $quiet; then
    # Nor may they fetch signatures from the network: the database updater
    # is set to manual (no daemon, no cron job, no run when an interface
    # comes up), and while the packages configure, a policy layer refuses
    # every service action (their postinst would otherwise start clamd and
    # run the updater once).
    echo "clamav-freshclam clamav-freshclam/autoupdate_freshclam select manual" | debconf-set-selections
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      printf '#!/bin/sh\n# deps.sh: no service starts while packages install\nexit 101\n' >/usr/sbin/policy-rc.d
      chmod 755 /usr/sbin/policy-rc.d
      trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    fi
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if $quiet; then
    # Not at boot either: the units the packages enabled are disabled, and
    # stopped should a running systemd have started them regardless.
    units=(clamav-daemon.service clamav-daemon.socket clamav-freshclam.service
           lighttpd.service tinyproxy.service postfix.service)
    services=(clamav-daemon clamav-freshclam lighttpd tinyproxy postfix)
    if [ -d /run/systemd/system ]; then
      systemctl disable --now "${units[@]}" >/dev/null 2>&1 || true  # a unit not installed is not running
    elif command -v deb-systemd-helper >/dev/null; then
      for u in "${units[@]}"; do deb-systemd-helper disable "$u" >/dev/null 2>&1 || true; done
    fi
    for s in "${services[@]}"; do
      if [ -e "/etc/init.d/$s" ]; then update-rc.d -f "$s" disable >/dev/null 2>&1 || true; fi
    done
  fi
fi
