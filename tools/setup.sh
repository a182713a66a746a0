#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the test locale.
# Idempotent: asks apt only for what is missing, and runs `apt-get update` at most once.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config binutils python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev
  libssl-dev ca-certificates libcjson-dev
  glslang-dev glslang-tools spirv-tools libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers
  xvfb x11-apps xauth xdotool
  locales
  gcc-powerpc64-linux-gnu binutils-powerpc64-linux-gnu libc6-dev-ppc64-cross qemu-user
  clang libclang-rt-dev
  libsquish-dev
  libavcodec-dev libavutil-dev ffmpeg libstb-dev libfreetype-dev fonts-dejavu-core libpng-dev libjpeg-dev imagemagick
  libavformat-dev libswscale-dev libswresample-dev
  libimgui-dev libcurl4-openssl-dev libgl1 libglx-mesa0 libgl1-mesa-dri openssl
  libcairo2-dev libpango1.0-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The settings tests write numbers under a comma-decimal locale; it must really exist.
need_locale=0
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  need_locale=1
fi

if [ ${#missing[@]} -eq 0 ] && [ $need_locale -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]:-none}; missing locale de_DE.UTF-8: $need_locale" >&2
  echo "setup: run as root, or with sudo:" >&2
  [ ${#missing[@]} -gt 0 ] && echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  [ $need_locale -eq 1 ] && echo "  sudo localedef -i de_DE -c -f UTF-8 de_DE.UTF-8" >&2
  exit 1
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ $need_locale -eq 1 ]; then
  echo "setup: generating de_DE.UTF-8"
  localedef -i de_DE -c -f UTF-8 de_DE.UTF-8
fi
