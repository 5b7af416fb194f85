#!/usr/bin/env python3
"""Writes the sources of the resource modules Res8 .. Res11 from one description.

    make_modules.py --source module_source.json --out DIR

DIR/ResN.qrc lists, for module N: templates/<id>.ui, bitmaps/<id>.png,
icons/<id>/<size>.png, menus/<id>.xml and strings.xml. The templates of the four
modules come from the same description and differ only in size; bitmaps, icon,
menu and strings are the same in all four. Only the standard library is used.
"""

import argparse
import json
import math
import os
import struct
import zlib
from xml.sax.saxutils import escape, quoteattr

# ---------------------------------------------------------------- PNG writing


def write_png(path, width, height, pixels, alpha=False):
    """pixels: rows of (r, g, b) or (r, g, b, a) tuples."""
    channels = 4 if alpha else 3
    raw = bytearray()
    for row in pixels:
        raw.append(0)  # filter: none
        for px in row:
            raw.extend(px[:channels])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    write_if_changed(path, data)


def write_if_changed(path, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- drawing

WHITE = (255, 255, 255)
BLACK = (0, 0, 0)
MAGENTA = (255, 0, 255)


class Canvas:
    def __init__(self, width, height, fill):
        self.width, self.height = width, height
        self.px = [[fill] * width for _ in range(height)]

    def put(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.px[y][x] = colour

    def rect(self, x0, y0, x1, y1, colour):
        for y in range(max(0, y0), min(self.height, y1)):
            for x in range(max(0, x0), min(self.width, x1)):
                self.px[y][x] = colour

    def frame(self, x0, y0, x1, y1, colour):
        for x in range(x0, x1):
            self.put(x, y0, colour)
            self.put(x, y1 - 1, colour)
        for y in range(y0, y1):
            self.put(x0, y, colour)
            self.put(x1 - 1, y, colour)

    def disc(self, cx, cy, r, colour):
        for y in range(int(cy - r) - 1, int(cy + r) + 2):
            for x in range(int(cx - r) - 1, int(cx + r) + 2):
                if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r:
                    self.put(x, y, colour)

    def ring(self, cx, cy, r_out, r_in, colour):
        for y in range(int(cy - r_out) - 1, int(cy + r_out) + 2):
            for x in range(int(cx - r_out) - 1, int(cx + r_out) + 2):
                d = (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2
                if r_in * r_in <= d <= r_out * r_out:
                    self.put(x, y, colour)

    def rows(self):
        return self.px


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def rounded_inside(x, y, width, height, radius):
    """True when pixel (x, y) lies inside a rectangle with rounded corners."""
    cx = min(max(x + 0.5, radius), width - radius)
    cy = min(max(y + 0.5, radius), height - radius)
    return (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= radius * radius


def rounded_mask(width, height, radius):
    """Black inside the button, white outside: the shape of a skinned button."""
    c = Canvas(width, height, WHITE)
    for y in range(height):
        for x in range(width):
            if rounded_inside(x, y, width, height, radius):
                c.put(x, y, BLACK)
    return c


def button_skin(width, height, radius, top, bottom, border, glyph=None):
    """A rounded button face: vertical gradient, a border, an optional glyph at the left."""
    c = Canvas(width, height, WHITE)
    for y in range(height):
        colour = mix(top, bottom, y / max(1, height - 1))
        for x in range(width):
            if rounded_inside(x, y, width, height, radius):
                edge = not (rounded_inside(x - 1, y, width, height, radius) and rounded_inside(x + 1, y, width, height, radius)
                            and rounded_inside(x, y - 1, width, height, radius) and rounded_inside(x, y + 1, width, height, radius))
                c.put(x, y, border if edge else colour)
    # a highlight line under the top edge
    for x in range(radius, width - radius):
        c.put(x, 1, mix(top, WHITE, 0.6))
    if glyph:
        glyph(c, height)
    return c


def gear_glyph(c, height):
    cy = height / 2
    c.ring(22, cy, 11, 6, (60, 80, 110))
    for k in range(8):
        a = k * math.pi / 4
        c.disc(22 + 12 * math.cos(a), cy + 12 * math.sin(a), 2.6, (60, 80, 110))
    c.disc(22, cy, 3, (230, 236, 244))


def gauge_glyph(c, height):
    cy = height / 2
    c.ring(22, cy, 12, 9, (40, 110, 60))
    for t in range(0, 10):
        c.disc(22 + t * 0.9, cy - t * 0.9, 1.6, (40, 110, 60))
    c.disc(22, cy, 2.5, (40, 110, 60))


def chip_picture(body, pin, label_band):
    """A 64 x 64 chip on magenta (the transparent colour of the chooser's image list)."""
    c = Canvas(64, 64, MAGENTA)
    c.rect(14, 14, 50, 50, body)
    c.frame(14, 14, 50, 50, mix(body, BLACK, 0.5))
    for k in range(5):
        p = 17 + k * 7
        c.rect(p, 6, p + 3, 14, pin)
        c.rect(p, 50, p + 3, 58, pin)
        c.rect(6, p, 14, p + 3, pin)
        c.rect(50, p, 58, p + 3, pin)
    c.rect(19, 36, 45, 42, label_band)
    c.disc(21, 21, 2.5, mix(body, WHITE, 0.35))
    return c


def card_picture():
    """A memory card with its controller chip, on magenta."""
    c = Canvas(64, 64, MAGENTA)
    blue, dark = (40, 70, 140), (20, 35, 80)
    for y in range(4, 60):
        for x in range(12, 52):
            if x - 12 + (y - 4) < 12 and x < 24 and y < 16:
                continue  # the clipped corner
            c.put(x, y, blue)
    for k in range(5):
        c.rect(28 + k * 4, 6, 30 + k * 4, 16, (230, 190, 60))
    c.rect(22, 30, 44, 52, (50, 50, 55))
    c.frame(22, 30, 44, 52, dark)
    c.rect(25, 45, 41, 48, (200, 200, 205))
    return c


def background_tile():
    c = Canvas(64, 64, (232, 236, 242))
    for y in range(64):
        for x in range(64):
            if (x + y) % 16 == 0:
                c.put(x, y, (226, 230, 237))
    return c


def band_pattern():
    # the LED group title bands sit on a 0x7A776F (BGR) band
    c = Canvas(8, 22, (0x6F, 0x77, 0x7A))
    for y in range(22):
        colour = mix((0x8C, 0x93, 0x96), (0x5E, 0x65, 0x68), y / 21)
        for x in range(8):
            c.put(x, y, colour)
    return c


def about_background():
    w, h = 472, 228 # template 100 at 96 DPI
    c = Canvas(w, h, WHITE)
    for y in range(h):
        colour = mix((246, 248, 252), (214, 224, 238), y / (h - 1))
        for x in range(w):
            c.put(x, y, colour)
    c.rect(0, 0, w, 6, (40, 70, 140))
    c.rect(0, h - 4, w, h, (40, 70, 140))
    chip = chip_picture((70, 80, 100), (190, 190, 200), (40, 70, 140))
    for y in range(64):
        for x in range(64):
            if chip.px[y][x] != MAGENTA:
                c.put(28 + x, 60 + y, chip.px[y][x])
    return c


def icon_picture(size):
    """The window icon: a chip with transparent surroundings."""
    chip = chip_picture((40, 70, 140), (200, 200, 210), (230, 190, 60))
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            p = chip.px[y * 64 // size][x * 64 // size]
            row.append((0, 0, 0, 0) if p == MAGENTA else p + (255,))
        rows.append(row)
    return rows


PAGE_BUTTON = (150, 44, 10)  # width, height, corner radius
SMALL_BUTTON = (130, 32, 8)
PAGE_FACE = ((236, 242, 250), (180, 200, 226), (90, 110, 140))
TEST_FACE = ((236, 248, 238), (172, 214, 182), (70, 120, 80))

# id -> picture. Sizes and transparency rules: 124 and 125 are 64 x 64 with magenta
# transparent; masks are black inside the button and white outside.
BITMAPS = {
    107: lambda: button_skin(120, 30, 7, (244, 244, 246), (204, 208, 216), (110, 114, 124)),
    108: lambda: rounded_mask(120, 30, 7),
    116: lambda: button_skin(*SMALL_BUTTON, (250, 246, 236), (222, 206, 170), (130, 110, 70)),
    117: lambda: rounded_mask(*SMALL_BUTTON),
    118: lambda: button_skin(120, 30, 7, (236, 244, 252), (186, 206, 232), (40, 90, 170)),
    124: card_picture,
    125: lambda: chip_picture((60, 64, 72), (200, 200, 210), (40, 70, 140)),
    145: background_tile,
    146: lambda: rounded_mask(*PAGE_BUTTON),
    147: lambda: button_skin(*PAGE_BUTTON, *PAGE_FACE, glyph=gear_glyph),
    148: lambda: rounded_mask(*SMALL_BUTTON),
    149: lambda: button_skin(*SMALL_BUTTON, (240, 240, 244), (196, 198, 208), (100, 104, 116)),
    151: band_pattern,
    153: lambda: button_skin(*PAGE_BUTTON, *TEST_FACE, glyph=gauge_glyph),
    154: about_background,
}

ICONS = {115: (16, 32, 48)}

# ---------------------------------------------------------------- templates

UI_NOTE = ("Geometry is in dialog units: x and width in quarters of the font's average "
           "character width, y and height in eighths of its height.")


def scaled(rect, module, template):
    if not template.get("screenScaled"):
        return list(rect)
    sx, sy = module["scaleX"], module["scaleY"]
    x, y, w, h = rect
    return [int(round(x * sx)), int(round(y * sy)), int(round(w * sx)), int(round(h * sy))]


def ui_property(name, value, stdset=True):
    attr = "" if stdset else ' stdset="0"'
    if isinstance(value, bool):
        body = "<bool>%s</bool>" % ("true" if value else "false")
    elif isinstance(value, int):
        body = "<number>%d</number>" % value
    elif isinstance(value, str) and "::" in value:
        body = "<enum>%s</enum>" % escape(value)
    else:
        body = "<string>%s</string>" % escape(value)
    return '<property name=%s%s>%s</property>' % (quoteattr(name), attr, body)


def ui_rect(rect):
    x, y, w, h = rect
    return ('<property name="geometry"><rect><x>%d</x><y>%d</y><width>%d</width><height>%d</height></rect></property>'
            % (x, y, w, h))


# item keys that are not Qt properties
ITEM_KEYS = {"id", "class", "rect"}


def template_ui(template, module, font):
    tid = template["id"]
    w, h = scaled([0, 0] + template["size"], module, template)[2:]
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           "<!-- %s -->" % UI_NOTE,
           '<ui version="4.0">',
           " <class>Template%d</class>" % tid,
           ' <widget class="QDialog" name="template%d">' % tid,
           "  " + ui_rect([0, 0, w, h]),
           "  " + ui_property("templateId", tid, stdset=False),
           "  " + ui_property("windowTitle", template["title"]),
           "  <property name=\"font\"><font><family>%s</family><pointsize>%d</pointsize><weight>%d</weight>"
           "<italic>%s</italic><bold>%s</bold></font></property>"
           % (escape(font["family"]), font["pointSize"], font["weight"], "true" if font["italic"] else "false",
              "true" if font["weight"] >= 700 else "false")]
    for index, item in enumerate(template["items"]):
        name = "control%d" % item["id"] if item["id"] > 0 else "item%d" % index
        out.append('  <widget class="%s" name="%s">' % (item["class"], name))
        out.append("   " + ui_rect(scaled(item["rect"], module, template)))
        out.append("   " + ui_property("controlId", item["id"], stdset=False))
        for key, value in item.items():
            if key not in ITEM_KEYS:
                out.append("   " + ui_property(key, value))
        out.append("  </widget>")
    out += [" </widget>", "</ui>", ""]
    return "\n".join(out)


def menu_xml(menu):
    out = ['<?xml version="1.0" encoding="UTF-8"?>', '<menu id="%d">' % menu["id"]]
    for popup in menu["popups"]:
        out.append(" <popup text=%s>" % quoteattr(popup["text"]))
        for item in popup["items"]:
            out.append('  <item id="%d" text=%s/>' % (item["id"], quoteattr(item["text"])))
        out.append(" </popup>")
    out += ["</menu>", ""]
    return "\n".join(out)


def strings_xml(strings):
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<stringtable>"]
    for sid in sorted(strings, key=int):
        out.append(' <string id="%d">' % int(sid))
        for lang in sorted(strings[sid], key=int):
            out.append('  <text lang="%d">%s</text>' % (int(lang), escape(strings[sid][lang])))
        out.append(" </string>")
    out += ["</stringtable>", ""]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    with open(args.source, encoding="utf-8") as f:
        source = json.load(f)
    out = os.path.abspath(args.out)

    shared = []  # (alias, path relative to out)
    for bid, draw in sorted(BITMAPS.items()):
        canvas = draw()
        rel = "common/bitmaps/%d.png" % bid
        write_png(os.path.join(out, rel), canvas.width, canvas.height, canvas.rows())
        shared.append(("bitmaps/%d.png" % bid, rel))
    for iid, sizes in ICONS.items():
        for size in sizes:
            rel = "common/icons/%d/%d.png" % (iid, size)
            write_png(os.path.join(out, rel), size, size, icon_picture(size), alpha=True)
            shared.append(("icons/%d/%d.png" % (iid, size), rel))
    for menu in source["menus"]:
        rel = "common/menus/%d.xml" % menu["id"]
        write_if_changed(os.path.join(out, rel), menu_xml(menu))
        shared.append(("menus/%d.xml" % menu["id"], rel))
    write_if_changed(os.path.join(out, "common/strings.xml"), strings_xml(source["strings"]))
    shared.append(("strings.xml", "common/strings.xml"))

    for module in source["modules"]:
        name = "Res%d" % module["variant"]
        entries = []
        for template in source["templates"]:
            rel = "%s/templates/%d.ui" % (name, template["id"])
            write_if_changed(os.path.join(out, rel), template_ui(template, module, source["font"]))
            entries.append(("templates/%d.ui" % template["id"], rel))
        entries += shared
        qrc = ["<!DOCTYPE RCC>", '<RCC version="1.0">', ' <qresource prefix="/">']
        qrc += ['  <file alias="%s">%s</file>' % (alias, rel) for alias, rel in entries]
        qrc += [" </qresource>", "</RCC>", ""]
        # always rewritten: its time stamp tells the build that the module is stale
        with open(os.path.join(out, name + ".qrc"), "w", encoding="utf-8") as f:
            f.write("\n".join(qrc))


if __name__ == "__main__":
    main()
