#!/bin/sh
# The Debian package as CPack builds it from the build tree, and what it does
# once installed, always into scratch roots: nothing here touches the system.
#
#   package-test.sh build   BUILD DEB_DIR   cpack -G DEB into DEB_DIR
#   package-test.sh lintian DEB_DIR         no lintian error (77: no lintian)
#   package-test.sh demo    DEB_DIR         the demo from the unpacked package
#   package-test.sh scripts DEB_DIR         install, remove and purge with the
#                                           maintainer scripts in a scratch root
#   package-test.sh unit    DEB_DIR         systemd-analyze verify on the
#                                           package's unit (77: no systemd-analyze)
#   package-test.sh logrotate DEB_DIR       the package's log rotation on a
#                                           scratch /var/lib/quakrec (77: none)
set -eu
mode=$1
fail() { echo "package test: $*" >&2; exit 1; }
deb() { ls "$1"/quakrec_*.deb 2>/dev/null | head -n 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

case $mode in
build)
  build=$2 out=$3
  rm -rf "$out"
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; fail "cpack failed"; }
  package=$(deb "$out")
  [ -n "$package" ] || fail "no package in $out"
  dpkg-deb --info "$package"
  # Every dependency resolves on this Debian, as apt-get install ./quakrec_*.deb would see it.
  if command -v apt-get >/dev/null; then
    apt-get install --simulate --no-install-recommends "$package" >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; fail "apt-get would not install it"; }
  fi
  ;;
lintian)
  command -v lintian >/dev/null || { echo "lintian not found: package not checked"; exit 77; }
  lintian --fail-on error "$(deb "$2")"
  ;;
demo)
  root=$scratch/root work=$scratch/work
  dpkg-deb -x "$(deb "$2")" "$root"
  for file in usr/bin/quakrec usr/bin/rbooter usr/bin/quakrec-stations usr/bin/quakrec-read usr/bin/quakrec-export \
              usr/bin/quakrec-web usr/share/man/man1/quakrec-web.1.gz \
              usr/share/man/man1/quakrec.1.gz usr/lib/sysusers.d/quakrec.conf etc/logrotate.d/quakrec \
              usr/lib/systemd/system/quakrec@.service \
              usr/share/doc/quakrec/copyright usr/share/doc/quakrec/examples/demo/QUAKREC.INP; do
    [ -e "$root/$file" ] || fail "$file is not in the package"
  done
  mkdir -p "$work/screens"
  cp "$root"/usr/share/doc/quakrec/examples/demo/* "$work"/
  cd "$work"
  "$root/usr/bin/quakrec-stations" build -o STATION.@@@ stations.csv
  QUAKREC_PLATFORM=PLATFORM.INI "$root/usr/bin/quakrec" QUAKREC.INP >run.out 2>&1 || true
  grep -q '\.\.\.\.\. End of session \.\.\.\.\.' [0-9]*.LOG || { cat run.out; fail "the demo did not end in order"; }
  ls ./*.WVM >/dev/null 2>&1 || fail "the demo wrote no event file"
  "$root/usr/bin/quakrec-read" --quiet ./*.WVM ./*.CLM INDEX.@@@ || fail "quakrec-read found faults in what the demo wrote"
  ;;
scripts)
  root=$scratch/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  touch "$root/var/lib/dpkg/status"
  # The root holds no libraries, so dependencies are not checked here (the
  # build step checks them against this system).
  dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg $*"; }; }
  dpkg_root -i "$(deb "$2")"
  grep -q '^quakrec:x:[0-9]*:[0-9]*:[^:]*:/var/lib/quakrec:/usr/sbin/nologin$' "$root/etc/passwd" || fail "postinst made no system user"
  grep -q '^quakrec:' "$root/etc/group" || fail "postinst made no group"
  dpkg_root -r quakrec
  [ ! -e "$root/usr/bin/quakrec" ] || fail "remove left the program"
  [ -e "$root/etc/logrotate.d/quakrec" ] || fail "remove took the configuration"
  dpkg_root -P quakrec
  [ ! -e "$root/etc/logrotate.d/quakrec" ] || fail "purge left the configuration"
  grep -q '^quakrec:' "$root/etc/passwd" || fail "purge removed the system user, whose files stay"
  ;;
unit)
  command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: unit not verified"; exit 77; }
  root=$scratch/root
  dpkg-deb -x "$(deb "$2")" "$root"
  # The programs are in the scratch root, not in /usr/bin; all else is as shipped.
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$root/usr/lib/systemd/system/quakrec@.service" >"$scratch/quakrec@.service"
  grep -q "^ExecStart=$root/usr/bin/quakrec " "$scratch/quakrec@.service" || fail "the unit does not start /usr/bin/quakrec"
  MANPATH=$root/usr/share/man systemd-analyze verify "$scratch/quakrec@.service" >"$scratch/verify.log" 2>&1 || { cat "$scratch/verify.log"; fail "systemd-analyze verify"; }
  if [ -s "$scratch/verify.log" ]; then cat "$scratch/verify.log"; fail "systemd-analyze verify warns"; fi
  # The sandbox stays as tight as it is: an exposure of 1.5 as systemd rates it.
  systemd-analyze security --offline=true --threshold=15 "$scratch/quakrec@.service" >"$scratch/security.log" 2>&1 || { cat "$scratch/security.log"; fail "the sandbox is looser than it was"; }
  ;;
logrotate)
  command -v logrotate >/dev/null || { echo "logrotate not found: log rotation not checked"; exit 77; }
  root=$scratch/root data=$scratch/var/lib/quakrec
  dpkg-deb -x "$(deb "$2")" "$root"
  sed -e "s|/var/lib/quakrec|$data|g" -e "s|su quakrec quakrec|su $(id -un) $(id -gn)|" \
    "$root/etc/logrotate.d/quakrec" >"$scratch/quakrec.logrotate"
  mkdir -p "$data/obsv"
  cd "$data/obsv"
  echo today >261225.LOG
  echo two days ago >261223.LOG && touch -d '2 days ago' 261223.LOG
  echo recorded >251101.WVM && touch -d '400 days ago' 251101.WVM
  echo a month ago | gzip >261125.LOG.1.gz && touch -d '30 days ago' 261125.LOG.1.gz
  echo over a year ago | gzip >251120.LOG.1.gz && touch -d '400 days ago' 251120.LOG.1.gz
  # As if the last daily run had been a week ago.
  last=$(date -d '7 days ago' +%Y-%m-%d-%H:%M:%S)
  printf 'logrotate state -- version 2\n"%s" %s\n"%s" %s\n' \
    "$data/obsv/261225.LOG" "$last" "$data/obsv/261223.LOG" "$last" >"$scratch/state"
  logrotate -s "$scratch/state" "$scratch/quakrec.logrotate"
  [ "$(ls | tr '\n' ' ')" = "251101.WVM 261125.LOG.1.gz 261223.LOG.1.gz 261225.LOG " ] || fail "after rotation: $(ls | tr '\n' ' ')"
  [ "$(gzip -dc 261223.LOG.1.gz)" = "two days ago" ] || fail "the compressed log is not the log"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
