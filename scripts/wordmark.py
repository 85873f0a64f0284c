#!/usr/bin/python3
"""The word mark web/public/wordmark.svg: its letters as outlines, so it draws the same without
the font installed (an SVG shown through <img> cannot use the page's web fonts).

  scripts/wordmark.py            writes web/public/wordmark.svg from Debian's fonts-noto-cjk
  scripts/wordmark.py --check    fails when the committed file differs from what it would write

The letters are Noto Sans CJK SC Bold (the face of the Bold collection whose family name is
"Noto Sans CJK SC"), 52 px, 6 px apart, on a blue-to-violet gradient. Needs Debian's fonttools;
run it with the system Python.
"""

import argparse
import os
import sys
from pathlib import Path

from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTCollection, TTFont

ROOT = Path(__file__).resolve().parent.parent
WORDMARK_PATH = ROOT / "web" / "public" / "wordmark.svg"
COLLECTION = Path("/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc")
FAMILY = "Noto Sans CJK SC"
GENERATOR = "scripts/wordmark.py"

TEXT = "VELORA"
WIDTH, HEIGHT = 320, 64
FONT_SIZE = 52
LETTER_SPACING = 6
BASELINE = 48
GRADIENT = ("#60a5fa", "#a78bfa")


def open_face():
    """The face of the collection whose family name is "Noto Sans CJK SC", Bold."""
    if not COLLECTION.exists():
        sys.exit(f"{COLLECTION} is missing: install the Debian package fonts-noto-cjk")
    collection = TTCollection(str(COLLECTION), lazy=True)
    for index, face in enumerate(collection.fonts):
        name = face["name"]
        family = name.getDebugName(16) or name.getDebugName(1)
        style = name.getDebugName(17) or name.getDebugName(2)
        if family == FAMILY and style == "Bold":
            return TTFont(str(COLLECTION), fontNumber=index, lazy=True)
    sys.exit(f'{COLLECTION} has no face "{FAMILY}" Bold')


def number(value):
    """A coordinate with at most one decimal, without trailing zeros."""
    text = f"{value:.1f}".rstrip("0").rstrip(".")
    return "0" if text == "-0" else text


def wordmark_svg():
    font = open_face()
    cmap = font.getBestCmap()
    glyphs = font.getGlyphSet()
    scale = FONT_SIZE / font["head"].unitsPerEm
    pen = SVGPathPen(glyphs, ntos=number)
    x = 0.0
    for ch in TEXT:
        name = cmap.get(ord(ch))
        if name is None:
            sys.exit(f"{FAMILY} Bold has no glyph for {ch!r}")
        # Font units, y up, to pixels on the baseline, y down.
        glyphs[name].draw(TransformPen(pen, (scale, 0, 0, -scale, x, BASELINE)))
        x += glyphs[name].width * scale + LETTER_SPACING
    if x - LETTER_SPACING > WIDTH:
        sys.exit(f"the word mark is {x - LETTER_SPACING:.0f} px wide, over its {WIDTH} px")
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" viewBox="0 0 {WIDTH} {HEIGHT}">
  <!-- "{TEXT}" in {FAMILY} Bold, as outlines: written by {GENERATOR} -->
  <defs>
    <linearGradient id="g" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0" stop-color="{GRADIENT[0]}"/>
      <stop offset="1" stop-color="{GRADIENT[1]}"/>
    </linearGradient>
  </defs>
  <path fill="url(#g)" d="{pen.getCommands()}"/>
</svg>
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="check the committed file only")
    args = parser.parse_args()
    svg = wordmark_svg()
    rel = WORDMARK_PATH.relative_to(ROOT)
    if args.check:
        if WORDMARK_PATH.exists() and WORDMARK_PATH.read_text(encoding="utf-8") == svg:
            return 0
        print(f"{rel} is not what {GENERATOR} writes: rerun it and commit {rel}")
        return 1
    tmp = WORDMARK_PATH.with_name(WORDMARK_PATH.name + ".tmp")
    tmp.write_text(svg, encoding="utf-8")
    os.replace(tmp, WORDMARK_PATH)
    print(f"{rel}: {len(svg.encode('utf-8'))} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
