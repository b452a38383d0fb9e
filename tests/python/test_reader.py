"""GstStreamReader against real GStreamer, with custom pipeline descriptions.

The readers of the network sources (RTSP, HTTP) are tested in test_reader_network.py.
"""

import gc
import os
import threading
import time

import numpy as np
import pytest

from conftest import run_python
from kelvo.errors import StreamSetupError
from kelvo.stream_reader import gst
from kelvo.stream_reader.base import StreamReader, StreamStatus
from kelvo.stream_reader.gst import GstStreamReader

LIVE_BGR = (
    "videotestsrc is-live=true pattern=ball ! "
    "video/x-raw,format=BGR,width=64,height=48,framerate=30/1 ! appsink name=sink"
)
# H.264 with a keyframe every 10 frames, decoded again, with the element the keyframe filter
# looks for between the parser and the decoder.
LIVE_H264 = (
    "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! "
    "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! h264parse ! "
    "identity name=buffer_src ! avdec_h264 ! videoconvert ! video/x-raw,format=BGR ! appsink"
)
FINITE = (
    "videotestsrc num-buffers=5 ! video/x-raw,format=BGR,width=32,height=24,framerate=30/1 ! "
    "appsink"
)


def reader_for(description, reader_id=1, **kwargs):
    kwargs.setdefault("runtime_options", {})
    return GstStreamReader(reader_id, "test://pipeline", pipeline_str=description, **kwargs)


def wait_frames(reader, count, timeout=10.0):
    """Returns `count` new frames (timestamp, image) as they arrive."""
    frames = []
    deadline = time.monotonic() + timeout
    while len(frames) < count:
        assert reader.latest_frame_event.wait(max(0.0, deadline - time.monotonic())), (
            f"{len(frames)} of {count} frames in {timeout}s"
        )
        frames.append(reader.latest_frame)
    return frames


def threads_named(*names):
    return [t for t in threading.enumerate() if t.name in names]


@pytest.fixture
def reader(runtime):
    readers = []

    def make(description=LIVE_BGR, **kwargs):
        r = reader_for(description, **kwargs)
        readers.append(r)
        return r

    yield make
    for r in readers:
        r.wait_until_closed()


class TestArguments:
    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            (("1", "rtsp://x"), {}, "Argument 'id' has incorrect type (expected int, got str)"),
            ((True, "rtsp://x"), {}, "Argument 'id' has incorrect type (expected int, got bool)"),
            ((1, None), {}, "Argument 'url' has incorrect type (expected str, got NoneType)"),
            ((1, "rtsp://x"), {"latency": True},
             "Argument 'latency' has incorrect type (expected int, got bool)"),
            ((1, "rtsp://x"), {"latency": 1.5},
             "Argument 'latency' has incorrect type (expected int, got float)"),
            ((1, "rtsp://x"), {"runtime_options": [("keyframes_only", True)]},
             "Argument 'runtime_options' has incorrect type (expected dict, got list)"),
            ((1, "rtsp://x"), {"pipeline_str": b"videotestsrc"},
             "Argument 'pipeline_str' has incorrect type (expected str, got bytes)"),
            ((1, "rtsp://x"), {"base_backoff_seconds": "1"},
             "Argument 'base_backoff_seconds' has incorrect type (expected float, got str)"),
        ],
    )
    def test_type_errors_have_the_exact_text(self, args, kwargs, message):
        kwargs.setdefault("runtime_options", {})
        with pytest.raises(TypeError) as raised:
            GstStreamReader(*args, **kwargs)
        assert str(raised.value) == message

    @pytest.mark.parametrize(
        "url, kwargs, error, message",
        [
            ("rtsp://cam/x\x00y", {}, ValueError, "'url' must not contain a NUL character"),
            ("rtsp://cam/\ud800", {}, ValueError, "Argument 'url' is not valid Unicode"),
            ("rtsp://cam/x", {"base_backoff_seconds": float("nan")}, ValueError,
             "'base_backoff_seconds' must be a finite number of seconds, 0 or more, not nan"),
            ("http://", {}, StreamSetupError, "The stream URL has no host: http://"),
            ("http://u:pw@h:-5/x", {}, StreamSetupError,
             "has an invalid port '-5' (a number from 1 to 65535 expected): http://u:***@h:-5/x"),
        ],
    )
    def test_settings_that_cannot_work_are_refused(self, runtime, url, kwargs, error, message):
        with pytest.raises(error) as raised:
            GstStreamReader(1, url, runtime_options={}, **kwargs)
        assert message in str(raised.value)
        assert not threads_named("SamplePullingThread", "PipelineRestarterThread")

    def test_any_mapping_of_options(self, reader):
        import collections
        import types

        r = reader(runtime_options=types.MappingProxyType({"keyframes_only": True}))
        r.set_runtime_option_vals(collections.OrderedDict(keyframes_only=False))
        assert r.stats["keyframes_only"] is False

    def test_runtime_options_is_required_and_only_id_and_url_are_positional(self):
        with pytest.raises(TypeError):
            GstStreamReader(1, "rtsp://x")
        with pytest.raises(TypeError):
            GstStreamReader(1, "rtsp://x", 200, {})
        with pytest.raises(TypeError):
            GstStreamReader(id=1, url="rtsp://x", runtime_options={}, bogus=1)

    def test_option_errors_come_before_the_runtime_check(self):
        result = run_python(
            """
            from kelvo.stream_reader.gst import GstStreamReader
            for options in ({"keyframes_only": 1}, {"nope": True}, {}):
                try:
                    GstStreamReader(1, "rtsp://x", runtime_options=options)
                except Exception as e:
                    print(type(e).__name__, e)
            """
        )
        lines = result.stdout.splitlines()
        assert lines[0].startswith("TypeError") and "keyframes_only" in lines[0]
        assert lines[1].startswith("ValueError") and "nope" in lines[1]
        assert lines[2] == (
            "RuntimeError The GObject libraries have not been initialized yet. "
            "They can be initialized with glib_runtime.start()"
        )

    def test_class_shape(self):
        assert issubclass(GstStreamReader, StreamReader)
        assert gst._STATE_CHANGE_TIMEOUT == 30
        assert gst._FRAME_TIMEOUT == 120
        assert GstStreamReader._SUPPORTED_RUNTIME_OPTIONS == {"keyframes_only": bool}


class TestSchemes:
    @pytest.mark.parametrize(
        "url, scheme",
        [
            ("file:///tmp/video.mp4", "file"),
            ("camera-7", ""),
            ("/dev/video0", ""),
            ("FTP://host/x", "ftp"),
        ],
    )
    def test_unsupported_scheme(self, runtime, url, scheme):
        with pytest.raises(StreamSetupError) as raised:
            GstStreamReader(1, url, runtime_options={})
        assert str(raised.value) == (
            f"Unsupported scheme '{scheme}'. Is the provided URL in a valid HTTP or RTSP "
            f"format? Stream URL: {url}"
        )
        assert not threads_named("SamplePullingThread", "PipelineRestarterThread")

    def test_password_is_masked_in_the_message(self, runtime):
        with pytest.raises(StreamSetupError) as raised:
            GstStreamReader(1, "ftp://admin:hunter2@cam/x", runtime_options={})
        assert "hunter2" not in str(raised.value)
        assert str(raised.value).endswith("Stream URL: ftp://admin:***@cam/x")

    @pytest.mark.parametrize("url", ["file:///x", "", "no scheme at all", "rtsp://ignored"])
    def test_custom_pipeline_accepts_any_url(self, runtime, url):
        r = GstStreamReader(1, url, runtime_options={}, pipeline_str=LIVE_BGR)
        try:
            assert r.status == StreamStatus.STREAMING
        finally:
            r.wait_until_closed()


def test_warns_about_a_thread_default_main_context(runtime, caplog):
    from gi.repository import GLib

    context = GLib.MainContext.new()
    context.push_thread_default()
    try:
        r = reader_for(LIVE_BGR)
    finally:
        context.pop_thread_default()
    r.wait_until_closed()
    assert (
        "A GStreamer pipeline is being created on a MainContext other than the global default. "
        "If this is a MainContext created by a QThread, asynchronous messages may not be sent "
        "properly." in caplog.messages
    )


class TestFrames:
    def test_before_the_first_frame(self, reader):
        before = time.time()
        r = reader("videotestsrc is-live=true ! video/x-raw,framerate=1/10 ! appsink")
        timestamp, frame = r.latest_frame
        assert frame is None
        assert before - 1 <= timestamp <= time.time()

    def test_frames_arrive_with_shape_and_increasing_timestamps(self, reader):
        r = reader()
        frames = wait_frames(r, 5)
        stamps = [t for t, _ in frames]
        assert stamps == sorted(stamps) and len(set(stamps)) == 5
        for _, image in frames:
            assert isinstance(image, np.ndarray)
            assert image.shape == (48, 64, 3) and image.dtype == np.uint8
        assert abs(stamps[-1] - time.time()) < 5

    def test_latest_frame_twice_gives_the_same_objects(self, reader):
        r = reader("videotestsrc is-live=true ! video/x-raw,format=BGR,width=8,height=8,"
                   "framerate=2/1 ! appsink")
        wait_frames(r, 1)
        first = r.latest_frame
        second = r.latest_frame
        if first[0] == second[0]:  # no frame in between (at 2 frames/s, nearly always)
            assert first is second and first[1] is second[1]

    def test_events(self, reader):
        r = reader()
        assert r.new_frame_event.wait(10)
        assert r.latest_frame_event.wait(10)
        r.latest_frame
        r.new_frame_event.clear()
        assert r.new_frame_event.wait(10)
        assert r.new_status_event.is_set()  # INITIALIZING -> STREAMING

    def test_bare_appsink_gets_a_format_kelvo_converts(self, reader):
        r = reader("videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 "
                   "! appsink")
        _, image = wait_frames(r, 1)[0]
        assert image.shape[:2] == (48, 64)
        assert r.stats["last_error"] is None

    def test_callers_appsink_caps_stand(self, reader):
        r = reader("videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 "
                   "! videoconvert ! appsink caps=video/x-raw,format=GRAY8")
        _, image = wait_frames(r, 1)[0]
        assert image.shape == (48, 64)
        assert r.stats["format"] == "GRAY8"

    @pytest.mark.parametrize("shared", [False, True])
    def test_host_may_draw_into_its_frame(self, reader, shared):
        # The appsink keeps no last sample (whatever its own setting), so that a buffer it hands
        # out is the frame's alone: the host gets a view of it. A buffer that another branch
        # holds too (a queue in front of a sink that waits for an hour keeps the newest) is
        # copied once.
        description = LIVE_BGR.replace("! appsink", "! appsink enable-last-sample=true")
        if shared:
            description = description.replace("30/1 ! appsink", "10/1 ! tee name=t ! queue ! appsink")
            description += (" t. ! queue leaky=downstream max-size-buffers=1 ! "
                            "fakesink sync=true ts-offset=3600000000000")
        r = reader(description)
        _, image = wait_frames(r, 1)[0]
        assert image.flags.owndata == shared
        image[:4, :4] = 255
        assert (image[:4, :4] == 255).all()

    def test_status_write(self, reader):
        r = reader()
        r.status = StreamStatus.STREAMING
        assert r.status == StreamStatus.STREAMING
        with pytest.raises(ValueError, match="5 is not a valid StreamStatus"):
            r.status = StreamStatus(5)
        assert r.status == StreamStatus.STREAMING


class TestStats:
    KEYS = {"frames_published", "frames_dropped", "restarts", "backoff_seconds",
            "last_frame_age", "last_error", "gst_state", "keyframes_only", "width", "height",
            "format"}

    def test_before_and_after_frames(self, reader):
        r = reader("videotestsrc is-live=true ! video/x-raw,format=BGR,width=64,height=48,"
                   "framerate=2/1 ! appsink")
        first = r.stats
        assert set(first) == self.KEYS
        assert first["last_frame_age"] is None and first["width"] == 0
        assert first["restarts"] == 0 and first["last_error"] is None
        assert first["backoff_seconds"] == pytest.approx(0.01)
        assert r.stats is not first  # a new dict every time
        wait_frames(r, 1)
        later = r.stats
        assert later["frames_published"] >= 1 and later["frames_dropped"] == 0
        assert (later["width"], later["height"], later["format"]) == (64, 48, "BGR")
        assert 0 <= later["last_frame_age"] < 5 and later["gst_state"] == "PLAYING"

    def test_frames_the_reader_could_not_take_count_as_dropped(self, reader):
        # A source that is not live runs as fast as it can: the appsink drops what the reader
        # has not pulled in time.
        r = reader("videotestsrc ! video/x-raw,format=BGR,width=32,height=24 ! appsink sync=false")
        wait_frames(r, 3)
        time.sleep(0.5)
        stats = r.stats
        assert stats["frames_dropped"] > 0
        assert stats["frames_published"] > 3


class TestClose:
    def test_close_publishes_a_final_none_and_ends_both_threads(self, runtime):
        r = reader_for(LIVE_BGR)
        wait_frames(r, 2)
        names = {t.name: t for t in threads_named("SamplePullingThread", "PipelineRestarterThread")}
        assert set(names) == {"SamplePullingThread", "PipelineRestarterThread"}
        assert all(t.daemon for t in names.values())
        r.close()
        assert r.latest_frame_event.wait(0)
        r.wait_until_closed()
        r.wait_until_closed()  # returns at once the second time
        names["SamplePullingThread"].join(5)
        assert r.latest_frame[1] is None
        assert r.status == StreamStatus.CLOSED
        r.status = StreamStatus.STREAMING
        assert r.status == StreamStatus.CLOSED
        names["PipelineRestarterThread"].join(5)
        assert not any(t.is_alive() for t in names.values())

    def test_close_without_a_frame_wakes_a_waiting_host(self, runtime):
        r = reader_for("videotestsrc is-live=true ! video/x-raw,framerate=1/30 ! appsink")
        woke = []
        waiter = threading.Thread(target=lambda: woke.append(r.latest_frame_event.wait(30)))
        waiter.start()
        time.sleep(0.1)
        r.close()
        waiter.join(5)
        assert woke == [True]
        r.wait_until_closed()

    def test_set_runtime_option_vals_validates(self, reader):
        r = reader()
        r.set_runtime_option_vals({})
        with pytest.raises(TypeError):
            r.set_runtime_option_vals({"keyframes_only": 1})
        with pytest.raises(ValueError):
            r.set_runtime_option_vals({"other": True})
        with pytest.raises(TypeError, match="Argument 'runtime_options'"):
            r.set_runtime_option_vals(None)


class TestRestarts:
    def test_end_of_stream_leads_to_restarts(self, runtime, caplog):
        caplog.set_level("INFO", logger="kelvo")
        r = reader_for(FINITE, base_backoff_seconds=0.05, max_backoff_seconds=0.2,
                       backoff_randomness_seconds=0.0)
        try:
            deadline = time.monotonic() + 20
            while r.stats["restarts"] < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            assert r.stats["restarts"] >= 2 or any(
                " Shutting the pipeline down..." in m for m in caplog.messages)
        finally:
            r.wait_until_closed()
        messages = caplog.messages
        assert "kelvo: watcher stream_id 1 EOS received, restarting pipeline" in messages
        assert "StreamStatus.HALTED 0.01 Shutting the pipeline down..." in messages
        assert "last status StreamStatus.STREAMING, new status StreamStatus.HALTED" in messages
        assert r.stats["last_error"] is not None

    def test_pipeline_error_is_logged_and_restarted(self, runtime, caplog):
        caplog.set_level("INFO", logger="kelvo")
        r = reader_for("filesrc location=/nonexistent/video ! appsink",
                       base_backoff_seconds=0.2, backoff_randomness_seconds=0.0)
        try:
            deadline = time.monotonic() + 10
            while not any("pipeline error:" in m for m in caplog.messages):
                assert time.monotonic() < deadline
                time.sleep(0.05)
        finally:
            r.wait_until_closed()
        line = next(m for m in caplog.messages if "pipeline error:" in m)
        assert line.startswith("kelvo: watcher stream_id 1 pipeline error: ")
        assert "(debug: " in line


class TestMustPlay:
    def test_fails_fast_and_leaves_nothing_behind(self, runtime):
        def fds():
            return len(os.listdir("/proc/self/fd"))

        def kelvo_threads():
            return threads_named("SamplePullingThread", "PipelineRestarterThread")

        reader_for(LIVE_BGR).wait_until_closed()  # warm up GStreamer's own caches
        gc.collect()
        before = fds()
        for _ in range(20):
            start = time.monotonic()
            with pytest.raises(StreamSetupError) as raised:
                reader_for("filesrc location=/nonexistent/video ! appsink", must_play=True)
            assert time.monotonic() - start < 5
            assert "1" in str(raised.value)
        gc.collect()
        assert not kelvo_threads()
        assert fds() <= before + 2

    def test_playing_pipeline_passes(self, reader):
        r = reader(must_play=True)
        assert r.status == StreamStatus.STREAMING


class TestKeyframesOnly:
    @staticmethod
    def rate(reader, seconds=1.5):
        reader.new_frame_event.clear()
        start = reader.stats["frames_published"]
        time.sleep(seconds)
        return (reader.stats["frames_published"] - start) / seconds

    def test_switching_changes_the_rate_to_the_keyframe_rate_and_back(self, reader):
        r = reader(LIVE_H264)
        wait_frames(r, 3)
        full = self.rate(r)
        r.set_runtime_option_vals({"keyframes_only": True})
        assert r.stats["keyframes_only"] is True
        time.sleep(0.3)
        keyframes = self.rate(r)
        r.set_runtime_option_vals({"keyframes_only": False})
        time.sleep(0.3)
        again = self.rate(r)
        assert full > 20
        assert 1 <= keyframes <= 6  # one in ten frames
        assert again > 20

    def test_starting_with_keyframes_only(self, reader):
        r = reader(LIVE_H264, runtime_options={"keyframes_only": True})
        wait_frames(r, 1)
        assert self.rate(r) <= 6


class TestHost:
    def test_publishing_keeps_its_rate_while_the_host_computes(self, reader):
        r = reader("videotestsrc is-live=true ! video/x-raw,format=BGR,width=320,height=240,"
                   "framerate=30/1 ! appsink")
        wait_frames(r, 2)
        start = r.stats["frames_published"]
        t0 = time.monotonic()
        x = 0
        while time.monotonic() - t0 < 2.0:  # pure Python, never releases the GIL by itself
            x += 1
        published = r.stats["frames_published"] - start
        assert published >= 0.8 * 30 * 2.0

    def test_exit_without_close_is_clean(self):
        result = run_python(
            f"""
            from kelvo import glib_runtime
            from kelvo.stream_reader.gst import GstStreamReader
            glib_runtime.start()
            readers = [GstStreamReader(i, "x://", runtime_options={{}},
                                       pipeline_str={LIVE_BGR!r}) for i in range(3)]
            assert readers[0].latest_frame_event.wait(10)
            print("ok")
            """,
            timeout=60,
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "ok"
        assert "terminate" not in result.stderr and "Fatal" not in result.stderr

    def test_sixteen_readers_at_once(self, runtime):
        readers = [reader_for(LIVE_BGR, reader_id=i) for i in range(16)]
        try:
            for r in readers:
                wait_frames(r, 2)
        finally:
            for r in readers:
                r.close()
            for r in readers:
                r.wait_until_closed()

    def test_open_close_cycles_leave_nothing_behind(self, runtime):
        def census():
            return (len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task")))

        def fd_targets():
            targets = []
            for fd in os.listdir("/proc/self/fd"):
                try:
                    targets.append(os.readlink(f"/proc/self/fd/{fd}"))
                except OSError:
                    pass
            return sorted(targets)

        for _ in range(10):  # warm-up: GStreamer opens some of its sockets lazily
            r = reader_for(LIVE_BGR)
            wait_frames(r, 1)
            r.wait_until_closed()
        time.sleep(0.5)
        before = census()
        before_targets = fd_targets()
        for _ in range(30):
            r = reader_for(LIVE_BGR)
            wait_frames(r, 1)
            r.wait_until_closed()
        deadline = time.monotonic() + 5
        while census()[1] > before[1] and time.monotonic() < deadline:
            time.sleep(0.1)
        after = census()
        assert after[0] <= before[0] + 2, "\n".join(map(str, (before_targets, fd_targets())))
        assert after[1] <= before[1] + 1
