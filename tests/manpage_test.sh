#!/usr/bin/env bash
# The manual page renders with no warning from groff or man, and documents every
# message the tool can print.
set -euo pipefail
page=$1
messages=$2   # A file with one message per line.

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "groff warnings:"; echo "$warnings"; exit 1; }
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "man warnings:"; echo "$warnings"; exit 1; }

text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b | tr -s ' ')
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" DIAGNOSTICS ENVIRONMENT FILES EXAMPLES CAVEATS; do
  grep -q "^$section\$" <<<"$text" || { echo "missing section $section"; exit 1; }
done
while IFS= read -r m; do
  grep -qF -- "$m" <<<"$text" || { echo "message not documented: $m"; exit 1; }
done <"$messages"
echo "manual page ok"
