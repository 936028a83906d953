#!/usr/bin/env python3
"""Generates the game's arena content: the prefab and map documents under cfg/ and every
texture and sound they and the weapon documents name under assets/.

The prefab layouts below are the single description of each prefab: colliders, navigation
polygons, roof sensors and the pictures are all derived from them, so they always agree.
Only the Python standard library is used; the output is deterministic.

Usage: python3 tools/gen_content.py [repository root]
"""

import json
import math
import os
import random
import re
import struct
import sys
import wave
import zlib

REPOSITORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# ---------------------------------------------------------------------------------------------
# Writers


def write_png_rgba(path, width, height, pixel_rows):
    """pixel_rows: list of bytes objects, each width * 4 bytes (RGBA)."""
    raw = b"".join(b"\x00" + row for row in pixel_rows)
    _write_png(path, width, height, 6, raw, None)


def write_png_indexed(path, width, height, palette, index_rows, alphas=None):
    """palette: list of (r, g, b); index_rows: list of bytes objects, one byte per pixel;
    alphas: the opacity of the first palette entries (the others are opaque)."""
    raw = b"".join(b"\x00" + row for row in index_rows)
    plte = b"".join(bytes(c) for c in palette)
    _write_png(path, width, height, 3, raw, plte, bytes(alphas) if alphas else None)


def _write_png(path, width, height, color_type, raw, plte, trns=None):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    if plte is not None:
        data += chunk(b"PLTE", plte)
    if trns is not None:
        data += chunk(b"tRNS", trns)
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_wav(path, rate, samples):
    """samples: floats in [-1, 1], mono, written as 16-bit PCM."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    frames = b"".join(struct.pack("<h", int(max(-1.0, min(1.0, s)) * 32767)) for s in samples)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames)


def write_document(path, doc):
    """Indented JSON with every list of plain numbers kept on one line."""
    text = json.dumps(doc, indent=2)
    text = re.sub(r"\[\s+([-0-9.,\s]+?)\s+\]", lambda m: "[" + re.sub(r"\s+", " ", m.group(1)) + "]", text)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text + "\n")


# ---------------------------------------------------------------------------------------------
# A small RGBA canvas


class Canvas:
    def __init__(self, width, height, fill=(0, 0, 0, 0)):
        self.w, self.h = width, height
        self.px = [bytearray(bytes(fill) * width) for _ in range(height)]

    def rect(self, x0, y0, x1, y1, color):
        x0, y0 = max(0, int(x0)), max(0, int(y0))
        x1, y1 = min(self.w, int(x1)), min(self.h, int(y1))
        if x0 >= x1:
            return
        span = bytes(color) * (x1 - x0)
        for y in range(y0, y1):
            self.px[y][x0 * 4 : x1 * 4] = span

    def circle(self, cx, cy, r, color):
        for y in range(max(0, int(cy - r)), min(self.h, int(cy + r) + 1)):
            dy = y + 0.5 - cy
            if abs(dy) > r:
                continue
            dx = math.sqrt(r * r - dy * dy)
            self.rect(cx - dx, y, cx + dx, y + 1, color)

    def polygon(self, points, color):
        ys = [p[1] for p in points]
        for y in range(max(0, int(min(ys))), min(self.h, int(max(ys)) + 1)):
            yc = y + 0.5
            xs = []
            for i, (ax, ay) in enumerate(points):
                bx, by = points[(i + 1) % len(points)]
                if (ay <= yc < by) or (by <= yc < ay):
                    xs.append(ax + (yc - ay) * (bx - ax) / (by - ay))
            xs.sort()
            for a, b in zip(xs[0::2], xs[1::2]):
                self.rect(a, y, b, y + 1, color)

    def save(self, path):
        write_png_rgba(path, self.w, self.h, [bytes(row) for row in self.px])

    def shrunk(self, k):
        """A canvas k times smaller, each pixel the alpha-weighted mean of a k x k block, so
        shapes drawn large come out with smooth edges and no dark fringe."""
        out = Canvas(self.w // k, self.h // k)
        n = k * k
        for y in range(out.h):
            rows = self.px[y * k : y * k + k]
            dst = out.px[y]
            for x in range(out.w):
                r = g = b = a = 0
                for row in rows:
                    for i in range(x * k * 4, (x * k + k) * 4, 4):
                        pa = row[i + 3]
                        r += row[i] * pa
                        g += row[i + 1] * pa
                        b += row[i + 2] * pa
                        a += pa
                if a:
                    dst[x * 4 : x * 4 + 4] = bytes((r // a, g // a, b // a, a // n))
        return out

    def blend(self, x, y, color, alpha):
        """Lays color over pixel (x, y) with the given opacity (0..1)."""
        if not (0 <= x < self.w and 0 <= y < self.h) or alpha <= 0:
            return
        row, i = self.px[y], x * 4
        da = row[i + 3] / 255.0
        oa = alpha + da * (1 - alpha)
        for c in range(3):
            row[i + c] = int((color[c] * alpha + row[i + c] * da * (1 - alpha)) / oa + 0.5)
        row[i + 3] = int(oa * 255 + 0.5)

    def paste(self, src, cx, cy, scale=1.0, angle=0.0):
        """Lays src over this canvas centred on (cx, cy), scaled and turned by angle degrees
        (clockwise on screen), sampling the nearest source pixel."""
        c, s = math.cos(math.radians(angle)), math.sin(math.radians(angle))
        reach = math.hypot(src.w, src.h) * scale / 2 + 1
        for y in range(max(0, int(cy - reach)), min(self.h, int(cy + reach) + 1)):
            for x in range(max(0, int(cx - reach)), min(self.w, int(cx + reach) + 1)):
                dx, dy = x + 0.5 - cx, y + 0.5 - cy
                sx = int((dx * c + dy * s) / scale + src.w / 2)
                sy = int((-dx * s + dy * c) / scale + src.h / 2)
                if 0 <= sx < src.w and 0 <= sy < src.h:
                    p = src.px[sy][sx * 4 : sx * 4 + 4]
                    self.blend(x, y, p, p[3] / 255.0)


def shade(color, f):
    return tuple(max(0, min(255, int(c * f))) for c in color[:3]) + tuple(color[3:])


# ---------------------------------------------------------------------------------------------
# Prefabs. Coordinates are local to the prefab, y down, with the prefab's origin at the centre
# of its picture. Polygons run clockwise on screen (top-left, top-right, bottom-right, ...).


def rect_points(cx, cy, w, h):
    return [[cx - w / 2, cy - h / 2], [cx + w / 2, cy - h / 2], [cx + w / 2, cy + h / 2], [cx - w / 2, cy + h / 2]]


def room_walls(w, h, t, doors):
    """Boxes (cx, cy, bw, bh) of a rectangular room of outer size w x h and wall thickness t.
    doors: {side: [(offset of the gap's centre along the side, gap width)]}."""
    boxes = []

    def side(name, length, make):
        gaps = sorted(doors.get(name, []))
        start = -length / 2
        for centre, width in gaps + [(length / 2 + 0.0, 0.0)]:
            end = centre - width / 2
            if end - start > 0.5:
                make(start, end)
            start = centre + width / 2

    side("top", w, lambda a, b: boxes.append(((a + b) / 2, -h / 2 + t / 2, b - a, t)))
    side("bottom", w, lambda a, b: boxes.append(((a + b) / 2, h / 2 - t / 2, b - a, t)))
    side("left", h - 2 * t, lambda a, b: boxes.append((-w / 2 + t / 2, (a + b) / 2, t, b - a)))
    side("right", h - 2 * t, lambda a, b: boxes.append((w / 2 - t / 2, (a + b) / 2, t, b - a)))
    return boxes


def circle_points(cx, cy, r, n=8):
    # Clockwise on screen: angle grows from +x toward +y.
    return [[round(cx + r * math.cos(2 * math.pi * i / n), 1), round(cy + r * math.sin(2 * math.pi * i / n), 1)]
            for i in range(n)]


PREFABS = {
    "p_house": dict(
        title="Small house", building=True, size=(480, 360), pop_in=1600.0, fade=700.0,
        boxes=room_walls(480, 360, 16, {"bottom": [(0, 96)], "left": [(-40, 88)]}),
        floor=(150, 112, 78), wall=(92, 84, 80), roof=(128, 54, 44)),
    "p_bunker": dict(
        title="Bunker", building=True, size=(320, 320), pop_in=1500.0, fade=560.0,
        boxes=room_walls(320, 320, 24, {"right": [(0, 96)], "top": [(60, 80)]}),
        floor=(118, 118, 110), wall=(70, 72, 70), roof=(86, 96, 80)),
    "p_warehouse": dict(
        title="Warehouse", building=True, size=(960, 640), pop_in=2000.0, fade=1100.0,
        boxes=room_walls(960, 640, 24, {"bottom": [(0, 128)], "top": [(300, 128)], "left": [(60, 112)]}),
        floor=(132, 130, 120), wall=(84, 88, 96), roof=(72, 84, 100),
        subs=[{"assetID": "p_office", "rotation": 0.0, "pos": [-260.0, -150.0]},
              {"assetID": "p_crates", "rotation": 90.0, "pos": [250.0, 140.0]}]),
    # The office stands inside the warehouse: its own roof sensor overlaps the warehouse's, so a
    # character walking in passes from one sensor into the other.
    "p_office": dict(
        title="Office", building=False, size=(320, 240), pop_in=2000.0, fade=0.0,
        boxes=room_walls(320, 240, 16, {"bottom": [(40, 80)]}),
        floor=(70, 96, 120), wall=(84, 88, 96), roof=None, sensor=True),
    "p_cover_wall": dict(
        title="Concrete wall", building=False, size=(360, 32), pop_in=1400.0, fade=0.0,
        boxes=[(0, 0, 360, 32)], floor=None, wall=(120, 120, 116), roof=None),
    "p_border_wall": dict(
        title="Border wall", building=False, size=(1000, 40), pop_in=2600.0, fade=0.0,
        boxes=[(0, 0, 1000, 40)], floor=None, wall=(60, 62, 66), roof=None),
    # A low fence: characters and weapons are stopped, shots pass over it.
    "p_fence": dict(
        title="Low fence", building=False, size=(300, 16), pop_in=1400.0, fade=0.0,
        boxes=[(0, 0, 300, 16)], bitmask=[1, 10], floor=None, wall=(150, 120, 70), roof=None),
    "p_crates": dict(
        title="Crates and barrel", building=False, size=(200, 160), pop_in=1400.0, fade=0.0,
        boxes=[(-50, -30, 64, 64), (20, 30, 72, 72)], circles=[(62, -44, 28)],
        floor=None, wall=(160, 120, 60), roof=None),
    "p_rock": dict(
        title="Rock", building=False, size=(220, 180), pop_in=1400.0, fade=0.0,
        polys=[[[-90, -30], [-40, -80], [40, -70], [100, -10], [70, 70], [-20, 80], [-100, 30]]],
        floor=None, wall=(104, 100, 96), roof=None),
}


def prefab_asset(pid, part):
    return "assets/prefabs/%s_%s.png" % (pid, part)


def build_prefab(root, pid, p):
    w, h = p["size"]
    ox, oy = w / 2, h / 2  # picture coordinates of the prefab's origin
    boxes = p.get("boxes", [])
    circles = p.get("circles", [])
    polys = p.get("polys", [])
    setup = {"title": p["title"], "isBuilding": p["building"], "popInDistanceSquared": p["pop_in"],
             "vCastDistanceMaxSquared": p["fade"] * p["fade"]}

    if p["floor"]:
        floor = Canvas(w, h, p["floor"] + (255,))
        plank = 32
        for y in range(0, h, plank):
            floor.rect(0, y, w, y + 2, shade(p["floor"], 0.8) + (255,))
        for i, y in enumerate(range(0, h, plank)):
            for x in range((i % 2) * 64, w, 128):
                floor.rect(x, y, x + 2, y + plank, shade(p["floor"], 0.85) + (255,))
        floor.save(os.path.join(root, prefab_asset(pid, "floor")))
        setup["floorTexture"] = prefab_asset(pid, "floor")

    wall = Canvas(w, h)
    for cx, cy, bw, bh in boxes:
        wall.rect(ox + cx - bw / 2, oy + cy - bh / 2, ox + cx + bw / 2, oy + cy + bh / 2, shade(p["wall"], 0.7) + (255,))
        wall.rect(ox + cx - bw / 2 + 3, oy + cy - bh / 2 + 3, ox + cx + bw / 2 - 3, oy + cy + bh / 2 - 3, p["wall"] + (255,))
    for cx, cy, r in circles:
        wall.circle(ox + cx, oy + cy, r, shade(p["wall"], 0.7) + (255,))
        wall.circle(ox + cx, oy + cy, r - 4, shade(p["wall"], 1.2) + (255,))
    for points in polys:
        wall.polygon([(ox + x, oy + y) for x, y in points], shade(p["wall"], 0.75) + (255,))
        wall.polygon([(ox + x * 0.85, oy + y * 0.85) for x, y in points], p["wall"] + (255,))
    wall.save(os.path.join(root, prefab_asset(pid, "wall")))
    setup["wallTexture"] = prefab_asset(pid, "wall")

    if p["roof"]:
        roof = Canvas(w, h, p["roof"] + (255,))
        for y in range(0, h, 20):
            roof.rect(0, y, w, y + 3, shade(p["roof"], 0.75) + (255,))
        roof.rect(0, h // 2 - 4, w, h // 2 + 4, shade(p["roof"], 0.6) + (255,))
        roof.save(os.path.join(root, prefab_asset(pid, "roof")))
        setup["roofTexture"] = prefab_asset(pid, "roof")
    if p["building"]:
        shadow = Canvas(w, h, (0, 0, 0, 255))
        shadow.save(os.path.join(root, prefab_asset(pid, "shadow")))
        setup["shadowTexture"] = prefab_asset(pid, "shadow")

    doc = {"prefabSetup": setup}
    colliders = {}
    if boxes:
        colliders["boxCollider"] = []
        for cx, cy, bw, bh in boxes:
            entry = {"pos": [cx, cy], "rect": [bw, bh]}
            if "bitmask" in p:
                entry["bitmask"] = p["bitmask"]
            colliders["boxCollider"].append(entry)
    if circles:
        colliders["circleCollider"] = [{"pos": [cx, cy], "radius": r} for cx, cy, r in circles]
    if polys:
        colliders["polyCollider"] = [{"points": points} for points in polys]
    doc["prefabColliders"] = colliders
    if p["building"] or p.get("sensor"):
        t = min(bw if bw < bh else bh for _, _, bw, bh in boxes)
        doc["roofSensorPolyPoints"] = rect_points(0, 0, w - 2 * t, h - 2 * t)
    nav = [rect_points(cx, cy, bw, bh) for cx, cy, bw, bh in boxes]
    # The octagon goes around the circle (its edges touch it), so a route never clips the circle.
    nav += [circle_points(cx, cy, r / math.cos(math.pi / 8) + 0.1) for cx, cy, r in circles]
    nav += polys
    doc["navPolys"] = [{"points": points} for points in nav]
    if p.get("subs"):
        doc["prefabSubs"] = p["subs"]
    write_document(os.path.join(root, "cfg", pid + ".xcf"), doc)


# ---------------------------------------------------------------------------------------------
# The arena map: 4000 x 3000 units centred on the origin.

MAP_W, MAP_H = 4000, 3000
GROUND_SCALE = 4  # map units per pixel of the ground picture


def entry(asset, x, y, rot=0.0):
    return {"assetID": asset, "rotation": float(rot), "pos": [float(x), float(y)]}


def map_prefabs():
    entries = []
    # Border: four wall pieces along each long side, three along each short side.
    for i in range(4):
        x = -1500 + i * 1000
        entries.append(entry("p_border_wall", x, -MAP_H / 2 + 20))
        entries.append(entry("p_border_wall", x, MAP_H / 2 - 20))
    for i in range(3):
        y = -1000 + i * 1000
        entries.append(entry("p_border_wall", -MAP_W / 2 + 20, y, 90))
        entries.append(entry("p_border_wall", MAP_W / 2 - 20, y, 90))
    entries += [
        entry("p_warehouse", 0, 0),
        entry("p_house", -1320, -820),
        entry("p_house", 1320, 820, 180),
        entry("p_bunker", 1320, -860),
        entry("p_bunker", -1320, 860, 180),
        # Cover that breaks the long lines along the middle and between the buildings.
        entry("p_cover_wall", -900, 0, 90),
        entry("p_cover_wall", 900, 0, 90),
        entry("p_cover_wall", 0, -900),
        entry("p_cover_wall", 0, 900),
        entry("p_cover_wall", -600, -1150, 30),
        entry("p_cover_wall", 600, 1150, 30),
        entry("p_fence", -1500, -100, 90),
        entry("p_fence", 1500, 100, 90),
        entry("p_fence", -350, 620),
        entry("p_fence", 350, -620),
        entry("p_crates", -700, 520),
        entry("p_crates", 700, -520, 180),
        entry("p_crates", -1650, 320, 90),
        entry("p_crates", 1650, -320, 270),
        entry("p_rock", -520, -560, 15),
        entry("p_rock", 520, 560, 195),
        entry("p_rock", 1050, 1180),
        entry("p_rock", -1050, -1180, 180),
        # Along the edges, where the spawn rows would otherwise see each other end to end.
        entry("p_crates", 200, -1280),
        entry("p_crates", -200, 1280, 180),
        entry("p_cover_wall", -1770, 750),
        entry("p_cover_wall", 1770, -750),
    ]
    return entries


PLAYER_SPAWNS = [
    [-1750, -1300], [-400, -1300], [400, -1300], [1750, -1300],
    [-1750, -300], [-1150, 250], [1150, -250], [1750, 300],
    [-1750, 1300], [-400, 1300], [400, 1300], [1750, 1300],
    [-620, -400], [620, 400], [-950, -520], [950, 520],
]


def build_map(root):
    ground = "assets/maps/m_unnamed04_ground.png"
    setup = {
        "title": "Unnamed 04",
        "baseColor": "#1E2126",
        "gridRender": {"gridRect": [MAP_W, MAP_H], "gridPos": [0, 0]},
        "mapSurfaces": [
            {"surfaceTitle": "ground", "surfaceColor": "#4B5A3C", "surfaceTexture": ground,
             "surfacePos": [0, 0], "surfaceRect": [MAP_W, MAP_H]},
            {"surfaceTitle": "road_ew", "surfaceColor": "#3A3A3C", "surfacePos": [0, 0], "surfaceRect": [MAP_W, 140]},
            {"surfaceTitle": "road_ns", "surfaceColor": "#3A3A3C", "surfacePos": [0, 0], "surfaceRect": [140, MAP_H]},
            {"surfaceTitle": "yard_west", "surfaceColor": "#6B5B45", "surfacePos": [-1320, -820], "surfaceRect": [640, 520]},
            {"surfaceTitle": "yard_east", "surfaceColor": "#6B5B45", "surfacePos": [1320, 820], "surfaceRect": [640, 520]},
        ],
        "mapPoints": {"spawnCount": 14, "spawnBounds": [[-1850, -1350], [1850, 1350]],
                      "playerSpawns": PLAYER_SPAWNS},
    }
    write_document(os.path.join(root, "cfg", "m_unnamed04.xcf"),
                   {"mapSetup": setup, "mapPrefabs": map_prefabs()})

    # Ground: a paletted picture of grass patches, 256-unit tiles with a faint seam, drawn at a
    # quarter of the map's size (the map stretches it over its surface), which keeps the client's
    # start-up quick. The coloured surfaces are queued beneath every sprite, so the ground is cut
    # open (the last palette entry, transparent and grass-coloured so that the filtered edge has
    # no dark fringe) where they lie.
    palette = [(70, 86, 56), (76, 92, 60), (66, 80, 52), (82, 96, 62), (58, 70, 48), (70, 86, 56)]
    k = GROUND_SCALE
    w, h = MAP_W // k, MAP_H // k
    tile_px = 256 // k
    rng = random.Random(4)
    tiles_x, tiles_y = (w + tile_px - 1) // tile_px, (h + tile_px - 1) // tile_px
    tile = [[rng.randrange(4) for _ in range(tiles_x)] for _ in range(tiles_y)]
    rows = []
    for y in range(h):
        ty = y // tile_px
        if y % tile_px == 0:
            rows.append(bytearray([4]) * w)
            continue
        row = bytearray()
        for tx in range(tiles_x):
            width = min(tile_px, w - tx * tile_px)
            row += bytes([4]) + bytes([tile[ty][tx]]) * (width - 1)
        rows.append(row)
    for surface in setup["mapSurfaces"][1:]:
        (cx, cy), (sw, sh) = surface["surfacePos"], surface["surfaceRect"]
        x0, y0 = max(0, (cx - sw // 2 + MAP_W // 2) // k), max(0, (cy - sh // 2 + MAP_H // 2) // k)
        x1, y1 = min(w, (cx + sw // 2 + MAP_W // 2) // k), min(h, (cy + sh // 2 + MAP_H // 2) // k)
        for y in range(y0, y1):
            rows[y][x0:x1] = bytes([5]) * (x1 - x0)
    write_png_indexed(os.path.join(root, ground), w, h, palette, [bytes(r) for r in rows],
                      alphas=[255, 255, 255, 255, 255, 0])

    # The background grid, repeated over the map.
    grid = Canvas(128, 128)
    grid.rect(0, 0, 128, 2, (255, 255, 255, 255))
    grid.rect(0, 0, 2, 128, (255, 255, 255, 255))
    grid.save(os.path.join(root, "assets/maps/grid_128x.png"))


# A small yard for two: the spawns face each other down an open lane (every shipped weapon's
# bullets carry across it), with cover walls either side and crates and rocks in the corners.
DUEL_W, DUEL_H = 2000, 1000


def build_duel_map(root):
    entries = [entry("p_border_wall", x, y) for x in (-500, 500) for y in (-DUEL_H / 2 + 20, DUEL_H / 2 - 20)]
    entries += [entry("p_border_wall", x, 0, 90) for x in (-DUEL_W / 2 + 20, DUEL_W / 2 - 20)]
    entries += [
        entry("p_cover_wall", 0, -260),
        entry("p_cover_wall", 0, 260),
        entry("p_crates", -650, -250),
        entry("p_crates", 650, 250, 180),
        entry("p_rock", -650, 280),
        entry("p_rock", 650, -280, 180),
    ]
    setup = {
        "title": "Duel Yard",
        "baseColor": "#1E2126",
        "gridRender": {"gridRect": [DUEL_W, DUEL_H], "gridPos": [0, 0]},
        "mapSurfaces": [
            {"surfaceTitle": "ground", "surfaceColor": "#55603F", "surfacePos": [0, 0], "surfaceRect": [DUEL_W, DUEL_H]},
            {"surfaceTitle": "lane", "surfaceColor": "#6B5B45", "surfacePos": [0, 0], "surfaceRect": [1200, 180]},
        ],
        "mapPoints": {"spawnCount": 4, "spawnBounds": [[-920, -420], [920, 420]],
                      "playerSpawns": [[-280, 0], [280, 0]]},
    }
    write_document(os.path.join(root, "cfg", "m_duel01.xcf"), {"mapSetup": setup, "mapPrefabs": entries})

# ---------------------------------------------------------------------------------------------
# Weapons: side view ("full"), top view held in the hands ("top"), a near and a distant shot.

WEAPON_ART = {
    # id: (body colour, barrel length, body length, has stock, magazine, shot sound)
    "w_pistol": ((60, 60, 66), 40, 60, False, True, "crack"),
    "w_smg": ((50, 54, 60), 50, 100, False, True, "rattle"),
    "w_rifle": ((70, 62, 50), 90, 120, True, True, "snap"),
    "w_burst_rifle": ((52, 64, 58), 100, 120, True, True, "snap"),
    "w_shotgun": ((96, 70, 46), 110, 90, True, False, "boom"),
    "w_marksman": ((46, 50, 56), 150, 130, True, True, "whipcrack"),
}

# Each kind of shot is told apart by ear: (noise brightness as a one-pole low-pass factor, how
# long the noise rings in seconds, thump frequency in Hz, thump weight, weight of the sharp
# click at the start). A pistol cracks (mid-bright, short), a rifle snaps (a hard click over
# bright noise), a shotgun booms (dark noise over a heavy low thump, long).
SHOT_SOUNDS = {
    "crack": (0.45, 0.045, 170.0, 0.35, 0.35),
    "rattle": (0.5, 0.035, 190.0, 0.25, 0.25),
    "snap": (0.9, 0.07, 110.0, 0.35, 0.9),
    "boom": (0.1, 0.2, 55.0, 1.0, 0.1),
    "whipcrack": (0.8, 0.16, 75.0, 0.6, 1.0),
}


def weapon_assets(wid):
    return {"full": "assets/weapons/%s_full.png" % wid, "top": "assets/weapons/%s_top.png" % wid,
            "shot": "assets/audio_stream/%s_shot_0.wav" % wid,
            "distant": "assets/audio_stream/%s_distant_0.wav" % wid}


def build_weapon(root, wid, art):
    color, barrel, body, stock, mag, sound = art
    paths = weapon_assets(wid)
    full = Canvas(256, 96)
    x = 16
    if stock:
        full.polygon([(x, 40), (x + 50, 34), (x + 50, 54), (x, 66)], shade(color, 1.3) + (255,))
        x += 50
    full.rect(x, 30, x + body, 56, color + (255,))
    full.rect(x + body * 0.25, 56, x + body * 0.25 + 16, 80, shade(color, 0.8) + (255,))  # grip
    if mag:
        full.rect(x + body * 0.6, 56, x + body * 0.6 + 14, 78, shade(color, 0.6) + (255,))
    full.rect(x + body, 36, min(250, x + body + barrel), 44, shade(color, 0.7) + (255,))
    full.save(os.path.join(root, paths["full"]))

    # The top view points up (the held item is drawn turned a quarter, like the body) with the
    # grip at the picture's centre, where the arm model puts the hands.
    top_len = min(120, 20 + (barrel + body) // 2) * 0.65
    top = Canvas(32, 128)
    front, back = 64 - top_len * 0.7, 64 + top_len * 0.3
    breech = 64 - top_len * 0.25
    outline = shade(color, 0.55) + (255,)
    top.rect(11, breech - 1, 21, back + 1, outline)
    top.rect(12, breech, 20, back, color + (255,))
    top.rect(13, front - 1, 19, breech, outline)
    top.rect(14, front, 18, breech, shade(color, 1.6) + (255,))
    top.rect(14, breech + 3, 18, 64, shade(color, 1.35) + (255,))  # the top rail catches the light
    top.save(os.path.join(root, paths["top"]))

    rate = 16000
    rng = random.Random(wid)
    lowpass, ring, thump_hz, thump_weight, snap = SHOT_SOUNDS[sound]

    def shot(ring, lowpass, snap, loud):
        seconds = ring * 4 + 0.06
        n = int(rate * seconds)
        out, smooth, last = [], 0.0, 0.0
        for i in range(n):
            t = i / rate
            noise = rng.uniform(-1, 1)
            smooth += lowpass * (noise - smooth)
            click = (noise - last) * snap * math.exp(-t / 0.006)
            last = noise
            thump = thump_weight * math.sin(2 * math.pi * thump_hz * t) * math.exp(-t * 22)
            tail = min(1.0, (n - i) / (0.01 * rate))  # the last 10 ms fade to silence
            out.append(loud * tail * (0.8 * smooth * math.exp(-t / ring) + 0.4 * click + 0.6 * thump))
        return out

    write_wav(os.path.join(root, paths["shot"]), rate, shot(ring, lowpass, snap, 0.9))
    # Far away only the low part carries, and it rings longer.
    write_wav(os.path.join(root, paths["distant"]), rate, shot(ring * 2, lowpass * 0.12, 0.0, 0.45))

# ---------------------------------------------------------------------------------------------
# Footsteps: seven soft scuffs in the weapon sounds' format, each a heel and a lighter toe
# contact of dark noise under a window that starts and ends at silence, so no clip clicks.


def footstep(index):
    rate = 16000
    rng = random.Random("walk_%d" % index)
    seconds = 0.12 + 0.01 * (index % 3)
    toe_at = 0.035 + 0.006 * index
    lowpass = 0.05 + 0.012 * index
    n = int(rate * seconds)
    out, smooth, low = [], 0.0, 0.0
    for i in range(n):
        t = i / rate
        noise = rng.uniform(-1, 1)
        smooth += lowpass * (noise - smooth)
        low += 0.02 * (smooth - low)
        heel = math.exp(-t / 0.018)
        toe = 0.6 * math.exp(-(t - toe_at) / 0.014) if t >= toe_at else 0.0
        # A 4 ms raised-cosine rise and a 30 ms fall.
        rise, fall = min(1.0, t / 0.004), min(1.0, (n - 1 - i) / (0.03 * rate))
        window = (0.5 - 0.5 * math.cos(math.pi * rise)) * (0.5 - 0.5 * math.cos(math.pi * fall))
        out.append(window * (heel + toe) * (2.2 * smooth + 3.0 * low))
    # Every step equally soft: the peak at a third of full scale.
    peak = max(abs(v) for v in out)
    return [v * 0.33 / peak for v in out]


def build_footsteps(root):
    for i in range(7):
        write_wav(os.path.join(root, "assets/audio_stream/walk_%d.wav" % i), 16000, footstep(i))


# ---------------------------------------------------------------------------------------------
# Characters, shots, effects, HUD, editor and menu pictures, in the prefabs' style: flat muted
# fills, a darker outline, one lighter accent. Shapes are drawn SS times larger and shrunk.

SS = 4
JACKET = (150, 162, 178)
JACKET_DARK = (58, 64, 76)
SKIN = (212, 168, 128)
CAP = (196, 120, 52)
PACK = (96, 88, 70)


def ellipse(canvas, cx, cy, rx, ry, color):
    canvas.polygon([(cx + rx * math.cos(2 * math.pi * i / 64), cy + ry * math.sin(2 * math.pi * i / 64))
                    for i in range(64)], color)


def draw_body(size):
    """Seen from above, facing up: shoulders, a backpack behind, the head with a cap whose
    brim points forward."""
    k = size * SS / 256.0
    c = Canvas(size * SS, size * SS)
    ellipse(c, 128 * k, 176 * k, 62 * k, 34 * k, shade(PACK, 0.6) + (255,))
    ellipse(c, 128 * k, 176 * k, 54 * k, 27 * k, PACK + (255,))
    for grow, color in ((9, JACKET_DARK), (0, JACKET)):
        for x in (72, 184):
            c.circle(x * k, 138 * k, (38 + grow) * k, color + (255,))
        c.rect((72 - 10) * k, (100 - grow) * k, (184 + 10) * k, (176 + grow) * k, color + (255,))
    for x in (76, 180):
        c.circle(x * k, 130 * k, 20 * k, shade(JACKET, 1.12) + (255,))
    ellipse(c, 128 * k, 86 * k, 30 * k, 18 * k, shade(CAP, 0.55) + (255,))
    ellipse(c, 128 * k, 88 * k, 25 * k, 13 * k, shade(CAP, 0.85) + (255,))
    c.circle(128 * k, 124 * k, 40 * k, JACKET_DARK + (255,))
    c.circle(128 * k, 124 * k, 33 * k, CAP + (255,))
    c.circle(119 * k, 115 * k, 12 * k, shade(CAP, 1.2) + (255,))
    return c.shrunk(SS)


def draw_soft_disc(size, radius, alpha, color=(0, 0, 0), edge=0.35):
    """A disc whose opacity falls off smoothly over its outer edge fraction."""
    c = Canvas(size, size)
    for y in range(size):
        for x in range(size):
            d = math.hypot(x + 0.5 - size / 2, y + 0.5 - size / 2) / radius
            if d < 1:
                f = min(1.0, (1 - d) / edge)
                c.blend(x, y, color, alpha * f * f * (3 - 2 * f))
    return c


def draw_arm(lean):
    """An arm seen from above, pointing up: the hand near the picture's centre (the arm's root),
    the sleeve running back and out toward the shoulder. lean moves the hand sideways so that,
    at the weapons' rest poses, both hands close on the weapon's axis: the supporting arm
    (armv2_cut) leans right, the trigger arm (armv2) left; each sleeve is cut at the picture's
    edge, where the body covers it."""
    k = SS
    c = Canvas(32 * k, 64 * k)
    hx, hy = 16 + lean, 28
    sx, sy = 16 - lean * 1.4, 66

    def sleeve(width, color):
        dx, dy = sx - hx, sy - hy
        n = math.hypot(dx, dy)
        px, py = -dy / n * width / 2, dx / n * width / 2
        c.polygon([((hx + px) * k, (hy + py) * k), ((sx + px) * k, (sy + py) * k),
                   ((sx - px) * k, (sy - py) * k), ((hx - px) * k, (hy - py) * k)], color)

    sleeve(10, JACKET_DARK + (255,))
    sleeve(7, JACKET + (255,))
    c.circle(hx * k, (hy + 3) * k, 5 * k, shade(JACKET, 0.7) + (255,))  # cuff
    c.circle(hx * k, hy * k, 4.6 * k, shade(SKIN, 0.6) + (255,))
    c.circle(hx * k, hy * k, 3.4 * k, SKIN + (255,))
    return c.shrunk(SS)


def draw_tracer():
    """A bullet in flight along +x: a white-hot head, an amber glow and a fading tail, with a
    faint dark rim so it reads on light ground as on dark."""
    c = Canvas(64, 16)
    for y in range(16):
        dy = abs(y + 0.5 - 8)
        for x in range(64):
            t = (x + 0.5) / 64  # 0 at the tail, 1 at the head
            head = max(0.0, 1 - abs(x + 0.5 - 56) / 8)
            body = t * t if x < 58 else max(0.0, 1 - (x + 0.5 - 58) / 6)
            width = 1.6 + 2.2 * head
            if dy <= width:
                core = min(1.0, (width + 0.5 - dy))
                mix = min(1.0, head + 0.3)
                col = tuple(int(255 * mix + a * (1 - mix)) for a in (255, 196, 70))
                c.blend(x, y, col, body * core)
            elif dy <= width + 2.5:
                c.blend(x, y, (40, 24, 8), body * 0.35 * (1 - (dy - width) / 2.5))
    return c


def draw_splats(size, seed, colors, count, spread, r_min, r_max, soft):
    """A cluster of soft round blobs around the centre (blood drops, smoke puffs)."""
    rng = random.Random(seed)
    c = Canvas(size, size)
    blobs = []
    for i in range(count):
        a, d = rng.uniform(0, 2 * math.pi), spread * math.sqrt(rng.random()) * size / 2
        r = rng.uniform(r_min, r_max) * size / 2 * (1 - 0.5 * d / (size / 2))
        blobs.append((size / 2 + d * math.cos(a), size / 2 + d * math.sin(a), r, colors[i % len(colors)]))
    for y in range(size):
        for x in range(size):
            for bx, by, r, col in blobs:
                dd = math.hypot(x + 0.5 - bx, y + 0.5 - by) / r
                if dd < 1:
                    f = min(1.0, (1 - dd) / soft)
                    c.blend(x, y, col[:3], col[3] / 255.0 * f)
    return c


def heart_inside(x, y):
    """The heart curve, for x, y in [-1.3, 1.3] with y up."""
    return (x * x + y * y - 1) ** 3 - x * x * y ** 3 <= 0


def draw_heart(fill):
    """A 64 x 64 heart, red up to the fraction fill of its height, a dark hollow above."""
    size = 64 * SS
    c = Canvas(size, size)
    top, bottom = 1.22, -1.0  # the heart's extent in the curve's y
    level = bottom + fill * (top - bottom)
    for py in range(size):
        y = 1.32 - (py + 0.5) / size * 2.64
        for px in range(size):
            x = (px + 0.5) / size * 2.64 - 1.32
            if heart_inside(x, y):
                inner = heart_inside(x * 1.16, (y - 0.1) * 1.16 + 0.1)
                if not inner:
                    col = (44, 14, 18, 255)
                elif y <= level:
                    col = (222, 58, 64, 255) if not heart_inside((x + 0.38) * 2.6, (y - 0.45) * 2.6) else (250, 150, 150, 255)
                else:
                    col = (70, 30, 36, 200)
                c.px[py][px * 4 : px * 4 + 4] = bytes(col)
    return c.shrunk(SS)


def draw_gizmo():
    """A move gizmo: a red arrow along +x, a green arrow along -y (up) and a yellow centre
    square, each with a dark outline."""
    c = Canvas(128 * SS, 128 * SS)
    k = SS
    dark = (24, 24, 28, 255)
    red, green, yellow = (226, 64, 60, 255), (84, 196, 84, 255), (240, 206, 70, 255)
    c.rect(60 * k, 62 * k, 104 * k, 66 * k, dark)
    c.rect(61 * k, 63 * k, 104 * k, 65 * k, red)
    c.polygon([(100 * k, 52 * k), (126 * k, 64 * k), (100 * k, 76 * k)], dark)
    c.polygon([(102 * k, 56 * k), (122 * k, 64 * k), (102 * k, 72 * k)], red)
    c.rect(62 * k, 24 * k, 66 * k, 68 * k, dark)
    c.rect(63 * k, 24 * k, 65 * k, 67 * k, green)
    c.polygon([(52 * k, 28 * k), (64 * k, 2 * k), (76 * k, 28 * k)], dark)
    c.polygon([(56 * k, 26 * k), (64 * k, 6 * k), (72 * k, 26 * k)], green)
    c.rect(52 * k, 52 * k, 76 * k, 76 * k, dark)
    c.rect(55 * k, 55 * k, 73 * k, 73 * k, yellow)
    return c.shrunk(SS)


# Block letters, five columns by seven rows, for the game's name.
GLYPHS = {
    "K": ["X...X", "X..X.", "X.X..", "XX...", "X.X..", "X..X.", "X...X"],
    "E": ["XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"],
    "L": ["X....", "X....", "X....", "X....", "X....", "X....", "XXXXX"],
    "D": ["XXXX.", "X...X", "X...X", "X...X", "X...X", "X...X", "XXXX."],
    "R": ["XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"],
    "I": ["XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "XXXXX"],
    "F": ["XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "X...."],
    "T": ["XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "..X.."],
}


def draw_text(canvas, text, x, y, cell, color):
    for ch in text:
        for row, line in enumerate(GLYPHS[ch]):
            for col, mark in enumerate(line):
                if mark == "X":
                    canvas.rect(x + col * cell, y + row * cell, x + (col + 1) * cell, y + (row + 1) * cell, color)
        x += 6 * cell


def draw_armed(pictures, root, wid, zoom):
    """A character holding a weapon at the weapon document's rest pose, facing +x, put together
    as the game draws it: arms, then the weapon, then the body over them."""
    with open(os.path.join(REPOSITORY, "cfg", wid + ".xcf")) as f:  # written by hand, not by the tool
        pose = json.load(f)["ikRestStateData"]
    c = Canvas(160 * zoom, 160 * zoom)
    mid = 80 * zoom
    for key, arm in (("armLeft", "armv2_cut"), ("armRight", "armv2")):
        (x, y), r = pose[key]["position"], pose[key]["rotation"]
        # The arm picture sits 2 units to the root's left, turned a quarter to point forward.
        ox, oy = 2 * math.sin(math.radians(r)), -2 * math.cos(math.radians(r))
        c.paste(pictures["assets/character/%s.png" % arm], mid + (x + ox) * zoom, mid + (y + oy) * zoom, zoom, r + 90)
    (x, y), r = pose["item"]["position"], pose["item"]["rotation"]
    c.paste(read_png(os.path.join(root, weapon_assets(wid)["top"])), mid + (x - 3) * zoom, mid + y * zoom, zoom, r + 90)
    c.paste(pictures["assets/character/body.png"], mid, mid, 0.235 * zoom, 90)
    return c


def draw_welcome(pictures, root):
    """The menu's welcome picture: a corner of the arena seen from above (ground, road, a roof,
    a crate), two characters trading a shot, and the game's name over it."""
    w, h = 512, 256
    c = Canvas(w, h, (75, 90, 58, 255))
    rng = random.Random(12)
    for _ in range(140):
        x, y = rng.randrange(w), rng.randrange(h)
        c.rect(x, y, x + rng.randrange(6, 20), y + 2, (82, 98, 62, 255))
    c.rect(0, 150, w, 206, (58, 58, 60, 255))
    for x in range(0, w, 48):
        c.rect(x, 176, x + 24, 180, (150, 146, 120, 255))
    house = PREFABS["p_house"]
    c.rect(330, 8, 512, 136, shade(house["roof"], 0.6) + (255,))
    c.rect(334, 12, 512, 132, house["roof"] + (255,))
    for y in range(12, 132, 12):
        c.rect(334, y, 512, y + 2, shade(house["roof"], 0.75) + (255,))
    crate = PREFABS["p_crates"]["wall"]
    c.rect(40, 206, 80, 246, shade(crate, 0.7) + (255,))
    c.rect(43, 209, 77, 243, crate + (255,))
    shadow = draw_soft_disc(64, 30, 0.45)
    tracer = draw_tracer()
    for x, y, a, wid in ((120, 178, -8, "w_rifle"), (400, 168, 172, "w_shotgun")):
        c.paste(shadow, x + 3, y + 4)
        c.paste(draw_armed(pictures, root, wid, 2), x, y, 0.47, a)
    c.paste(tracer, 220, 164, 1.5, -8)
    dark = (20, 22, 26, 255)
    draw_text(c, "KELDRIFT", 38 + 5, 40 + 5, 10, dark)
    draw_text(c, "KELDRIFT", 38, 40, 10, (244, 236, 214, 255))
    c.rect(38, 120, 38 + 47 * 10, 124, CAP + (255,))
    return c


def build_pictures(root):
    """Writes every character, effect, HUD, editor and menu picture; returns them by path."""
    pictures = {}
    pictures["assets/character/body.png"] = draw_body(256)
    # Drawn unscaled under each character (about 60 units across) and at heard positions.
    pictures["assets/character/body_shadow.png"] = draw_soft_disc(64, 30, 0.55)
    pictures["assets/character/armv2.png"] = draw_arm(-3)
    pictures["assets/character/armv2_cut.png"] = draw_arm(4)
    pictures["assets/weapons/ammo/bullet00_64x.png"] = draw_tracer()
    pictures["assets/blood_particles.png"] = draw_splats(
        256, "blood", [(150, 16, 24, 230), (186, 30, 36, 230), (110, 10, 18, 240)], 14, 0.8, 0.1, 0.3, 0.25)
    pictures["assets/smoke_particles2.png"] = draw_splats(
        256, "smoke", [(196, 196, 190, 110), (170, 170, 166, 110), (220, 218, 212, 90)], 9, 0.55, 0.35, 0.55, 0.9)
    pictures["assets/circle_x32.png"] = draw_soft_disc(32, 15, 0.6)
    steps = ["heart_full"] + ["heart_%d" % i for i in range(1, 6)] + ["heart_empty"]
    for i, name in enumerate(steps):
        pictures["assets/hud/%s.png" % name] = draw_heart(1 - i / 6.0)
    pictures["assets/transform_gizmo.png"] = draw_gizmo()
    for path, canvas in pictures.items():
        canvas.save(os.path.join(root, path))
    welcome = "assets/KELDRIFT/nman_keldrift_cropped.png"
    pictures[welcome] = draw_welcome(pictures, root)
    pictures[welcome].save(os.path.join(root, welcome))
    return pictures

# ---------------------------------------------------------------------------------------------
# Contact sheet: every picture the tool writes, on a neutral and on a dark background.


def read_png(path):
    """Reads a PNG written by this tool (8-bit RGBA or paletted, no row filters) as a Canvas."""
    with open(path, "rb") as f:
        data = f.read()
    pos, chunks = 8, {}
    while pos < len(data):
        (length,), tag = struct.unpack(">I", data[pos : pos + 4]), data[pos + 4 : pos + 8]
        chunks[tag] = chunks.get(tag, b"") + data[pos + 8 : pos + 8 + length]
        pos += 12 + length
    width, height, _, color_type = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    raw = zlib.decompress(chunks[b"IDAT"])
    c = Canvas(width, height)
    if color_type == 6:
        stride = width * 4 + 1
        c.px = [bytearray(raw[y * stride + 1 : (y + 1) * stride]) for y in range(height)]
        return c
    plte, trns = chunks[b"PLTE"], chunks.get(b"tRNS", b"")
    colors = [plte[i * 3 : i * 3 + 3] + bytes([trns[i] if i < len(trns) else 255]) for i in range(len(plte) // 3)]
    stride = width + 1
    c.px = [bytearray(b"".join(colors[i] for i in raw[y * stride + 1 : (y + 1) * stride])) for y in range(height)]
    return c


def write_contact_sheet(root, path):
    pictures = []
    for folder, _, files in sorted(os.walk(os.path.join(root, "assets"))):
        pictures += [os.path.join(folder, name) for name in sorted(files) if name.endswith(".png")]
    cell, columns = 144, 8
    rows = (len(pictures) + columns - 1) // columns
    sheet = Canvas(cell * columns * 2 + 16, cell * rows, (0, 0, 0, 255))
    for half, ground in enumerate(((128, 128, 128, 255), (24, 26, 30, 255))):
        left = half * (cell * columns + 16)
        sheet.rect(left, 0, left + cell * columns, cell * rows, ground)
        for i, picture in enumerate(pictures):
            src = read_png(picture)
            if src.w * src.h > 512 * 512:
                small = Canvas(cell - 8, cell - 8)
                small.paste(src, small.w / 2, small.h / 2, (cell - 8) / max(src.w, src.h))
                src = small
            scale = min(3.0, (cell - 8) / max(src.w, src.h))
            x, y = left + (i % columns) * cell + cell / 2, (i // columns) * cell + cell / 2
            sheet.paste(src, x, y, scale)
    write_png_rgba(path, sheet.w, sheet.h, [bytes(r) for r in sheet.px])


def main():
    args = sys.argv[1:]
    if args[:1] == ["--contact-sheet"] and len(args) == 2:
        write_contact_sheet(REPOSITORY, args[1])
        return
    root = args[0] if args else REPOSITORY
    for pid, p in PREFABS.items():
        build_prefab(root, pid, p)
    build_map(root)
    build_duel_map(root)
    for wid, art in WEAPON_ART.items():
        build_weapon(root, wid, art)
    build_pictures(root)
    build_footsteps(root)

if __name__ == "__main__":
    main()
