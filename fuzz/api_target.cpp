// SPDX-License-Identifier: MIT
// Random sequences of library calls, for libFuzzer: conversions made with
// any version, documents read from fuzzed bytes, story text asked for with
// any index, form and capacity, pages written to a buffer of any size and
// through sinks that refuse or call back at any piece, reads again and
// frees. Every buffer handed to the library is exactly as long as its
// capacity, so that a write past it is caught at once.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/library.h"
#include "doc_builder.h"
#include "xpstories.h"

namespace {

// What a sink is told to do, and the conversion it may call back into.
struct sink_plan {
    xpstories_conversion *c;
    size_t refuse_at;     // the piece it refuses, or SIZE_MAX
    size_t call_back_at;  // the piece at which it calls into c, or SIZE_MAX
    size_t pieces;
    size_t bytes;
};

int planned_sink(void *user, const void *bytes, size_t length)
{
    auto *plan = static_cast<sink_plan *>(user);
    size_t piece = plan->pieces++;
    // Every byte handed over is read, so that a piece from freed memory is
    // caught by the sanitizers.
    volatile unsigned char last = 0;
    for (size_t i = 0; i < length; i++)
        last = static_cast<const unsigned char *>(bytes)[i];
    (void)last;
    plan->bytes += length;
    if (piece == plan->call_back_at && plan->c != nullptr) {
        size_t length_out = 0;
        char one[1];
        xpstories_read_bytes(plan->c, one, 0);
        xpstories_story_text(plan->c, 0, XPSTORIES_TEXT_UTF8, one, sizeof one, &length_out);
        xpstories_write_page_to_buffer(plan->c, nullptr, 0, &length_out);
        xpstories_message(plan->c);
        xpstories_story_count(plan->c);
    }
    return piece == plan->refuse_at ? -1 : 0;
}

// The conversion and the bytes it may be reading, which must outlive it.
struct session {
    xpstories_conversion *c;
    unsigned char *document;
};

void forget_document(session &s)
{
    std::free(s.document);
    s.document = nullptr;
}

void create(session &s, FuzzedDataProvider &in)
{
    xpstories_free(s.c);
    forget_document(s);
    int version = in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(3, 4) : in.ConsumeIntegral<int>();
    s.c = xpstories_create(version);
    if (s.c != nullptr)
        set_conversion_storage_limit(s.c, int64_t{1} << 24);
}

// A document that holds stories, so that the calls after it have text and
// a page to hand out: up to three headers, each naming text of its own
// block, then a few of its bytes changed.
byte_vector storied_document(FuzzedDataProvider &in)
{
    int version = in.ConsumeIntegralInRange<int>(3, 4);
    test_doc doc = doc_of_blocks(64);
    int stories = in.ConsumeIntegralInRange<int>(1, 3);
    for (int k = 0; k < stories; k++) {
        int32_t count = in.ConsumeIntegralInRange<int32_t>(1, 256);
        int32_t text = 40 + 8 * k;
        put_bytes(doc, 20 + 4 * k, 0, encode_header(version, simple_header(text + 1, count)));
        put_bytes(doc, text, 0, in.ConsumeBytes<unsigned char>(256));
    }
    for (int patches = in.ConsumeIntegralInRange<int>(0, 8); patches > 0; patches--)
        doc.bytes[in.ConsumeIntegralInRange<size_t>(0, doc.bytes.size() - 1)] = in.ConsumeIntegral<unsigned char>();
    return doc.bytes;
}

// A document of fuzzed bytes in an allocation of exactly its size; mostly
// whole blocks, sometimes not, to meet the loader's refusals.
void read_document(session &s, FuzzedDataProvider &in, bool then_write)
{
    size_t blocks = in.ConsumeIntegralInRange<size_t>(0, 64);
    size_t size = blocks * 256 +
                  (in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegralInRange<size_t>(1, 255) : 0);
    byte_vector bytes = in.ConsumeBool() ? storied_document(in) : in.ConsumeBytes<unsigned char>(size);
    size = bytes.size();
    auto *copy = static_cast<unsigned char *>(std::malloc(size > 0 ? size : 1));
    if (copy == nullptr)
        std::abort();
    if (size > 0)
        std::memcpy(copy, bytes.data(), size);
    const unsigned char *passed = size == 0 && in.ConsumeBool() ? nullptr : copy;
    if (then_write) {
        sink_plan plan{in.ConsumeBool() ? s.c : nullptr, in.ConsumeIntegralInRange<size_t>(0, 4),
                       in.ConsumeIntegralInRange<size_t>(0, 4), 0, 0};
        if (in.ConsumeBool())
            plan.refuse_at = SIZE_MAX;
        xpstories_convert_bytes(s.c, passed, size, planned_sink, &plan);
    } else {
        xpstories_read_bytes(s.c, passed, size);
    }
    // The bytes read last stay until the next read.
    forget_document(s);
    s.document = copy;
}

void story_text(session &s, FuzzedDataProvider &in)
{
    size_t count = xpstories_story_count(s.c);
    size_t index = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, count) : in.ConsumeIntegral<size_t>();
    int form = in.ConsumeIntegralInRange<int>(-1, 2);
    size_t capacity = in.ConsumeIntegralInRange<size_t>(0, 3 * xpstories_story_length(s.c, index) + 2);
    auto *buffer = static_cast<unsigned char *>(capacity > 0 ? std::malloc(capacity) : nullptr);
    size_t length = 0;
    int status = xpstories_story_text(s.c, index, form, buffer, capacity, in.ConsumeBool() ? &length : nullptr);
    // A text that fits is the story's characters, one byte to three each.
    size_t characters = xpstories_story_length(s.c, index);
    if (status == XPSTORIES_OK && (length < characters || length > 3 * characters))
        std::abort();
    std::free(buffer);
}

void write_page(session &s, FuzzedDataProvider &in)
{
    if (in.ConsumeBool()) {
        size_t capacity = in.ConsumeIntegralInRange<size_t>(0, 1 << 16);
        auto *buffer = static_cast<unsigned char *>(capacity > 0 ? std::malloc(capacity) : nullptr);
        size_t length = 0;
        xpstories_write_page_to_buffer(s.c, buffer, capacity, &length);
        std::free(buffer);
        return;
    }
    sink_plan plan{in.ConsumeBool() ? s.c : nullptr, in.ConsumeIntegralInRange<size_t>(0, 4),
                   in.ConsumeIntegralInRange<size_t>(0, 4), 0, 0};
    if (in.ConsumeBool())
        plan.refuse_at = SIZE_MAX;
    xpstories_write_page(s.c, in.ConsumeIntegralInRange<int>(0, 15) == 0 ? nullptr : planned_sink, &plan);
}

void look(session &s, FuzzedDataProvider &in)
{
    size_t index = in.ConsumeIntegral<size_t>();
    xpstories_story_block(s.c, index);
    xpstories_story_length(s.c, index);
    xpstories_status(s.c);
    xpstories_system_error(s.c);
    const char *message = xpstories_message(s.c);
    const char *text = xpstories_status_text(in.ConsumeIntegral<int>());
    if (std::strlen(message) > 512 || std::strlen(text) == 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    session s{nullptr, nullptr};
    create(s, in);
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; step++) {
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0:
            read_document(s, in, false);
            break;
        case 1:
            read_document(s, in, true);
            break;
        case 2:
            story_text(s, in);
            break;
        case 3:
            write_page(s, in);
            break;
        case 4:
            look(s, in);
            break;
        case 5:
            create(s, in);
            break;
        default:
            xpstories_read_path(s.c, in.ConsumeBool() ? "/nonexistent/xpstories-fuzz" : nullptr);
            break;
        }
    }
    xpstories_free(s.c);
    forget_document(s);
    return 0;
}
