// SPDX-License-Identifier: MIT
// The vertices of the document's chains, found as walks reach them and kept
// in a link-cut forest; the claims that mark them; and the two shortcuts
// the header reader calls.
#include "shortcuts.h"

#include <cerrno>
#include <cstdlib>

#include "link_cut.h"
#include "report.h"
#include "stab_set.h"
#include "stride_index.h"

int32_t dry_run_shortcuts = 1;

namespace {

// Slices up to this many entries are read directly; longer ones through
// the stride index.
constexpr int64_t direct_entries = 64;

// Text lists read through a recording pass take their entries one by one
// (each appends text); runs this many or more inside one segment are
// taken at once.
constexpr int32_t take_floor = 64;

// Where a vertex stands in the forest.
enum vertex_role : uint8_t {
    inner_vertex = 0,  // linked to the vertex its exit enters
    terminal_vertex,   // a root: no walk passes more of its entries than it keeps
    cycle_root,        // a root of a loop: its exit enters a vertex further down its own tree
};

// 8 bytes (and 28 for its forest node): a document built against the
// scan may reach 16 of them for each of its blocks. The key (below 2^27:
// a block count fits 23 bits) says everything about where the vertex
// lies; the bits above it hold its role and whether the discovery under
// way found it.
struct vertex {
    uint32_t bits;
    int32_t stop_or_next;  // a terminal's passing entries; a cycle root's successor
};

constexpr uint32_t key_mask = (uint32_t{1} << 27) - 1;
constexpr int32_t role_shift = 27;
constexpr uint32_t role_mask = uint32_t{3} << role_shift;
constexpr uint32_t pending_bit = uint32_t{1} << 29;

uint32_t key_of(const vertex &v) { return v.bits & key_mask; }
int32_t segment_of(const vertex &v) { return static_cast<int32_t>(key_of(v) >> 4); }
bool is_multi(const vertex &v) { return (key_of(v) >> 3 & 1) != 0; }
entry_kind kind_of(const vertex &v) { return static_cast<entry_kind>(key_of(v) & 1); }
int32_t phase_of(const vertex &v) { return static_cast<int32_t>(key_of(v) >> 1 & 3) * 2; }
vertex_role role_of(const vertex &v) { return static_cast<vertex_role>((v.bits & role_mask) >> role_shift); }
bool is_pending(const vertex &v) { return (v.bits & pending_bit) != 0; }
// A vertex entered in the middle of an entry counts that entry as its first.
int32_t straddled(const vertex &v) { return phase_of(v) > 0 ? 1 : 0; }

void set_role(vertex &v, vertex_role role)
{
    v.bits = (v.bits & ~role_mask) | static_cast<uint32_t>(role) << role_shift;
}

void make_terminal(vertex &v, int32_t passing)
{
    set_role(v, terminal_vertex);
    v.stop_or_next = passing;
}

// Where a vertex's entries lie: the first wholly inside the segment, the
// segment's link, and how many lie wholly inside segment and image.
struct vertex_span {
    int64_t first;
    int64_t data_end;
    int64_t data_length;
    int32_t inside;
};

vertex_span span_of(const doc_image &image, int32_t segment, bool multi, int32_t phase)
{
    segment_entry entry{segment, multi, 0, 0};
    segment_at(image, segment, multi, entry);  // tested to be whole on the way in
    int64_t first = entry.data + phase;
    int64_t data_end = entry.data + entry.data_length;
    int64_t limit = data_end < image.size ? data_end : image.size;
    int32_t inside = static_cast<int32_t>(limit > first ? (limit - first) / entry_bytes() : 0);
    return vertex_span{first, data_end, entry.data_length, inside};
}

vertex_span span_of(const doc_image &image, const vertex &v)
{
    return span_of(image, segment_of(v), is_multi(v), phase_of(v));
}

// Text vertices whose straddling exit entry names a block, chained by block.
struct leaving_link {
    int32_t vertex;
    int32_t next;
};

struct engine_state {
    bool started;
    int32_t block_count;
    vertex *vertices;  // id 0 is unused
    int32_t vertex_count;
    int32_t vertex_room;
    int32_t *vertex_of;     // by key, 0 when not yet found; a block's 16 keys lie together
    int32_t *leaving_head;  // for each block, the first of its leaving links, from 1
    leaving_link *leaving;  // room for one for each text vertex there can be
    int32_t leaving_count;
    stab_set stabs[8];      // text vertices' inside entries, by phase
};

engine_state engine = {};

// A vertex's key: segment, kind of segment, phase and list kind. Every
// field and entry has an even length and every segment an even number of
// data bytes, so a phase is always even: 16 keys for each block.
constexpr uint64_t keys_per_block = 16;
constexpr size_t text_keys_per_block = 8;

uint64_t vertex_key(int32_t segment, bool multi, int32_t phase, entry_kind kind)
{
    uint64_t block = static_cast<uint32_t>(segment);
    return ((block * 2 + (multi ? 1 : 0)) * 4 + static_cast<uint64_t>(phase / 2)) * 2 + static_cast<uint64_t>(kind);
}

// The shortcuts never fall back to reading every entry of a long list,
// which costs time in proportion to the lists' lengths: when what they
// keep cannot grow, the run ends as it does when the stories outgrow
// memory.
[[noreturn]] void out_of_memory()
{
    errno = ENOMEM;
    report_system_error("realloc");
    end_run(1);
}

void start_engine(const doc_image &image)
{
    if (engine.started)
        return;
    engine.started = true;
    int32_t blocks = block_count_of(image);
    engine.block_count = blocks;
    size_t count = static_cast<size_t>(blocks);
    // Pages of these tables that no vertex touches are never backed.
    engine.vertex_of = static_cast<int32_t *>(std::calloc(count * keys_per_block, sizeof(int32_t)));
    engine.leaving_head = static_cast<int32_t *>(std::calloc(count, sizeof(int32_t)));
    engine.leaving = static_cast<leaving_link *>(std::malloc((count * text_keys_per_block + 1) * sizeof(leaving_link)));
    recent_claims.blocks = static_cast<int32_t *>(std::malloc(count * sizeof(int32_t)));
    if (engine.vertex_of == nullptr || engine.leaving_head == nullptr || engine.leaving == nullptr ||
        recent_claims.blocks == nullptr)
        out_of_memory();
    recent_claims.count = 0;
    recent_claims.capacity = blocks;
}

// Vertex ids reach at most 16 for each block, below 2^27.
int32_t new_vertex()
{
    if (engine.vertex_count + 1 >= engine.vertex_room) {
        int64_t room = engine.vertex_room == 0 ? 1024 : int64_t{engine.vertex_room} * 2;
        void *p = std::realloc(engine.vertices, static_cast<size_t>(room) * sizeof(vertex));
        if (p == nullptr)
            out_of_memory();
        engine.vertices = static_cast<vertex *>(p);
        engine.vertex_room = static_cast<int32_t>(room);
    }
    if (!forest_reserve(engine.vertex_count + 1))
        out_of_memory();
    return ++engine.vertex_count;
}

// The whole entries from the cursor to its segment's link, or to the
// image's end for a segment that reaches past it.
int64_t entries_inside(const doc_image &image, const chain_cursor &cursor)
{
    int64_t link_position = cursor.position + cursor.data_left;
    if (link_position > image.size)
        return (image.size - cursor.position) / entry_bytes();
    return cursor.data_left / entry_bytes();
}

// What the entries [0, n) of a stretch at position give: the first that
// fails (or -1) and, when none does, the sum of their counts. Text slices
// that a vertex keeps go through the index, so that later claims find them.
struct slice_scan {
    int64_t failure;
    int64_t sum;
};

// Entries [0, n) at position read one by one: for the short slices, and
// for a phase whose entries would not lie in the image (which cannot
// happen for an image of whole blocks).
slice_scan read_slice(const doc_image &image, entry_kind kind, int64_t position, int64_t n)
{
    int32_t eb = entry_bytes();
    const unsigned char *p = image_span(image, position, n * eb);
    if (p == nullptr)
        return slice_scan{0, 0};
    int64_t sum = 0;
    for (int64_t i = 0; i < n; i++) {
        entry_fields f = decode_entry(p + i * eb, kind);
        if (!entry_passes_alone(f, kind, engine.block_count) || (kind == text_entry && block_claimed(f.first - 1)))
            return slice_scan{i, 0};
        sum += f.count;
    }
    return slice_scan{-1, sum};
}

slice_scan scan_slice(const doc_image &image, entry_kind kind, int64_t position, int64_t n, bool indexed)
{
    if (n == 0)
        return slice_scan{-1, 0};
    if (!indexed && n <= direct_entries)
        return read_slice(image, kind, position, n);
    stride_index *x = index_for(image, kind, position);
    if (x == nullptr)
        return read_slice(image, kind, position, n);
    int64_t j = stride_entry(*x, position);
    int64_t f = stride_first_failure(image, *x, j, j + n);
    if (f >= 0)
        return slice_scan{f - j, 0};
    return slice_scan{-1, stride_sum(image, *x, j, j + n)};
}

// The exit of a segment whose link is at link_position, with left_over
// bytes of a last entry before the link: the vertex it enters and the
// entry that straddles the link, when every test that depends on bytes
// alone passes. Whether the next segment is claimed is that vertex's own
// business.
struct exit_read {
    bool ok;
    uint64_t key;
    int32_t leaving_count;  // the straddling entry's count, or 0
    int32_t leaving_block;  // a straddling text entry's block, or -1
};

exit_read read_exit(const doc_image &image, entry_kind kind, int64_t link_position, int32_t left_over)
{
    exit_read out{false, 0, 0, -1};
    segment_entry next{0, false, 0, 0};
    if (!link_entry(image, engine.block_count, link_position, next))
        return out;
    int32_t eb = entry_bytes();
    int32_t phase = left_over > 0 ? eb - left_over : 0;
    if (left_over > 0) {
        unsigned char bytes[8];
        const unsigned char *tail = image_span(image, link_position - left_over, left_over);
        const unsigned char *head = image_span(image, next.data, phase);
        if (tail == nullptr || head == nullptr)
            return out;
        for (int32_t i = 0; i < left_over; i++)
            bytes[i] = tail[i];
        for (int32_t i = 0; i < phase; i++)
            bytes[left_over + i] = head[i];
        entry_fields f = decode_entry(bytes, kind);
        if (!entry_passes_alone(f, kind, engine.block_count))
            return out;
        out.leaving_count = f.count;
        if (kind == text_entry)
            out.leaving_block = f.first - 1;
    }
    out.ok = true;
    out.key = vertex_key(next.block, next.multi, phase, kind);
    return out;
}

// Fills in a new vertex for key and returns its successor's key in *next,
// or leaves it a terminal.
void describe_vertex(const doc_image &image, vertex &v, uint64_t key, uint64_t *next, uint32_t *sum,
                     int32_t *leaving_block)
{
    v.bits = static_cast<uint32_t>(key);
    v.stop_or_next = 0;
    *sum = 0;
    *leaving_block = -1;
    int32_t phase = phase_of(v);
    entry_kind kind = kind_of(v);
    vertex_span span = span_of(image, v);
    if (block_claimed(segment_of(v))) {
        make_terminal(v, 0);
        return;
    }
    slice_scan s = scan_slice(image, kind, span.first, span.inside, kind == text_entry);
    if (s.failure >= 0) {
        make_terminal(v, straddled(v) + static_cast<int32_t>(s.failure));
        return;
    }
    if (span.data_end > image.size) {
        make_terminal(v, straddled(v) + span.inside);
        return;
    }
    int32_t left_over = static_cast<int32_t>(span.data_length - phase - int64_t{span.inside} * entry_bytes());
    exit_read e = read_exit(image, kind, span.data_end, left_over);
    if (!e.ok || (e.leaving_block >= 0 && block_claimed(e.leaving_block))) {
        make_terminal(v, straddled(v) + span.inside);
        return;
    }
    *next = e.key;
    *leaving_block = e.leaving_block;
    int64_t total = s.sum + e.leaving_count;
    *sum = total > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(total);
}

void mark_vertex(int32_t id)
{
    forest_mark(id);
}

// At most one for each text vertex, for which start_engine made room.
void add_leaving(int32_t id, int32_t block)
{
    int32_t at = ++engine.leaving_count;
    engine.leaving[at] = leaving_link{id, engine.leaving_head[block]};
    engine.leaving_head[block] = at;
}

// A vertex that is not a terminal can be cut later: by a claim of its
// segment's block (which finds it by its key), of a block its inside text
// entries name, or of the block its straddling exit entry names.
void watch_vertex(const doc_image &image, int32_t id, int32_t leaving_block)
{
    vertex &v = engine.vertices[id];
    if (role_of(v) == terminal_vertex || kind_of(v) != text_entry)
        return;
    if (leaving_block >= 0)
        add_leaving(id, leaving_block);
    vertex_span span = span_of(image, v);
    if (span.inside == 0)
        return;
    int32_t eb = entry_bytes();
    int64_t j = span.first / eb;
    if (!stab_insert(engine.stabs[span.first % eb], j, j + span.inside, id))
        out_of_memory();
}

// The vertex for key, found by walking from it to a vertex already known,
// a terminal or a loop, and linking what the walk found into the forest.
int32_t vertex_for(const doc_image &image, uint64_t key)
{
    int32_t known = engine.vertex_of[key];
    if (known != 0)
        return known;
    // The vertices one discovery finds are numbered in walk order from first.
    int32_t first = engine.vertex_count + 1;
    int32_t found = 0;
    int32_t end = 0;  // the known vertex the walk reached, or 0 at a terminal
    uint64_t at = key;
    for (;;) {
        end = engine.vertex_of[at];
        if (end != 0)
            break;
        int32_t id = new_vertex();
        vertex &v = engine.vertices[id];
        uint64_t next = 0;
        uint32_t sum = 0;
        int32_t leaving_block = -1;
        describe_vertex(image, v, at, &next, &sum, &leaving_block);
        v.bits |= pending_bit;
        engine.vertex_of[at] = id;
        forest_set(id, static_cast<uint32_t>(straddled(v) + span_of(image, v).inside), sum);
        found++;
        watch_vertex(image, id, leaving_block);
        if (role_of(v) == terminal_vertex)
            break;
        at = next;
    }
    // Settled from the far end, so that every link goes to a vertex whose
    // own place in the forest is fixed.
    for (int32_t i = found; i-- > 0;) {
        int32_t id = first + i;
        vertex &v = engine.vertices[id];
        if (i + 1 < found)
            forest_link(id, id + 1);
        else if (role_of(v) == inner_vertex && is_pending(engine.vertices[end])) {
            set_role(v, cycle_root);
            v.stop_or_next = end;
        } else if (role_of(v) == inner_vertex) {
            forest_link(id, end);
        }
        v.bits &= ~pending_bit;
    }
    return engine.vertex_of[key];
}

void text_entry_failed(stride_index &x, int64_t entry)
{
    stab_take(engine.stabs[x.phase], entry, mark_vertex);
}

// Applies the claims made since the last look: the vertices of each
// claimed segment that are not terminals, those holding a text entry that
// names it, and those whose straddling exit entry names it, are marked. A
// block is claimed once, so each of these is looked at once.
void apply_claims()
{
    for (int32_t i = 0; i < recent_claims.count; i++) {
        int32_t b = recent_claims.blocks[i];
        const int32_t *keys = engine.vertex_of + uint64_t{static_cast<uint32_t>(b)} * keys_per_block;
        for (uint64_t k = 0; k < keys_per_block; k++)
            if (keys[k] != 0 && role_of(engine.vertices[keys[k]]) != terminal_vertex)
                forest_mark(keys[k]);
        for (int32_t phase = 0; phase < entry_bytes(); phase++)
            stride_claim(stride_index_at(text_entry, phase), b, text_entry_failed);
        for (int32_t at = engine.leaving_head[b]; at != 0; at = engine.leaving[at].next)
            forest_mark(engine.leaving[at].vertex);
        engine.leaving_head[b] = 0;
    }
    recent_claims.count = 0;
}

// Where the walk ends: its last vertex, the entries it takes there, and
// the sum of the counts before that vertex.
struct walk_end {
    list_answer answer;
    int32_t node;
    int64_t taken;
    uint64_t sum_before;
};

uint64_t capped_add(uint64_t a, uint64_t b)
{
    return a + b > UINT32_MAX ? UINT32_MAX : a + b;
}

// Walks `want` entries from vertex `from` through the forest, taking the
// laps of a loop at once.
walk_end walk_forest(int32_t from, int64_t want)
{
    walk_end out{list_fails, 0, 0, 0};
    forest_search r = forest_find(from, want);
    uint64_t sum = r.before.sum;
    if (r.before.marked)
        return out;
    if (!r.found) {
        const vertex &root = engine.vertices[r.last];
        if (role_of(root) != cycle_root)
            return out;  // the walk needs entries past a terminal
        int32_t start = root.stop_or_next;
        int64_t left = want - r.before.entries;
        path_totals lap = forest_path(start);
        if (lap.marked && left > lap.entries)
            return out;
        if (!lap.marked) {
            int64_t laps = (left - 1) / lap.entries;
            left -= laps * lap.entries;
            if (laps > 0)
                sum = capped_add(sum, lap.sum * static_cast<uint64_t>(laps));
        }
        r = forest_find(start, left);
        if (r.before.marked || !r.found)
            return out;
        sum = capped_add(sum, r.before.sum);
    }
    out.answer = list_passes;
    out.node = r.node;
    out.taken = r.taken;
    out.sum_before = sum;
    return out;
}

// Whether the first `taken` entries of the vertex pass now, and their sum.
list_answer vertex_prefix(const doc_image &image, const vertex &v, int64_t taken, int64_t &sum)
{
    if ((role_of(v) == terminal_vertex && taken > v.stop_or_next) || block_claimed(segment_of(v)))
        return list_fails;
    int64_t inside = taken - straddled(v);
    entry_kind kind = kind_of(v);
    slice_scan s = scan_slice(image, kind, span_of(image, v).first, inside, kind == text_entry);
    if (s.failure >= 0)
        return list_fails;
    sum = s.sum;
    return list_passes;
}

}  // namespace

list_answer walk_list(const doc_image &image, entry_kind kind, chain_cursor &cursor, int32_t entries,
                      int64_t &sum)
{
    // Every segment's data starts at an even position and every field and
    // entry has an even length, so cursor positions, and the phases that
    // vertex keys hold, are even.
    start_engine(image);
    apply_claims();
    int32_t eb = entry_bytes();
    int64_t position = cursor.position;
    int64_t link_position = position + cursor.data_left;
    int64_t fit = entries_inside(image, cursor);
    int64_t own = entries < fit ? entries : fit;
    slice_scan s = scan_slice(image, kind, position, own, false);
    if (s.failure >= 0)
        return list_fails;
    if (own == entries) {
        sum = s.sum;
        cursor.position += own * eb;
        cursor.data_left -= static_cast<int32_t>(own * eb);
        return list_passes;
    }
    if (link_position > image.size)
        return list_fails;
    exit_read e = read_exit(image, kind, link_position, static_cast<int32_t>(cursor.data_left - fit * eb));
    if (!e.ok || (e.leaving_block >= 0 && block_claimed(e.leaving_block)))
        return list_fails;
    int32_t from = vertex_for(image, e.key);
    walk_end w = walk_forest(from, entries - own);
    if (w.answer != list_passes)
        return w.answer;
    const vertex &v = engine.vertices[w.node];
    int64_t last = 0;
    list_answer prefix = vertex_prefix(image, v, w.taken, last);
    if (prefix != list_passes)
        return prefix;
    sum = s.sum + e.leaving_count + static_cast<int64_t>(w.sum_before) + last;
    vertex_span span = span_of(image, v);
    int64_t end = w.taken <= straddled(v) ? span.first : span.first + (w.taken - straddled(v)) * eb;
    cursor.position = end;
    cursor.data_left = static_cast<int32_t>(span.data_end - end);
    return list_passes;
}

int32_t take_runs_inside(const doc_image &image, chain_cursor &cursor, int32_t entries, int32_t owed,
                         story *s, int32_t &index, format_kind ids, int64_t &taken_sum)
{
    int32_t eb = entry_bytes();
    int64_t position = cursor.position;
    int64_t fit = entries_inside(image, cursor);
    int64_t n = entries < fit ? entries : fit;
    if (n < take_floor)
        return 0;
    stride_index *x = index_for(image, run_entry, position);
    if (x == nullptr)
        return 0;
    int64_t j = stride_entry(*x, position);
    if (stride_first_failure(image, *x, j, j + n) >= 0)
        return 0;
    int64_t total = stride_sum(image, *x, j, j + n);
    if (total > owed)
        return 0;
    for (int64_t at = stride_next_nonzero(image, *x, j, j + n); at < j + n;
         at = stride_next_nonzero(image, *x, at + 1, j + n)) {
        const unsigned char *p = image_span(image, x->phase + at * eb, eb);
        entry_fields f = decode_entry(p, run_entry);
        tag_chars(s, index, f.count, f.first, ids);
        index += f.count;
    }
    cursor.position += n * eb;
    cursor.data_left -= static_cast<int32_t>(n * eb);
    taken_sum = total;
    return static_cast<int32_t>(n);
}

void reset_shortcuts()
{
    std::free(engine.vertices);
    std::free(engine.vertex_of);
    std::free(engine.leaving_head);
    std::free(engine.leaving);
    for (stab_set &s : engine.stabs)
        stab_clear(s);
    engine = engine_state{};
    std::free(recent_claims.blocks);
    recent_claims = claim_log{nullptr, 0, 0};
    reset_forest();
    reset_stride_indexes();
}
