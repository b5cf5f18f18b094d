#!/usr/bin/env bash
# What a resource reader sees of Kalmora.exe: the icon MAINICON, the version record, system DLLs only.
#   resources.sh KALMORA_EXE OBJDUMP
set -euo pipefail
exe=$1 objdump=$2
failures=0
fail() {
  printf 'resources: FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# One file: nothing but the system's own DLLs.
while read -r dll; do
  case "${dll,,}" in
    kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | msvcrt.dll) ;;
    *) fail "imports $dll" ;;
  esac
done < <("$objdump" -p "$exe" | awk '/DLL Name:/ { print $3 }')

listing=$(wrestool -l "$exe")
grep -q -- "--type=14 --name='MAINICON' .*type=group_icon" <<<"$listing" || fail "no icon group MAINICON: $listing"
grep -q -- "--type=16 --name=1 .*type=version" <<<"$listing" || fail "no version record: $listing"

# The fixed part of the version record, after its signature 0xFEEF04BD: file and product version as
# 16-bit words, most significant first within each 32-bit half.
record=$(wrestool -x --raw --type=16 "$exe" | od -An -v -tx1 | tr -s ' \n' ' ')
fixed=$(sed -n 's/.* bd 04 ef fe \(\([0-9a-f][0-9a-f] \)\{20\}\).*/\1/p' <<<"$record")
read -r -a b <<<"$fixed"
[ "${#b[@]}" -eq 20 ] || { fail "no fixed version info"; exit 1; }
word() { printf '%d' "0x${b[$1 + 1]}${b[$1]}"; }
file_version="$(word 6).$(word 4).$(word 10).$(word 8)"
product_version="$(word 14).$(word 12).$(word 18).$(word 16)"
[ "$file_version" = 1.2.0.0 ] || fail "file version $file_version"
[ "$product_version" = 1.0.0.0 ] || fail "product version $product_version"
# German (Germany), code page 1252: the string block's name and the translation 0x0407, 0x04E4.
strings=$(wrestool -x --raw --type=16 "$exe" | strings -el)
grep -qx 040704E4 <<<"$strings" || fail "no string block 040704E4"
grep -q ' 07 04 e4 04 *$' <<<"$record" || fail "translation is not 0x0407, 1252"
for value in 1.2.0.0 1.0.0.0; do grep -qx "$value" <<<"$strings" || fail "version string $value missing"; done

[ "$failures" -eq 0 ] && echo "resources: icon, version record and imports as expected"
