# SPDX-License-Identifier: MIT
"""The text stories of XPress block documents, through libxpstories.

convert(document, version) gives the page as bytes, byte for byte what
the xpstories program writes: HTML 3.2 in UTF-8, every story's text under
HTML's rules (paragraph marks, "&lt;" and "&gt;", controls as spaces)
and a rule after each. write_page(document, version, file) writes the
same page to a binary file. stories(document, version) yields the text
of each story as a str: each byte of the document its Mac OS Roman
character and nothing else changed, so that a paragraph ends in "\r".
version is the document's format version, 3 or 4.

A document is either a path or the document's own bytes:

- a str or an os.PathLike (pathlib.Path, or any object with __fspath__,
  whose path may be str or bytes) names a file, which is mapped and read
  where it lies;
- any other object with the buffer protocol (bytes, bytearray,
  memoryview, mmap.mmap, array.array, ...) is the document itself, read
  in place without a copy. It is held exported while the library reads
  it, so that a bytearray cannot be resized nor an mmap closed under the
  conversion; only a memoryview that is not contiguous is copied first.

bytes are therefore a document, never a path: a path held as bytes is
passed as os.fsdecode(path) or pathlib.Path(os.fsdecode(path)). A path
with a NUL character raises ValueError, as open() does.

A failure of the conversion raises Error, which carries the program's
message lines; when the system's call failed (the status comes with an
errno), the Error is also the OSError for that errno, so that a missing
document is a FileNotFoundError with .errno and .filename.

The shared library is the one the environment variable XPSTORIES_LIBRARY
names (a path, or a name for the system's loader) when it is set, else
the copy that pip built into the package beside this file, else the
system's libxpstories.so.0.
"""
from __future__ import annotations

import array
import ctypes
import io
import mmap
import os
from typing import IO, Any, Dict, Iterator, Optional, Tuple, Type, Union

__all__ = ["Error", "convert", "write_page", "stories", "library_version", "Document"]

OK = 0
ERROR_ARGUMENT = 1
ERROR_PATH = 2
ERROR_LOAD = 3
ERROR_MEMORY = 4
ERROR_FORMAT = 5
ERROR_WRITE = 6

_TEXT_UTF8 = 1

# A Mac OS Roman byte is one character of the Basic Multilingual Plane, at
# most three bytes of UTF-8.
_UTF8_BYTES_PER_CHARACTER = 3

# How many times convert() makes the page again when it did not fit in the
# room given, the last time with the length of the try before it: only a
# document that another process rewrites in place changes its page's
# length between two tries.
_PAGE_ATTEMPTS = 4

# The room convert() first gives a page, in bytes of the document: most
# pages are smaller than their document, and room that the page does not
# take is never touched, so it costs address space only. A page that does
# not fit is made again in room of its length.
_PAGE_GUESS_PER_DOCUMENT_BYTE = 2
_PAGE_GUESS_FLOOR = 64 * 1024

_SINK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# Any object with the buffer protocol is a document; these are the usual ones.
Buffer = Union[bytes, bytearray, memoryview, mmap.mmap, array.array]
Document = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", Buffer]


# The library that pip builds from the same tree as this file, beside it.
_CARRIED_LIBRARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libxpstories.so.0")


def _library_path() -> str:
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
        "xpstories_read_bytes": (ctypes.c_int, [conversion, ctypes.c_void_p, ctypes.c_size_t]),
        "xpstories_write_page": (ctypes.c_int, [conversion, _SINK, ctypes.c_void_p]),
        "xpstories_write_page_to_buffer": (ctypes.c_int, [conversion, ctypes.c_void_p, ctypes.c_size_t,
                                                          ctypes.POINTER(ctypes.c_size_t)]),
        "xpstories_convert_path": (ctypes.c_int, [conversion, ctypes.c_char_p, _SINK, ctypes.c_void_p]),
        "xpstories_convert_bytes": (ctypes.c_int, [conversion, ctypes.c_void_p, ctypes.c_size_t, _SINK,
                                                   ctypes.c_void_p]),
        "xpstories_story_count": (ctypes.c_size_t, [conversion]),
        "xpstories_story_length": (ctypes.c_size_t, [conversion, ctypes.c_size_t]),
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


_lib: ctypes.CDLL = _load_library()  # type: ignore[no-untyped-call]


def _calls_that_hold_the_gil() -> ctypes.PyDLL:
    # The same library through a handle whose calls keep the GIL, for the
    # calls that take no time: releasing and taking the GIL back around
    # each of them costs threads more than the call (a thread that lets
    # the GIL go waits to have it back), and a story's text is such a
    # call unless it is long.
    held = ctypes.PyDLL(_lib._name, handle=_lib._handle)
    for name in ("xpstories_story_count", "xpstories_story_length", "xpstories_story_text",
                 "xpstories_message", "xpstories_system_error", "xpstories_status_text"):
        function, twin = getattr(held, name), getattr(_lib, name)
        function.restype, function.argtypes = twin.restype, twin.argtypes
    return held


_held = _calls_that_hold_the_gil()
# Texts of at most this many bytes (a millisecond or so of work) are
# converted with the GIL held.
_TEXT_WITH_THE_GIL = 1024 * 1024


class _PyBuffer(ctypes.Structure):
    """CPython's Py_buffer, as PyObject_GetBuffer fills it."""
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_void_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


def _python_api() -> ctypes.PyDLL:
    # A handle of our own, so that the argument types set here are not
    # those of ctypes.pythonapi, which other modules share. These calls hold
    # the GIL, and raise the Python exception that they set.
    api = ctypes.PyDLL(None)
    signatures = {
        "PyObject_GetBuffer": (ctypes.c_int, [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]),
        "PyBuffer_Release": (None, [ctypes.POINTER(_PyBuffer)]),
        # A bytes object is made here as a bare owned reference, so that it
        # can be written in place and cut to its length (which needs the
        # only reference) before it becomes a Python value.
        "PyBytes_FromStringAndSize": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_ssize_t]),
        "PyBytes_AsString": (ctypes.c_void_p, [ctypes.c_void_p]),
        "_PyBytes_Resize": (ctypes.c_int, [ctypes.POINTER(ctypes.c_void_p), ctypes.c_ssize_t]),
        "Py_DecRef": (None, [ctypes.c_void_p]),
        "PyUnicode_DecodeUTF8": (ctypes.py_object, [ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_char_p]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(api, name)
        function.restype = result
        function.argtypes = arguments
    return api


_python = _python_api()


def _c_streams() -> ctypes.CDLL:
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fdopen.restype = ctypes.c_void_p
    libc.fdopen.argtypes = [ctypes.c_int, ctypes.c_char_p]
    libc.fclose.restype = ctypes.c_int
    libc.fclose.argtypes = [ctypes.c_void_p]
    if hasattr(libc, "malloc_trim"):  # glibc's
        libc.malloc_trim.restype = ctypes.c_int
        libc.malloc_trim.argtypes = [ctypes.c_size_t]
    return libc


_libc = _c_streams()
# The library's own sink for a C stream: no Python runs while it writes.
_FILE_SINK = ctypes.cast(_lib.xpstories_file_sink, _SINK)
_PyBUF_SIMPLE = 0

__version__: str = bytes(_lib.xpstories_version()).decode()


def _status_text(status: int) -> str:
    return bytes(_held.xpstories_status_text(status)).decode()


_system_error_classes: Dict[Type[OSError], type] = {}


def _system_error_class(errno: int) -> type:
    """The Error that is also the OSError subclass Python gives errno."""
    base = type(OSError(errno, ""))
    cls = _system_error_classes.get(base)
    if cls is None:
        cls = type("Error", (Error, base), {"__module__": __name__, "__qualname__": "Error[%s]" % base.__name__})
        # Threads that make the class at once all keep the first one made.
        cls = _system_error_classes.setdefault(base, cls)
    return cls


class Error(Exception):
    """A conversion that failed.

    status is the library's status (one of the ERROR_ constants), messages
    the lines the xpstories program writes on standard error for the same
    failure ("" when it writes none, as for a path that does not exist),
    errno the system's error number (0 when the failure is not the
    system's), and filename the document's path (None for a document in
    memory).

    When errno is not 0 the exception is also an instance of the OSError
    subclass that Python gives that errno, as OSError(errno, ...) is: a
    missing document raises an Error that is a FileNotFoundError,
    permission refused a PermissionError, a short read an OSError with
    errno EIO; its strerror is the system's text. Error(...) builds that
    class itself, and an Error pickles to an equal one, so it crosses
    process pools.

    str() gives the message lines without the last newline, or, when
    there are none, OSError's text for a system failure and the status's
    text otherwise.
    """

    status: int
    messages: str
    errno: int
    filename: Optional[Union[str, bytes]]

    def __new__(cls, status: int, messages: str, errno: int = 0,
                filename: Optional[Union[str, bytes]] = None) -> "Error":
        if errno and not issubclass(cls, OSError):
            cls = _system_error_class(errno)
        if issubclass(cls, OSError):
            # OSError's own constructor sets errno, strerror and filename.
            return super().__new__(cls, errno, os.strerror(errno), filename)  # type: ignore[call-arg]
        return super().__new__(cls)

    def __init__(self, status: int, messages: str, errno: int = 0,
                 filename: Optional[Union[str, bytes]] = None) -> None:
        if not isinstance(self, OSError):
            Exception.__init__(self, messages.rstrip("\n") or _status_text(status))
            self.errno = errno
            self.filename = filename
        self.status = status
        self.messages = messages

    def __str__(self) -> str:
        if self.messages:
            return self.messages.rstrip("\n")
        if isinstance(self, OSError):
            return OSError.__str__(self)
        return _status_text(self.status)

    def __reduce__(self) -> Tuple[Any, ...]:
        return (Error, (self.status, self.messages, self.errno, self.filename))


def library_version() -> str:
    """The shared library's version, "MAJOR.MINOR.PATCH" (also __version__)."""
    return bytes(_lib.xpstories_version()).decode()


def _create(version: int) -> int:
    if type(version) is not int or version not in (3, 4):
        raise ValueError("xpstories: the version is 3 or 4, not %r" % (version,))
    conversion = _lib.xpstories_create(version)
    if not conversion:
        raise MemoryError("xpstories: no memory for a conversion")
    return int(conversion)


def _failure(conversion: int, status: int, filename: Optional[Union[str, bytes]]) -> Error:
    messages = _held.xpstories_message(conversion).decode("utf-8", "replace")
    return Error(status, messages, _held.xpstories_system_error(conversion), filename)


class _Reading:
    """A conversion with its document read, for a with statement.

    It holds the document's buffer exported (or the path's bytes) and the
    conversion until the end of the statement, as the library reads the
    document in place until the conversion is freed.
    """

    def __init__(self, document: Document, version: int) -> None:
        self.filename: Optional[Union[str, bytes]] = None
        self.path: Optional[bytes] = None
        self.view: Optional[_PyBuffer] = None
        if isinstance(document, (str, os.PathLike)):
            self.filename = os.fspath(document)
            self.path = os.fsencode(self.filename)
            if b"\0" in self.path:
                raise ValueError("xpstories: embedded null character in path %r" % (self.filename,))
        self.document = document
        self.version = version
        self.conversion = 0

    def __enter__(self) -> "_Reading":
        if self.path is None:
            self.view = _export(self.document)
        try:
            self.conversion = _create(self.version)
            if self.view is None:
                status = _lib.xpstories_read_path(self.conversion, self.path)
            else:
                status = _lib.xpstories_read_bytes(self.conversion, self.view.buf, self.view.len)
            self.check(status)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_exception: object) -> None:
        if self.conversion:
            _lib.xpstories_free(self.conversion)
            self.conversion = 0
        if self.view is not None:
            _python.PyBuffer_Release(ctypes.byref(self.view))
            self.view = None

    def check(self, status: int) -> None:
        if status != OK:
            raise _failure(self.conversion, status, self.filename)


def _export(document: Any) -> _PyBuffer:
    """The document's buffer, exported until PyBuffer_Release."""
    try:
        memoryview(document)
    except TypeError:
        raise TypeError("xpstories: a document is a path (str, os.PathLike) or an object with the "
                        "buffer protocol (bytes, bytearray, memoryview, mmap, array), not %s"
                        % type(document).__name__) from None
    view = _PyBuffer()
    try:
        _python.PyObject_GetBuffer(document, ctypes.byref(view), _PyBUF_SIMPLE)
    except BufferError:
        # Not contiguous: the one case that is copied.
        _python.PyObject_GetBuffer(memoryview(document).tobytes(), ctypes.byref(view), _PyBUF_SIMPLE)
    return view


def _page_in(reading: _Reading, capacity: int) -> Tuple[Optional[bytes], int]:
    """The page made into a new bytes object with room for capacity bytes:
    that object cut to the page's length, or None when the page needs more
    room; and the page's length."""
    length = ctypes.c_size_t(0)
    page = ctypes.c_void_p()
    try:
        page.value = _python.PyBytes_FromStringAndSize(None, capacity)
        address = _python.PyBytes_AsString(page)
        # Nothing else sees the object yet; the library releases the GIL for
        # the whole call, and writes nothing beyond capacity.
        reading.check(_lib.xpstories_write_page_to_buffer(reading.conversion, address, capacity,
                                                          ctypes.byref(length)))
        if length.value > capacity:
            return None, length.value
        # The length is that of the call that wrote the bytes. Cutting an
        # object to a shorter length gives its tail back without a copy.
        _python._PyBytes_Resize(ctypes.byref(page), length.value)
        return ctypes.cast(page, ctypes.py_object).value, length.value
    finally:
        if page.value:
            _python.Py_DecRef(page)


def _document_size(reading: _Reading) -> int:
    if reading.view is not None:
        return int(reading.view.len)
    try:
        return os.stat(reading.path or b"").st_size
    except OSError:
        return 0


def _page(reading: _Reading) -> bytes:
    capacity = max(_PAGE_GUESS_FLOOR, _PAGE_GUESS_PER_DOCUMENT_BYTE * _document_size(reading))
    try:
        page, length = _page_in(reading, capacity)
    except MemoryError:
        # Not even room in the address space (a limit on it, or a machine
        # short of memory): ask for the length alone first.
        measured = ctypes.c_size_t(0)
        reading.check(_lib.xpstories_write_page_to_buffer(reading.conversion, None, 0, ctypes.byref(measured)))
        page, length = None, measured.value
    if page is None and hasattr(_libc, "malloc_trim"):
        # The first try's room, touched and let go, may stay with the
        # process as free heap: give it back before the page's own room.
        _libc.malloc_trim(0)
    for _ in range(_PAGE_ATTEMPTS):
        if page is not None:
            return page
        page, length = _page_in(reading, length)
    if page is not None:
        return page
    raise Error(ERROR_LOAD, "the document changed while its page was written\n", 0, reading.filename)


def convert(document: Document, version: int) -> bytes:
    """The page of document, as bytes: what the xpstories program writes.

    document is a path (str, os.PathLike) or the document's bytes (any
    buffer: bytes, bytearray, memoryview, mmap, array), as the module's
    help says; version is 3 or 4. The page is made in one bytes object,
    without the GIL, so threads convert at once.

    Raises Error for a document that cannot be converted (an OSError too
    when the system's call failed: FileNotFoundError for a missing path),
    ValueError for a version other than 3 or 4 or a path with a NUL,
    TypeError for a document that is neither a path nor a buffer, and
    MemoryError when the page does not fit in memory. A page is either
    whole or not returned at all.
    """
    with _Reading(document, version) as reading:
        return _page(reading)


def write_page(document: Document, version: int, file: IO[bytes]) -> None:
    """Writes the page of document to file: what the xpstories program writes.

    document and version are as for convert(). A file with a file
    descriptor (a file opened "wb" or "ab", sys.stdout.buffer, a pipe's or
    a socket's file object) is flushed, then written by the library
    itself as the page is made, 64 KiB at a time and without the GIL, so a
    page larger than memory can be written; the file's own buffer then
    holds nothing of it. Any other object with a write method taking bytes
    (io.BytesIO, say) receives the whole page in one write, as
    file.write(convert(document, version)) would give it.

    Raises what convert() raises, Error (an OSError too, BrokenPipeError
    for one) when the file refuses the bytes, and whatever file.write
    raises. The document is read whole before the first byte is written,
    so a document that cannot be read writes nothing; a failure later
    leaves the start of the page in the file.
    """
    if isinstance(file, io.TextIOBase):
        raise TypeError("xpstories: the page is bytes; write it to a binary file, not %s"
                        % type(file).__name__)
    try:
        descriptor = file.fileno()
    except (AttributeError, io.UnsupportedOperation):
        file.write(convert(document, version))
        return
    with _Reading(document, version) as reading:
        file.flush()
        stream = _open_stream(descriptor)
        try:
            status = _lib.xpstories_write_page(reading.conversion, _FILE_SINK, stream)
        finally:
            closed = _libc.fclose(stream)
            error = ctypes.get_errno()
        reading.check(status)
        if closed != 0:
            raise OSError(error, os.strerror(error))


def _open_stream(descriptor: int) -> int:
    """A C stream of its own over a copy of descriptor, for the library's file sink."""
    copy = os.dup(descriptor)
    stream = _libc.fdopen(copy, b"wb")
    if not stream:
        error = ctypes.get_errno()
        os.close(copy)
        raise OSError(error, os.strerror(error))
    return int(stream)


class _TextRoom:
    """The room that a generator's stories are converted into, grown to the
    largest story yet, so that a story costs one call and one decode."""

    def __init__(self) -> None:
        self.buffer: Optional[ctypes.Array[ctypes.c_char]] = None
        self.size = 0

    def at_least(self, size: int) -> Optional[ctypes.Array[ctypes.c_char]]:
        if size > self.size:
            self.buffer = None
            self.buffer = ctypes.create_string_buffer(max(size, 2 * self.size))
            self.size = len(self.buffer)
        return self.buffer


def _story_text(reading: _Reading, index: int, room: _TextRoom) -> str:
    # One call with room for the longest text the story's characters can
    # make, so that no length of an earlier call is trusted.
    characters = _held.xpstories_story_length(reading.conversion, index)
    capacity = characters * _UTF8_BYTES_PER_CHARACTER
    buffer = room.at_least(capacity)
    length = ctypes.c_size_t(0)
    call = _held if capacity <= _TEXT_WITH_THE_GIL else _lib
    reading.check(call.xpstories_story_text(reading.conversion, index, _TEXT_UTF8, buffer, capacity,
                                            ctypes.byref(length)))
    if length.value > capacity:
        raise Error(ERROR_LOAD, "the story's text outgrew its characters\n", 0, reading.filename)
    if length.value == 0:
        return ""
    text: str = _python.PyUnicode_DecodeUTF8(buffer, length.value, None)
    return text


def stories(document: Document, version: int) -> Iterator[str]:
    """Yields the text of each story of document, in the page's order.

    document and version are as for convert(). Each byte is its Mac OS
    Roman character, nothing else changed: a paragraph ends in "\\r",
    control characters stay as they are, and the page's HTML rules
    (entities, paragraph marks, controls as spaces, 0x1F dropped) are not
    applied.

    The whole document is read at the first next(), so that a failure to
    read it comes first; the conversion and the document's buffer are held
    until the generator ends or is closed. Raises what convert() raises;
    a mapped document that another process truncated meanwhile raises
    Error with status ERROR_LOAD (and errno EIO) at the next story.
    """
    with _Reading(document, version) as reading:
        room = _TextRoom()
        for index in range(_held.xpstories_story_count(reading.conversion)):
            yield _story_text(reading, index, room)
