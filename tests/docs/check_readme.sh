#!/bin/bash
# The README stays a front door: at most about 150 lines, what the programs
# do on its first screen, and every path of the tree that it names exists.
# Usage: check_readme.sh SOURCE_DIR
set -eu
root=$1
readme=$root/README.md
status=0
lines=$(wc -l <"$readme")
[ "$lines" -le 150 ] || { echo "README.md has $lines lines (at most 150)" >&2; status=1; }
head -n 25 "$readme" | grep -q '\*\*varomgrmon\*\*' && head -n 25 "$readme" | grep -q '\*\*varotasks\*\*' ||
    { echo "README.md does not say what both programs do on its first screen" >&2; status=1; }
# Paths in code spans and link targets that begin with a folder of the tree.
top=$(cd "$root" && ls -A | tr '\n' '|')
while read -r path; do
    first=${path%%/*}
    case "|$top" in *"|$first|"*) ;; *) continue ;; esac
    [ "$first" = build ] && continue
    [ -e "$root/$path" ] || { echo "README.md names $path, which does not exist" >&2; status=1; }
done < <(grep -o -E '(`[^` ]+`|\]\([^)]+\))' "$readme" | sed -E 's/^`//; s/`$//; s/^\]\(//; s/\)$//' |
    grep '/' | grep -v -E '[*{]')
exit $status
