#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, or the packages named as arguments;
# does nothing when all are there.
set -euo pipefail
packages=(cmake g++ make ninja-build pkg-config libsqlite3-dev nlohmann-json3-dev libcpp-httplib-dev
          libcurl4-openssl-dev libedit-dev libgtest-dev libgmock-dev node-llhttp)
[ $# -eq 0 ] || packages=("$@")
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
