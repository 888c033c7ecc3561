#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need; only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build git pkg-config
  libgtest-dev
  qt6-base-dev libgl-dev fonts-noto-cjk
  clang libclang-rt-14-dev
  poppler-utils python3 python3-xlrd gnumeric libreoffice-calc-nogui
  libsqlite3-dev liblmdb-dev
  curl wrk nginx procps psmisc strace
  chromium chromium-driver python3-selenium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
