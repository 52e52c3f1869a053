#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Draws the tray icons 143, 144 and 149 as 32 x 32 XPM files into res/icons.

Colours come from the standard 16-colour palette; the background is transparent (143, 149) or red (144).
Run it again after changing a shape and commit the XPM files it writes.
"""

import math
import pathlib

SIZE = 32
BLACK, GREY, LIGHT, RED, WHITE, CLEAR = "k", "g", "l", "r", "w", " "
COLOURS = {
    CLEAR: "None",
    BLACK: "#000000",
    GREY: "#808080",
    LIGHT: "#C0C0C0",
    RED: "#FF0000",
    WHITE: "#FFFFFF",
}


def inside_ellipse(x, y, cx, cy, rx, ry):
    return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def inside_polygon(x, y, points):
    # Even-odd rule on the pixel's centre.
    result = False
    for (x1, y1), (x2, y2) in zip(points, points[1:] + points[:1]):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            result = not result
    return result


def mirrored(points):
    return [(SIZE - x, y) for x, y in points]


def dog_head():
    """The head as rows of colour letters on a transparent background."""
    shapes = []

    def ellipse(colour, cx, cy, rx, ry):
        shapes.append((colour, lambda x, y: inside_ellipse(x, y, cx, cy, rx, ry)))

    def polygon(colour, points):
        shapes.append((colour, lambda x, y: inside_polygon(x, y, points)))

    ear = [(5.0, 1.5), (13.5, 7.5), (7.5, 14.0)]
    inner_ear = [(6.8, 4.5), (11.5, 8.0), (8.2, 11.0)]
    for points, colour in ((ear, GREY), (inner_ear, LIGHT)):
        polygon(colour, points)
        polygon(colour, mirrored(points))
    polygon(GREY, [(11.0, 18.0), (21.0, 18.0), (22.0, 26.0), (10.0, 26.0)])  # the neck
    ellipse(GREY, 16.0, 13.0, 8.5, 8.0)
    ellipse(LIGHT, 16.0, 18.0, 5.0, 4.0)  # the muzzle
    ellipse(BLACK, 12.5, 11.5, 1.3, 1.6)  # the eyes
    ellipse(BLACK, 19.5, 11.5, 1.3, 1.6)
    ellipse(BLACK, 16.0, 16.2, 2.2, 1.4)  # the nose
    ellipse(RED, 16.0, 20.0, 2.1, 1.0)  # the small mouth
    polygon(BLACK, [(7.0, 22.0), (25.0, 22.0), (25.0, 26.0), (7.0, 26.0)])  # the collar
    for tip in (9.0, 13.0, 16.0, 19.0, 23.0):  # its spikes, pointing down and out
        polygon(LIGHT, [(tip - 1.5, 26.0), (tip + 1.5, 26.0), (tip + (tip - 16.0) / 5.0, 29.6)])
    side_spike = [(7.0, 22.6), (7.0, 25.4), (3.4, 24.0)]  # and sideways at both ends
    polygon(LIGHT, side_spike)
    polygon(LIGHT, mirrored(side_spike))
    for stud in (11.0, 16.0, 21.0):
        ellipse(LIGHT, stud, 24.0, 1.0, 1.0)

    rows = [[CLEAR] * SIZE for _ in range(SIZE)]
    for y in range(SIZE):
        for x in range(SIZE):
            for colour, covers in shapes:
                if covers(x + 0.5, y + 0.5):
                    rows[y][x] = colour
    # A black outline keeps the grey head readable on light and dark panels alike.
    outline = [row[:] for row in rows]
    for y in range(SIZE):
        for x in range(SIZE):
            if rows[y][x] != CLEAR:
                continue
            neighbours = [(x + dx, y + dy) for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))]
            if any(0 <= nx < SIZE and 0 <= ny < SIZE and rows[ny][nx] in (GREY, LIGHT) for nx, ny in neighbours):
                outline[y][x] = BLACK
    for x, y in ((12, 10), (19, 10)):  # a glint in each eye
        outline[y][x] = WHITE
    return outline


def on_background(rows, colour):
    return [[colour if pixel == CLEAR else pixel for pixel in row] for row in rows]


def write_xpm(path, name, rows):
    used = [key for key in COLOURS if any(key in row for row in rows)]
    lines = ["/* XPM */", f"static const char* const {name}[] = {{", f'"{SIZE} {SIZE} {len(used)} 1",']
    lines += [f'"{key} c {COLOURS[key]}",' for key in used]
    lines += [f'"{"".join(row)}",' for row in rows]
    lines[-1] = lines[-1].rstrip(",")
    lines.append("};")
    path.write_text("\n".join(lines) + "\n", encoding="ascii")


def main():
    icons = pathlib.Path(__file__).resolve().parent.parent / "res" / "icons"
    icons.mkdir(parents=True, exist_ok=True)
    head = dog_head()
    write_xpm(icons / "143.xpm", "icon_143", head)
    write_xpm(icons / "144.xpm", "icon_144", on_background(head, RED))
    write_xpm(icons / "149.xpm", "icon_149", [[CLEAR] * SIZE for _ in range(SIZE)])


if __name__ == "__main__":
    main()
