#!/bin/sh
# Formats every manual page of DIR as man and groff do, with every warning on;
# any warning fails. Exit 77 (skipped) without groff.
set -u
dir=$1
command -v groff >/dev/null || { echo "groff not found: manual pages not checked"; exit 77; }
status=0
for page in "$dir"/*.1; do
  warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
  if command -v man >/dev/null; then
    warnings="$warnings$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)"
  fi
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings"
    status=1
  fi
done
exit $status
