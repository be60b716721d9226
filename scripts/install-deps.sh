#!/usr/bin/env bash
# Installs the Debian packages that building and testing velnorclient need,
# skipping those already there. Run as root (or with sudo available); without
# either, it says which packages to install as root, and how.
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
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    cat >&2 <<EOF
Building velnorclient needs these Debian packages, which are not installed:
  ${missing[*]}
Installing them takes root; this user is not root, and sudo is not available.
As root, run:

  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}

Once they are installed, any user can run both commands of README.md
(bash scripts/try.sh, bash scripts/test.sh) in a checkout of their own.
EOF
    exit 1
  fi
  sudo=sudo
fi
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
