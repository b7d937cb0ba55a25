/* SPDX-License-Identifier: MIT */
/* libxpstories: finds the text stories of an XPress block document (version
 * 3 or 4) and writes them as one HTML 3.2 page, or hands them over one by
 * one; the conversion that the xpstories program makes, as a library.
 *
 * A conversion is an opaque value that the caller makes and frees in pairs.
 * It holds one document's stories at a time and everything the work needs;
 * two conversions share nothing they write, so different threads may use
 * different conversions at once. One conversion is used by one thread at a
 * time. Nothing here exits, prints or jumps, and nothing is process-wide
 * but the handler described at xpstories_read_path.
 *
 * A sink may not use the conversion that is calling it: every call made on
 * that conversion from inside its own sink, but the ones that only look
 * (xpstories_status, xpstories_message, xpstories_system_error,
 * xpstories_story_count, _block and _length), is refused with
 * XPSTORIES_ERROR_ARGUMENT and a line of the library's own, which
 * xpstories_message gives inside the sink; the call in progress goes on as
 * if nothing had been asked, and its own status and lines replace that
 * refusal when it returns. xpstories_free called from inside the sink frees
 * the conversion when the call in progress returns (its status is still
 * returned; the conversion must not be used after it). Other conversions
 * may be used from a sink freely.
 *
 * Every call that can fail returns a status, XPSTORIES_OK (0) on success,
 * and keeps it with its message lines, which xpstories_message gives back:
 * for every failure the program can meet, exactly the lines it writes on
 * standard error ("bad xpress file\n", "realloc: Cannot allocate memory\n",
 * the loader's two lines, ...), so that a caller may print them as they are.
 *
 * A typical use:
 *
 *     xpstories_conversion *c = xpstories_create(4);
 *     if (c == NULL) ... out of memory
 *     if (xpstories_convert_path(c, "doc.xpb", xpstories_file_sink, stdout) != XPSTORIES_OK)
 *         fputs(xpstories_message(c), stderr);
 *     xpstories_free(c);
 */
#ifndef XPSTORIES_H
#define XPSTORIES_H

/* The version of this header, MAJOR.MINOR.PATCH, also as one number for
 * #if tests: MAJOR * 10000 + MINOR * 100 + PATCH, so 0.1.0 is 100 and 1.2.3
 * is 10203 (MINOR and PATCH stay below 100). The library's build takes its
 * version from these three lines. */
#define XPSTORIES_VERSION_MAJOR 0
#define XPSTORIES_VERSION_MINOR 2
#define XPSTORIES_VERSION_PATCH 0
#define XPSTORIES_VERSION_NUMBER                                                                                       \
    (XPSTORIES_VERSION_MAJOR * 10000 + XPSTORIES_VERSION_MINOR * 100 + XPSTORIES_VERSION_PATCH)

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define XPSTORIES_API __attribute__((visibility("default")))
#else
#define XPSTORIES_API
#endif

/* What a call can end with. A failed read (or conversion) leaves the
 * conversion without a document, ready for the next one. A refused call
 * and a failed xpstories_write_page change nothing of the document read
 * last: its stories and page may still be had. */
enum xpstories_status {
    XPSTORIES_OK = 0,
    /* A call the library refuses: a null pointer, a version other than 3
     * or 4, a story index past the last, a page or a story asked for before
     * a document was read. Its message is one line of the library's own. */
    XPSTORIES_ERROR_ARGUMENT = 1,
    /* The path cannot be queried (it does not exist, for one). The program
     * then writes nothing, so the message is empty; xpstories_system_error
     * says why. */
    XPSTORIES_ERROR_PATH = 2,
    /* The document cannot be loaded: it does not open, its size is not a
     * positive multiple of 256 below 2^31, it cannot be read whole, or there
     * is no memory for it. Two lines, the step's and "mfill: ...". */
    XPSTORIES_ERROR_LOAD = 3,
    /* No memory for the block map ("calloc: ..."), or the stories need more
     * than the machine gives or than their limit, a quarter of the
     * machine's memory ("realloc: ..."). */
    XPSTORIES_ERROR_MEMORY = 4,
    /* The main chain leaves the document, loops, or has a bad segment
     * length: "bad xpress file\n". */
    XPSTORIES_ERROR_FORMAT = 5,
    /* The page's sink refused bytes: "write(): ...", with the text of the
     * errno the sink left. */
    XPSTORIES_ERROR_WRITE = 6
};

/* The forms of a story's text. */
enum xpstories_text_form {
    /* The document's bytes as they stand, one a character. */
    XPSTORIES_TEXT_MAC_ROMAN = 0,
    /* Each byte as its Mac OS Roman character in UTF-8, through the table
     * the page uses, and nothing else changed: a carriage return (the
     * paragraph end) stays U+000D, '<' stays '<', control bytes stay as
     * they are. The page's own rules (paragraph marks, entities, controls
     * as spaces, 0x1F dropped) belong to HTML, not to the text. */
    XPSTORIES_TEXT_UTF8 = 1
};

typedef struct xpstories_conversion xpstories_conversion;

/* Receives the page in pieces, in order, and is called once more with
 * length 0 when the page is whole, for a sink that buffers to hand its last
 * bytes on. Returns 0 when it took the bytes; anything else stops the page
 * with XPSTORIES_ERROR_WRITE, whose message carries the text of errno as
 * the sink left it. */
typedef int (*xpstories_sink)(void *user, const void *bytes, size_t length);

/* The version of the library the program runs with, "MAJOR.MINOR.PATCH",
 * and as one number in the form of XPSTORIES_VERSION_NUMBER, which gives the
 * header's: a program built against a newer header than the library it
 * runs with can tell by comparing them. */
XPSTORIES_API const char *xpstories_version(void);
XPSTORIES_API int xpstories_version_number(void);

/* A short English description of a status, for any int. */
XPSTORIES_API const char *xpstories_status_text(int status);

/* A new conversion of documents of format version 3 or 4, or NULL with
 * errno EINVAL for another version or ENOMEM when memory is short. A
 * version 3 document read as version 4, or the reverse, gives no story. */
XPSTORIES_API xpstories_conversion *xpstories_create(int version);

/* Lets go of the conversion and all it holds; NULL is allowed. */
XPSTORIES_API void xpstories_free(xpstories_conversion *conversion);

/* Reads the document at path whole and finds its stories, after letting go
 * of the conversion's earlier document. A regular file is mapped rather
 * than copied, and read where it lies until the next read or
 * xpstories_free. Should another process truncate it meanwhile, the
 * conversion fails as a short read does (XPSTORIES_ERROR_LOAD, "read():
 * Input/output error" and "mfill: Input/output error") instead of the
 * process dying of SIGBUS: at the first mapping the library installs, once
 * for the process, a SIGBUS handler that puts zero pages over the lost
 * ones of a live conversion's mapping and hands every other SIGBUS to the
 * handler that was there before (or to the default action). A host that
 * installs its own SIGBUS handler later (Python's faulthandler does) is
 * put behind the library's again at the next mapped read, and gets every
 * SIGBUS that is not the library's; see xpstories(3). Up to 256 documents
 * are mapped at once; others are read into memory. A path that names a
 * FIFO with no writer blocks in open, as cat does, and then fails as an
 * empty file does. */
XPSTORIES_API int xpstories_read_path(xpstories_conversion *conversion, const char *path);

/* The same for a document of size bytes in memory. The bytes are read in
 * place, not copied: they must stay as they are until the next read or
 * xpstories_free. size follows the loader's rules: a positive multiple of
 * 256 below 2^31, else XPSTORIES_ERROR_LOAD with the program's lines. */
XPSTORIES_API int xpstories_read_bytes(xpstories_conversion *conversion, const void *bytes, size_t size);

/* Writes the page of the document read last, exactly the bytes the
 * program writes for it, to sink. */
XPSTORIES_API int xpstories_write_page(xpstories_conversion *conversion, xpstories_sink sink, void *user);

/* The page of the document read last, exactly the bytes xpstories_write_page
 * gives a sink, into buffer: its length in *length, and the page in buffer
 * when it fits in capacity (buffer may be NULL with capacity 0 to learn the
 * length). Nothing is ever written beyond capacity; when the page does not
 * fit, the bytes within capacity are unspecified. The page is made again at
 * each call, so a mapped document rewritten meanwhile can change its length
 * from one call to the next: check *length against capacity every time.
 * Fails as xpstories_write_page does when the document lost pages. */
XPSTORIES_API int xpstories_write_page_to_buffer(xpstories_conversion *conversion, void *buffer, size_t capacity,
                                                 size_t *length);

/* A sink for a FILE *, passed as user: fwrite for each piece, and at the
 * end fflush, failing when the stream has failed at any point. */
XPSTORIES_API int xpstories_file_sink(void *file, const void *bytes, size_t length);

/* Reads, then writes the page: xpstories_read_path or xpstories_read_bytes
 * followed by xpstories_write_page. The page is started only once the whole
 * document has been read, so a failed read writes nothing. */
XPSTORIES_API int xpstories_convert_path(xpstories_conversion *conversion, const char *path, xpstories_sink sink,
                                         void *user);
XPSTORIES_API int xpstories_convert_bytes(xpstories_conversion *conversion, const void *bytes, size_t size,
                                          xpstories_sink sink, void *user);

/* The stories of the document read last, in the order of their candidate
 * blocks, as the page holds them; 0 before a read or after a failed one. */
XPSTORIES_API size_t xpstories_story_count(const xpstories_conversion *conversion);

/* Story index's candidate block, the block of its header (counted from 0),
 * or -1 when there is no such story. */
XPSTORIES_API long xpstories_story_block(const xpstories_conversion *conversion, size_t index);

/* Story index's number of characters, 0 when there is no such story. */
XPSTORIES_API size_t xpstories_story_length(const xpstories_conversion *conversion, size_t index);

/* Story index's text in form: its length in bytes in *length, and the text
 * itself in buffer when it fits in capacity (no terminating NUL is added;
 * buffer may be NULL with capacity 0 to learn the length). The text is
 * converted and stored in one pass, and nothing is ever written beyond
 * capacity: when the text does not fit, *length says how much it needs and
 * the bytes within capacity are unspecified. The text of a mapped document
 * that another process rewrites meanwhile can change from call to call, so
 * a length learnt by an earlier call is only a guess; the UTF-8 form takes
 * at most 3 bytes a character, the Mac OS Roman form exactly 1. When the
 * mapped document has lost pages (another process truncated it) since the
 * read, the call fails as a short read does: XPSTORIES_ERROR_LOAD with
 * "read(): Input/output error\n" and "mfill: Input/output error\n", and so
 * does every later call that hands out its text or page. */
XPSTORIES_API int xpstories_story_text(xpstories_conversion *conversion, size_t index, int form, void *buffer,
                                       size_t capacity, size_t *length);

/* The status of the conversion's last call, its message lines ("" when
 * there are none), and the errno of the failure (0 when the failure is not
 * the system's). The message belongs to the conversion: it lasts until the
 * conversion's next call other than these three, or xpstories_free. */
XPSTORIES_API int xpstories_status(const xpstories_conversion *conversion);
XPSTORIES_API const char *xpstories_message(const xpstories_conversion *conversion);
XPSTORIES_API int xpstories_system_error(const xpstories_conversion *conversion);

#ifdef __cplusplus
}
#endif

#endif
