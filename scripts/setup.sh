#!/usr/bin/env bash
# Installs every build and test dependency of brenx from Debian packages. Idempotent and quiet:
# packages already present are not fetched again.
set -euo pipefail

PACKAGES=(
    g++ cmake make ninja-build pkg-config ccache
    libgtest-dev libgmock-dev
    nlohmann-json3-dev libqrcodegencpp-dev libargon2-dev libssl-dev libboost-dev
    clang libclang-rt-14-dev
    wireguard-go wireguard-tools iproute2 iputils-ping procps iperf3 socat
    openssl ca-certificates python3 python3-argon2 python3-clang-14 tcpdump zbar-tools
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    echo "setup: installing ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
