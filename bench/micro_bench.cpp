// SPDX-License-Identifier: MIT
// Micro-benchmarks of the three hot paths: the writer, the scan over
// opaque blocks, and the header reading of an accepted story.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "blocks.h"
#include "doc_builder.h"
#include "html.h"
#include "stories.h"

namespace {

doc_image use(const test_doc &doc)
{
    format_version = 4;
    std::free(block_map);
    block_map = static_cast<unsigned char *>(std::calloc(doc.bytes.size() / 256, 1));
    reset_story_table();
    reset_story_scan();
    return doc_image{doc.bytes.data(), static_cast<int32_t>(doc.bytes.size())};
}

void write_one_story(benchmark::State &state, unsigned char low, unsigned char span)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    test_doc doc = doc_of_blocks(1);
    use(doc);
    story *s = new_story();
    unsigned char text[256];
    for (int i = 0; i < 256; i++)
        text[i] = static_cast<unsigned char>(low + i % span);
    for (int i = 0; i < 4096; i++)
        append_chars(s, text, 256);
    for (auto _ : state)
        write_story(0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s->count);
}

void BM_WriterAsciiProse(benchmark::State &state) { write_one_story(state, 'a', 26); }
void BM_WriterUpperHalf(benchmark::State &state) { write_one_story(state, 0x80, 128); }

void BM_ScanOpaqueBlocks(benchmark::State &state)
{
    const int32_t blocks = 1 << 16;
    test_doc doc = doc_of_blocks(blocks);
    uint32_t x = 12345;
    for (auto &b : doc.bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
    set_link(doc, 2, 0);
    doc_image image = use(doc);
    for (auto _ : state) {
        state.PauseTiming();
        image = use(doc);
        walk_main_chain(image);
        state.ResumeTiming();
        scan_stories(image);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * blocks);
}

void BM_ParseAcceptedHeader(benchmark::State &state)
{
    // 40 text blocks of 256 characters, 30 character runs, 12 paragraphs:
    // a header across three one-block segments.
    header_spec h;
    h.text_length = 40 * 256;
    for (int i = 0; i < 40; i++)
        h.text_blocks.push_back({10 + i, 256});
    for (int i = 0; i < 30; i++)
        h.char_runs.push_back({i % 7, i < 29 ? 340 : 10240 - 29 * 340});
    for (int i = 0; i < 12; i++)
        h.para_runs.push_back({i % 3, i < 11 ? 850 : 10240 - 11 * 850});
    test_doc doc = doc_of_blocks(60);
    write_stream(doc, {single_at(3), single_at(4), single_at(5)}, encode_header(4, h));
    doc_image image = use(doc);
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_story(image, 60, 3, 0));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_WriterAsciiProse);
BENCHMARK(BM_WriterUpperHalf);
BENCHMARK(BM_ScanOpaqueBlocks);
BENCHMARK(BM_ParseAcceptedHeader);

}  // namespace

// The writer's page goes to standard output, which the writer benchmarks
// send to /dev/null; the report goes to standard error.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
