# SPDX-License-Identifier: MIT
"""The text stories of XPress block documents, through libxpstories.

convert(document, version) gives the HTML page, byte for byte what the
xpstories program writes; stories(document, version) yields the text of
each story as a str. A document is a path (str or os.PathLike) or the
document's own bytes (bytes, bytearray, memoryview); version is 3 or 4.
A failure raises Error, which carries the program's message lines.

The shared library is found as libxpstories.so.0 by the system's loader,
or at the path in the environment variable XPSTORIES_LIBRARY.
"""
import ctypes
import os

__all__ = ["Error", "convert", "stories", "library_version"]
__version__ = "0.1.0"

OK = 0
ERROR_ARGUMENT = 1
ERROR_PATH = 2
ERROR_LOAD = 3
ERROR_MEMORY = 4
ERROR_FORMAT = 5
ERROR_WRITE = 6

_TEXT_UTF8 = 1

_SINK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)


# The library that pip builds from the same tree as this file, beside it.
_CARRIED_LIBRARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libxpstories.so.0")


def _library_path():
    """XPSTORIES_LIBRARY when set, then the library carried beside the
    module, then the system's: an explicit choice always wins, and the
    carried copy matches this module's calls, which the system's copy
    (another version, installed apart) need not. XPSTORIES_LIBRARY may be
    a bare name, such as libxpstories.so.0, which the system's loader
    looks up: that picks the system's library over the carried one."""
    chosen = os.environ.get("XPSTORIES_LIBRARY")
    if chosen:
        return chosen
    if os.path.exists(_CARRIED_LIBRARY):
        return _CARRIED_LIBRARY
    return "libxpstories.so.0"


def _load_library():
    path = _library_path()
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        raise ImportError("xpstories: cannot load the shared library %s: %s" % (path, e)) from e
    conversion = ctypes.c_void_p
    signatures = {
        "xpstories_version": (ctypes.c_char_p, []),
        "xpstories_status_text": (ctypes.c_char_p, [ctypes.c_int]),
        "xpstories_create": (conversion, [ctypes.c_int]),
        "xpstories_free": (None, [conversion]),
        "xpstories_read_path": (ctypes.c_int, [conversion, ctypes.c_char_p]),
        "xpstories_read_bytes": (ctypes.c_int, [conversion, ctypes.c_char_p, ctypes.c_size_t]),
        "xpstories_convert_path": (ctypes.c_int, [conversion, ctypes.c_char_p, _SINK, ctypes.c_void_p]),
        "xpstories_convert_bytes": (ctypes.c_int, [conversion, ctypes.c_char_p, ctypes.c_size_t, _SINK,
                                                   ctypes.c_void_p]),
        "xpstories_story_count": (ctypes.c_size_t, [conversion]),
        "xpstories_story_text": (ctypes.c_int, [conversion, ctypes.c_size_t, ctypes.c_int, ctypes.c_void_p,
                                                ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]),
        "xpstories_message": (ctypes.c_char_p, [conversion]),
        "xpstories_system_error": (ctypes.c_int, [conversion]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


_lib = _load_library()


class Error(Exception):
    """A conversion that failed.

    status is the library's status (one of the ERROR_ constants), messages
    the lines the xpstories program writes on standard error for the same
    failure (empty when it writes none, as for a path that does not exist),
    and errno the system's error number, 0 when the failure is not the
    system's.
    """

    def __init__(self, status, messages, errno):
        self.status = status
        self.messages = messages
        self.errno = errno
        text = messages.rstrip("\n") or _lib.xpstories_status_text(status).decode()
        if errno and not messages:
            text += ": " + os.strerror(errno)
        super().__init__(text)


def library_version():
    """The shared library's version, "MAJOR.MINOR.PATCH"."""
    return _lib.xpstories_version().decode()


def _create(version):
    if version not in (3, 4):
        raise ValueError("xpstories: the version is 3 or 4, not %r" % (version,))
    conversion = _lib.xpstories_create(version)
    if not conversion:
        raise MemoryError("xpstories: no memory for a conversion")
    return conversion


def _raise_failure(conversion, status):
    messages = _lib.xpstories_message(conversion).decode("utf-8", "replace")
    raise Error(status, messages, _lib.xpstories_system_error(conversion))


def _document_argument(document):
    """("path", bytes of the path) or ("bytes", the document's bytes)."""
    if isinstance(document, (bytes, bytearray, memoryview)):
        return "bytes", bytes(document)
    return "path", os.fsencode(document)


def convert(document, version):
    """The page of document, as bytes: what the xpstories program writes."""
    kind, argument = _document_argument(document)
    pieces = []

    def take(_user, data, length):
        if length:
            pieces.append(ctypes.string_at(data, length))
        return 0

    sink = _SINK(take)
    conversion = _create(version)
    try:
        if kind == "path":
            status = _lib.xpstories_convert_path(conversion, argument, sink, None)
        else:
            status = _lib.xpstories_convert_bytes(conversion, argument, len(argument), sink, None)
        if status != OK:
            _raise_failure(conversion, status)
    finally:
        _lib.xpstories_free(conversion)
    return b"".join(pieces)


def _story_text(conversion, index):
    length = ctypes.c_size_t(0)
    status = _lib.xpstories_story_text(conversion, index, _TEXT_UTF8, None, 0, ctypes.byref(length))
    if status != OK:
        _raise_failure(conversion, status)
    buffer = ctypes.create_string_buffer(length.value)
    status = _lib.xpstories_story_text(conversion, index, _TEXT_UTF8, buffer, length.value, ctypes.byref(length))
    if status != OK:
        _raise_failure(conversion, status)
    return buffer.raw[:length.value].decode("utf-8")


def stories(document, version):
    """Yields the text of each story of document, in the page's order.

    Each byte is its Mac OS Roman character, nothing else changed: a
    paragraph ends in "\\r", and the page's HTML rules (entities, paragraph
    marks, controls as spaces) are not applied. The whole document is read
    before the first story is yielded, so a failure comes first.
    """
    kind, argument = _document_argument(document)
    conversion = _create(version)
    try:
        # The bytes stay referenced here for as long as the conversion reads them.
        if kind == "path":
            status = _lib.xpstories_read_path(conversion, argument)
        else:
            status = _lib.xpstories_read_bytes(conversion, argument, len(argument))
        if status != OK:
            _raise_failure(conversion, status)
        for index in range(_lib.xpstories_story_count(conversion)):
            yield _story_text(conversion, index)
    finally:
        _lib.xpstories_free(conversion)
