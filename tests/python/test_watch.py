"""The main job, ``python -m kelvo watch``."""

import json
import os
import signal
import struct
import subprocess
import sys
import time

import pytest


def kelvo(*args, timeout=90):
    return subprocess.run([sys.executable, "-P", "-m", "kelvo", *args], capture_output=True,
                          text=True, timeout=timeout, cwd="/")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


def test_json_lines_and_snapshot(rtsp_server, tmp_path):
    url = rtsp_server.url("h264").replace("rtsp://", "rtsp://cam:pw123@")
    sheet = tmp_path / "sheet.png"
    result = kelvo("watch", url, "--pipeline", "videotestsrc is-live=true ! "
                   "video/x-raw,width=64,height=48,framerate=10/1 ! appsink",
                   "--duration", "3", "--json", "--keyframes-only", "--snapshot", str(sheet))
    assert result.returncode == 0, result.stderr
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    assert {line["id"] for line in lines} == {1, 2}
    last = {line["id"]: line for line in lines}
    assert last[1]["status"] == "STREAMING" and last[1]["keyframes_only"] is True
    assert last[1]["url"].startswith("rtsp://cam:***@")
    assert last[2]["frames"] > 0 and last[2]["width"] == 64
    for key in ("fps", "frame_age", "restarts", "gst_state", "time"):
        assert key in last[1]
    assert "pw123" not in result.stdout + result.stderr
    width, height = png_size(sheet)
    assert width == 640 and height > 0


def test_serves_its_own_streams_without_arguments():
    result = kelvo("watch", "--duration", "3")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "serving test streams on rtsp://127.0.0.1:" in out
    assert "#1" in out and "#2" in out and "STREAMING" in out
    assert "frames, 0 restarts" in out


def test_ctrl_c_closes_every_reader(rtsp_server):
    process = subprocess.Popen(
        [sys.executable, "-P", "-m", "kelvo", "watch", "--json", rtsp_server.url("mjpeg")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
    try:
        first = process.stdout.readline()
        assert json.loads(first)["id"] == 1
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 130
    assert "Traceback" not in err


@pytest.mark.parametrize("args, word", [
    (["--latency", "-5"], "--latency"), (["--latency", "1e3"], "--latency"),
    (["--duration", "0"], "--duration"), (["--duration", "x"], "--duration"),
    (["--duration", "nan"], "--duration"), (["--duration", "inf"], "--duration"),
    (["--http", "70000"], "--http"), (["--http", "host:"], "--http"),
])
def test_nonsensical_numbers_are_one_line_errors(args, word):
    result = kelvo("watch", *args)
    assert result.returncode == 2
    last = result.stderr.splitlines()[-1]
    assert last.startswith(f"python -m kelvo watch: error: argument {word}")
    assert "Traceback" not in result.stderr


def test_unsupported_url_is_a_clear_error():
    result = kelvo("watch", "ftp://user:secret@host/x", "--duration", "1")
    assert result.returncode != 0
    assert "Unsupported scheme 'ftp'" in result.stderr
    assert "secret" not in result.stderr
