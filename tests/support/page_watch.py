#!/usr/bin/env python3
"""Loads a page in headless Chromium and prints what a script reads of it.

    page_watch.py CHROMIUM URL EXPRESSION SECONDS [--screenshot FILE --width W --height H]

EXPRESSION is evaluated in the page every 100 ms; each value that differs
from the one before is printed as one JSON line, so a test sees the page
change as it changes, without reloading it. Chromium is driven through its
DevTools protocol on a pipe (no port, no network). Ends after SECONDS.
"""

import json
import os
import ctypes
import select
import signal
import subprocess
import sys
import tempfile
import time


class Browser:
    def __init__(self, chromium, width, height):
        self.profile = tempfile.TemporaryDirectory(prefix="vz_page_watch")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # The protocol's pipe is the child's descriptors 3 (in) and 4 (out).
        def child_fds():
            high_r, high_w = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)
            # Chromium goes when this script goes, however it goes.
            PR_SET_PDEATHSIG = 1
            ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        self.process = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-pipe", "--user-data-dir=" + self.profile.name,
             "--window-size=%d,%d" % (width, height), "--hide-scrollbars", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(3, 4), preexec_fn=child_fds)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.next_id = 0
        self.buffer = b""

    def call(self, method, params=None, session=None, timeout=10):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        end = time.monotonic() + timeout
        while True:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                answer = json.loads(raw)
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise RuntimeError("%s: %s" % (method, answer["error"]))
                    return answer.get("result", {})
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(method)
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                chunk = os.read(self.from_browser, 65536)
                if not chunk:
                    raise RuntimeError("chromium closed its pipe")
                self.buffer += chunk

    def close(self):
        try:
            self.call("Browser.close", timeout=3)
        except Exception:
            pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.profile.cleanup()


def main():
    # A test ends the watch with SIGTERM: Chromium is closed on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    args = sys.argv[1:]
    screenshot = None
    width, height = 1280, 900
    while len(args) > 4:
        flag, value = args[-2], args[-1]
        args = args[:-2]
        if flag == "--screenshot":
            screenshot = value
        elif flag == "--width":
            width = int(value)
        elif flag == "--height":
            height = int(value)
    chromium, url, expression, seconds = args[0], args[1], args[2], float(args[3])
    browser = Browser(chromium, width, height)
    try:
        target = browser.call("Target.createTarget", {"url": url})["targetId"]
        session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        end = time.monotonic() + seconds
        last = None
        while time.monotonic() < end:
            result = browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                                  session=session)
            value = result.get("result", {}).get("value")
            if value != last:
                print(json.dumps(value), flush=True)
                last = value
            time.sleep(0.1)
        if screenshot:
            shot = browser.call("Page.captureScreenshot", {"format": "png"}, session=session)
            import base64
            with open(screenshot, "wb") as out:
                out.write(base64.b64decode(shot["data"]))
    finally:
        browser.close()


if __name__ == "__main__":
    main()
