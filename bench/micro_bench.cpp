// SPDX-License-Identifier: MIT
// Micro-benchmarks of the hot paths: the writer, the recording of a
// story's text and ids, the scan over opaque blocks, and the header
// reading of an accepted story.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "doc_builder.h"
#include "format/main_chain.h"
#include "page/html.h"
#include "run/run.h"
#include "scan/scan.h"

namespace {

// The benchmarks' run record, made once.
run &bench_run()
{
    static run *r = make_run();
    if (r == nullptr)
        std::abort();
    return *r;
}

doc_image use(const test_doc &doc)
{
    doc_image image{doc.bytes.data(), static_cast<int32_t>(doc.bytes.size())};
    if (!start_run(bench_run(), image, 4, nullptr))
        std::abort();
    return image;
}

// The page's pieces to standard output's stream, as the program hands them.
int to_stdout(void *, const void *bytes, size_t length)
{
    std::fwrite(bytes, 1, length, stdout);
    return 0;
}

// The page of the run's one story: its few bytes of frame are nothing
// beside the story's 1 Mi characters.
void write_first_story()
{
    write_html(bench_run().page, bench_run().storage, nullptr, to_stdout, nullptr);
}

void write_one_story(benchmark::State &state, unsigned char low, unsigned char span)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    test_doc doc = doc_of_blocks(1);
    for (int i = 0; i < 256; i++)
        doc.bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(low + i % span);
    use(doc);
    story *s = new_story(bench_run().storage);
    for (int i = 0; i < 4096; i++)
        append_image_chars(bench_run().storage, s, 0, 256);
    for (auto _ : state)
        write_first_story();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s->count);
}

void BM_WriterAsciiProse(benchmark::State &state)
{
    write_one_story(state, 'a', 26);
}
void BM_WriterUpperHalf(benchmark::State &state)
{
    write_one_story(state, 0x80, 128);
}

// 1 Mi characters of Mac OS Roman prose: words, some of them accented,
// spaces and a carriage return now and then, as the realistic documents hold.
void BM_WriterMacRomanProse(benchmark::State &state)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    const char *words[] = {"the",          "harbour", "caf\x8e", "and",   "boats",   "na\x95ve",   "tide", "of",
                           "\xd2quay\xd3", "Zo\x91",  "salt",    "water", "morning", "d\x8ej\x88", "a"};
    std::string text;
    uint32_t x = 1;
    while (text.size() < (size_t{1} << 20)) {
        x = x * 1103515245u + 12345u;
        text += words[(x >> 16) % 15];
        text += (x >> 8) % 40 == 0 ? ". \r" : " ";
    }
    test_doc doc = doc_of_blocks(static_cast<int32_t>(text.size() / 256));
    std::memcpy(doc.bytes.data(), text.data(), doc.bytes.size());
    use(doc);
    story *s = new_story(bench_run().storage);
    for (size_t at = 0; at + 256 <= doc.bytes.size(); at += 256)
        append_image_chars(bench_run().storage, s, static_cast<int64_t>(at), 256);
    for (auto _ : state)
        write_first_story();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s->count);
}

// The recording of one story of 16 Mi characters: its text 256 bytes at a
// time, as text entries that name the same block come, then a character run per 240 characters and
// a paragraph run per 600, into fresh story storage each time.
void BM_RecordStory(benchmark::State &state)
{
    test_doc doc = doc_of_blocks(1);
    for (int i = 0; i < 256; i++)
        doc.bytes[static_cast<size_t>(i)] = static_cast<unsigned char>('a' + i % 26);
    const int32_t length = 1 << 24;
    for (auto _ : state) {
        state.PauseTiming();
        use(doc);
        state.ResumeTiming();
        story *s = new_story(bench_run().storage);
        for (int32_t at = 0; at < length; at += 256)
            append_image_chars(bench_run().storage, s, 0, 256);
        for (int32_t at = 0; at < length; at += 240)
            tag_chars(bench_run().storage, s, at, 240, at % 7, char_format_ids);
        for (int32_t at = 0; at < length; at += 600)
            tag_chars(bench_run().storage, s, at, 600, at % 5, para_format_ids);
        benchmark::DoNotOptimize(s->spans);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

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
    for (auto _ : state) {
        state.PauseTiming();
        use(doc);
        walk_main_chain(bench_run().reading);
        state.ResumeTiming();
        scan_stories(scan_of(bench_run()));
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
    use(doc);
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_story(scan_of(bench_run()), 3, false));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_WriterAsciiProse);
BENCHMARK(BM_WriterUpperHalf);
BENCHMARK(BM_WriterMacRomanProse);
BENCHMARK(BM_RecordStory)->Unit(benchmark::kMillisecond);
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
