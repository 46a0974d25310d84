#!/usr/bin/env bash
# Running the set-up again on a built tree must download, compile and configure nothing.
set -euo pipefail
out=$("$@" 2>&1)
if printf '%s\n' "$out" | grep -E '== (apt-get|installing|downloading|extracting|compiling|configuring)'; then
  echo "a second set-up run did work it should have skipped:"; printf '%s\n' "$out"; exit 1
fi
printf '%s\n' "$out" | grep -q 'ninja: no work to do' || { echo "a second set-up run rebuilt:"; printf '%s\n' "$out"; exit 1; }
echo "set-up is idempotent"
