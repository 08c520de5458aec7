#!/usr/bin/env bash
# Installs the Debian packages the build and the demo need, and the extra
# ones named as arguments (make test adds the packaging tools, make fuzz
# clang). Quick when all are present; as non-root it only says what to run.
#
#   scripts/setup.sh [package ...]
set -euo pipefail

PACKAGES=(
  cmake make g++ pkg-config
  libthrift-dev thrift-compiler
  libboost-dev libboost-regex-dev libboost-date-time-dev nlohmann-json3-dev
  tcl8.6 tcl8.6-dev
  libgtest-dev
  python3 python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-matplotlib
  python3-tqdm python3-scipy
  libhdf5-dev python3-h5py python3-meshio
  libhiredis-dev redis-server haproxy
  "$@"
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
