#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when some are missing.
# As root it runs apt-get; otherwise it prints the command to run and fails.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ make
  python3 python3-dev python3-pytest
  libasio-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev librust-blake3-dev nlohmann-json3-dev libutf8proc-dev libsqlite3-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  clang-14 libclang-rt-14-dev b3sum python3-grpcio ngtcp2-server ngtcp2-client openssl
  iproute2 nftables libnatpmp-dev libminiupnpc-dev miniupnpd-nftables
)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages. Run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
