#!/bin/sh
# The Debian package as CPack builds it from the build tree, and what it does
# once installed, always into scratch roots: nothing here touches the system.
#
#   package-test.sh build   BUILD DEB_DIR   cpack -G DEB into DEB_DIR
#   package-test.sh maintainer BUILD DEB_DIR  no package without a maintainer;
#                                           the package and its changelog name
#                                           the one given
#   package-test.sh copyright DEB_DIR       a machine-readable copyright file
#                                           with the licence of every library
#                                           compiled into the programs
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
# Who answers for the packages the tests build.
maintainer='QUAKREC package tests <package-tests@quakrec.invalid>'
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

case $mode in
build)
  build=$2 out=$3
  rm -rf "$out"
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" -D "CPACK_DEBIAN_PACKAGE_MAINTAINER=$maintainer" \
    >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; fail "cpack failed"; }
  package=$(deb "$out")
  [ -n "$package" ] || fail "no package in $out"
  dpkg-deb --info "$package"
  # Every dependency resolves on this Debian, as apt-get install ./quakrec_*.deb would see it.
  if command -v apt-get >/dev/null; then
    apt-get install --simulate --no-install-recommends "$package" >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; fail "apt-get would not install it"; }
  fi
  ;;
maintainer)
  build=$2 package=$(deb "$3")
  if cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" -D CPACK_DEBIAN_PACKAGE_MAINTAINER= \
       >"$scratch/cpack.log" 2>&1; then
    fail "cpack made a package without a maintainer"
  fi
  grep -q 'The package needs its maintainer: configure with' "$scratch/cpack.log" || { cat "$scratch/cpack.log"; fail "no word of the maintainer"; }
  [ "$(dpkg-deb -f "$package" Maintainer)" = "$maintainer" ] || fail "Maintainer: $(dpkg-deb -f "$package" Maintainer)"
  dpkg-deb --fsys-tarfile "$package" | tar -xOf - ./usr/share/doc/quakrec/changelog.gz | gzip -dc >"$scratch/changelog"
  grep -q "^ -- $maintainer  " "$scratch/changelog" || { cat "$scratch/changelog"; fail "the changelog is not signed by the maintainer"; }
  ;;
copyright)
  root=$scratch/root
  dpkg-deb -x "$(deb "$2")" "$root"
  copyright=$root/usr/share/doc/quakrec/copyright
  # The machine-readable form: a header paragraph with the format, then Files
  # paragraphs with their copyright and licence, each licence's text given in
  # the paragraph or in a stand-alone License paragraph.
  awk 'BEGIN { RS = ""; FS = "\n" }
       {
         split("", field); split("", text); name = ""
         for (i = 1; i <= NF; i++) {
           if ($i ~ /^ /) {
             if (name == "") { print "paragraph " NR " opens with a continuation line"; bad = 1 }
             text[name] = 1
             continue
           }
           if ($i !~ /^[A-Za-z][A-Za-z-]*:/) { print "not a field: " $i; bad = 1; continue }
           name = $i; sub(/:.*/, "", name)
           value = $i; sub(/^[^:]*: */, "", value)
           field[name] = value
         }
         if (NR == 1) {
           if (field["Format"] != "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/") { print "no Format in the header"; bad = 1 }
           next
         }
         if (!("License" in field)) { print "paragraph " NR " has no License"; bad = 1; next }
         if ("License" in text) given[field["License"]] = 1
         if ("Files" in field) {
           files++
           used[field["License"]] = 1
           if (!("Copyright" in field)) { print "paragraph " NR " has no Copyright"; bad = 1 }
         } else if (!("License" in text)) { print "the stand-alone licence " field["License"] " has no text"; bad = 1 }
       }
       END {
         if (files == 0) { print "no Files paragraph"; bad = 1 }
         for (l in used) if (!(l in given)) { print "no text of the licence " l; bad = 1 }
         exit bad
       }' "$copyright" || fail "the copyright file is not in the machine-readable form"
  # A program built with CLI11 holds the type names of its classes; CLI11's
  # licence asks for its notice beside the program.
  cli11=$(awk 'BEGIN { RS = "" } /CLI11/' "$copyright")
  for program in "$root"/usr/bin/*; do
    grep -q 'N3CLI' "$program" || continue
    name=$(basename "$program")
    case $cli11 in
      *"License: BSD-3-clause"*"Redistributions in binary form must reproduce"*"CLI11, in "*"$name"*"University of Cincinnati"*) ;;
      *) fail "$name holds CLI11, whose notice and licence the copyright file does not give" ;;
    esac
  done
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
