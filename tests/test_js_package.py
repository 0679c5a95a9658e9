"""The JavaScript package in js/: its own tests (`npm test`, node's test runner over the
shared vectors, its API and its README's examples) pass, run the way its package.json says;
and in headless Chromium it exchanges tables with vorl over a loopback server."""
import http.server
import json
import os
import re
import shlex
import shutil
import subprocess
import threading
import tomllib

import pytest

import vorl
from installed import ROOT
from test_interop import documents

PACKAGE = ROOT / "js"
MANIFEST = json.loads((PACKAGE / "package.json").read_text(encoding="utf-8"))
VECTORS = json.loads((ROOT / "tests" / "vectors" / "vorl_vectors.json").read_text(encoding="utf-8"))


def test_manifest_names_the_module_its_types_and_the_test_runner():
    assert MANIFEST["type"] == "module"
    assert MANIFEST["exports"]["."] == {"types": "./index.d.ts", "default": "./index.js"}
    assert MANIFEST["scripts"]["test"] == "node --test"
    assert not MANIFEST.get("dependencies") and not MANIFEST.get("devDependencies")
    for name in MANIFEST["files"]:
        assert (PACKAGE / name).is_file(), name


def test_version_is_the_python_package_s():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    assert MANIFEST["version"] == project["version"]


def test_npm_test_passes():
    """`npm test` where npm is installed; otherwise the same script with node itself."""
    npm, node = shutil.which("npm"), shutil.which("node")
    if node is None:
        pytest.skip("node is not installed: the JavaScript package cannot run")
    command = [npm, "test", "--silent", "--", "--test-reporter=tap"] if npm else [
        *shlex.split(MANIFEST["scripts"]["test"].replace("node", node, 1)), "--test-reporter=tap"]
    done = subprocess.run(command, cwd=PACKAGE, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    counts = dict(re.findall(r"^# (pass|fail) (\d+)$", done.stdout, re.M))
    assert counts["fail"] == "0"
    # Each vector is one test or two (written and read), besides the rest.
    assert int(counts["pass"]) > sum(len(VECTORS[kind]) for kind in ("documents", "readable", "malformed"))


# ---- in a browser ----------------------------------------------------------------------------

# The page reads each table as UTF-16LE bytes (lone surrogates intact), changes it, and posts
# it back the same way: each row reversed and followed by its length in UTF-16 units, then a
# row of its own making.
PAGE = """<!doctype html><meta charset="utf-8"><script type="module">
import { decodeUTF16LE, encodeUTF16LE, parse, stringify } from "/index.js";
const post = (path, body) => fetch(path, { method: "POST", body });
try {
  for (let k = 0; ; k++) {
    const response = await fetch(`/table/${k}`);
    if (response.status === 404) break;
    const rows = parse(decodeUTF16LE(await response.arrayBuffer()));
    const changed = rows.map((row) => [...row].reverse().concat(String(row.join("").length)));
    changed.push(["🦊", "\\ud800", ""]);
    await post(`/table/${k}`, encodeUTF16LE(stringify(changed)));
  }
  await post("/done", "");
} catch (error) {
  await post("/error", String(error.stack));
}
</script>"""
BROWSER_TABLES = [
    [["🦊 fox", "a;b", "", "0123456789"], [], ["\ud800", "x\udfff", "\udbff\U0010ffff"], [""], []],
    [[]],
    *filter(None, documents(seed=4, count=24)),  # no rows is no document
    [row for doc in documents(seed=5, count=3000) for row in doc],  # thousands of items
]


def changed(rows):
    def units(item):
        return len(item.encode("utf-16-le", "surrogatepass")) // 2
    return [[*reversed(row), str(sum(map(units, row)))] for row in rows] + [["🦊", "\ud800", ""]]


def chromium_command(profile, url):
    browser = next(filter(None, map(shutil.which, ("chromium", "chromium-browser", "google-chrome"))), None)
    if browser is None:
        pytest.skip("Chromium is not installed: no browser to run the page in")
    # Only loopback: no background services, every other host name unresolvable.
    flags = ["--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", f"--user-data-dir={profile}"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    return [browser, *flags, url]


def test_browser_reads_changes_and_writes_tables_back(tmp_path):
    """vorl's texts cross to a page in headless Chromium as UTF-16LE bytes; the js/ package
    parses, changes and re-stringifies them there; what comes back is vorl's own text."""
    texts = [vorl.stringify(rows).encode("utf-16-le", "surrogatepass") for rows in BROWSER_TABLES]
    replies, done = {}, threading.Event()

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            route, _, k = self.path.rpartition("/")
            if self.path == "/":
                self.reply("text/html", PAGE.encode("utf-8"))
            elif self.path == "/index.js":
                self.reply("text/javascript", (PACKAGE / "index.js").read_bytes())
            elif route == "/table" and int(k) < len(texts):
                self.reply("application/octet-stream", texts[int(k)])
            else:
                self.send_error(404)

        def do_POST(self):
            replies[self.path] = self.rfile.read(int(self.headers["Content-Length"]))
            self.reply("text/plain", b"")
            if self.path in ("/done", "/error"):
                done.set()

        def reply(self, kind, body):
            self.send_response(200)
            self.send_header("Content-Type", f"{kind}; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page) as server:
        threading.Thread(target=server.serve_forever, daemon=True).start()
        command = chromium_command(tmp_path / "profile", f"http://127.0.0.1:{server.server_port}/")
        with open(tmp_path / "stderr", "wb") as stderr:
            # A sanitizer runtime the suite is preloaded with stays out of the browser's shell
            # launcher and processes.
            clean = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.endswith("SAN_OPTIONS")}
            browser = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                                       env=clean)
            try:
                finished = done.wait(timeout=120)
            finally:
                browser.kill()
                browser.wait()
                server.shutdown()
    assert finished, (tmp_path / "stderr").read_text(errors="replace")[-4000:]
    assert "/error" not in replies, replies["/error"].decode()
    for k, rows in enumerate(BROWSER_TABLES):
        text = replies[f"/table/{k}"].decode("utf-16-le", "surrogatepass")
        assert text == vorl.stringify(changed(rows)), k
        assert vorl.parse(text) == changed(rows), k
