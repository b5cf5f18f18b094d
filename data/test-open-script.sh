#!/bin/sh
# The launcher, with names a file manager may hand it: each case gives the argument and the folder
# Kalmora must start in (byte for byte), or "refused". The program it starts records its directory.
#   test-open-script.sh OPEN-SCRIPT.IN
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|@KALMORA_PROGRAM@|$work/record-cwd|" "$1" >"$work/open-script"
printf '#!/bin/sh\npwd -P >"$KALMORA_TEST_CWD"\n' >"$work/record-cwd"
chmod +x "$work/open-script" "$work/record-cwd"
export KALMORA_TEST_CWD="$work/cwd"
nl='
'
failures=0
# check ARGUMENT EXPECTED: run from $work/root with CDPATH pointing at a decoy tree.
check() {
  rm -f "$KALMORA_TEST_CWD"
  status=0
  (cd "$work/root" && CDPATH="$work/decoy" "$work/open-script" "$1") 2>"$work/err" || status=$?
  if [ "$2" = refused ]; then
    if [ "$status" -ne 2 ] || [ -e "$KALMORA_TEST_CWD" ] || [ ! -s "$work/err" ]; then
      printf 'FAIL: %s: not refused (status %s)\n' "$1" "$status"
      failures=$((failures + 1))
    fi
    return
  fi
  printf '%s\n' "$2" >"$work/expected"
  if [ "$status" -ne 0 ] || ! cmp -s "$work/expected" "$KALMORA_TEST_CWD"; then
    printf 'FAIL: %s: status %s, started in: ' "$1" "$status"
    cat "$KALMORA_TEST_CWD" 2>/dev/null || echo "(not started)"
    failures=$((failures + 1))
  fi
}
root=$(cd "$work" && pwd -P)/root
mkdir -p "$root" "$work/decoy"
for folder in "a folder" "evil" "evil$nl" "evil$nl$nl" "it's \"q\" \$HOME \\" "-n" "--" "Grüße ä" "$(printf 'bad\377byte')" \
              "real/sub"; do
  mkdir -p "$root/$folder" "$work/decoy/$folder"
  : >"$root/$folder/Kalmora.ini"
done
: >"$root/Kalmora.ini"
ln -s real/sub "$root/link"

check "$root/a folder/Kalmora.ini" "$root/a folder"
check "$root/evil$nl/Kalmora.ini" "$root/evil$nl"
check "$root/evil$nl$nl/Kalmora.ini" "$root/evil$nl$nl"
check "$root/evil/Kalmora.ini" "$root/evil"
check "$root/it's \"q\" \$HOME \\/Kalmora.ini" "$root/it's \"q\" \$HOME \\"
check "$root/Grüße ä/Kalmora.ini" "$root/Grüße ä"
check "$root/$(printf 'bad\377byte')/Kalmora.ini" "$root/$(printf 'bad\377byte')"
# Relative, starting with a dash, with a folder of that name in CDPATH too.
check "-n/Kalmora.ini" "$root/-n"
check "--/Kalmora.ini" "$root/--"
check "Kalmora.ini" "$root"
check "/Kalmora.ini" "/"
check "$root//Kalmora.ini" "$root"
# Through a link and up: where the system finds the file, not where the spelling seems to point.
check "$root/link/../Kalmora.ini" "$root/real"

check "$root/evil/Kalmora.ini$nl" refused
check "$root/evil$nl/Kalmora.ini$nl" refused
check "$root/evil/kalmora.ini" refused
check "$root/evil/Kalmora.ini " refused
check "$root/evil/ Kalmora.ini" refused
check "$root/evil/other.ini" refused
check "$root/evil/" refused
check "$root/evil/Kalmora.ini/" refused
check "" refused

# The argument count.
for args in 0 2; do
  status=0
  if [ "$args" -eq 0 ]; then "$work/open-script" 2>/dev/null || status=$?; else
    "$work/open-script" "$root/Kalmora.ini" "$root/evil/Kalmora.ini" 2>/dev/null || status=$?; fi
  [ "$status" -eq 2 ] || { echo "FAIL: $args arguments: status $status"; failures=$((failures + 1)); }
done

[ "$failures" -eq 0 ] && echo "open-script: every case passed"
exit "$failures"
