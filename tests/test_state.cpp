// SPDX-License-Identifier: MIT
// Resets the run-wide values between in-process tests and captures the page.
#include "test_state.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "stories.h"

doc_image use_document(const test_doc &doc, int version)
{
    format_version = version;
    std::free(block_map);
    block_map = static_cast<unsigned char *>(std::calloc(doc.bytes.size() / 256 + 1, 1));
    claim_on_entry = 0;
    reset_story_table();
    reset_story_scan();
    story_storage_limit = INT64_MAX;
    return doc_image{doc.bytes.data(), static_cast<int32_t>(doc.bytes.size())};
}

std::string captured_stdout(void (*write)())
{
    std::fflush(stdout);
    std::FILE *sink = std::tmpfile();
    int saved = dup(1);
    dup2(fileno(sink), 1);
    write();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::rewind(sink);
    std::string text = read_stream(sink);
    std::fclose(sink);
    return text;
}
