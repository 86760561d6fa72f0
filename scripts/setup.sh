#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (idempotent, non-interactive),
# then configures and builds the project into ./build.
# Usage: scripts/setup.sh [extra cmake arguments...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev zlib1g-dev libminizip-dev libpcre3-dev liblzma-dev lzma-dev libbrotli-dev
  libcurl4-openssl-dev libssh2-1-dev libnghttp2-dev libc-ares-dev libasio-dev libboost-dev
  libpugixml-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssl libengine-gost-openssl libgcrypt20-dev xz-utils zip unzip python3 brotli bsdiff locales e2fsprogs curl time
  clang libclang-rt-14-dev llvm-14
  dnsmasq-base iproute2 gnutls-bin
  nginx tinyproxy vsftpd openssh-server openssh-client openssh-sftp-server samba stunnel4 python3-aiosmtpd
  socat tcpdump
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build_type=${BUILD_TYPE:-RelWithDebInfo}
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "$@"
cmake --build "$here/build" -j "$(nproc)"
