#!/bin/sh
# Installs every Debian 12 package that building, testing and packaging
# Melvra needs (the line of clang: the thread-rule check and clang-tidy in
# CI, and the fuzz preset's compiler; the last line: the Debian package and
# its checks, and rsvg-convert for scripts/render-icons.sh).
# Run as root (or through sudo). Safe to run again.
set -eu

PACKAGES="
build-essential cmake ninja-build pkg-config
libboost1.81-dev
libssl-dev
libcurl4-openssl-dev ca-certificates
nlohmann-json3-dev libfmt-dev
libsqlite3-dev liblmdb-dev
libidn2-dev
libmimalloc-dev
esbuild
libbrotli-dev libpng-dev libjpeg62-turbo-dev libwebp-dev libtag1-dev libkissfft-dev
libpulse-dev pulseaudio pulseaudio-utils
libgtest-dev libgmock-dev libbenchmark-dev
librust-url-dev
libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
iproute2 curl
nginx-light wrk ffmpeg
libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev
libx11-dev libxtst-dev
xvfb xauth dbus libgl1-mesa-dri openbox
gstreamer1.0-tools gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
clang-16 clang-tidy-16
file lintian appstream desktop-file-utils shared-mime-info libglib2.0-bin x11-utils librsvg2-bin
"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends $PACKAGES
