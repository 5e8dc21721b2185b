#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with. Idempotent:
# it does nothing when they are already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-charts-dev qt6-serialport-dev libqt6opengl6-dev
  libasound2-dev libasound2-plugins alsa-utils
  libfec-dev libfec0
  libjpeg-dev
  libgtest-dev libgmock-dev
  xvfb xauth
  tzdata fonts-dejavu-core fontconfig
  pulseaudio pulseaudio-utils iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
