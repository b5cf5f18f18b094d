#!/usr/bin/env bash
# Kalmora.exe under Wine on an X display (Xvfb from ctest), driven with xdotool like a user would:
#   e2e.sh KALMORA_EXE PROBE_EXE WINE_RUN PREFIX SCREENSHOT_DIR
# A real script over a scratch directory, registry keys made through the API, "Aktion", every effect
# checked, "beenden"; then a refused erase and its error box; then "abbrechen".
set -euo pipefail

exe=$1 probe_exe=$2 wine_run=$3 prefix=$4 shots=$5
: "${DISPLAY:?needs an X display (run under xvfb-run)}"
mkdir -p "$shots"
# Always as the caller: the refused erase here is a missing directory, refused to root too, and Wine as
# another user could reach neither this X display's authority nor the scratch directory.
unset KALMORA_WINE_USER
export WINEPREFIX=$prefix

failures=0
pid=
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kalmora-e2e.XXXXXX")

cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  # Only this test's prefix: every Wine process in it, before Xvfb goes away under them.
  wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

say() { printf 'e2e: %s\n' "$*"; }
fail() {
  printf 'e2e: FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}
die() {
  printf 'e2e: FATAL: %s\n' "$*" >&2
  exit 1
}
expect_eq() {  # actual expected what
  if [ "$1" != "$2" ]; then fail "$3: got '$1', want '$2'"; fi
}

wine_q() { "$wine_run" --prefix "$prefix" "$@"; }
# The probe's report of one top-level window, without the CRs of the Windows console.
probe() { wine_q "$probe_exe" "$@" 2>/dev/null | tr -d '\r'; }
# Field N (1-based) of the report line of the window, or of the first child of CLASS whose text is TEXT.
window_field() { awk -F'\t' -v n="$2" '$1 == "window" { print $n }' <<<"$1"; }
# Through the environment, not -v: awk would turn the \xNN of the escaped texts into bytes.
child_field() {
  C=$2 T=$3 awk -F'\t' -v n="$4" '$1 == "child" && $2 == ENVIRON["C"] && $13 == ENVIRON["T"] { print $n; exit }' <<<"$1"
}
has_child() { [ -n "$(child_field "$1" "$2" "$3" 1)" ]; }

# Polls CMD until it succeeds, for at most SECONDS.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || die "timed out after ${seconds}s waiting for $what"
    sleep 0.2
  done
}

report=
main_shows() {  # main_shows BUTTON1_TEXT: the main window is there with Button1 reading that
  report=$(probe TForm1 Kalmora) || return 1
  has_child "$report" Button "$1"
}
box_report=
box_shows() { box_report=$(probe '#32770' Kalmora) && [ -n "$box_report" ]; }
box_gone() { ! probe '#32770' Kalmora >/dev/null; }
x_window_named_kalmora() { xdotool search --onlyvisible --name '^Kalmora$' >/dev/null; }
exited() { ! kill -0 "$pid" 2>/dev/null; }

click_child() {  # REPORT CLASS TEXT: a left click in the middle of that control, in screen coordinates
  local x y
  x=$(child_field "$1" "$2" "$3" 9)
  y=$(child_field "$1" "$2" "$3" 10)
  [ -n "$x" ] || die "no $2 '$3' to click"
  # No --sync: it waits for a motion event, which never comes when the pointer is already there (the
  # second press of Button1).
  xdotool mousemove "$x" "$y" sleep 0.1 click 1
}

start_kalmora() {  # in the current directory, which holds its script
  wine_q "$exe" &
  pid=$!
  wait_for 60 "the main window" main_shows Aktion
  # The X side: the window is found by its name, as a user's tool would find it.
  wait_for 10 "the X window named Kalmora" x_window_named_kalmora
}

expect_exit() {  # WHAT: the process ends, with code 0
  wait_for 20 "the program to end after $1" exited
  local code=0
  wait "$pid" || code=$?
  expect_eq "$code" 0 "exit code after $1"
  pid=
}

shot() {
  # Let the last repaint reach the X server first.
  sleep 0.5
  import -window root "$shots/$1"
  say "screenshot $shots/$1"
}

started=$SECONDS

# The prefix: Wine draws the frame itself (there is no window manager on Xvfb); no sound driver, whose
# probing for a device delays the error box's beep by many seconds. The keys to remove come from the
# fixture the Linux build's run starts from too, imported with the platform's own reg.
fixtures=$(cd "$(dirname "${BASH_SOURCE[0]}")/../fixtures" && pwd)
cat >"$scratch/setup.reg" <<'EOF'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Decorated"="N"

[HKEY_CURRENT_USER\Software\Wine\Drivers]
"Audio"=""
EOF
wine_q reg delete 'HKCU\Software\KalmoraE2E' /f >/dev/null 2>&1 || true
wine_q reg delete 'HKLM\Software\KalmoraE2E' /f >/dev/null 2>&1 || true
wine_q reg import "$(winepath -w "$scratch/setup.reg" 2>/dev/null)" >/dev/null 2>&1 || die "reg import failed"
wine_q reg import "$(winepath -w "$fixtures/e2e-registry.reg" 2>/dev/null)" >/dev/null 2>&1 ||
  die "reg import of the fixture failed"
key_exists() { wine_q reg query "$1" >/dev/null 2>&1; }
for key in 'HKCU\Software\KalmoraE2E\Tree\A\Deep' 'HKCU\Software\KalmoraE2E\Keep' \
  'HKLM\Software\KalmoraE2E\Machine\X\Y'; do
  key_exists "$key" || die "setup: $key was not created"
done
# Both roots' KalmoraE2E trees as the platform's export writes them, decoded to UTF-8 with LF line
# ends, as one file: the second export's header and blank line dropped. Each export gets a name of its
# own: Wine matches file names without case and would reuse an older file's.
exported_text() {
  local root part=0
  for root in HKCU HKLM; do
    part=$((part + 1))
    wine_q reg export "$root\\Software\\KalmoraE2E" "$(winepath -w "$scratch/export$part.reg" 2>/dev/null)" /y \
      >/dev/null 2>&1 || return 1
    if [ "$part" -eq 1 ]; then
      iconv -f UTF-16 -t UTF-8 "$scratch/export$part.reg" | tr -d '\r'
    else
      iconv -f UTF-16 -t UTF-8 "$scratch/export$part.reg" | tr -d '\r' | tail -n +3
    fi
  done
}

# ---- success path -------------------------------------------------------------------------------
ok=$scratch/ok
mkdir -p "$ok/sub"
cd "$ok"
printf 'one' >del1.txt
printf 'two' >del2.dat
chmod a-w del2.dat # read-only to Wine: the delete clears the mark first
printf 'three' >sub/del3.txt
printf 'stays' >keep.txt
head -c 2500 /dev/urandom >src.bin # 1024 + 1024 + 452
head -c 5000 /dev/urandom >dst.bin # longer than the source: must end up exactly as long
printf '[Keep]\r\na=1\r\n[Erase]\r\nb=2\r\n[Also]\r\nc=3\r\n' >cfg.ini
cat >Kalmora.ini <<'EOF'
[DeleteDat]
1=del1.txt
2=del2.dat
3=sub\del3.txt
[DeleteReg]
1=HKEY_CURRENT_USER
2=Software\KalmoraE2E\Tree
3=HKEY_LOCAL_MACHINE
4=Software\KalmoraE2E\Machine
[CopyDat]
1=src.bin
2=dst.bin
[DeleteIni]
1=.\cfg.ini
2=Erase
3=.\cfg.ini
4=Also
EOF

start_kalmora
say "Ready after $((SECONDS - started))s"

# The window as designed: outer bounds, frame, colour, icon, caption.
expect_eq "$(window_field "$report" 2)" TForm1 "window class"
expect_eq "$(window_field "$report" 4),$(window_field "$report" 5)" 193,107 "window position"
expect_eq "$(window_field "$report" 6)x$(window_field "$report" 7)" 268x99 "window outer size"
expect_eq "$(window_field "$report" 10)" sizeable,sysmenu,minimize,maximize, "window frame"
expect_eq "$(window_field "$report" 13)" Kalmora "window caption"
client_w=$(window_field "$report" 8)

# The controls: class, visibility, tab stop, geometry, font; z-order is tab order.
expect_eq "$(child_field "$report" Button Aktion 3) $(child_field "$report" Button Aktion 4)" "1 1" "Button1 visible, tab stop"
expect_eq "$(child_field "$report" Button Aktion 5),$(child_field "$report" Button Aktion 6),$(child_field "$report" Button Aktion 7),$(child_field "$report" Button Aktion 8)" 96,40,75,25 "Button1 bounds"
expect_eq "$(child_field "$report" Button abbrechen 3) $(child_field "$report" Button abbrechen 4)" "1 1" "Button2 visible, tab stop"
expect_eq "$(child_field "$report" Button abbrechen 5),$(child_field "$report" Button abbrechen 6),$(child_field "$report" Button abbrechen 7),$(child_field "$report" Button abbrechen 8)" 96,8,75,25 "Button2 bounds"
expect_eq "$(child_field "$report" Edit Memo1 3) $(child_field "$report" Edit Memo1 4)" "0 1" "Memo1 hidden, tab stop"
expect_eq "$(child_field "$report" Edit Memo1 5),$(child_field "$report" Edit Memo1 6),$(child_field "$report" Edit Memo1 7),$(child_field "$report" Edit Memo1 8)" 176,40,73,25 "Memo1 bounds"
expect_eq "$(child_field "$report" Static '' 3),$(child_field "$report" Static '' 5),$(child_field "$report" Static '' 6),$(child_field "$report" Static '' 7),$(child_field "$report" Static '' 8)" 1,32,16,3,13 "Label1 empty, at its designed bounds"
expect_eq "$(awk -F'\t' '$1 == "child" && $4 == 1 { printf "%s;", $13 }' <<<"$report")" "Aktion;abbrechen;Memo1;" "tab order"
shot win32-ready.png
# The client area shows the button face colour, left of the buttons and below the label.
origin=$(window_field "$report" 12)
pixel=$(convert "$shots/win32-ready.png" -format "%[hex:p{$((${origin%,*} + 10)),$((${origin#*,} + 60))}]" info:)
expect_eq "#${pixel:0:6}" "$(window_field "$report" 11)" "client background is the button face colour"

click_child "$report" Button Aktion
wait_for 30 "Done (Button1 reading beenden)" main_shows beenden
say "Done after $((SECONDS - started))s"
done_text='Die Einstellungen wurden zur\xfcckgesetzt!'
has_child "$report" Static "$done_text" || fail "Label1 does not read the success message in code page 1252: $report"
expect_eq "$(child_field "$report" Static "$done_text" 3),$(child_field "$report" Static "$done_text" 5),$(child_field "$report" Static "$done_text" 6)" 1,32,16 "Label1 visible at 32,16"
label_w=$(child_field "$report" Static "$done_text" 7)
label_h=$(child_field "$report" Static "$done_text" 8)
label_ink=$(child_field "$report" Static "$done_text" 12)
# Every drawn pixel of the message inside the client area; the blank after "!" may reach past it.
if [ -z "$label_w" ] || [ "$label_w" -le 3 ] || [ $((32 + label_ink)) -gt "$client_w" ]; then
  fail "Label1 not sized to its text inside the client area: width '$label_w', ink '$label_ink', client width $client_w"
fi
expect_eq "$label_h" 13 "Label1 text height"
# The size is the text's extent in MS Sans Serif, height -11, as measured here independently.
expect_eq "${label_w}x$label_h" "$(child_field "$report" Static "$done_text" 11)" "Label1 size against its text in the designed font"
expect_eq "$(child_field "$report" Button abbrechen 3)" 0 "Button2 hidden in Done"
shot win32-done.png

for f in del1.txt del2.dat sub/del3.txt; do [ ! -e "$f" ] || fail "DeleteDat: $f still exists"; done
[ -e keep.txt ] || fail "DeleteDat: keep.txt, not listed, is gone"
cmp -s src.bin dst.bin || fail "CopyDat: dst.bin is not an exact copy of src.bin ($(stat -c %s dst.bin) bytes)"
! key_exists 'HKCU\Software\KalmoraE2E\Tree' || fail "DeleteReg: HKCU\\Software\\KalmoraE2E\\Tree still exists"
! key_exists 'HKLM\Software\KalmoraE2E\Machine' || fail "DeleteReg: HKLM\\Software\\KalmoraE2E\\Machine still exists"
key_exists 'HKCU\Software\KalmoraE2E\Keep' || fail "DeleteReg: the sibling key Keep is gone"
if ! exported_text >"$scratch/after.txt"; then
  fail "DeleteReg: reg export of the remaining keys failed"
elif ! diff -u "$fixtures/e2e-registry-after.reg" "$scratch/after.txt" >&2; then
  fail "DeleteReg: the keys left differ from $fixtures/e2e-registry-after.reg"
fi
if grep -q -e '^\[Erase\]' -e '^b=2' -e '^\[Also\]' -e '^c=3' cfg.ini; then
  fail "DeleteIni: erased sections left in cfg.ini: $(tr '\r\n' ' |' <cfg.ini)"
fi
grep -q '^\[Keep\]' cfg.ini && grep -q '^a=1' cfg.ini || fail "DeleteIni: section Keep lost: $(tr '\r\n' ' |' <cfg.ini)"

say "effects checked after $((SECONDS - started))s"
click_child "$report" Button beenden
expect_exit '"beenden"'
say "ended by beenden after $((SECONDS - started))s"

# ---- a refused erase ----------------------------------------------------------------------------
bad=$scratch/bad
mkdir -p "$bad"
cd "$bad"
printf '[Gone]\r\nx=1\r\n[Other]\r\ny=2\r\n' >first.ini
printf '[Stay]\r\nz=3\r\n' >third.ini
cp third.ini third.orig
# A directory that does not exist: refused by the platform even to root.
cat >Kalmora.ini <<'EOF'
[DeleteIni]
1=.\first.ini
2=Gone
3=.\no-such-dir\x.ini
4=Any
5=.\third.ini
6=Stay
EOF

start_kalmora
say "Ready again after $((SECONDS - started))s"
click_child "$report" Button Aktion
wait_for 30 "the error box" box_shows
say "error box after $((SECONDS - started))s"
[ "$(xdotool search --onlyvisible --name '^Kalmora$' | wc -l)" -ge 2 ] || fail "no second X window named Kalmora"
expect_eq "$(awk -F'\t' '$1 == "child" && $2 == "Static" && $13 != "" { print $13; exit }' <<<"$box_report")" \
  'In .\x5cno-such-dir\x5cx.ini kann nicht geschrieben werden.' "error box text"
has_child "$box_report" Button OK || fail "error box has no OK button: $box_report"
report=$(probe TForm1 Kalmora)
expect_eq "$(window_field "$report" 3)" 0 "main window disabled under the error box"
shot win32-error.png

click_child "$box_report" Button OK
wait_for 15 "the error box to close" box_gone
main_shows Aktion || fail "Failed: Button1 no longer reads Aktion: $report"
expect_eq "$(window_field "$report" 3)" 1 "main window enabled again"
expect_eq "$(child_field "$report" Button abbrechen 3)" 0 "Button2 hidden in Failed"
has_child "$report" Static '' || fail "Failed: Label1 is not empty: $report"
if grep -q '^\[Gone\]' first.ini || ! grep -q '^\[Other\]' first.ini; then
  fail "DeleteIni before the refusal: first.ini is $(tr '\r\n' ' |' <first.ini)"
fi
cmp -s third.ini third.orig || fail "DeleteIni after the refusal: third.ini was touched"
shot win32-failed.png

probe --close TForm1 Kalmora >/dev/null || fail "could not close the window by its frame"
expect_exit "closing the frame in Failed"

# ---- "abbrechen" --------------------------------------------------------------------------------
cd "$scratch"
start_kalmora
click_child "$report" Button abbrechen
expect_exit '"abbrechen"'

say "finished in $((SECONDS - started))s with $failures failure(s)"
[ "$failures" -eq 0 ]
