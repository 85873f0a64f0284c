#!/usr/bin/python3
"""The front end's web font: a WOFF2 subset of Noto Sans SC and its licence text; and the word
mark, its letters as outlines.

  scripts/web-font.py            writes web/shell/fonts/NotoSansSC-VF-subset.woff2,
                                 web/public/fonts/OFL-NotoSansSC.txt and web/public/wordmark.svg
                                 from Debian's fonts-noto-cjk
  scripts/web-font.py --check    fails when a character of the front end's sources that the font
                                 has is missing from the committed subset, or when the word mark
                                 holds text

Debian ships no variable build of the family, so the subset is cut from the Regular face of the
CJK collection (the face whose family name is "Noto Sans CJK SC"), the one weight the pages use.
It holds the characters of the front end's sources and the fixed ranges below, nothing more: the
text people type (novels, titles) is drawn by an installed CJK face, which the style sheet asks
for first, and by the system's fallback fonts otherwise. The word mark is shown
through <img>, where the page's web fonts do not reach: its letters are outlines of the Bold
face. Needs Debian's fonttools and python3-brotli; run it with the system Python.
"""

import argparse
import io
import os
import re
import sys
from pathlib import Path

from fontTools import subset
from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTCollection, TTFont

ROOT = Path(__file__).resolve().parent.parent
WEB = ROOT / "web"
SUBSET_PATH = WEB / "shell" / "fonts" / "NotoSansSC-VF-subset.woff2"
LICENCE_PATH = WEB / "public" / "fonts" / "OFL-NotoSansSC.txt"
WORDMARK_PATH = WEB / "public" / "wordmark.svg"

COLLECTION = Path("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc")
BOLD_COLLECTION = Path("/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc")
FAMILY = "Noto Sans CJK SC"
DEBIAN_COPYRIGHT = Path("/usr/share/doc/fonts-noto-cjk/copyright")
GENERATOR = "scripts/web-font.py"

# Front-end sources whose characters the page may show; tests are not shipped.
SOURCE_SUFFIXES = {".ts", ".vue", ".html", ".json", ".css"}
TEST_NAME = re.compile(r"\.(test|spec)\.ts$")

# Name records kept in the subset: the standard names plus trademark, licence and licence URL.
KEPT_NAME_IDS = [0, 1, 2, 3, 4, 5, 6, 7, 13, 14]
# OpenType language systems kept in the layout tables.
LANGUAGES = ("dflt", "ZHS")


def fixed_ranges():
    """Code points every page may need whatever its sources say."""
    cps = set(range(0x20, 0x7F))  # printable ASCII
    cps |= set(range(0xA0, 0x100))  # Latin-1 punctuation and signs
    cps |= set(range(0x2010, 0x2028))  # dashes, curly quotation marks, bullet, ellipsis
    cps |= set(range(0x3000, 0x3040))  # CJK symbols and punctuation
    cps |= set(range(0xFF01, 0xFF5F))  # full-width forms
    cps |= set(range(0xFFE0, 0xFFE7))  # full-width signs (yuan, pound, ...)
    return cps


def source_files():
    for path in sorted(WEB.rglob("*")):
        if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
            continue
        if TEST_NAME.search(path.name) or "node_modules" in path.parts:
            continue
        yield path


def source_code_points():
    """Every character of the front end's sources, with the first file that uses it."""
    used = {}
    for path in source_files():
        for ch in path.read_text(encoding="utf-8"):
            cp = ord(ch)
            if cp > 0x7E and cp not in used:
                used[cp] = path.relative_to(ROOT).as_posix()
    return used


# The word mark: its text, size, letter spacing, baseline and gradient, in pixels.
WORDMARK_TEXT = "VELORA"
WORDMARK_WIDTH, WORDMARK_HEIGHT = 320, 64
WORDMARK_FONT_SIZE = 52
WORDMARK_SPACING = 6
WORDMARK_BASELINE = 48
WORDMARK_GRADIENT = ("#60a5fa", "#a78bfa")


def open_face(collection_path=COLLECTION, wanted="Regular"):
    """The face of a collection whose family name is "Noto Sans CJK SC", in the style wanted."""
    if not collection_path.exists():
        sys.exit(f"{collection_path} is missing: install the Debian package fonts-noto-cjk")
    collection = TTCollection(str(collection_path), lazy=True)
    for index, face in enumerate(collection.fonts):
        name = face["name"]
        family = name.getDebugName(16) or name.getDebugName(1)
        style = name.getDebugName(17) or name.getDebugName(2)
        if family == FAMILY and style == wanted:
            # That face opened on its own, for the subsetter to change.
            return TTFont(str(collection_path), fontNumber=index, recalcTimestamp=False)
    sys.exit(f'{collection_path} has no face "{FAMILY}" {wanted}')


def write_atomically(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def layout_scripts(font):
    tags = set()
    for table in ("GSUB", "GPOS"):
        if table in font:
            tags |= {r.ScriptTag.strip() for r in font[table].table.ScriptList.ScriptRecord}
    return sorted(tags)


def build_subset(font, code_points):
    options = subset.Options()
    options.flavor = "woff2"
    options.name_IDs = KEPT_NAME_IDS
    options.name_languages = [0x0409]
    options.notdef_outline = True
    options.recalc_timestamp = False
    # fonttools' default features (ccmp, locl, kern, mark, liga, ...) already hold the vertical
    # ones (vert, vrt2, vkrn, vpal); the CJK widths and proportional spacing are asked for too.
    options.layout_features = list(options.layout_features) + ["fwid", "hwid", "halt", "palt"]
    # The page is Simplified Chinese: every script keeps its default and its Simplified Chinese
    # language system. The Japanese, Korean and Traditional Chinese systems go, and with them
    # the regional glyph variants their 'locl' lookups reach (about 3,300 glyphs).
    options.layout_scripts = [f"{tag}.{lang}" for tag in layout_scripts(font) for lang in LANGUAGES]
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=sorted(code_points))
    subsetter.subset(font)
    out = io.BytesIO()
    font.flavor = "woff2"
    font.save(out)
    return out.getvalue()


def licence_text(font):
    """The font's own copyright line, then the SIL Open Font License 1.1 as Debian records it."""
    if not DEBIAN_COPYRIGHT.exists():
        sys.exit(f"{DEBIAN_COPYRIGHT} is missing: install the Debian package fonts-noto-cjk")
    lines = DEBIAN_COPYRIGHT.read_text(encoding="utf-8").splitlines()
    # The stand-alone licence paragraph: its "License:" line is followed by the indented text.
    starts = [
        i
        for i, line in enumerate(lines[:-1])
        if line == "License: SIL-1.1" and lines[i + 1].startswith(" ")
    ]
    if not starts:
        sys.exit(f"{DEBIAN_COPYRIGHT} holds no SIL-1.1 licence paragraph")
    body = []
    for line in lines[starts[0] + 1 :]:
        if not line.startswith(" "):
            break
        text = line[1:]
        body.append("" if text == "." else text)
    if not body or "SIL OPEN FONT LICENSE Version 1.1" not in body[1]:
        sys.exit(f"{DEBIAN_COPYRIGHT}: the SIL-1.1 paragraph is not the Open Font License 1.1")
    name = font["name"]
    head = [name.getDebugName(0), name.getDebugName(7), ""]
    version = f"{font['head'].fontRevision:.3f}"
    head.append(f"This is a subset of {name.getDebugName(4)} {version}, converted to WOFF2.")
    head.append("The font is licensed under the SIL Open Font License, Version 1.1:")
    head.append("")
    return ("\n".join(head + body).rstrip() + "\n").encode("utf-8")


def svg_number(value):
    """A coordinate with at most one decimal, without trailing zeros."""
    text = f"{value:.1f}".rstrip("0").rstrip(".")
    return "0" if text == "-0" else text


def wordmark_svg():
    """The word mark in the Bold face, its letters drawn as one outlined path."""
    font = open_face(BOLD_COLLECTION, "Bold")
    cmap = font.getBestCmap()
    glyphs = font.getGlyphSet()
    scale = WORDMARK_FONT_SIZE / font["head"].unitsPerEm
    pen = SVGPathPen(glyphs, ntos=svg_number)
    x = 0.0
    for ch in WORDMARK_TEXT:
        name = cmap.get(ord(ch))
        if name is None:
            sys.exit(f"{FAMILY} Bold has no glyph for {ch!r}")
        # Font units, y up, to pixels on the baseline, y down.
        glyphs[name].draw(TransformPen(pen, (scale, 0, 0, -scale, x, WORDMARK_BASELINE)))
        x += glyphs[name].width * scale + WORDMARK_SPACING
    if x - WORDMARK_SPACING > WORDMARK_WIDTH:
        sys.exit(f"the word mark is {x - WORDMARK_SPACING:.0f} px wide, over its {WORDMARK_WIDTH} px")
    w, h = WORDMARK_WIDTH, WORDMARK_HEIGHT
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {w} {h}">
  <!-- "{WORDMARK_TEXT}" in {FAMILY} Bold, as outlines: written by {GENERATOR} -->
  <defs>
    <linearGradient id="g" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0" stop-color="{WORDMARK_GRADIENT[0]}"/>
      <stop offset="1" stop-color="{WORDMARK_GRADIENT[1]}"/>
    </linearGradient>
  </defs>
  <path fill="url(#g)" d="{pen.getCommands()}"/>
</svg>
""".encode("utf-8")


def generate():
    font = open_face()
    cmap = font.getBestCmap()
    wanted = fixed_ranges() | set(source_code_points())
    present = {cp for cp in wanted if cp in cmap}
    licence = licence_text(font)
    data = build_subset(font, present)
    write_atomically(SUBSET_PATH, data)
    write_atomically(LICENCE_PATH, licence)
    wordmark = wordmark_svg()
    write_atomically(WORDMARK_PATH, wordmark)
    rel = SUBSET_PATH.relative_to(ROOT)
    print(f"{rel}: {len(present)} characters, {len(data)} bytes")
    print(f"{LICENCE_PATH.relative_to(ROOT)}: {len(licence)} bytes")
    print(f"{WORDMARK_PATH.relative_to(ROOT)}: {len(wordmark)} bytes")
    missing = sorted(cp for cp in wanted - present if cp > 0x7E)
    if missing:
        sample = " ".join(f"U+{cp:04X}" for cp in missing[:20])
        print(f"not in {FAMILY} (left to fallback fonts): {len(missing)} characters: {sample}")


def check():
    if not SUBSET_PATH.exists():
        print(f"{SUBSET_PATH.relative_to(ROOT)} is missing: run {GENERATOR}")
        return 1
    if not LICENCE_PATH.exists():
        print(f"{LICENCE_PATH.relative_to(ROOT)} is missing: run {GENERATOR}")
        return 1
    # Text in an SVG shown through <img> is drawn in a system font, if the system has one.
    if not WORDMARK_PATH.exists() or "<text" in WORDMARK_PATH.read_text(encoding="utf-8"):
        print(f"{WORDMARK_PATH.relative_to(ROOT)} is missing or holds text: run {GENERATOR}")
        return 1
    shipped = TTFont(str(SUBSET_PATH)).getBestCmap()
    used = source_code_points()
    # Characters the full font has no glyph for are drawn by fallback fonts; only what the
    # subset could hold and does not is a fault.
    full = set(open_face().getBestCmap())
    missing = sorted(cp for cp in used if cp in full and cp not in shipped)
    if not missing:
        return 0
    shown = ", ".join(f"'{chr(cp)}' (U+{cp:04X}, {used[cp]})" for cp in missing[:10])
    more = f" and {len(missing) - 10} more" if len(missing) > 10 else ""
    print(
        f"web font subset lacks {len(missing)} character(s) used in the front end: "
        f"{shown}{more}; rerun {GENERATOR} and commit {SUBSET_PATH.relative_to(ROOT)}"
    )
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="check the committed subset only")
    args = parser.parse_args()
    if args.check:
        return check()
    generate()
    return 0


if __name__ == "__main__":
    sys.exit(main())
