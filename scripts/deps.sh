#!/usr/bin/env bash
# Installs, with apt-get, what building and testing VORTEN needs and the machine lacks:
#   cmake g++ make                      the build
#   libgtest-dev libgmock-dev           the unit tests (GoogleTest)
#   python3-pexpect                     the end-to-end tests under real ptys
#   python3-pymodbus python3-serial     pymodbus as an independent master and slave; its serial
#   python3-serial-asyncio              client does not import without serial_asyncio
#   mandoc                              the lint of the manual pages
#   dpkg-dev file                       the .deb's library dependencies (dpkg-shlibdeps)
#   ser2net                             a serial device server for the network line tests
#   strace                              the end-to-end test that sends a break in mid-save
#   tshark                              captures read back as Wireshark decodes them
# (scripts/fuzz.sh installs clang for the fuzz targets itself.)
set -euo pipefail
packages=(cmake g++ make libgtest-dev libgmock-dev python3-pexpect
          python3-pymodbus python3-serial python3-serial-asyncio mandoc dpkg-dev file ser2net strace
          tshark)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
# tshark's package asks whether users outside the wireshark group may capture: no, unasked.
echo "wireshark-common wireshark-common/install-setuid boolean false" |
  $sudo debconf-set-selections
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
