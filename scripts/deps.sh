#!/usr/bin/env bash
# Installs what building (and, with "test", testing) needs when it is missing. Safe to run twice.
set -euo pipefail
# Building the two programs needs only these; "test" adds the test tools and peers.
need=(cmake ninja-build g++ libcrypt-dev)
if [ "${1:-}" = test ]; then
  need+=(clang libgtest-dev libgmock-dev libbenchmark-dev python3 git libclang-rt-14-dev openssl
         util-linux whois iproute2 curl dovecot-imapd dovecot-pop3d dnsmasq-base snmp smitools
         libnss3-tools fetchmail postfix mutt tmux tidy uucp python3-aiosmtpd chromium wrk
         nginx-light swaks ldap-utils libsasl2-modules slapd nftables bsdextrautils
         python3-html5lib python3-ldap3 faketime strace isync mpop getmail6 offlineimap3)
fi
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${need[@]}"; do
  installed "$p" || missing+=("$p")
done
# The peers run only as the throw-away instances the tests start. The services their packages
# enable would start at the next boot and hold ports mailserver opens (dovecot 110, 143 and 993,
# slapd 389), nginx port 80 and uucp port 540: those this script installs stay off at boot.
boot_off=()
if [ "${1:-}" = test ]; then
  for pu in postfix:postfix dovecot-core:dovecot nginx-common:nginx slapd:slapd uucp:uucp.socket; do
    installed "${pu%%:*}" || boot_off+=("${pu#*:}")
  done
fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  # Postfix, nginx and slapd are test peers only (smtp-sink, a throw-away instance per run; nginx
  # and slapd the benchmarks' baselines, slapd also the LDAP comparison's and the LDAP client's
  # peer): their packages start no service while they install.
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
  guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    guard=/usr/sbin/policy-rc.d
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    || { [ -z "$guard" ] || $sudo rm -f "$guard"; exit 1; }
  [ -z "$guard" ] || $sudo rm -f "$guard"
  if [ ${#boot_off[@]} -gt 0 ]; then
    if command -v systemctl >/dev/null; then
      $sudo systemctl disable --quiet "${boot_off[@]}"
    else
      for u in "${boot_off[@]}"; do
        [ ! -x "/etc/init.d/$u" ] || $sudo update-rc.d "$u" disable
      done
    fi
  fi
fi
