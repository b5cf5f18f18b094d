#!/usr/bin/env python3
"""Writes the seed corpora: real-looking INI files for profile_fuzz and ini_fuzz, encoded scripts for reset_fuzz.

reset_fuzz decodes bytes into a script (see Decode in reset_fuzz.cpp): byte 0 = line ends and BOM,
then H(n) = header n, N(n) = noise line n, E(key, value, spelling) = one entry. Indices refer to the
tables kHeaders, kNoise, kKeys, kValues and kDecorations there.
"""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))

def H(n): return bytes([n])
def N(n): return bytes([0x10 + n])
def E(k, v, d=0): return bytes([0x20 + k, v, d])

DAT, REG, COPY, INI = 0, 1, 2, 3
A, DOT_A, B, EMPTY, RO, HARD, C, C2, C3, D_ABS, LINK, D, RO_INI, DANGLING, GONE, FIFO, DIR, SUB, \
    SCRIPT, DOT_SCRIPT, MISSING, NODIR, NEW, NONE, SEC1, SEC1_UP, SEC2, OTHER, S_DAT, S_COPY, \
    HKCU, HKLM, HKU, HKCR, HKCC, HKDD, HKU_LOW, FZ, FZ_A, BS_FZ_A, FZ_A_B_LOW, FZ_C, WIDE, BS, BSBS, \
    FZ_BSBS_A = range(46)

reset_seeds = {
    "all-four-sections": b"\x00" + H(DAT) + E(0, NEW) + E(1, MISSING) + H(REG) + E(0, HKCU) + E(1, FZ_A) +
        E(2, HKLM) + E(3, FZ) + H(COPY) + E(0, A) + E(1, B) + H(INI) + E(0, C) + E(1, SEC1) + E(2, LINK) + E(3, SEC2),
    "crlf-bom-quoted": b"\x05" + N(0) + H(COPY) + E(12, A, 3) + E(13, GONE, 3) + N(1) + H(DAT) + E(6, RO, 2),
    "odd-and-reversed": b"\x02" + H(INI) + E(0, D_ABS) + E(1, SEC1) + E(2, C3) + H(COPY) + E(4, EMPTY) + E(5, DANGLING) +
        E(6, FIFO) + H(DAT) + E(0, HARD),
    "registry-roots": b"\x00" + H(5) + E(0, HKU_LOW) + E(1, FZ) + E(2, BS) + E(3, FZ_C) + E(4, HKLM) + E(5, BSBS) +
        E(6, HKCU) + E(7, WIDE) + E(8, NONE) + E(9, BS_FZ_A),
    "self-naming": b"\x01" + H(DAT) + E(0, DOT_SCRIPT) + E(1, A) + H(COPY) + E(0, B) + E(1, SCRIPT) +
        H(INI) + E(0, SCRIPT) + E(1, S_DAT),
    "refused-erase": b"\x00" + H(INI) + E(0, C) + E(1, SEC1_UP) + E(2, RO_INI) + E(3, SEC1) + E(4, D) + E(5, SEC2),
    "same-file-copies": b"\x00" + H(6) + E(0, A, 1) + E(1, DOT_A, 1) + E(2, C, 1) + E(3, C2, 1) + E(4, HARD) + E(5, A) +
        E(6, DIR) + E(7, B) + E(8, B) + E(9, SUB),
    "duplicates-and-noise": b"\x08" + H(4) + E(4, A) + E(4, B) + N(3) + E(14, C) + E(6, D) + H(9) + E(7, RO) +
        N(6) + E(8, LINK) + N(4) + H(7) + E(6, NODIR) + E(7, OTHER) + N(7) + H(8) + E(0, A),
}

profile_seeds = {
    "script.ini": b"[DeleteDat]\r\n1=C:\\Temp\\a.txt\r\n2=\"C:\\x y\\b.txt\"\r\n\r\n[DeleteReg]\r\n1=HKEY_CURRENT_USER\r\n"
        b"2=Software\\Kalmora\\Cache\r\n[CopyDat]\r\nQuelle=default.cfg\r\nZiel=current.cfg\r\n"
        b"[DeleteIni]\r\n1=app.ini\r\n2=Window\r\n",
    "rules.ini": b"  a  =  C:\\x y\\a.txt  \nmy key = a  b\t c\n[ DeleteDat ]\n;a=1\n#a=1\na=b=c\n=value\nk\x00ey=1\n"
        b"[Delete]Ini]\nx=\"\"x\"\"\n[DeleteDat\ny='q'\n[deletedat]\nKey=1\nKEY=2\n[]\ne=1\n[b]=y\n",
    "lone-cr.ini": b"\xef\xbb\xbf[Sec]\rk=v\r\r\n[Other]\x1a\rq=\"abc'\r",
    "utf16le.ini": "\ufeff[DeleteDat]\r\n1=\u00fcber.txt\r\n[CopyDat]\r\na=b\r\n".encode("utf-16-le"),
    "utf16be.ini": "\ufeff[DeleteIni]\n1=x.ini\n2=S\n".encode("utf-16-be"),
    "long-value.ini": b"[DeleteDat]\n1=" + b"v" * 2047 + b"\n2=\"" + b"q" * 2047 + b"\"\n3=" + b"w" * 3000 + b"\n",
    "long-list.ini": b"[DeleteDat]\n" + b"".join(b"key%05d=x\n" % i for i in range(2000)),
}

def list_needing(need):
    """A [DeleteDat] section whose key list needs exactly need bytes: names, their NULs, one more NUL."""
    names, total = [], 1
    while need - total > 20:
        names.append(b"key%05d" % len(names))
        total += len(names[-1]) + 1
    names.append(b"k" * (need - total - 1))
    return b"[DeleteDat]\n" + b"".join(name + b"=x\n" for name in names)

# ini_fuzz reads the same kind of text; besides, lists and values right at the engine's buffer sizes.
ini_seeds = dict(profile_seeds)
ini_seeds.update({
    "list-fits.ini": list_needing(16383),
    "list-one-over.ini": list_needing(16384),
    "value-at-sizes.ini": b"[CopyDat]\n" + b"".join(b"%d=" % n + b"v" * n + b"\n" for n in (2046, 2047, 2048)),
})

def write(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)

write(os.path.join(here, "corpus", "reset_fuzz"), reset_seeds)
write(os.path.join(here, "corpus", "profile_fuzz"), profile_seeds)
write(os.path.join(here, "corpus", "ini_fuzz"), ini_seeds)
