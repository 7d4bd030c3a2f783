#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12 packages.
# Idempotent: when everything is present it returns without touching apt.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format
  clang-14 libfuzzer-14-dev lld-14 lld
  libsqlite3-dev sqlite3
  nlohmann-json3-dev
  libcurl4-openssl-dev
  libboost-dev
  libbrotli-dev
  libssl-dev
  libarchive-dev
  libicu-dev
  libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev librapidcheck-dev
  ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev
  libxtst-dev
  xvfb xauth dbus-x11
  zip unzip python3
  xdg-utils libglib2.0-bin
  libjs-marked node-dompurify
  # Chinese text (the built-in prompt, chats) on a machine without CJK fonts
  fonts-wqy-microhei
  # Emoji (the agent presets' icons, emoji in names and chats)
  fonts-noto-color-emoji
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

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
