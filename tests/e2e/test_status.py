"""Whole-process test of the camera health published to the web service: the method
"Tavrel.Rtsp.GetStatus", the topic "Tavrel.Rtsp.Status" and the service manager's STATUS= line,
walked through every state a camera can show (tavrel, test cameras and the simulators on
loopback)."""

import asyncio
import json
import os
import socket
import time
import unittest

import websockets

from test_service import (CAMERA, TIMEOUT, Service, free_port, next_notification, rpc,
                          wait_until, write_json)

CAMERA_PASSWORD = "cam-secret"
WRONG_PASSWORD = "not-the-cam-secret"
CHECK_SECONDS = 2


class StatusTest(unittest.TestCase):
    def setUp(self):
        # The service manager's end of the notify socket.
        self.notify_dir = self.enterContext(
            __import__("tempfile").TemporaryDirectory(prefix="tavrel-notify-"))
        self.notify_path = os.path.join(self.notify_dir, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.notify.close)
        self.notify.bind(self.notify_path)
        self.notify.setblocking(False)
        self.statuses = []

    def status_lines(self):
        while True:
            try:
                message = self.notify.recv(4096).decode()
            except BlockingIOError:
                return self.statuses
            self.statuses += [line[7:] for line in message.split("\n") if line.startswith("STATUS=")]

    def test_cameras_go_through_their_states(self):
        os.environ["NOTIFY_SOCKET"] = self.notify_path
        try:
            s = Service(self, ["-vvvv"])
        finally:
            del os.environ["NOTIFY_SOCKET"]
        self.addCleanup(s.close)
        locked_port, missing_port = free_port(), free_port()
        locked = s.start([CAMERA, "--port", str(locked_port), "--path", "/stream", "--user", "cam",
                          "--password", CAMERA_PASSWORD], "locked")
        s.wait_output(locked, "test-camera ready")
        config = {
            "rtspServerSettings": {
                "port": s.rtsp_port, "interface": "lo", "cameraCheckSeconds": CHECK_SECONDS,
                "users": [{"name": "viewer", "password": "p@ss:w/rd", "role": "external"},
                          {"name": "admin", "password": "admin", "role": "internal"}]},
            "cameras": [
                s.camera("a"), s.camera("b"),
                {"name": "Locked", "location": "Attic", "path": "locked",
                 "url": f"rtsp://127.0.0.1:{locked_port}/stream",
                 "auth": {"name": "cam", "password": WRONG_PASSWORD}},
                {"name": "Missing", "location": "Nowhere", "path": "missing",
                 "url": f"rtsp://cam:{CAMERA_PASSWORD}@127.0.0.1:{missing_port}/stream"}]}
        write_json(s.config, config)
        texts = []  # every status text received, to be searched for secrets

        async def status(ws, ident):
            reply = await rpc(ws, ident, "Tavrel.Rtsp.GetStatus")
            texts.append(json.dumps(reply))
            # Until the service has registered the method, the web service knows none.
            return reply.get("result", {"cameras": []})

        async def wait_states(ws, states, timeout=TIMEOUT, checked=()):
            """The status once every camera named in `states` is in its state, and each in
            `checked` has been checked (a check brings its codec)."""
            deadline = time.monotonic() + timeout
            ident = 100
            while True:
                ident += 1
                result = await status(ws, ident)
                cameras = {c["path"]: c for c in result["cameras"]}
                if all(cameras.get(p, {}).get("state") == st for p, st in states.items()) and \
                        all(cameras[p]["codec"] for p in checked):
                    return result, cameras
                self.assertLess(time.monotonic(), deadline, (states, result))
                await asyncio.sleep(0.1)

        async def scenario():
            async with websockets.connect(f"ws://127.0.0.1:{s.ws_port}") as ws:
                # Idle cameras are checked within seconds of their mount. /a and /b were mounted
                # before checks were on, idle and unchecked: their first check brings the codec.
                result, cameras = await wait_states(
                    ws, {"a": "idle", "b": "idle", "locked": "unauthorized",
                         "missing": "unreachable"}, checked=("a", "b"))
                server = result["server"]
                self.assertEqual(
                    {k: server[k] for k in ("running", "port", "interface", "clientsPlaying",
                                            "maxClients")},
                    {"running": True, "port": s.rtsp_port, "interface": "lo",
                     "clientsPlaying": 0, "maxClients": 5})
                self.assertEqual([c["path"] for c in result["cameras"]],
                                 ["a", "b", "locked", "missing"])
                self.assertEqual(cameras["a"]["codec"], "H264")
                # A check that meets the test camera still tearing down what the check before
                # prepared is answered 503 (see the Service's configuration); the camera counts
                # as failed until the next check, and the text stays as its last fault.
                self.assertIn(cameras["a"]["lastError"],
                              ("", "DESCRIBE answered 503 Service Unavailable"))
                self.assertIn("401", cameras["locked"]["lastError"])
                self.assertIn("refused", cameras["missing"]["lastError"])
                wait_until(lambda: "2 of 4 cameras answering, 0 clients playing"
                           in self.status_lines(), "the STATUS= line")

                # A subscriber gets the current object at once, then each change.
                sub_ws = await websockets.connect(f"ws://127.0.0.1:{s.ws_port}")
                sub = await rpc(sub_ws, 1, "Pandrix.Subscribe", {"topic": "Tavrel.Rtsp.Status"})
                self.assertIs(sub["result"], True)
                notes = []  # (arrival, params)

                async def listen():
                    while True:
                        note = await next_notification(sub_ws)
                        texts.append(json.dumps(note))
                        self.assertEqual(note["method"], "Tavrel.Rtsp.Status")
                        notes.append((time.monotonic(), note["params"]))
                listener = asyncio.create_task(listen())

                # Two viewers: /a and /b stream, each with its client.
                s.play("a")
                s.play("b")
                result, cameras = await wait_states(ws, {"a": "streaming", "b": "streaming"})
                wait_until(lambda: "2 of 4 cameras answering, 2 clients playing"
                           in self.status_lines(), "the STATUS= line with two clients")
                result = await status(ws, 2)
                cameras = {c["path"]: c for c in result["cameras"]}
                self.assertEqual(result["server"]["clientsPlaying"], 2)
                self.assertEqual((cameras["a"]["viewers"], cameras["a"]["codec"]), (1, "H264"))
                self.assertGreater(cameras["a"]["bitrateKbps"], 0)
                self.assertNotEqual(cameras["a"]["lastPacketAt"], "")
                self.assertEqual(
                    sorted((c["path"], c["user"], c["role"], c["transport"], c["playing"])
                           for c in result["clients"]),
                    [("a", "admin", "internal", "tcp", True),
                     ("b", "admin", "internal", "tcp", True)])
                self.assertTrue(all(c["address"] == "127.0.0.1" for c in result["clients"]))

                # The topic shows it too (changes within a second are folded into one).
                while not any(n["cameras"][1]["state"] == "streaming" and
                              n["server"]["clientsPlaying"] == 2 for _, n in notes):
                    self.assertLess(time.monotonic() - notes[-1][0], 5, notes[-1])
                    await asyncio.sleep(0.1)

                # /b's camera dies under its viewer: it leaves "streaming" within 15 s.
                s.kill(s.procs[1])
                _, cameras = await wait_states(ws, {"b": "unreachable"}, timeout=15)
                self.assertNotEqual(cameras["b"]["lastError"], "")
                # It comes back: the next check finds it answering.
                back = s.start([CAMERA, "--port", str(s.camera_ports[1]), "--path", "/stream"],
                               "camb2")
                s.wait_output(back, "test-camera ready")
                await wait_states(ws, {"b": "idle"}, timeout=CHECK_SECONDS + 6)
                # The topic follows within its second of folding.
                deadline = time.monotonic() + 5
                while not any(n["cameras"][1]["state"] == "idle" and
                              n["server"]["clientsPlaying"] == 1 for _, n in notes):
                    self.assertLess(time.monotonic(), deadline, notes[-1])
                    await asyncio.sleep(0.1)
                listener.cancel()
                await sub_ws.close()
                # The subscriber got the object of the moment first; then each change followed,
                # the publications a second apart (less the delivery's jitter).
                self.assertEqual(notes[0][1]["cameras"][2]["state"], "unauthorized")
                seen = [(n["cameras"][1]["state"], n["server"]["clientsPlaying"])
                        for _, n in notes]
                for wanted in [("idle", 0), ("streaming", 2), ("unreachable", 1), ("idle", 1)]:
                    self.assertIn(wanted, seen)
                published = notes[1:]
                gaps = [b - a for (a, _), (b, _) in zip(published, published[1:])]
                self.assertGreater(min(gaps), 0.8, gaps)

        asyncio.run(scenario())
        s.stop()

        # One line per change between working and not working, never one per check.
        lines = s.log_lines()
        down = [m for m in lines if m.startswith("Camera 'Locked' at path '/locked' is ")]
        self.assertEqual(down, ["Camera 'Locked' at path '/locked' is unauthorized: "
                                "DESCRIBE answered 401: credentials refused"])
        # /b went down when killed, and possibly for a check that met the test camera's 503
        # window; it came back once after each.
        b = [m for m in lines if m.startswith("Camera 'Camera b' at path '/b' is ")]
        back = [m for m in b if m.endswith(" again")]
        down = [m for m in b if m not in back]
        self.assertEqual(len(back), len(down), b)
        self.assertEqual(len([m for m in down if not m.endswith("503 Service Unavailable")]), 1,
                         b)
        for secret in (CAMERA_PASSWORD, WRONG_PASSWORD, "p@ss:w/rd", "p%40ss"):
            for text in [*texts, s.read(s.log), *self.statuses]:
                self.assertNotIn(secret, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
