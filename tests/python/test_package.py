"""The plain modules of the package: errors, loggers, base types, options, timing."""

import logging
import time

import pytest

from kelvo.errors import SampleConversionError, StreamSetupError
from kelvo.logger import get_stream_logger, logger
from kelvo.stream_reader.base import FRAME, StreamReader, StreamStatus
from kelvo.stream_reader.runtime_options import check_runtime_options
from kelvo.utils.timing import Timeout


def test_stream_status_members_and_text():
    assert [m for m in StreamStatus.__members__] == [
        "INITIALIZING", "STREAMING", "HALTED", "CLOSED"]
    assert str(StreamStatus.HALTED) == "StreamStatus.HALTED"
    assert StreamStatus.HALTED.name == "HALTED" and StreamStatus.CLOSED.value == 3
    assert StreamStatus.CLOSED != StreamStatus.STREAMING
    assert len({s for s in StreamStatus.__members__.values()}) == 4


def test_stream_reader_base():
    assert isinstance(StreamReader.DEFAULT_LATENCY, int)
    assert 0 < StreamReader.DEFAULT_LATENCY <= 2000

    class MyReader(StreamReader):
        pass

    assert isinstance(MyReader(), StreamReader)
    assert FRAME is not None


def test_errors_carry_their_message():
    assert str(StreamSetupError("no")) == "no"
    assert issubclass(SampleConversionError, Exception)


def test_package_logger_and_stream_loggers():
    assert logger.name == "kelvo"
    a = get_stream_logger("rtsp://user:secret@10.0.0.5/stream1")
    b = get_stream_logger("rtsp://10.0.0.6/stream1")
    assert isinstance(a, logging.Logger)
    assert "secret" not in a.name and "user:***@10.0.0.5" in a.name
    assert a is not b and a is get_stream_logger("rtsp://user:secret@10.0.0.5/stream1")
    assert a.name.startswith("kelvo.")
    with pytest.raises(TypeError):
        get_stream_logger(None)


SUPPORTED = {"keyframes_only": bool}


def test_runtime_options_accept_known_options():
    check_runtime_options({}, SUPPORTED)
    check_runtime_options({"keyframes_only": True}, SUPPORTED)
    check_runtime_options({"keyframes_only": False}, SUPPORTED)


@pytest.mark.parametrize(
    "options, error, fragment",
    [
        ({"keyframes_only": 1}, TypeError, "'keyframes_only'"),
        ({"keyframes_only": 0}, TypeError, "'keyframes_only'"),
        ({"keyframes_only": "yes"}, TypeError, "'keyframes_only'"),
        ({"keyframes": True}, ValueError, "'keyframes'"),
        ([("keyframes_only", True)], TypeError, "mapping"),
        (None, TypeError, "mapping"),
    ],
)
def test_runtime_options_refuse_bad_input_naming_the_option(options, error, fragment):
    with pytest.raises(error, match=fragment):
        check_runtime_options(options, SUPPORTED)


def test_timeout():
    t = Timeout(0.05)
    assert not t.expired and 0 < t.remaining <= 0.05
    time.sleep(0.06)
    assert t.expired and t.remaining == 0.0
    forever = Timeout(None)
    assert forever.remaining is None and not forever.expired
    with pytest.raises(ValueError):
        Timeout(float("nan"))
