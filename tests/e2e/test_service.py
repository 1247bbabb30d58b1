"""Whole-process tests of tavrel: the real service with two test cameras, the device-stack and
web-service simulators, real RTSP clients (ffprobe, ffmpeg) and a WebSocket JSON-RPC client
(Python's websockets), all on loopback."""

import asyncio
import fcntl
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

BUILD = os.environ["TAVREL_BUILD_DIR"]
TAVREL = os.path.join(BUILD, "main", "tavrel")
CAMERA = os.path.join(BUILD, "tools", "test-camera", "test-camera")
DEVICESTACK = os.path.join(BUILD, "tools", "devicestack-sim", "devicestack-sim")
WEBSERVICE = os.path.join(BUILD, "tools", "webservice-sim", "webservice-sim")
TIMEOUT = 20


# Lock files of the ports this process claimed, held until it ends.
_claimed_ports = []


def free_port():
    """A TCP port free on every address, as the C++ tests take theirs (tests/support/TestEnv.cpp):
    from beside the kernel's ephemeral range, claimed through the same lock files."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = map(int, f.read().split())
    size = 4096
    first = low - size if low >= 1024 + size else high + 1
    directory = os.path.join(tempfile.gettempdir(), "tavrel-test-ports")
    os.makedirs(directory, exist_ok=True)
    start = random.randrange(size)
    for index in range(size):
        port = first + (start + index) % size
        claim = open(os.path.join(directory, str(port)), "a")
        try:
            fcntl.flock(claim, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with socket.socket() as s:
                s.bind(("0.0.0.0", port))
        except OSError:
            claim.close()
            continue
        _claimed_ports.append(claim)
        return port
    raise RuntimeError("no free test port in " + directory)


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def wait_until(predicate, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def probe(url, transport="tcp"):
    """The codec types ffprobe finds at url, or None when it cannot play it."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
         "stream=codec_type,codec_name", "-of", "json", url],
        capture_output=True, text=True, timeout=TIMEOUT)
    if result.returncode != 0:
        return None
    return [(s["codec_type"], s["codec_name"]) for s in json.loads(result.stdout)["streams"]]


class Service:
    """The service and its surroundings in a temporary directory."""

    def __init__(self, test, tavrel_args=(), severity="6", with_devicestack=True, fixed=False,
                 with_webservice=True):
        self.test = test
        self.dir = tempfile.TemporaryDirectory(prefix="tavrel-e2e-")
        self.procs = []
        self.rtsp_port = free_port()
        self.camera_ports = [free_port(), free_port()]
        self.connector_port = free_port()
        self.ws_port = free_port()
        self.severity = severity
        self.config = self.path("tavrel.json")
        self.state = self.path("state.json")
        self.log = self.path("tavrel.log")
        self.socket = self.path("zorbix.sock")

        for port in self.camera_ports:
            cam = self.start([CAMERA, "--port", str(port), "--path", "/stream"], f"cam{port}")
            self.wait_output(cam, "test-camera ready")
        self.write_config(["a"])
        self.fixed = self.path("fixed.json")
        if fixed:
            self.write_config(["a"], self.fixed)
            tavrel_args = [*tavrel_args, "--configFile", self.fixed]
        if with_devicestack:
            self.start_devicestack()
        if with_webservice:
            self.start_webservice()
        env = dict(os.environ, ZORBIX_SOCKET=self.socket, PANDRIX_PORT=str(self.connector_port),
                   PANDRIX_RETRY_INTERVAL_MS="200", PANDRIX_SLOW_RETRY_INTERVAL_MS="1000",
                   TAVREL_DEVICESTACK_RETRY_MS="100")
        self.tavrel = self.start([TAVREL, "--logfile", self.log, *tavrel_args], "tavrel", env)

    def start_devicestack(self):
        write_json(self.state, {"applicationPath": self.config, "SyslogSeverity": self.severity})
        self.devicestack = self.start(
            [DEVICESTACK, "--state", self.state, "--socket", self.socket], "devicestack")
        self.wait_output(self.devicestack, "devicestack-sim ready")

    def start_webservice(self):
        self.webservice = self.start([WEBSERVICE, "--port", str(self.connector_port),
                                      "--ws-port", str(self.ws_port)], "webservice")
        self.wait_output(self.webservice, "webservice-sim ready")

    @staticmethod
    def kill(proc):
        proc.kill()
        proc.wait(TIMEOUT)

    def play(self, path):
        """An RTSP client that plays the path until it ends or is killed."""
        player = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", self.url(path),
             "-c", "copy", "-f", "null", "-"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(player)
        return player

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def start(self, argv, name, env=None):
        out = open(self.path(name + ".out"), "w")
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env,
                                stdin=subprocess.DEVNULL)
        proc.out_path = out.name
        out.close()
        self.procs.append(proc)
        return proc

    def wait_output(self, proc, text):
        def seen():
            if proc.poll() is not None:
                raise AssertionError(f"{proc.args[0]} exited early: {self.read(proc.out_path)}")
            return text in self.read(proc.out_path)
        wait_until(seen, repr(text))

    @staticmethod
    def read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_lines(self):
        """The messages of tavrel's log file (the text between "Tavrel - " and " [")."""
        pattern = r"\| Tavrel - (.*) \[[^\]]*\] \("
        return [m.group(1) for m in re.finditer(pattern, self.read(self.log))]

    def wait_log(self, message, count=1, timeout=TIMEOUT):
        wait_until(lambda: self.log_lines().count(message) >= count,
                   f"{message!r} x{count} in the log", timeout)

    def camera(self, name):
        index = {"a": 0, "b": 1}[name]
        return {"name": f"Camera {name}", "location": f"Room {name}", "path": name,
                "url": f"rtsp://127.0.0.1:{self.camera_ports[index]}/stream"}

    def write_config(self, cameras, path=None):
        write_json(path or self.config, {
            # No idle checks: the test camera's library answers a pull 503 while it tears down
            # what a check's DESCRIBE prepared (the status test covers the checks).
            "rtspServerSettings": {
                "port": self.rtsp_port, "interface": "lo", "cameraCheckSeconds": 0,
                "users": [{"name": "viewer", "password": "p@ss:w/rd", "role": "external"},
                          {"name": "admin", "password": "admin", "role": "internal"}]},
            "cameras": [self.camera(c) for c in cameras]})

    def url(self, path, user="admin", password="admin"):
        return f"rtsp://{user}:{password}@127.0.0.1:{self.rtsp_port}/{path}"

    def published(self, cameras):
        host = socket.gethostname()
        return [{"name": f"Camera {c}", "location": f"Room {c}",
                 "url": f"rtsp://viewer:p%40ss:w%2Frd@{host}.local:{self.rtsp_port}/{c}"}
                for c in cameras]

    def stop(self):
        """SIGTERM to tavrel: exit code 0 after "Stopped Tavrel"."""
        self.tavrel.send_signal(signal.SIGTERM)
        code = self.tavrel.wait(TIMEOUT)
        self.test.assertEqual(code, 0)
        self.test.assertEqual(self.log_lines()[-1], "Stopped Tavrel")

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.dir.cleanup()


async def rpc(ws, ident, method, params=None):
    request = {"jsonrpc": "2.0", "id": ident, "method": method}
    if params is not None:
        request["params"] = params
    await ws.send(json.dumps(request))
    while True:
        message = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
        if message.get("id") == ident:
            return message


async def next_notification(ws):
    while True:
        message = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
        if "id" not in message:
            return message


class ServiceTest(unittest.TestCase):
    def service(self, *args, **kwargs):
        service = Service(self, *args, **kwargs)
        self.addCleanup(service.close)
        return service

    async def assert_registered(self, s, ws, cameras):
        """Waits until the method answers `cameras`, then checks the capability and that a new
        subscriber of the topic gets the same list."""
        deadline = time.monotonic() + TIMEOUT
        ident = 0
        while True:
            ident += 1
            reply = await rpc(ws, ident, "Tavrel.Rtsp.GetCameras")
            if reply.get("result") == s.published(cameras):
                break
            self.assertLess(time.monotonic(), deadline, reply)
            await asyncio.sleep(0.1)
        # The capability follows the RTSP server's start, which may come after the method.
        while True:
            ident += 1
            caps = await rpc(ws, ident, "Pandrix.GetCapabilities")
            if caps.get("result") == {"RtspCameraServer": True}:
                break
            self.assertLess(time.monotonic(), deadline, caps)
            await asyncio.sleep(0.1)
        sub = await rpc(ws, ident + 1, "Pandrix.Subscribe", {"topic": "Tavrel.Rtsp.Cameras"})
        self.assertIs(sub["result"], True)
        self.assertEqual((await next_notification(ws))["params"], s.published(cameras))

    def test_project_changes_reach_clients_and_the_web_service(self):
        s = self.service(["-vvvv"])
        s.wait_log("Connected to device")
        s.wait_log("Provide camera 'Camera a' at path '/a'")
        self.assertEqual(probe(s.url("a")), [("video", "h264")])
        self.assertEqual(probe(s.url("a"), "udp"), [("video", "h264")])
        self.assertIsNone(probe(s.url("a", password="wrong")))

        async def scenario():
            async with websockets.connect(f"ws://127.0.0.1:{s.ws_port}") as ws:
                await self.assert_registered(s, ws, ["a"])

                # A client playing /a until that camera goes away.
                player = s.play("a")
                s.wait_log("1/1 clients playing")
                # The project changes: /a goes, /b comes.
                s.write_config(["b"])
                second = await next_notification(ws)
                self.assertEqual(second["params"], s.published(["b"]))
                player.wait(TIMEOUT)
            self.assertIn("Project changed, reread config", s.log_lines())
            self.assertEqual(probe(s.url("b")), [("video", "h264")])
            self.assertIsNone(probe(s.url("a")))

        asyncio.run(scenario())

        # SIGHUP asks the device stack for the path again and rereads the file.
        s.write_config(["a", "b"])
        s.wait_log("Project changed, reread config", 2)
        s.wait_log("Provide camera 'Camera a' at path '/a'", 2)
        s.tavrel.send_signal(signal.SIGHUP)
        s.wait_log("Received SIGHUP, reload config")
        # An invalid file stops the server; the next valid one starts it again.
        with open(s.config, "w") as f:
            f.write("{ not json")
        s.wait_log(f"No valid config found at '{s.config}', do not run server")
        wait_until(lambda: probe(s.url("a")) is None, "the server to stop")
        s.write_config(["a"])
        s.wait_log("RTSP server not running, create new server", 2)
        self.assertEqual(probe(s.url("a")), [("video", "h264")])
        s.stop()

    def test_fixed_config_file_ignores_project_changes_and_reloads_on_sighup(self):
        s = self.service(["-vvvv"], fixed=True)
        s.wait_log(f"Use fix config file path '{s.fixed}', ignore config change events")
        s.wait_log("Ignore project changed events, because 'overrideConfigFileLocation' is set")
        s.wait_log("Provide camera 'Camera a' at path '/a'")
        # The device stack's file changes: nothing happens.
        s.write_config(["b"])
        s.write_config(["b"], s.fixed)
        time.sleep(1)
        self.assertNotIn("Project changed, reread config", s.log_lines())
        self.assertNotIn("Provide camera 'Camera b' at path '/b'", s.log_lines())
        # SIGHUP rereads the fixed file.
        s.tavrel.send_signal(signal.SIGHUP)
        s.wait_log("Provide camera 'Camera b' at path '/b'")
        self.assertEqual(probe(s.url("b")), [("video", "h264")])
        s.stop()

    def test_severity_changes_move_the_log_level(self):
        s = self.service(severity="4")
        # Without a command-line level the file is flushed every 5 seconds.
        # Logged before and after the change: at level warn only the first line passes.
        s.wait_log("Change syslog severity to 4", timeout=TIMEOUT)
        write_json(s.state, {"applicationPath": s.config, "SyslogSeverity": "7"})
        # At warn only the line after the change to debug passes.
        s.wait_log("Change syslog severity to 7", timeout=TIMEOUT)
        self.assertEqual(s.log_lines().count("Change syslog severity to 4"), 1)
        # A new port makes a new server, whose socket set-up is logged at debug level.
        s.rtsp_port = free_port()
        s.write_config(["a"])
        s.wait_log("Socket created", timeout=TIMEOUT)
        s.stop()

    def test_device_stack_outages_heal_while_clients_play(self):
        s = self.service(["-vvvv"], with_devicestack=False)
        s.wait_log("Failed to connect app")
        # The device stack comes up later: the service connects and starts serving.
        s.start_devicestack()
        s.wait_log("Provide camera 'Camera a' at path '/a'")
        player = s.play("a")
        s.wait_log("1/1 clients playing")

        s.kill(s.devicestack)
        wait_until(lambda: any(m.startswith("Connection to device lost") for m in s.log_lines()),
                   "the lost connection")
        # A reload while the device stack is away keeps the server and its client.
        s.tavrel.send_signal(signal.SIGHUP)
        s.wait_log("Failed to get config file path, keeping the current configuration")
        # The project changed meanwhile: the reconnection runs the start-up flow again.
        s.write_config(["a", "b"])
        s.start_devicestack()
        s.wait_log("Connected to device", 2)
        s.wait_log("Provide camera 'Camera b' at path '/b'")
        s.wait_log("Change syslog severity to 6", 4)
        self.assertIsNone(player.poll(), "the client of /a plays on")
        self.assertEqual(s.log_lines().count("RTSP server not running, create new server"), 1)
        self.assertEqual(probe(s.url("b")), [("video", "h264")])
        s.stop()

    def test_web_service_outages_heal(self):
        s = self.service(["-vvvv"], with_webservice=False)
        s.wait_log("Provide camera 'Camera a' at path '/a'")
        # The fast attempts run out before the web service comes; the slow ones reach it.
        s.wait_log("JsonRpc Connection retry failed")
        s.start_webservice()

        async def scenario():
            async with websockets.connect(f"ws://127.0.0.1:{s.ws_port}") as ws:
                await self.assert_registered(s, ws, ["a"])
            # The web service restarts: everything is registered again.
            s.kill(s.webservice)
            s.start_webservice()
            s.wait_log("JsonRpc Pandrix connection established", 2)
            async with websockets.connect(f"ws://127.0.0.1:{s.ws_port}") as ws:
                await self.assert_registered(s, ws, ["a"])
                # A stopped server leaves no cameras behind on the topic.
                with open(s.config, "w") as f:
                    f.write("{ not json")
                self.assertEqual((await next_notification(ws))["params"], [])

        asyncio.run(scenario())
        s.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
