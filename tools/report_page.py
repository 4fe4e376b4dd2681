#!/usr/bin/env python3
"""Opens a quorvel-scan HTML report in headless Chromium and works it as a user would.

    report_page.py [--screenshot PNG] [--size WxH] FILE [STEP...]

Chromium is driven over its DevTools protocol through --remote-debugging-pipe, with
Python's standard library alone. Once the page says it has drawn the first level of its
tree (the root element's data-drawn), each STEP, a JavaScript expression, is evaluated
in the page in turn, awaited when it gives a promise; `until(() => condition)` waits
(at most 20 s) for a condition and gives its value. Standard output gets one JSON
object:

    {"steps": [the value of each step], "drawn_ms": time from the start of the
     navigation until the first level was drawn, "problems": [every script error,
     console error and refusal by the page's Content-Security-Policy], "requests":
     [the address of every request the page made]}

With --nul, standard output gets instead each step's value (a string as it is, any
other value as JSON), then the problems one a line, then the requests one a line, each
of these ended by a NUL byte: what a test in C++ reads without a JSON parser.

The tests, scripts/screenshots.sh and bench/run use it. Exit status 0, or 1 when the
page could not be opened or a step threw (its message on standard error).
"""

import argparse
import base64
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--remote-debugging-pipe",
]

# Prepended to each step: the helpers a step may use.
HELPERS = """
const until = async (condition, ms = 20000) => {
  const end = Date.now() + ms;
  for (;;) {
    const value = condition();
    if (value) return value;
    if (Date.now() > end) throw new Error('never came: ' + condition);
    await new Promise((done) => setTimeout(done, 20));
  }
};
"""


class PageError(Exception):
    pass


def chromium_binary():
    return shutil.which("chromium") or "/usr/bin/chromium"


class Browser:
    """One headless Chromium with a new profile, and one page in it."""

    def __init__(self, width, height):
        self.profile = tempfile.mkdtemp(prefix="quorvel-chromium-")
        to_child, self.commands = os.pipe()
        self.answers, from_child = os.pipe()
        # The protocol's pipe is the child's descriptors 3 (commands) and 4 (answers).
        high_in, high_out = os.dup(to_child), os.dup(from_child)

        def as_3_and_4():
            os.dup2(high_in, 3)
            os.dup2(high_out, 4)

        self.process = subprocess.Popen(
            [chromium_binary(), *CHROMIUM_FLAGS, f"--user-data-dir={self.profile}",
             f"--window-size={width},{height}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=as_3_and_4, pass_fds=(3, 4))
        for fd in (to_child, from_child, high_in, high_out):
            os.close(fd)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Runtime", "Log", "Network", "Page"):
            self.call(f"{domain}.enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def _message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.answers], [], [], left)[0]:
                raise PageError("Chromium did not answer in time")
            got = os.read(self.answers, 1 << 20)
            if not got:
                raise PageError("Chromium ended")
            self.buffer += got
        text, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, params=None, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise PageError(f"{method}: {answer['error'].get('message')}")
                return answer.get("result", {})
            if "method" in answer:
                self.events.append(answer)

    def evaluate(self, expression, timeout=60):
        result = self.call("Runtime.evaluate", {
            "expression": expression, "awaitPromise": True, "returnByValue": True,
            "userGesture": True}, timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise PageError(f"step failed: {expression.strip()[:200]}\n{text}")
        return result["result"].get("value")

    def problems(self):
        found = []
        for event in self.events:
            method, params = event["method"], event.get("params", {})
            if method == "Runtime.exceptionThrown":
                details = params["exceptionDetails"]
                found.append(details.get("exception", {}).get("description")
                             or details.get("text"))
            elif method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
                found.append(" ".join(str(a.get("value", a.get("description")))
                                      for a in params.get("args", [])))
            elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
                found.append(params["entry"]["text"])
        return found

    def requests(self):
        return [e["params"]["request"]["url"] for e in self.events
                if e["method"] == "Network.requestWillBeSent"]

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except (PageError, OSError):
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for fd in (self.commands, self.answers):
            os.close(fd)
        shutil.rmtree(self.profile, ignore_errors=True)


def open_report(path, steps, width=1200, height=900, screenshot=None):
    browser = Browser(width, height)
    try:
        browser.call("Page.navigate", {"url": "file://" + os.path.abspath(path)})
        # Asked again until the page has drawn: while it loads, there may be no document
        # to ask yet.
        deadline = time.monotonic() + 90
        drawn = None
        while drawn is None:
            try:
                drawn = browser.evaluate("document.documentElement?.dataset.drawn === 'true' ? "
                                         "window.quorvelDrawn : null")
            except PageError:
                if browser.problems():
                    raise PageError("the page failed: " + "; ".join(browser.problems()))
            if drawn is None:
                # A script error before the drawing: it will never come.
                if time.monotonic() > deadline or any(
                        e["method"] == "Runtime.exceptionThrown" for e in browser.events):
                    raise PageError("the page never drew its tree: " +
                                    "; ".join(browser.problems()))
                time.sleep(0.02)
        values = [browser.evaluate(f"(async () => {{ {HELPERS}\nreturn ({step}); }})()")
                  for step in steps]
        if screenshot:
            # After the steps' last drawing.
            browser.evaluate("new Promise((done) => requestAnimationFrame(() => done(1)))")
            shot = browser.call("Page.captureScreenshot", {"format": "png"})
            with open(screenshot, "wb") as out:
                out.write(base64.b64decode(shot["data"]))
        return {"steps": values, "drawn_ms": drawn, "problems": browser.problems(),
                "requests": browser.requests()}
    finally:
        browser.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("file")
    parser.add_argument("steps", nargs="*")
    parser.add_argument("--screenshot")
    parser.add_argument("--size", default="1200x900")
    parser.add_argument("--nul", action="store_true")
    args = parser.parse_args()
    width, height = (int(n) for n in args.size.split("x"))
    try:
        result = open_report(args.file, args.steps, width, height, args.screenshot)
    except PageError as e:
        print(f"report_page: {e}", file=sys.stderr)
        return 1
    if args.nul:
        values = [v if isinstance(v, str) else json.dumps(v, ensure_ascii=False)
                  for v in result["steps"]]
        values += ["\n".join(result["problems"]), "\n".join(result["requests"])]
        sys.stdout.write("".join(v + "\0" for v in values))
    else:
        json.dump(result, sys.stdout, ensure_ascii=False)
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
