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
    "pf_house": dict(
        title="Small house", building=True, size=(480, 360), pop_in=1600.0, fade=700.0,
        boxes=room_walls(480, 360, 16, {"bottom": [(0, 96)], "left": [(-40, 88)]}),
        floor=(150, 112, 78), wall=(92, 84, 80), roof=(128, 54, 44)),
    "pf_bunker": dict(
        title="Bunker", building=True, size=(320, 320), pop_in=1500.0, fade=560.0,
        boxes=room_walls(320, 320, 24, {"right": [(0, 96)], "top": [(60, 80)]}),
        floor=(118, 118, 110), wall=(70, 72, 70), roof=(86, 96, 80)),
    "pf_warehouse": dict(
        title="Warehouse", building=True, size=(960, 640), pop_in=2000.0, fade=1100.0,
        boxes=room_walls(960, 640, 24, {"bottom": [(0, 128)], "top": [(300, 128)], "left": [(60, 112)]}),
        floor=(132, 130, 120), wall=(84, 88, 96), roof=(72, 84, 100),
        subs=[{"assetID": "pf_office", "rotation": 0.0, "pos": [-260.0, -150.0]},
              {"assetID": "pf_crates", "rotation": 90.0, "pos": [250.0, 140.0]}]),
    # The office stands inside the warehouse: its own roof sensor overlaps the warehouse's, so a
    # character walking in passes from one sensor into the other.
    "pf_office": dict(
        title="Office", building=False, size=(320, 240), pop_in=2000.0, fade=0.0,
        boxes=room_walls(320, 240, 16, {"bottom": [(40, 80)]}),
        floor=(70, 96, 120), wall=(84, 88, 96), roof=None, sensor=True),
    "pf_cover_wall": dict(
        title="Concrete wall", building=False, size=(360, 32), pop_in=1400.0, fade=0.0,
        boxes=[(0, 0, 360, 32)], floor=None, wall=(120, 120, 116), roof=None),
    "pf_border_wall": dict(
        title="Border wall", building=False, size=(1000, 40), pop_in=2600.0, fade=0.0,
        boxes=[(0, 0, 1000, 40)], floor=None, wall=(60, 62, 66), roof=None),
    # A low fence: characters and weapons are stopped, shots pass over it.
    "pf_fence": dict(
        title="Low fence", building=False, size=(300, 16), pop_in=1400.0, fade=0.0,
        boxes=[(0, 0, 300, 16)], bitmask=[1, 10], floor=None, wall=(150, 120, 70), roof=None),
    "pf_crates": dict(
        title="Crates and barrel", building=False, size=(200, 160), pop_in=1400.0, fade=0.0,
        boxes=[(-50, -30, 64, 64), (20, 30, 72, 72)], circles=[(62, -44, 28)],
        floor=None, wall=(160, 120, 60), roof=None),
    "pf_rock": dict(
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


def entry(asset, x, y, rot=0.0):
    return {"assetID": asset, "rotation": float(rot), "pos": [float(x), float(y)]}


def map_prefabs():
    entries = []
    # Border: four wall pieces along each long side, three along each short side.
    for i in range(4):
        x = -1500 + i * 1000
        entries.append(entry("pf_border_wall", x, -MAP_H / 2 + 20))
        entries.append(entry("pf_border_wall", x, MAP_H / 2 - 20))
    for i in range(3):
        y = -1000 + i * 1000
        entries.append(entry("pf_border_wall", -MAP_W / 2 + 20, y, 90))
        entries.append(entry("pf_border_wall", MAP_W / 2 - 20, y, 90))
    entries += [
        entry("pf_warehouse", 0, 0),
        entry("pf_house", -1320, -820),
        entry("pf_house", 1320, 820, 180),
        entry("pf_bunker", 1320, -860),
        entry("pf_bunker", -1320, 860, 180),
        # Cover that breaks the long lines along the middle and between the buildings.
        entry("pf_cover_wall", -900, 0, 90),
        entry("pf_cover_wall", 900, 0, 90),
        entry("pf_cover_wall", 0, -900),
        entry("pf_cover_wall", 0, 900),
        entry("pf_cover_wall", -600, -1150, 30),
        entry("pf_cover_wall", 600, 1150, 30),
        entry("pf_fence", -1500, -100, 90),
        entry("pf_fence", 1500, 100, 90),
        entry("pf_fence", -350, 620),
        entry("pf_fence", 350, -620),
        entry("pf_crates", -700, 520),
        entry("pf_crates", 700, -520, 180),
        entry("pf_crates", -1650, 320, 90),
        entry("pf_crates", 1650, -320, 270),
        entry("pf_rock", -520, -560, 15),
        entry("pf_rock", 520, 560, 195),
        entry("pf_rock", 1050, 1180),
        entry("pf_rock", -1050, -1180, 180),
        # Along the edges, where the spawn rows would otherwise see each other end to end.
        entry("pf_crates", 200, -1280),
        entry("pf_crates", -200, 1280, 180),
        entry("pf_cover_wall", -1770, 750),
        entry("pf_cover_wall", 1770, -750),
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

    # Ground: a paletted picture of grass patches, 256-unit tiles with a faint seam. The
    # coloured surfaces are queued beneath every sprite, so the ground is cut open (the last,
    # transparent palette entry) where they lie.
    palette = [(70, 86, 56), (76, 92, 60), (66, 80, 52), (82, 96, 62), (58, 70, 48), (0, 0, 0)]
    rng = random.Random(4)
    tiles_x, tiles_y = (MAP_W + 255) // 256, (MAP_H + 255) // 256
    tile = [[rng.randrange(4) for _ in range(tiles_x)] for _ in range(tiles_y)]
    rows = []
    for y in range(MAP_H):
        ty = y // 256
        if y % 256 == 0:
            rows.append(bytearray([4]) * MAP_W)
            continue
        row = bytearray()
        for tx in range(tiles_x):
            width = min(256, MAP_W - tx * 256)
            row += bytes([4]) + bytes([tile[ty][tx]]) * (width - 1)
        rows.append(row)
    for surface in setup["mapSurfaces"][1:]:
        (cx, cy), (w, h) = surface["surfacePos"], surface["surfaceRect"]
        x0, y0 = max(0, cx - w // 2 + MAP_W // 2), max(0, cy - h // 2 + MAP_H // 2)
        x1, y1 = min(MAP_W, cx + w // 2 + MAP_W // 2), min(MAP_H, cy + h // 2 + MAP_H // 2)
        for y in range(y0, y1):
            rows[y][x0:x1] = bytes([5]) * (x1 - x0)
    write_png_indexed(os.path.join(root, ground), MAP_W, MAP_H, palette, [bytes(r) for r in rows],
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
    entries = [entry("pf_border_wall", x, y) for x in (-500, 500) for y in (-DUEL_H / 2 + 20, DUEL_H / 2 - 20)]
    entries += [entry("pf_border_wall", x, 0, 90) for x in (-DUEL_W / 2 + 20, DUEL_W / 2 - 20)]
    entries += [
        entry("pf_cover_wall", 0, -260),
        entry("pf_cover_wall", 0, 260),
        entry("pf_crates", -650, -250),
        entry("pf_crates", 650, 250, 180),
        entry("pf_rock", -650, 280),
        entry("pf_rock", 650, -280, 180),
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
    # id: (body colour, barrel length, body length, has stock, magazine, sound pitch, sound length)
    "w_pistol": ((60, 60, 66), 40, 60, False, True, 1.4, 0.18),
    "w_smg": ((50, 54, 60), 50, 100, False, True, 1.6, 0.14),
    "w_rifle": ((70, 62, 50), 90, 120, True, True, 1.0, 0.22),
    "w_burst_rifle": ((52, 64, 58), 100, 120, True, True, 1.1, 0.2),
    "w_shotgun": ((96, 70, 46), 110, 90, True, False, 0.7, 0.3),
    "w_marksman": ((46, 50, 56), 150, 130, True, True, 0.55, 0.4),
}


def weapon_assets(wid):
    return {"full": "assets/weapons/%s_full.png" % wid, "top": "assets/weapons/%s_top.png" % wid,
            "shot": "assets/audio_stream/%s_shot_0.wav" % wid,
            "distant": "assets/audio_stream/%s_distant_0.wav" % wid}


def build_weapon(root, wid, art):
    color, barrel, body, stock, mag, pitch, length = art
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

    top_len = min(120, 20 + (barrel + body) // 2)
    top = Canvas(128, 24)
    top.rect(4, 8, 4 + top_len * 0.6, 16, color + (255,))
    top.rect(4 + top_len * 0.6, 10, 4 + top_len, 14, shade(color, 0.7) + (255,))
    top.save(os.path.join(root, paths["top"]))

    rate = 16000
    rng = random.Random(wid)

    def shot(seconds, decay, lowpass, loud):
        out, smooth = [], 0.0
        for i in range(int(rate * seconds)):
            t = i / rate
            noise = rng.uniform(-1, 1)
            smooth += lowpass * (noise - smooth)
            thump = math.sin(2 * math.pi * 90 * pitch * t) * math.exp(-t * 30)
            out.append(loud * (0.7 * smooth + 0.5 * thump) * math.exp(-t * decay))
        return out

    write_wav(os.path.join(root, paths["shot"]), rate, shot(length, 14 / length * 0.4, 0.6 * min(1, pitch), 0.9))
    write_wav(os.path.join(root, paths["distant"]), rate, shot(length * 2, 6 / length * 0.4, 0.08, 0.45))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    for pid, p in PREFABS.items():
        build_prefab(root, pid, p)
    build_map(root)
    build_duel_map(root)
    for wid, art in WEAPON_ART.items():
        build_weapon(root, wid, art)


if __name__ == "__main__":
    main()
