"""``watch --http`` in a real browser (headless Chromium), its /metrics and the collector."""

import base64
import gc
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import pytest
from prometheus_client import CollectorRegistry, generate_latest
from prometheus_client.parser import text_string_to_metric_families

from conftest import ROOT
from kelvo.prometheus import ReaderCollector
from kelvo.testing import RtspTestServer
from servers import SERVER_OPTIONS

PASSWORD = "s3cr3t-pw"
FAMILIES = {
    "kelvo_frames_published", "kelvo_frames_dropped", "kelvo_restarts", "kelvo_backoff_seconds",
    "kelvo_last_frame_age_seconds", "kelvo_keyframes_only", "kelvo_status",
    "kelvo_frame_width_pixels", "kelvo_frame_height_pixels",
}


class _Status:
    def __init__(self, name):
        self.name = name


class StandInReader:
    """Has only what the collector may read; anything else it touches fails the test."""

    def __init__(self, id, status="STREAMING", **stats):
        self.id = id
        self.status = _Status(status)
        self.stats = dict(frames_published=7, frames_dropped=None, restarts=2,
                          backoff_seconds=12.5, last_frame_age=None, last_error=None,
                          gst_state="PLAYING", keyframes_only=True, width=640, height=360,
                          format="BGR")
        self.stats.update(stats)

    def __getattr__(self, name):
        raise AssertionError(f"the collector read reader.{name}")


def parse(text):
    return {f.name: f for f in text_string_to_metric_families(text)}


def test_collector_exports_registered_readers_and_forgets_closed_ones():
    registry = CollectorRegistry()
    collector = ReaderCollector(registry)
    a = StandInReader(1, last_frame_age=0.25, frames_dropped=3)
    b = StandInReader(2)
    collector.register(a, f"rtsp://cam:{PASSWORD}@10.0.0.5/stream1")
    collector.register(b, "http://10.0.0.6/video")
    text = generate_latest(registry).decode()
    assert PASSWORD not in text
    families = parse(text)
    assert set(families) == FAMILIES
    samples = {(s.name, s.labels["stream_id"], s.labels.get("status")): s
               for f in families.values() for s in f.samples}
    one = samples[("kelvo_frames_published_total", "1", None)]
    assert one.labels["url"] == "rtsp://cam:***@10.0.0.5/stream1" and one.value == 7
    assert samples[("kelvo_frames_dropped_total", "1", None)].value == 3
    assert ("kelvo_frames_dropped_total", "2", None) not in samples  # unknown: no sample
    assert ("kelvo_last_frame_age_seconds", "2", None) not in samples  # no frame yet
    assert samples[("kelvo_last_frame_age_seconds", "1", None)].value == 0.25
    assert samples[("kelvo_restarts_total", "2", None)].value == 2
    assert samples[("kelvo_keyframes_only", "2", None)].value == 1
    assert samples[("kelvo_frame_height_pixels", "2", None)].value == 360
    assert [s.labels["status"] for s in families["kelvo_status"].samples
            if s.labels["stream_id"] == "1" and s.value == 1] == ["STREAMING"]

    a.status = _Status("CLOSED")  # closed: forgotten
    collector.unregister(b)
    collector.unregister(b)  # twice: no error
    assert generate_latest(registry).decode().count("stream_id=") == 0
    c = StandInReader(3)
    collector.register(c, "rtsp://x")
    assert collector.readers() == [c]
    del c  # deleted: forgotten, not kept alive
    gc.collect()
    assert collector.readers() == []


def test_port_in_use_is_a_clear_error():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = subprocess.run(
            [sys.executable, "-P", "-m", "kelvo", "watch", "--http", str(port), "--pipeline",
             "videotestsrc ! appsink", "--duration", "1"],
            capture_output=True, text=True, timeout=60, cwd="/")
    assert result.returncode == 2
    assert result.stderr.strip() == f"kelvo watch: cannot serve on 127.0.0.1:{port}: " \
                                    "Address already in use"


# --- the page in a browser -------------------------------------------------------------------

def chromium():
    """A headless Chromium driven through Selenium; skips when Chromium is not installed."""
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        pytest.skip("chromium and chromedriver are not installed (scripts/setup.sh installs them)")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    profile = tempfile.mkdtemp(prefix="kelvo-chromium-")
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking", "--disable-sync",
                 "--disable-component-update", "--disable-dev-shm-usage",
                 "--window-size=760,820", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    service = Service(executable_path=shutil.which("chromedriver"), log_path=os.devnull)
    driver = webdriver.Chrome(service=service, options=options)
    return driver, profile


def get(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.read().decode()


def eventually(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.1)


TILES_JS = """
return Array.from(document.querySelectorAll('.tile')).map(t => {
  const img = t.querySelector('img');
  return {state: t.dataset.state, flags: t.dataset.flags, text: t.innerText,
          shown: img.complete && img.naturalWidth > 0 && img.offsetParent !== null &&
                 t.querySelector('.none').offsetParent === null,
          width: img.naturalWidth, src: img.src};
});
"""


def test_watch_page_in_a_browser(http_server):
    rtsp = RtspTestServer(mounts=["h264"], **SERVER_OPTIONS).start()
    urls = [rtsp.url("h264").replace("rtsp://", f"rtsp://cam:{PASSWORD}@"),
            http_server.url("mjpeg").replace("http://", f"http://cam:{PASSWORD}@")]
    black = ("videotestsrc is-live=true pattern=black ! "
             "video/x-raw,width=322,height=182,framerate=5/1 ! appsink")  # rows not 4-byte aligned
    still = ("videotestsrc is-live=true pattern=pinwheel ! "
             "video/x-raw,width=320,height=180,framerate=5/1 ! appsink")
    watch = subprocess.Popen(
        [sys.executable, "-P", "-m", "kelvo", "watch", "--http", "127.0.0.1:0", *urls,
         "--pipeline", black, "--pipeline", still], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        cwd="/")
    driver = profile = None
    # Browsers that connect and then stall: they must cost the page and the readers nothing.
    stalled = []
    try:
        line = watch.stdout.readline()
        assert "page on http://127.0.0.1:" in line, line + watch.stderr.read()
        page = line.split("page on ")[1].split()[0]
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", int(page.rstrip("/").rsplit(":", 1)[1])))
            s.sendall(b"GET /frame/0.jpg HTTP/1.1\r\nHost: x\r\n")
            stalled.append(s)

        driver, profile = chromium()
        driver.get(page)
        tiles = eventually(lambda: (lambda t: len(t) == 4 and all(x["shown"] for x in t) and
                                    [x["state"] for x in t] == ["live"] * 4 and t)(
            driver.execute_script(TILES_JS)), 20, "four live tiles with images")
        assert all(t["width"] == 320 for t in tiles)  # scaled down to the tile's width
        eventually(lambda: [t["flags"] for t in driver.execute_script(TILES_JS)] ==
                   ["", "", "black", "frozen"], 10, "the black and the still streams flagged")

        def pictures():
            return [base64.b64decode(driver.execute_script(
                "const i = document.querySelectorAll('.tile img')[arguments[0]];"
                "const c = document.createElement('canvas');"
                "c.width = i.naturalWidth; c.height = i.naturalHeight;"
                "c.getContext('2d').drawImage(i, 0, 0);"
                "return c.toDataURL('image/png').split(',')[1];", n)) for n in (0, 1)]

        first = pictures()
        eventually(lambda: all(a != b for a, b in zip(first, pictures())), 5,
                   "both moving streams to show new pictures")

        streams = json.loads(get(page + "api/streams"))["streams"]
        assert [s["state"] for s in streams] == ["live"] * 4
        assert streams[0]["url"] == urls[0].replace(PASSWORD, "***")
        assert 5 < streams[0]["fps"] < 25 and streams[2]["black"] is True
        assert streams[3]["frozen"] is True and streams[1]["frozen"] is False

        metrics = get(page + "metrics")
        families = parse(metrics)
        assert FAMILIES <= set(families)
        published = {s.labels["stream_id"]: s.value
                     for s in families["kelvo_frames_published"].samples}
        assert set(published) == {"1", "2", "3", "4"} and min(published.values()) > 0

        rtsp.stop()
        eventually(lambda: driver.execute_script(TILES_JS)[0]["state"] == "restarting", 5,
                   "the stopped stream's tile to turn to restarting")
        tiles = driver.execute_script(TILES_JS)
        assert [t["state"] for t in tiles[1:]] == ["live"] * 3
        assert "HALTED" in tiles[0]["text"] and "cam:***@" in tiles[0]["text"]
        if os.environ.get("KELVO_SCREENSHOT"):
            driver.save_screenshot(os.path.join(ROOT, "docs", "watch-page.png"))

        seen = driver.page_source + get(page + "api/streams") + get(page + "metrics") + \
            json.dumps(driver.execute_script(TILES_JS))
        assert PASSWORD not in seen and "cam:***@" in seen
    finally:
        if driver is not None:
            driver.quit()
            shutil.rmtree(profile, ignore_errors=True)
        for s in stalled:
            s.close()
        rtsp.stop()
        watch.send_signal(signal.SIGINT)
        try:
            out, err = watch.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            # Closing waits for a reader's restart back-off (up to 22 s here); how watch
            # exits is test_watch.py's concern, not this test's.
            watch.kill()
            out, err = watch.communicate()
    assert "Traceback" not in err and PASSWORD not in out + err, err
