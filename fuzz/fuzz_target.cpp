// SPDX-License-Identifier: MIT
// The whole conversion of one input in-process, for libFuzzer and for the
// corpus replay test, through the library's public interface. The first
// byte picks the version (odd: 4, even: 3); the rest, cut to whole blocks
// as the loader demands, is the document.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/library.h"
#include "base/image.h"
#include "xpstories.h"

// The page goes nowhere; it is written for the writer's sake only.
static int discard(void *, const void *, size_t)
{
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 + block_size || size - 1 > INT32_MAX)
        return 0;
    size_t length = (size - 1) / block_size * block_size;
    // A copy of exactly the document's length, so that a read past its end
    // is caught at once.
    auto *bytes = static_cast<unsigned char *>(std::malloc(length));
    std::memcpy(bytes, data + 1, length);
    xpstories_conversion *conversion = xpstories_create((data[0] & 1) != 0 ? 4 : 3);
    if (conversion == nullptr)
        std::abort();
    // Enough for every story a megabyte can name, and well inside the
    // fuzzer's memory limit.
    set_conversion_storage_limit(conversion, int64_t{1} << 24);
    xpstories_convert_bytes(conversion, bytes, length, discard, nullptr);
    xpstories_free(conversion);
    std::free(bytes);
    return 0;
}
