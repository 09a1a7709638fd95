#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: when all
# packages are present it returns without touching apt.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev llvm-14
  # libraries
  nlohmann-json3-dev libyaml-cpp-dev libprotobuf-dev protobuf-compiler
  libcpp-httplib-dev libmicrohttpd-dev libcurl4-openssl-dev libmosquitto-dev libpaho-mqttpp-dev libpaho-mqtt-dev
  libssl-dev libserialport-dev libx11-dev libxext-dev libxinerama-dev
  libpng-dev libpugixml-dev libfmt-dev zlib1g-dev libbrotli-dev
  # programs the services start on the cabinet (v4l2-ctl for the camera preview)
  v4l-utils
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients xvfb ffmpeg mpv librsvg2-bin socat wrk
  fonts-dejavu-core fonts-dejavu-extra
  prometheus-node-exporter procps bc curl python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
