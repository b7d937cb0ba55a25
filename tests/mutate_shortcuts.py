#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Breaks the shortcuts, and the code that they share with reading every
# entry (the story spans, the entry read in one piece, the page writer and
# its table), one edit at a time, in a copy of the tree, rebuilds, and runs
# the tests that compare them with reading every entry and with the
# reference reading: the shortcut, differential, hostile-shape, model,
# writer and recognition suites of every GoogleTest binary, and the
# structured documents (with the checking build and the reference). Prints a
# table of the breakages caught and not caught. An edit whose text is no
# longer in its file is reported and makes the run fail, so that the list
# keeps up with the code.
#   mutate_shortcuts.py [--build DIR] [--jobs N] [--only NAME...] [--structured COUNT]
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (name, file, text as it stands, text that breaks it, what the breakage is)
MUTATIONS = [
    ("last-region-twice", "src/shortcuts/stride_index.cpp",
     "if (to == x.entries && to % chunk_entries == 0 && to % region_entries != 0)",
     "if (to == x.entries && to % chunk_entries == 0)",
     "the last-region fault: a slice ending at the last entry counts its region twice"),
    ("region-short-by-one", "src/shortcuts/stride_index.cpp",
     "int64_t to = from + region_entries < x.entries ? from + region_entries : x.entries;",
     "int64_t to = from + region_entries - 1 < x.entries ? from + region_entries - 1 : x.entries;",
     "a region's last entry is never filled"),
    ("chunk-prefix-skips-first", "src/shortcuts/stride_index.cpp",
     "for (int64_t i = chunk * chunk_entries; i < j; i++)\n        sum += decode_entry",
     "for (int64_t i = chunk * chunk_entries + 1; i < j; i++)\n        sum += decode_entry",
     "the sum inside a chunk leaves out its first entry"),
    ("fenwick-one-region-short", "src/shortcuts/fenwick.cpp",
     "for (int64_t k = i; k > 0; k -= k & -k)",
     "for (int64_t k = i - 1; k > 0; k -= k & -k)",
     "the sum of the regions before leaves out the last of them"),
    ("through-chunk-at-end", "src/shortcuts/stride_index.cpp",
     "next * chunk_entries >= x.entries)",
     "next * chunk_entries > x.entries)",
     "the chunk that ends on the phase's last entry reads the next chunk's prefix"),
    ("through-chunk-region-end", "src/shortcuts/stride_index.cpp",
     "if (next * chunk_entries % region_entries == 0 || next * chunk_entries >= x.entries)",
     "if (next * chunk_entries >= x.entries)",
     "the search for a nonzero count reads a region's last chunk end from the next region"),
    ("bit-set-level-lost", "src/shortcuts/bit_set.h",
     "for (int level = 0; level < 3; level++) {\n        uint64_t &w",
     "for (int level = 0; level < 2; level++) {\n        uint64_t &w",
     "the top level of the failure bit set is never set"),
    ("bit-set-word-skipped", "src/shortcuts/bit_set.cpp",
     "int64_t word = (from >> 6) + 1;",
     "int64_t word = (from >> 6) + 2;",
     "the search skips the word after the first"),
    ("bit-set-group-skipped", "src/shortcuts/bit_set.cpp",
     "int64_t group = (word >> 6) + 1;",
     "int64_t group = (word >> 6) + 2;",
     "the search skips a word of the middle level"),
    ("claimed-entry-unmarked", "src/shortcuts/stride_index.cpp",
     "            bit_set_add(x.fails, k);\n            failing[n++] = k;",
     "            failing[n++] = k;",
     "a text entry that a claim makes fail is not marked in the index"),
    ("chain-search-group-after", "src/shortcuts/named_chains.cpp",
     "if (f.first - 1 < b)",
     "if (f.first - 1 <= b)",
     "a claim's search in a grouped region takes the group after its block's"),
    ("grouped-chain-cut", "src/shortcuts/named_chains.cpp",
     "        l.next[rank] = head;",
     "        l.next[rank] = 0;",
     "a grouped region's chains drop the regions filled before it"),
    ("hash-slots-kept-at-wrap", "src/shortcuts/named_chains.cpp",
     "        for (uint32_t &f : work.slot_fill)\n            f = 0;\n",
     "",
     "when the counter that marks the hash slots wraps, an old region's slots pass for the new one's"),
    ("segment-claim-unmarked", "src/shortcuts/claims.cpp",
     "if (keys[k] != 0 && role_of(engine.vertices[keys[k]]) != terminal_vertex)\n                forest_mark(engine.paths, keys[k]);",
     "if (keys[k] != 0 && role_of(engine.vertices[keys[k]]) != terminal_vertex)\n                (void)k;",
     "a claimed segment's vertices are not marked"),
    ("leaving-claim-unmarked", "src/shortcuts/claims.cpp",
     "            forest_mark(engine.paths, engine.leaving[at].vertex);",
     "            (void)engine.leaving[at].vertex;",
     "a claim of the block a straddling exit entry names marks nothing"),
    ("stabbed-vertex-unmarked", "src/shortcuts/claims.cpp",
     "    stab_take_sorted(static_cast<shortcut_engine *>(engine)->stabs[x.phase], entries, n, mark_vertex, engine);",
     "    (void)engine;\n    (void)x;\n    (void)entries;\n    (void)n;",
     "the vertices holding a text entry that a claim makes fail are not marked"),
    ("claim-batch-first-only", "src/shortcuts/claims.cpp",
     "entries, n, mark_vertex, engine);",
     "entries, 1, mark_vertex, engine);",
     "of the entries a claim makes fail in one region, only the first finds the vertices holding it"),
    ("open-vertex-never-followed", "src/shortcuts/walk.cpp",
     "    while (!f.found && !f.before.marked && role_of(engine.vertices[f.last]) == open_vertex) {",
     "    while (false && !f.found && !f.before.marked && role_of(engine.vertices[f.last]) == open_vertex) {",
     "a walk that reaches a vertex an earlier walk left open fails instead of following it"),
    ("open-loop-lap-from-root", "src/shortcuts/discovery.cpp",
     "        set_role(v, cycle_root);\n        v.stop_or_next = next;",
     "        set_role(v, cycle_root);\n        v.stop_or_next = root;",
     "a loop closed by following an open vertex laps from that vertex alone"),
    ("owed-reached-fails", "src/shortcuts/walk.cpp",
     "        if (f.before.sum > static_cast<uint64_t>(owed))",
     "        if (f.before.sum >= static_cast<uint64_t>(owed))",
     "a walk whose counts reach what the list owes at an open vertex fails, though runs of 0 may follow"),
    ("first-claim-skipped", "src/shortcuts/claims.cpp",
     "for (int32_t i = 0; i < engine.recent_count; i++) {",
     "for (int32_t i = 1; i < engine.recent_count; i++) {",
     "the first claim since the last look is skipped"),
    ("direct-slice-ignores-claims", "src/format/entries.h",
     "if (!entry_passes(in, f, kind) || (total += f.count) > limit)",
     "if (!entry_passes_alone(f, kind, in.block_count) || (total += f.count) > limit)",
     "a segment's entries read at once let a text entry name a claimed block"),
    ("segment-sum-past-owed", "src/format/entries.h",
     "if (!entry_passes(in, f, kind) || (total += f.count) > limit)",
     "if (!entry_passes(in, f, kind) || (total += f.count) > limit + 1)",
     "a segment's entries read at once may pass what the list owes by one"),
    ("laps-one-too-many", "src/shortcuts/plain_reading.cpp",
     "int64_t laps = left / lap;",
     "int64_t laps = left / lap + 1;",
     "a list read one by one takes one lap of its loop more than it has entries for"),
    ("own-segments-kept-across-lists", "src/shortcuts/plain_reading.cpp",
     "    forget_own(engine.own);\n",
     "",
     "a list read one by one takes the segments an earlier list entered for its own loop"),
    ("own-slice-short-at-end", "src/format/entries.h",
     "    int64_t bytes = cursor.data_left < in_image ? cursor.data_left : in_image;",
     "    int64_t bytes = cursor.data_left < in_image ? cursor.data_left : in_image - entry_bytes(reading.format_version);",
     "a segment running past the image's end holds one entry fewer from the cursor"),
    ("past-end-one-more", "src/shortcuts/discovery.cpp",
     "    if (span.data_end > image.size) {\n        make_terminal(v, straddled(v) + span.inside);",
     "    if (span.data_end > image.size) {\n        make_terminal(v, straddled(v) + span.inside + 1);",
     "a segment running past the image's end passes one entry too many"),
    ("lap-count-off-by-one", "src/shortcuts/walk.cpp",
     "int64_t laps = (left - 1) / lap.entries;",
     "int64_t laps = left / lap.entries;",
     "a list ending on a whole number of laps takes one lap too many"),
    ("last-vertex-claim-ignored", "src/shortcuts/walk.cpp",
     "if ((role_of(v) == terminal_vertex && taken > v.stop_or_next) || block_claimed(reading.claims, segment_of(v)))",
     "if (role_of(v) == terminal_vertex && taken > v.stop_or_next)",
     "the walk's last vertex is not tested for a claim of its segment"),
    ("exit-claim-ignored", "src/shortcuts/walk.cpp",
     "    if (!e.ok || (e.leaving_block >= 0 && block_claimed(reading.claims, e.leaving_block)))\n        return list_fails;\n    int64_t owed_after",
     "    if (!e.ok)\n        return list_fails;\n    int64_t owed_after",
     "the first straddling text entry may name a claimed block"),
    ("end-cursor-straddle", "src/shortcuts/walk.cpp",
     "int64_t end = w.taken <= straddled(v) ? span.first",
     "int64_t end = w.taken < straddled(v) ? span.first",
     "a walk ending on a straddling entry leaves the cursor one entry on"),
    ("take-past-owed", "src/shortcuts/take_runs.cpp",
     "    if (total > owed)\n        return strides.short_of_memory ? -1 : 0;",
     "",
     "runs taken at once may owe more than the text length"),
    ("forest-find-off-by-one", "src/shortcuts/link_cut.cpp",
     "if (count_of(r.all_entries) >= want) {",
     "if (count_of(r.all_entries) > want) {",
     "the search passes over a subtree holding exactly the entry wanted"),
    ("forest-mark-lost", "src/shortcuts/link_cut.cpp",
     "uint32_t marks = (l.all_entries | r.all_entries | n.entries) & mark_bit;",
     "uint32_t marks = (l.all_entries | n.entries) & mark_bit;",
     "a mark below a node's right child is lost"),
    ("stab-takes-interval-ending-there", "src/shortcuts/stab_set.cpp",
     "    if (lo >= l.count || l.max_to[node] <= entries[a])\n        return 0;",
     "    if (lo >= l.count || l.max_to[node] < entries[a])\n        return 0;",
     "an interval that ends at the entry is taken as if it held it"),
    ("stab-misses-interval-starting-there", "src/shortcuts/stab_set.cpp",
     "    if (b - a == 1 && entries[a] < l.items[lo].from)",
     "    if (b - a == 1 && entries[a] <= l.items[lo].from)",
     "an interval that starts at the entry is not taken"),
    ("stab-batch-misses-interval-ending-there", "src/shortcuts/stab_set.cpp",
     "        b = std::lower_bound(entries + a, entries + b, int64_t{l.max_to[node]}) - entries;",
     "        b = std::upper_bound(entries + a, entries + b, int64_t{l.max_to[node]}) - entries;",
     "entries taken at once count one at the largest end below a node as inside"),
    ("stab-batch-misses-interval-starting-there", "src/shortcuts/stab_set.cpp",
     "        a = std::lower_bound(entries + a, entries + b, int64_t{l.items[lo].from}) - entries;",
     "        a = std::upper_bound(entries + a, entries + b, int64_t{l.items[lo].from}) - entries;",
     "entries taken at once miss an interval that starts at one of them"),
    ("stab-batch-narrowed-once", "src/shortcuts/stab_set.cpp",
     "    int64_t taken = take_below(l, 2 * node, lo, mid, entries, a, b, found, context) +",
     "    int64_t taken = take_below(l, 2 * node, lo, mid, entries, a, a + 1, found, context) +",
     "a node's left child looks only at the first of the entries that reach it"),
    # Code that reading every entry and the shortcuts share: only the
    # reference reading and the tests held against it can see these.
    ("two-spans-length", "src/stories/story_text.cpp",
     "int32_t start = s.span_count > 1 ? s.spans[s.span_count - 2].end : 0;",
     "int32_t start = s.span_count > 2 ? s.spans[s.span_count - 2].end : 0;",
     "the length of a story's last span is wrong when it has exactly two"),
    ("span-length-from-first", "src/stories/story_text.cpp",
     "length = span.end - (k > 0 ? s.spans[k - 1].end : 0);",
     "length = span.end - (k > 1 ? s.spans[k - 1].end : 0);",
     "the writer takes a story's second span from the story's start"),
    ("span-continues-overlap", "src/stories/story_text.cpp",
     "int64_t{last->from} + last_span_length(*s) == offset;",
     "int64_t{last->from} + last_span_length(*s) >= offset;",
     "an entry that starts inside the span before lengthens it"),
    ("one-piece-past-end", "src/format/chain_cursor.h",
     "cursor.position > int64_t{image.size} - n)",
     "cursor.position > int64_t{image.size} - n + 2)",
     "an entry decoded in one piece may read up to 2 bytes past the image's end"),
    ("one-piece-across-link", "src/format/chain_cursor.cpp",
     "if (cursor.data_left >= width && field_inside(image, cursor.position, width)) {",
     "if (cursor.data_left >= width - 2 && field_inside(image, cursor.position, width)) {",
     "a field cut two bytes in by a segment's end is read in one piece, with the link's first bytes"),
    ("writer-chunk-padding-marked", "src/page/html.cpp",
     "    if (n < chunk_bytes)\n        mask &= (uint64_t{1} << n) - 1;\n",
     "",
     "the padding after a span's last bytes in its chunk is written as marked bytes"),
    ("writer-gt-unmarked", "src/page/html.cpp",
     "_mm_or_si128(below_space, _mm_or_si128(lt, gt))",
     "_mm_or_si128(below_space, lt)",
     "'>' in a sixteen-byte step is not escaped"),
    ("mac-roman-currency", "src/page/mac_roman.h",
     "0x00FF, 0x0178, 0x2044, 0x20AC,",
     "0x00FF, 0x0178, 0x2044, 0x00A4,",
     "0xDB is the general currency sign of the old mapping, not the euro"),
]

SUITES = re.compile(r"shortcut|repeated|hostile|model|stride|link|stab|claim|forest|differential|structured|"
                    r"writer|recognition|reference", re.I)
COPIED = ["CMakeLists.txt", "src", "include", "python", "tests", "bench", "fuzz", "examples", "man", "packaging", "LICENSE", "NEWS.md",
          "README.md"]


def run(cmd, cwd, timeout):
    try:
        p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        return p.returncode, p.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if e.stdout else ""
        return "timeout", out


def copy_tree(dest):
    """A fresh copy, every file newer than what an interrupted run built, so that all of it is rebuilt."""
    os.makedirs(dest, exist_ok=True)
    for name in COPIED:
        src = os.path.join(ROOT, name)
        dst = os.path.join(dest, name)
        if os.path.isdir(src):
            shutil.rmtree(dst, ignore_errors=True)
            shutil.copytree(src, dst, copy_function=shutil.copyfile)
        elif os.path.exists(src):
            shutil.copyfile(src, dst)


def gtest_binaries(build):
    found = []
    tests = os.path.join(build, "tests")
    for name in sorted(os.listdir(tests)):
        path = os.path.join(tests, name)
        if name == "cli_tests" or not os.access(path, os.X_OK) or os.path.isdir(path):
            continue
        code, out = run([path, "--gtest_list_tests"], tests, 120)
        if code != 0:
            continue
        suites = [line[:-1] for line in out.splitlines() if line and not line.startswith(" ") and line.endswith(".")]
        chosen = sorted({s for s in suites if SUITES.search(s)})
        if chosen:
            found.append((path, ":".join(s + ".*" for s in chosen)))
    return found


def run_tests(build, structured_count):
    """What each runner says: a failing test or how the structured documents stopped; None when it passed."""
    results = []
    for path, pattern in gtest_binaries(build):
        code, out = run([path, "--gtest_filter=" + pattern, "--gtest_brief=1"], build, 900)
        what = None
        if code != 0:
            failed = [l for l in out.splitlines() if l.startswith("[  FAILED  ]")]
            what = failed[0][len("[  FAILED  ] "):].split(" (")[0] if failed else (
                "timed out" if code == "timeout" else "status %s" % code)
        results.append((os.path.basename(path), what))
    structured = os.path.join(build, "tests", "structured_differential")
    if os.path.exists(structured):
        code, out = run([structured, str(structured_count), "1"], build, 900)
        what = None
        if code != 0:
            kind = "check aborted" if "shortcut check:" in out else "pages differ" if "change the scan" in out else (
                "reference differs" if "from the reference" in out else
                "timed out" if code == "timeout" else "status %s" % code)
            seed = re.search(r"seed (\d+)", out)
            what = "%s%s" % (kind, " at seed " + seed.group(1) if seed else "")
        results.append(("structured_differential", what))
    return results


def caught_by(results):
    return [(name, what) for name, what in results if what is not None]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "mutation"))
    parser.add_argument("--jobs", default=str(os.cpu_count() or 2))
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--structured", type=int, default=3000)
    args = parser.parse_args()
    work = os.path.abspath(args.build)
    tree = os.path.join(work, "tree")
    build = os.path.join(work, "build")
    copy_tree(tree)
    code, out = run(["cmake", "-S", tree, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                     "-DXPSTORIES_HARDEN=OFF"], work, 600)
    if code != 0:
        print(out)
        sys.exit("configuring the mutation build failed")
    targets = ["unit_tests", "model_tests", "structured_differential"]

    def build_it():
        return run(["cmake", "--build", build, "-j", args.jobs, "--target"] + targets, work, 1200)

    code, out = build_it()
    if code != 0:
        print(out[-3000:])
        sys.exit("the unmutated tree does not build")
    runners = run_tests(build, args.structured)
    if caught_by(runners):
        sys.exit("the unmutated tree fails its tests: %s" % caught_by(runners))
    names = [name for name, _ in runners]

    rows = []
    missing = 0
    for name, rel, old, new, what in MUTATIONS:
        if args.only and name not in args.only:
            continue
        path = os.path.join(tree, rel)
        original = open(path).read()
        if original.count(old) != 1:
            rows.append((name, rel, what, ["SOURCE TEXT NOT FOUND"] * len(names), "SOURCE TEXT NOT FOUND"))
            missing += 1
            print("%-36s SOURCE TEXT NOT FOUND in %s" % (name, rel), flush=True)
            continue
        started = time.time()
        with open(path, "w") as f:
            f.write(original.replace(old, new))
        try:
            code, out = build_it()
            if code != 0:
                cells, result = ["does not build"] * len(names), "does not build"
            else:
                results = dict(run_tests(build, args.structured))
                cells = [results.get(n) or "passes" for n in names]
                result = "caught" if caught_by(results.items()) else "NOT CAUGHT"
        finally:
            with open(path, "w") as f:
                f.write(original)
        rows.append((name, rel, what, cells, result))
        print("%-36s %s: %s (%.0f s)" % (name, result, "; ".join(cells), time.time() - started), flush=True)

    print()
    print("| mutation | file | what it breaks | %s | result |" % " | ".join(names))
    print("|---|---|---|%s---|" % ("---|" * len(names)))
    for name, rel, what, cells, result in rows:
        print("| %s | %s | %s | %s | %s |" % (name, rel.split("/")[-1], what, " | ".join(cells), result))
    not_caught = sum(1 for r in rows if r[4] == "NOT CAUGHT")
    print("\n%d mutations, %d caught, %d not caught, %d whose source text is gone" %
          (len(rows), len(rows) - not_caught - missing, not_caught, missing))
    # Restore the last mutated file's build, so that the copy is clean again.
    build_it()
    sys.exit(1 if missing else 0)


if __name__ == "__main__":
    main()
