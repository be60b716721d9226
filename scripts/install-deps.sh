#!/usr/bin/env bash
# Installs the Debian packages that building and testing velnorclient need,
# skipping those already there. Run as root (or with sudo available).
set -euo pipefail

packages=(
  cmake g++ make pkg-config  # the build
  libcurl4-openssl-dev       # HTTP client
  zlib1g-dev                 # gzip decoding of replies
  libgtest-dev               # tests
  libssl-dev                 # tests: certificates and TLS of the https proxy fixture
  util-linux                 # unshare, for tests in a private network namespace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
