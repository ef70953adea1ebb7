#!/usr/bin/env bash
# Installs what building (and, with "test", testing) needs when it is missing. Safe to run twice.
set -euo pipefail
# Building the two programs needs only these; "test" adds the test tools and peers.
need=(cmake ninja-build g++ libcrypt-dev)
if [ "${1:-}" = test ]; then
  need+=(clang libgtest-dev libgmock-dev libbenchmark-dev python3 libclang-rt-14-dev openssl
         util-linux whois iproute2 curl dovecot-imapd dovecot-pop3d dnsmasq-base snmp smitools
         libnss3-tools fetchmail postfix mutt tmux tidy uucp python3-aiosmtpd chromium wrk
         nginx-light swaks ldap-utils libsasl2-modules slapd nftables bsdextrautils
         python3-html5lib python3-ldap3 faketime strace)
fi
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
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
fi
