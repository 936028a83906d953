"""The browser client, played in headless Chromium against a real match server.

A headless match server with two computer players serves the page on its one port; Chromium
opens it and is driven through its DevTools protocol: the page must reach the match (the state
line it prints to the console on F9 says connected, on the server's map), its screenshot must
show the match, and held keys must move the player's own character. A native client joins the
same match over UDP, and each client must see the other's character. A second page, given an
account service that allows its origin, shows the menu and logs a player in. Screenshots of the
match and of the menu are left in the output folder to be looked at.

    test_web_client.py KELDRIFT KELDRIFT_ACCOUNTS SITE OUT_DIR

Runs under Xvfb (the native client opens a window); Chromium draws WebGL 2 with SwiftShader.
"""

import asyncio
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

COMPUTER_PLAYERS = 2
MAP = "m_unnamed04"
STATE = re.compile(r"client: state: menu (\d), connected (\d), map (\w*), peer (-?\d+),.*user (\d+),.*"
                   r"characters((?: -?\d+@[-\d.]+,[-\d.]+)*)")
FIRST_MATCH_FRAME = "client: first match frame drawn"


def fail(message):
    print("FAILED: " + message, flush=True)
    sys.exit(1)


def free_port():
    """A port that TCP and UDP can both take on every interface now."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            tcp.bind(("0.0.0.0", 0))
            port = tcp.getsockname()[1]
            try:
                udp.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    fail("no free port")


def parse_state(line):
    m = STATE.search(line)
    if not m:
        return None
    characters = {}
    for entry in m.group(6).split():
        peer, at = entry.split("@")
        x, y = at.split(",")
        characters[int(peer)] = (float(x), float(y))
    return {"menu": m.group(1) == "1", "connected": m.group(2) == "1", "map": m.group(3), "peer": int(m.group(4)),
            "user": int(m.group(5)), "characters": characters}


class Process:
    """A child whose output is read line by line into a list, for waiting on lines."""

    def __init__(self, argv, env, name):
        self.name = name
        self.lines = []
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     errors="replace")
        os.set_blocking(self.proc.stdout.fileno(), False)

    def read(self):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                return
            self.lines.append(line.rstrip("\n"))

    def wait_for(self, pattern, seconds, what, since=0):
        """The first match of `pattern` in a line from index `since` on; fails after `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            self.read()
            for line in self.lines[since:]:
                m = re.search(pattern, line)
                if m:
                    return m
            if time.monotonic() > deadline or self.proc.poll() is not None:
                fail(f"the {self.name} never printed {what}:\n" + "\n".join(self.lines[-30:]))
            time.sleep(0.1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.read()


def start_match_server(keldrift, site, temp, name, game_settings=None):
    """A headless match server on a free port that serves the page from `site`, once ready."""
    port = free_port()
    launch = {"hostSettings": {"port": port, "webClient": True, "webClientFolder": site}}
    if game_settings:
        launch["gameSettings"] = game_settings
    config = os.path.join(temp, name + ".xcf")
    with open(config, "w") as f:
        json.dump(launch, f)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(temp, name))
    server = Process([keldrift, "--server", "--headless", "--launch-config", config], env, name)
    server.wait_for("match server ready", 60, "that it is ready")
    return server, port


class Page:
    """One Chromium tab through the DevTools protocol."""

    def __init__(self, socket_):
        self.socket = socket_
        self.next_id = 0
        self.console = []
        self.answers = {}

    async def call(self, method, **params):
        self.next_id += 1
        call_id = self.next_id
        await self.socket.send(json.dumps({"id": call_id, "method": method, "params": params}))
        while call_id not in self.answers:
            await self.pump(1.0)
        answer = self.answers.pop(call_id)
        if "error" in answer:
            fail(f"{method}: {answer['error']}")
        return answer.get("result", {})

    async def pump(self, seconds):
        try:
            message = json.loads(await asyncio.wait_for(self.socket.recv(), seconds))
        except asyncio.TimeoutError:
            return
        if "id" in message:
            self.answers[message["id"]] = message
        elif message.get("method") == "Runtime.consoleAPICalled":
            text = " ".join(str(a.get("value", "")) for a in message["params"]["args"])
            self.console.append((time.monotonic(), text))
        elif message.get("method") == "Runtime.exceptionThrown":
            self.console.append((time.monotonic(), "exception: " + json.dumps(message["params"])[:400]))

    async def wait_console(self, predicate, seconds, what, since=0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for index in range(since, len(self.console)):
                if predicate(self.console[index][1]):
                    return index
            await self.pump(0.2)
        tail = "\n".join(text for _, text in self.console[-40:])
        fail(f"the page never printed {what}; its console ended with:\n{tail}")

    async def key(self, kind, key, code, key_code):
        await self.call("Input.dispatchKeyEvent", type=kind, key=key, code=code, windowsVirtualKeyCode=key_code,
                        nativeVirtualKeyCode=key_code)

    async def press(self, key, code, key_code):
        await self.key("keyDown", key, code, key_code)
        await asyncio.sleep(0.1)
        await self.key("keyUp", key, code, key_code)

    async def click(self, x, y):
        await self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
        await asyncio.sleep(0.2)
        for kind in ("mousePressed", "mouseReleased"):
            await self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)
            await asyncio.sleep(0.2)

    async def state(self, wanted=lambda s: True, seconds=20):
        """Presses F9 until a state line satisfies `wanted`."""
        deadline = time.monotonic() + seconds
        line = None
        while time.monotonic() < deadline:
            since = len(self.console)
            await self.press("F9", "F9", 120)
            index = await self.wait_console(lambda t: "client: state:" in t, 10, "a state line", since)
            line = self.console[index][1]
            last = parse_state(line)
            if last and wanted(last):
                return last
            await asyncio.sleep(0.5)
        fail(f"no state line as wanted; the last was:\n{line}")

    async def screenshot(self, path):
        """Saves the tab as a PNG; returns how many distinct colours it shows on a coarse grid
        (a blank page has one or two)."""
        data = (await self.call("Page.captureScreenshot", format="png"))["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        result = await self.call("Runtime.evaluate", awaitPromise=True, returnByValue=True, expression="""(async () => {
            const image = new Image();
            image.src = "data:image/png;base64,%s";
            await image.decode();
            const probe = document.createElement("canvas");
            probe.width = 128; probe.height = 72;
            const g = probe.getContext("2d");
            g.drawImage(image, 0, 0, 128, 72);
            const d = g.getImageData(0, 0, 128, 72).data;
            const seen = new Set();
            for (let i = 0; i < d.length; i += 4) seen.add((d[i] >> 4) << 8 | (d[i + 1] >> 4) << 4 | (d[i + 2] >> 4));
            return seen.size;
        })()""" % data)
        return result["result"]["value"]


def start_chromium(profile):
    argv = [shutil.which("chromium") or "/usr/bin/chromium", "--headless", "--no-sandbox", "--no-first-run",
            "--enable-unsafe-swiftshader", "--use-angle=swiftshader", "--window-size=1280,720",
            "--remote-debugging-port=0", "--user-data-dir=" + profile, "--autoplay-policy=no-user-gesture-required",
            "about:blank"]
    # A session of its own: its renderer and GPU processes are stopped with it (stop_chromium).
    browser = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    active = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + 30
    while not os.path.exists(active) or len(open(active).read().split()) < 2:
        if time.monotonic() > deadline or browser.poll() is not None:
            stop_chromium(browser)
            fail("Chromium did not start its DevTools endpoint")
        time.sleep(0.1)
    port = int(open(active).read().split()[0])
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list") as answer:
        targets = json.load(answer)
    page = next(t for t in targets if t["type"] == "page")
    return browser, page["webSocketDebuggerUrl"]


def stop_chromium(browser):
    """Stops Chromium with every process it started."""
    try:
        os.killpg(browser.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        browser.wait(10)
    except subprocess.TimeoutExpired:
        pass
    # Whatever of its processes outlived it.
    try:
        os.killpg(browser.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    browser.wait()


async def open_page(url_of_devtools, address):
    socket_ = await websockets.connect(url_of_devtools, max_size=None)
    page = Page(socket_)
    await page.call("Runtime.enable")
    await page.call("Page.enable")
    await page.call("Emulation.setDeviceMetricsOverride", width=1280, height=720, deviceScaleFactor=1, mobile=False)
    await page.call("Page.navigate", url=address)
    return page


async def play(keldrift, site, out_dir, temp):
    server, port = start_match_server(keldrift, site, temp, "server", {
        "map_VFS": MAP, "gmode_VFS": "kd_arena", "computerPlayers": COMPUTER_PLAYERS, "computerPlayerLevel": 0,
        "roundTimeLimit": 10})
    processes = [server]
    browser = None
    try:
        browser, devtools = start_chromium(os.path.join(temp, "chromium"))
        page = await open_page(devtools, f"http://127.0.0.1:{port}/")
        await page.wait_console(lambda t: FIRST_MATCH_FRAME in t, 90, "its first match frame")
        own = await page.state(lambda s: s["connected"] and not s["menu"] and s["peer"] > 0 and
                               s["peer"] in s["characters"] and len(s["characters"]) >= COMPUTER_PLAYERS + 1)
        if own["map"] != MAP:
            fail(f"the page plays map {own['map']}, the server {MAP}")
        if own["peer"] <= COMPUTER_PLAYERS:
            fail(f"the page got peer {own['peer']}, one of the computer players' ids")
        await asyncio.sleep(1.0)
        shot = os.path.join(out_dir, "web_match.png")
        spread = await page.screenshot(shot)
        if spread < 8:
            fail(f"the page's canvas shows {spread} colours: nothing is drawn ({shot})")

        # Held keys move the player's own character once the game lets it move (a player who
        # joins during a round waits for the next): right, then down.
        moves = [("d", "KeyD", 68, 0), ("s", "KeyS", 83, 1)]
        for key, code, key_code, axis in moves:
            before = (await page.state(lambda s: own["peer"] in s["characters"]))["characters"][own["peer"]]
            await page.key("keyDown", key, code, key_code)
            moved = await page.state(lambda s: own["peer"] in s["characters"] and
                                     s["characters"][own["peer"]][axis] - before[axis] > 20.0, seconds=40)
            await page.key("keyUp", key, code, key_code)
            print(f"holding {key} moved the own character from {before} to {moved['characters'][own['peer']]}",
                  flush=True)

        # A native client over UDP joins the same match; each sees the other.
        native_env = dict(os.environ, XDG_DATA_HOME=os.path.join(temp, "native"))
        native = Process([keldrift, "--connect", f"127.0.0.1:{port}"], native_env, "native")
        processes.append(native)
        seen = await page.state(lambda s: len(s["characters"]) >= COMPUTER_PLAYERS + 2, seconds=60)
        native_peer = max(p for p in seen["characters"] if p != own["peer"])
        native_state = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and native_state is None:
            subprocess.run(["xdotool", "search", "--name", "Keldrift Client", "key", "F9"], capture_output=True)
            time.sleep(0.5)
            native.read()
            for line in native.lines:
                state = parse_state(line)
                if state and state["connected"] and own["peer"] in state["characters"]:
                    native_state = state
        if native_state is None:
            fail("the native client never saw the page's character:\n" + "\n".join(native.lines[-30:]))
        if native_state["peer"] != native_peer:
            fail(f"the page sees peer {native_peer}, the native client says it is {native_state['peer']}")
        await page.socket.close()
        print(f"page peer {own['peer']} and native peer {native_peer} play {MAP} together; screenshot {shot}",
              flush=True)
    finally:
        if browser:
            stop_chromium(browser)
        for process in processes:
            process.stop()


async def menu(keldrift, accounts, site, out_dir, temp):
    """Without a server named, a page given an account service that allows its origin shows the
    menu and the login, and logs a registered player in with typed keys and clicks; the user data
    folder is kept in the browser's IndexedDB."""
    server, port = start_match_server(keldrift, site, temp, "menu-server")
    service = Process([accounts, "--db", os.path.join(temp, "accounts.db"), "--listen", "http://127.0.0.1:0",
                       "--allow-origin", f"http://127.0.0.1:{port}"], dict(os.environ), "account service")
    browser = None
    try:
        service_url = service.wait_for(r"listening on (http://127\.0\.0\.1:\d+)", 60, "where it listens").group(1)
        request = urllib.request.Request(service_url + "/user-register", method="POST",
                                         data=json.dumps({"username": "webplayer", "password": "long enough"}).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request) as answer:
            if answer.status != 200:
                fail(f"registering a user answered {answer.status}")

        browser, devtools = start_chromium(os.path.join(temp, "chromium-menu"))
        page = await open_page(devtools, f"http://127.0.0.1:{port}/?accounts={service_url}")
        await page.wait_console(lambda t: "client: first menu frame drawn" in t, 90, "its first menu frame")
        state = await page.state(lambda s: s["menu"])
        if state["connected"]:
            fail("the menu page joined a server")
        await asyncio.sleep(1.0)
        shot = os.path.join(out_dir, "web_menu.png")
        if await page.screenshot(shot) < 8:
            fail(f"the menu page shows nothing ({shot})")

        # The login window sits in the middle of the 1280x720 page: its two fields, then Login.
        for (x, y), text in [((600, 296), "webplayer"), ((600, 319), "long enough")]:
            await page.click(x, y)
            for c in text:
                await page.call("Input.dispatchKeyEvent", type="keyDown", key=c, text=c)
                await page.call("Input.dispatchKeyEvent", type="keyUp", key=c)
        await page.click(544, 346)
        logged_in = await page.state(lambda s: s["user"] > 0, seconds=30)
        print(f"menu screenshot {shot}; the page logged in as user {logged_in['user']}", flush=True)
        stored = await page.call("Runtime.evaluate", awaitPromise=True, returnByValue=True,
                                 expression="indexedDB.databases().then(list => list.map(d => d.name))")
        if not any(".local/share" in name for name in stored["result"]["value"]):
            fail(f"no user data in the browser's IndexedDB: {stored['result']['value']}")
        await page.socket.close()
    finally:
        if browser:
            stop_chromium(browser)
        server.stop()
        service.stop()


def main():
    if len(sys.argv) != 5:
        fail(__doc__)
    keldrift, accounts, site, out_dir = sys.argv[1:]
    if not os.path.exists(os.path.join(site, "keldrift.wasm")):
        fail(f"no browser client in {site}: run scripts/build-web.sh")
    with tempfile.TemporaryDirectory() as temp:
        asyncio.run(play(keldrift, os.path.abspath(site), out_dir, temp))
        asyncio.run(menu(keldrift, accounts, os.path.abspath(site), out_dir, temp))
    print("web client: passed", flush=True)


if __name__ == "__main__":
    main()
