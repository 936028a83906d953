#!/usr/bin/env python3
"""Checks the deployment files under deploy/ as far as a machine without a cluster or a container
engine can: the Agones manifests parse and hold the fields Agones requires, the launch
configuration they mount is one the server reads (a shipped map, the game mode it plays, the
port both manifests open), the path of that configuration agrees everywhere, and the container
recipe builds with the project's own scripts (which CI runs too) and installs its runtime with
apt-get alone: the packages of the libraries the server is linked with.

    python3 tests/deploy/test_deploy_files.py [PATH_OF_KELDRIFT]

The executable, when given, is the one whose linked libraries the recipe's runtime packages must
provide (CTest passes the build's own).
"""

import json
import os
import re
import shlex
import subprocess
import sys
import unittest
from pathlib import Path

import yaml

ROOT = Path(__file__).resolve().parents[2]
DEPLOY = ROOT / "deploy"
AGONES = DEPLOY / "agones"
CONTAINERFILE = DEPLOY / "Containerfile"
KELDRIFT_BIN = None  # set from the command line

AGONES_API = "agones.dev/v1"
BUILD_IMAGE = "debian:12"
RUNTIME_IMAGE = "debian:12-slim"
# CI runs test.sh, and one of its tests runs run.sh: a script either of them calls is run by CI.
CI_SCRIPTS = ("test.sh", "run.sh")
# Present in every Debian image (essential), so the recipe need not name them.
BASE_IMAGE_PACKAGES = {"libc6", "libgcc-s1"}
# Linked only into sanitised test builds; the image is built without sanitizers.
SANITIZER_RUNTIMES = ("libasan.", "libubsan.", "liblsan.", "libtsan.")


def read_text(path):
    return path.read_text(encoding="utf-8")


def load_manifest(name):
    with open(AGONES / name, encoding="utf-8") as f:
        return yaml.safe_load(f)


def source_constant(path, pattern, what):
    """One value written in the server's source, so that the files follow the code."""
    found = re.search(pattern, read_text(ROOT / path))
    if not found:
        raise AssertionError(f"{path} no longer shows {what}; update this test with it")
    return found.group(1)


def dig(document, dotted, where):
    """The member at a dotted path (list indices as numbers), failing with the path missed."""
    node = document
    for key in dotted.split("."):
        if isinstance(node, list) and key.isdigit() and int(key) < len(node):
            node = node[int(key)]
        elif isinstance(node, dict) and key in node:
            node = node[key]
        else:
            raise AssertionError(f"{where}: no {dotted} (stopped at {key!r})")
    return node


# The header of a Kubernetes object, which holds one body member besides; a pod template's
# header is its metadata alone.
OBJECT_HEADER = {"apiVersion", "kind", "metadata"}


def body(obj, where):
    """An object's body: its one member besides the header."""
    members = [key for key in obj if key not in OBJECT_HEADER] if isinstance(obj, dict) else []
    if len(members) != 1:
        raise AssertionError(f"{where}: one body member expected beside {sorted(OBJECT_HEADER)}, found {members}")
    return obj[members[0]]


def pod_body(server, where):
    """The body of a game server's pod template: its containers and volumes."""
    return body(dig(server, "template", where), f"{where} template")


def game_server_bodies():
    """Every game server body the manifests hold: the GameServer's own and the Fleet's template."""
    fleet_template = dig(body(load_manifest("fleet.yaml"), "fleet.yaml"), "template", "fleet.yaml")
    return [
        ("gameserver.yaml", body(load_manifest("gameserver.yaml"), "gameserver.yaml")),
        ("fleet.yaml template", body(fleet_template, "fleet.yaml template")),
    ]


def option_value(args, option, where):
    if option not in args or args.index(option) + 1 >= len(args):
        raise AssertionError(f"{where}: {args} has no {option} VALUE")
    return args[args.index(option) + 1]


# ---- the container recipe, read instruction by instruction --------------------------------

def containerfile_instructions():
    """(instruction, arguments) pairs, with continued lines joined and comments left out."""
    instructions = []
    pending = ""
    for line in read_text(CONTAINERFILE).splitlines():
        stripped = line.strip()
        if stripped.startswith("#") or (not stripped and not pending):
            continue
        if stripped.endswith("\\"):
            pending += stripped[:-1] + " "
            continue
        text = pending + stripped
        pending = ""
        keyword, _, arguments = text.partition(" ")
        instructions.append((keyword.upper(), arguments.strip()))
    if pending:
        raise AssertionError("deploy/Containerfile ends inside a continued line")
    return instructions


def containerfile_stages():
    """Each stage as {"image", "name", "steps": [(instruction, arguments)]}."""
    stages = []
    for keyword, arguments in containerfile_instructions():
        if keyword == "FROM":
            words = arguments.split()
            name = words[2] if len(words) == 3 and words[1].upper() == "AS" else None
            stages.append({"image": words[0], "name": name, "steps": []})
        elif not stages:
            raise AssertionError(f"deploy/Containerfile: {keyword} before the first FROM")
        else:
            stages[-1]["steps"].append((keyword, arguments))
    return stages


def shell_commands(run_text):
    """The commands of a RUN line, which may only be joined with &&."""
    lexer = shlex.shlex(run_text, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    commands = [[]]
    for token in lexer:
        if token == "&&":
            commands.append([])
        elif token and set(token) <= set(";|&<>()"):
            raise AssertionError(f"RUN {run_text!r}: only && may join its commands, not {token!r}")
        else:
            commands[-1].append(token)
    return commands


def exec_form(arguments, where):
    try:
        value = json.loads(arguments)
    except json.JSONDecodeError as e:
        raise AssertionError(f"deploy/Containerfile {where} is not in exec form (a JSON list): {e}") from e
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise AssertionError(f"deploy/Containerfile {where} is not a list of strings")
    return value


def stage_steps(stage, keyword):
    return [arguments for instruction, arguments in stage["steps"] if instruction == keyword]


def runtime_packages(runtime_stage):
    packages = set()
    for run_text in stage_steps(runtime_stage, "RUN"):
        for command in shell_commands(run_text):
            if command[:2] == ["apt-get", "install"]:
                packages.update(word for word in command[2:] if not word.startswith("-"))
    return packages


class ManifestTest(unittest.TestCase):
    def test_every_manifest_parses_and_names_its_kind(self):
        cases = [
            ("gameserver.yaml", AGONES_API, "GameServer"),
            ("fleet.yaml", AGONES_API, "Fleet"),
            ("configmap.yaml", "v1", "ConfigMap"),
        ]
        self.assertEqual(sorted(p.name for p in AGONES.glob("*.yaml")), sorted(c[0] for c in cases),
                         "deploy/agones/ holds a manifest this test does not know (add it to the table)")
        for name, api, kind in cases:
            with self.subTest(manifest=name):
                try:
                    documents = list(yaml.safe_load_all(read_text(AGONES / name)))
                except yaml.YAMLError as e:
                    self.fail(f"deploy/agones/{name} is not YAML: {e}")
                self.assertEqual(len(documents), 1, f"deploy/agones/{name} should hold one document")
                document = documents[0]
                self.assertEqual(dig(document, "apiVersion", name), api, f"{name}: apiVersion")
                self.assertEqual(dig(document, "kind", name), kind, f"{name}: kind")
                self.assertTrue(str(dig(document, "metadata.name", name)).strip(), f"{name}: empty metadata.name")

    def test_game_server_bodies_hold_what_agones_requires(self):
        beat = float(source_constant("libgame/server/server_agones.h",
                                     r"HEALTH_INTERVAL\s*=\s*([0-9.]+)f?", "the Health beat (HEALTH_INTERVAL)"))
        for where, server in game_server_bodies():
            with self.subTest(manifest=where):
                ports = dig(server, "ports", where)
                self.assertEqual(len(ports), 1, f"{where}: the server listens on exactly one port")
                port = ports[0]
                for key in ("name", "portPolicy", "containerPort", "protocol"):
                    dig(port, key, f"{where} ports[0]")
                self.assertEqual(port["portPolicy"], "Dynamic", f"{where}: portPolicy")
                self.assertEqual(port["protocol"], "TCPUDP",
                                 f"{where}: UDP and WebSocket share the port, so the protocol is TCPUDP")
                self.assertIsInstance(port["containerPort"], int, f"{where}: containerPort")
                self.assertTrue(1 <= port["containerPort"] <= 65535, f"{where}: containerPort out of range")

                health = dig(server, "health", where)
                self.assertFalse(health.get("disabled", False), f"{where}: health checking is disabled")
                for key in ("initialDelaySeconds", "periodSeconds", "failureThreshold"):
                    self.assertIsInstance(dig(health, key, f"{where} health"), int, f"{where}: health.{key}")
                self.assertGreaterEqual(
                    health["periodSeconds"], 2 * beat,
                    f"{where}: health.periodSeconds must span two of the server's {beat:g} s Health beats, "
                    "or a beat that comes a little late leaves a period without one")
                self.assertGreaterEqual(health["failureThreshold"], 2,
                                        f"{where}: one empty period alone should not end a server")

                containers = dig(pod_body(server, where), "containers", where)
                self.assertEqual(len(containers), 1,
                                 f"{where}: one container (with more, the body must name the game server's)")
                self.assertTrue(str(dig(containers[0], "image", where)).strip(), f"{where}: empty image")
                self.assertIn("resources", containers[0], f"{where}: the container has no resources")

    def test_fleet_keeps_packed_replicas_of_the_game_server(self):
        fleet = body(load_manifest("fleet.yaml"), "fleet.yaml")
        replicas = dig(fleet, "replicas", "fleet.yaml")
        self.assertIsInstance(replicas, int, "fleet.yaml: replicas")
        self.assertGreaterEqual(replicas, 1, "fleet.yaml: replicas")
        self.assertEqual(dig(fleet, "scheduling", "fleet.yaml"), "Packed", "fleet.yaml: scheduling")
        self.assertIn(dig(fleet, "strategy.type", "fleet.yaml"), ("RollingUpdate", "Recreate"),
                      "fleet.yaml: strategy.type")
        (_, game_server), (_, fleet_server) = game_server_bodies()
        self.assertEqual(fleet_server, game_server,
                         "the Fleet's template differs from the GameServer's body; change both together")


class LaunchConfigurationTest(unittest.TestCase):
    def setUp(self):
        config_map = load_manifest("configmap.yaml")
        data = dig(config_map, "data", "configmap.yaml")
        self.assertEqual(len(data), 1, "configmap.yaml should hold the launch configuration alone")
        (self.key, text), = data.items()
        try:
            self.config = json.loads(text)
        except json.JSONDecodeError as e:
            self.fail(f"configmap.yaml data.{self.key} is not the JSON document the server reads: {e}")

    def test_names_a_shipped_map_and_the_mode_the_server_plays(self):
        map_id = dig(self.config, "gameSettings.map_VFS", "launch configuration")
        # A document's asset id is its file name up to the first dot.
        documents = {p.name.split(".")[0]: p for p in (ROOT / "cfg").glob("*.xcf")}
        self.assertTrue(map_id in documents, f"map_VFS {map_id!r} is no document in cfg/")
        self.assertTrue("mapSetup" in json.loads(read_text(documents[map_id])),
                        f"map_VFS {map_id!r} names a document that is not a map (no mapSetup)")
        mode = source_constant("libgame/server/cfg/launch_config.h",
                               r'kv_str gmode_VFS\s*=\s*"([^"]+)"', "the game mode the server plays")
        self.assertEqual(dig(self.config, "gameSettings.gmode_VFS", "launch configuration"), mode,
                         "gmode_VFS should name the game mode the server plays")

    def test_serves_one_game_per_server_only_when_players_join(self):
        host = dig(self.config, "hostSettings", "launch configuration")
        self.assertIs(host.get("oneGamePerServer"), True, "the fleet's servers should play one game each")
        least = int(float(source_constant("libgame/sim2/gmode/gamemode_arena.h",
                                          r"get_player_limits\(\) const override \{ return \{([0-9.]+)f",
                                          "the players a game needs")))
        computer = self.config.get("gameSettings", {}).get("computerPlayers", 0)
        self.assertLess(computer, least,
                        f"{computer} computer players start a game alone: a one-game server would end "
                        "before anyone joined, and the fleet would replace servers without end")
        self.assertRegex(host.get("accountServiceUrl", ""), r"^https?://[^/\s]+",
                         "accountServiceUrl should be an http:// or https:// address for operators to replace")

    def test_port_is_the_one_the_manifests_and_the_image_open(self):
        port = dig(self.config, "hostSettings.port", "launch configuration")
        for where, server in game_server_bodies():
            with self.subTest(manifest=where):
                self.assertEqual(dig(server, "ports.0.containerPort", where), port,
                                 f"{where}: containerPort differs from the launch configuration's port {port}")
        runtime = containerfile_stages()[-1]
        exposed = set(" ".join(stage_steps(runtime, "EXPOSE")).split())
        self.assertEqual(exposed, {f"{port}/udp", f"{port}/tcp"},
                         f"deploy/Containerfile should EXPOSE {port}/udp and {port}/tcp")

    def test_metrics_port_is_the_pods_metrics_port_and_the_scrape_annotation(self):
        listen = dig(self.config, "hostSettings.metricsListen", "launch configuration")
        self.assertRegex(listen, r"^0\.0\.0\.0:[0-9]+$",
                         "metricsListen should be 0.0.0.0:PORT so that Prometheus reaches it in the cluster")
        port = int(listen.rsplit(":", 1)[1])
        for where, server in game_server_bodies():
            with self.subTest(manifest=where):
                container = dig(pod_body(server, where), "containers.0", where)
                metrics = [p for p in container.get("ports", []) if p.get("name") == "metrics"]
                self.assertEqual([p.get("containerPort") for p in metrics], [port],
                                 f"{where}: the container port named metrics should be {port}")
                annotations = dig(server, "template.metadata.annotations", where)
                self.assertEqual(annotations.get("prometheus.io/port"), str(port),
                                 f"{where}: prometheus.io/port should be {port}")

    def test_launch_config_path_agrees_everywhere(self):
        config_map_name = dig(load_manifest("configmap.yaml"), "metadata.name", "configmap.yaml")
        commands = stage_steps(containerfile_stages()[-1], "CMD")
        self.assertEqual(len(commands), 1, "deploy/Containerfile should have one CMD")
        image_args = exec_form(commands[0], "CMD")
        for where, server in game_server_bodies():
            with self.subTest(manifest=where):
                pod = pod_body(server, where)
                volumes = {v["name"]: v for v in dig(pod, "volumes", where)}
                mounts = [m for m in dig(pod, "containers.0.volumeMounts", where)
                          if volumes.get(m["name"], {}).get("configMap", {}).get("name") == config_map_name]
                self.assertEqual(len(mounts), 1,
                                 f"{where}: exactly one mount should come from the ConfigMap {config_map_name!r}")
                mount = mounts[0]
                self.assertNotIn("items", volumes[mount["name"]]["configMap"],
                                 f"{where}: the ConfigMap's keys should keep their names")
                if "subPath" in mount:
                    self.assertEqual(mount["subPath"], self.key, f"{where}: subPath names another key")
                    mounted_at = mount["mountPath"]
                else:
                    mounted_at = os.path.join(mount["mountPath"], self.key)
                for args_where, args in [(f"{where} args", dig(pod, "containers.0.args", where)),
                                         ("deploy/Containerfile CMD", image_args)]:
                    for flag in ("--server", "--headless"):
                        self.assertIn(flag, args, f"{args_where}: no {flag}")
                    self.assertEqual(option_value(args, "--launch-config", args_where), mounted_at,
                                     f"{args_where}: --launch-config is not where {where} mounts the ConfigMap")


class ContainerfileTest(unittest.TestCase):
    def test_build_stage_runs_only_the_project_scripts_that_ci_runs(self):
        stages = containerfile_stages()
        self.assertEqual([s["image"] for s in stages], [BUILD_IMAGE, RUNTIME_IMAGE],
                         "deploy/Containerfile should have a Debian 12 build stage and a slim runtime stage")
        ci_text = "\n".join(read_text(ROOT / name) for name in CI_SCRIPTS)
        runs = stage_steps(stages[0], "RUN")
        self.assertTrue(runs, "the build stage runs nothing")
        for run_text in runs:
            for command in shell_commands(run_text):
                with self.subTest(command=command):
                    program = command[0]
                    self.assertRegex(program, r"^\./scripts/[\w.-]+\.sh$",
                                     f"build stage: {program!r} is not one of the project's scripts")
                    self.assertTrue(os.access(ROOT / program, os.X_OK), f"{program} is missing or not executable")
                    self.assertTrue(program in ci_text, f"{program} is run by neither {' nor '.join(CI_SCRIPTS)}")

    def test_runtime_stage_uses_apt_only_and_runs_as_a_user(self):
        stages = containerfile_stages()
        build_names = {s["name"] for s in stages[:-1]}
        runtime = stages[-1]
        # apt-get for the packages, apt's lists removed after it, and the account the server runs as.
        allowed = {"apt-get": None, "rm": ["rm", "-rf", "/var/lib/apt/lists/*"], "useradd": None}
        for run_text in stage_steps(runtime, "RUN"):
            for command in shell_commands(run_text):
                with self.subTest(command=command):
                    self.assertIn(command[0], allowed, f"runtime stage: {command[0]!r} may not run there")
                    if allowed[command[0]] is not None:
                        self.assertEqual(command, allowed[command[0]], "runtime stage: unexpected command")
        copies = stage_steps(runtime, "COPY")
        for copy in copies:
            source = re.match(r"--from=(\S+)", copy)
            if source:
                self.assertIn(source.group(1), build_names, f"COPY {copy}: copies from outside this recipe")
        build_dir = source_constant("scripts/build-release.sh", r"KELDRIFT_BUILD_DIR:-([^}]+)\}",
                                    "the folder it builds in")
        built = os.path.join(stage_steps(stages[0], "WORKDIR")[-1], build_dir, "keldrift")
        self.assertTrue(any(copy.split()[:2] == [f"--from={stages[0]['name']}", built] for copy in copies),
                        f"the runtime stage should copy {built}, which scripts/build-release.sh builds")
        users = stage_steps(runtime, "USER")
        self.assertTrue(users, "the runtime stage runs as root: add USER")
        self.assertNotIn(users[-1].split(":")[0], ("root", "0"), "the runtime stage runs as root")
        entries = stage_steps(runtime, "ENTRYPOINT")
        self.assertEqual(len(entries), 1, "the runtime stage should have one ENTRYPOINT")
        entry = exec_form(entries[0], "ENTRYPOINT")
        self.assertEqual(Path(entry[0]).name, "keldrift", "the image should start keldrift")

    def test_runtime_packages_provide_every_linked_library(self):
        if not KELDRIFT_BIN:
            self.skipTest("no keldrift executable given")
        packages = runtime_packages(containerfile_stages()[-1])
        missing = {library: owner for library, owner in linked_library_packages(KELDRIFT_BIN).items()
                   if owner not in packages | BASE_IMAGE_PACKAGES}
        self.assertEqual(missing, {}, "libraries keldrift is linked with whose Debian packages the runtime "
                                      "stage does not install (library: package)")


def linked_library_packages(binary):
    """Each library the executable names (NEEDED), with the Debian package that ships it."""
    dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
    needed = [library for library in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
              if not library.startswith(SANITIZER_RUNTIMES)]
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", subprocess.run(
        ["ldd", binary], capture_output=True, text=True, check=True).stdout, re.MULTILINE))
    unresolved = [library for library in needed if library not in resolved]
    if unresolved:
        raise AssertionError(f"ldd cannot find {unresolved}, which {binary} needs")
    # Debian 12 merges /lib into /usr/lib, and a package may list either form of a path.
    forms = {library: {resolved[library], os.path.realpath(resolved[library]),
                       os.path.realpath(resolved[library]).replace("/usr/lib/", "/lib/", 1)}
             for library in needed}
    listing = subprocess.run(["dpkg-query", "-S", *sorted(set().union(*forms.values()))],
                             capture_output=True, text=True).stdout
    owner_of_path = {path: package.split(",")[0].split(":")[0].strip()
                     for package, path in re.findall(r"^(.+?): (/\S+)$", listing, re.MULTILINE)}
    owners = {}
    for library, paths in forms.items():
        found = [owner_of_path[p] for p in paths if p in owner_of_path]
        if not found:
            raise AssertionError(f"no Debian package ships {resolved[library]} ({library})")
        owners[library] = found[0]
    return owners


if __name__ == "__main__":
    if len(sys.argv) > 1 and os.path.isfile(sys.argv[1]):
        KELDRIFT_BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
