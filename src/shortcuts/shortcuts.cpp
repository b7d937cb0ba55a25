// SPDX-License-Identifier: MIT
// The vertices of the document's chains, found as walks reach them and kept
// in a link-cut forest; the claims that mark them; and the two shortcuts
// the header reader calls.
#include "shortcuts/shortcuts.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/checked.h"
#include "shortcuts/link_cut.h"
#include "shortcuts/shortcut_check.h"
#include "shortcuts/stab_set.h"
#include "shortcuts/stride_index.h"

namespace {

// Slices up to this many entries are read directly; longer ones through
// the stride index.
constexpr int64_t direct_entries = 64;

// The budget of plain readings (shortcuts.h): the image's entries over
// this, unless the run's plain_reading_budget says otherwise.
constexpr int64_t plain_share = 32;

// Text lists read through a recording pass take their entries one by one
// (each appends text); runs this many or more inside one segment are
// taken at once.
constexpr int32_t take_floor = 64;

// Where a vertex stands in the forest.
enum vertex_role : uint8_t {
    inner_vertex = 0,  // linked to the vertex its exit enters
    terminal_vertex,   // a root: no walk passes more of its entries than it keeps
    cycle_root,        // a root of a loop: its exit enters a vertex further down its own tree
    open_vertex,       // a root whose exit is read but not yet followed: the walks so far needed no more
};

// A vertex's key says everything about where it lies, in 27 bits (a
// block count fits 23):
//   bit 0       the kind of list (entry_kind);
//   bits 1-2    the entry offset over 2: every field and entry has an even
//               length and every segment an even number of data bytes, so
//               an entry offset is even, and below 8;
//   bit 3       whether the segment is a multi-block one;
//   bits 4-26   the segment's first block;
// so that a block's 16 keys lie together, 8 of them for text lists.
constexpr int32_t key_offset_shift = 1;
constexpr int32_t key_multi_shift = 3;
constexpr int32_t key_segment_shift = 4;
constexpr int32_t key_bits = 27;
constexpr uint64_t keys_per_block = uint64_t{1} << key_segment_shift;
constexpr size_t text_keys_per_block = keys_per_block / 2;

uint64_t vertex_key(int32_t segment, bool multi, int32_t entry_offset, entry_kind kind)
{
    return uint64_t{static_cast<uint32_t>(segment)} << key_segment_shift | uint64_t{multi} << key_multi_shift |
           static_cast<uint64_t>(entry_offset / 2) << key_offset_shift | static_cast<uint64_t>(kind);
}

int32_t key_segment(uint64_t key) { return static_cast<int32_t>(key >> key_segment_shift); }
bool key_multi(uint64_t key) { return (key >> key_multi_shift & 1) != 0; }
int32_t key_entry_offset(uint64_t key) { return static_cast<int32_t>(key >> key_offset_shift & 3) * 2; }
entry_kind key_kind(uint64_t key) { return static_cast<entry_kind>(key & 1); }

// 8 bytes (and 28 for its forest node): a document built against the
// scan may reach 16 of them for each of its blocks. The bits above the
// key hold its role and whether the discovery under way found it.
struct vertex {
    uint32_t bits;
    int32_t stop_or_next;  // a terminal's passing entries; a cycle root's successor; an open vertex's next key
};

constexpr uint32_t key_mask = (uint32_t{1} << key_bits) - 1;
constexpr int32_t role_shift = key_bits;
constexpr uint32_t role_mask = uint32_t{3} << role_shift;
constexpr uint32_t pending_bit = uint32_t{1} << (role_shift + 2);

uint32_t key_of(const vertex &v) { return v.bits & key_mask; }
int32_t segment_of(const vertex &v) { return key_segment(key_of(v)); }
bool is_multi(const vertex &v) { return key_multi(key_of(v)); }
entry_kind kind_of(const vertex &v) { return key_kind(key_of(v)); }
int32_t entry_offset_of(const vertex &v) { return key_entry_offset(key_of(v)); }
vertex_role role_of(const vertex &v) { return static_cast<vertex_role>((v.bits & role_mask) >> role_shift); }
bool is_pending(const vertex &v) { return (v.bits & pending_bit) != 0; }
// A vertex entered in the middle of an entry counts that entry as its first.
int32_t straddled(const vertex &v) { return entry_offset_of(v) > 0 ? 1 : 0; }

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

vertex_span span_of(const image_reading &reading, int32_t segment, bool multi, int32_t entry_offset)
{
    const doc_image &image = reading.image;
    segment_entry entry{segment, multi, 0, 0};
    segment_at(image, segment, multi, entry);  // tested to be whole on the way in
    int64_t first = entry.data + entry_offset;
    int64_t data_end = entry.data + entry.data_length;
    int64_t limit = data_end < image.size ? data_end : image.size;
    int32_t inside = static_cast<int32_t>(limit > first ? (limit - first) / entry_bytes(reading.format_version) : 0);
    return vertex_span{first, data_end, entry.data_length, inside};
}

vertex_span span_of(const image_reading &reading, const vertex &v)
{
    return span_of(reading, segment_of(v), is_multi(v), entry_offset_of(v));
}

// Text vertices whose straddling exit entry names a block, chained by block.
struct leaving_link {
    int32_t vertex;
    int32_t next;
};

// Where the list being read one by one stood just after it entered a
// segment at an entry offset, by the segment's vertex key: a table of open
// addressing, emptied for each list through the list of its used slots.
struct own_entry {
    uint64_t key_plus_one;  // 0: a free slot
    int64_t left;           // entries the list still had to read
    int64_t owed;           // and what it still owed
};

struct own_entries {
    own_entry *slots;
    int32_t *used;
    int32_t count;
    int32_t room;  // a power of two, or 0
};

uint64_t slot_hash(uint64_t key) { return key * 0x9E3779B97F4A7C15u >> 17; }

own_entry *own_slot(own_entries &own, uint64_t key)
{
    uint64_t mask = static_cast<uint64_t>(own.room) - 1;
    for (uint64_t i = slot_hash(key) & mask;; i = (i + 1) & mask)
        if (own.slots[i].key_plus_one == 0 || own.slots[i].key_plus_one == key + 1)
            return &own.slots[i];
}

void forget_own(own_entries &own)
{
    for (int32_t i = 0; i < own.count; i++)
        own.slots[own.used[i]].key_plus_one = 0;
    own.count = 0;
}

// Room for one more; false when there is no memory.
bool own_reserve(own_entries &own)
{
    if (int64_t{own.count} * 2 < own.room)
        return true;
    int64_t room = own.room == 0 ? 64 : int64_t{own.room} * 2;
    if (room > INT32_MAX / 2)
        return false;
    auto *slots = static_cast<own_entry *>(std::calloc(static_cast<size_t>(room), sizeof(own_entry)));
    auto *used = static_cast<int32_t *>(std::malloc(static_cast<size_t>(room) * sizeof(int32_t)));
    if (slots == nullptr || used == nullptr) {
        std::free(slots);
        std::free(used);
        return false;
    }
    own_entries grown{slots, used, 0, static_cast<int32_t>(room)};
    for (int32_t i = 0; i < own.count; i++) {
        const own_entry &e = own.slots[own.used[i]];
        own_entry *at = own_slot(grown, e.key_plus_one - 1);
        *at = e;
        grown.used[grown.count++] = static_cast<int32_t>(at - grown.slots);
    }
    std::free(own.slots);
    std::free(own.used);
    own = grown;
    return true;
}

}  // namespace

// What the shortcuts keep of one run's document: the record is made with
// the run record and started with each run; its tables are made at the
// first long list of a dry run and let go when the run ends.
struct shortcut_engine {
    image_reading *reading;  // the run's, which start_engine names
    stride_set strides;      // the stride indexes of the reading's image
    // Blocks claimed one at a time since apply_claims last read them, in
    // claim order, which the claim hook adds to. Its room is the block
    // count, since a block is claimed at most once.
    int32_t *recent_claims;
    int32_t recent_count;
    int32_t recent_room;
    vertex *vertices;  // id 0 is unused
    int32_t vertex_count;
    int32_t vertex_room;
    int32_t *vertex_of;     // by key, 0 when not yet found; a block's 16 keys lie together
    int32_t *leaving_head;  // for each block, the first of its leaving links, from 1
    leaving_link *leaving;  // room for one for each text vertex there can be
    int32_t leaving_count;
    stab_set stabs[8];      // text vertices' inside entries, by the stride phase of their position
    forest paths;           // the vertices, linked to those their exits enter
    // Text vertices found while no claim had yet come after the engine's
    // start, whose inside entries are neither indexed nor in the stab
    // sets: until a claim comes, nothing needs to find them.
    int32_t *unwatched;
    int32_t unwatched_count;
    int32_t unwatched_room;
    bool watch_at_once;     // a claim has come: new text vertices are watched as they are found
    // For each block, a bit for each of its 16 keys that a dry run's
    // reading entry by entry has entered through a link.
    uint16_t *read_plainly;
    int64_t plain_budget;   // entries that failed lists may still read one by one
    own_entries own;        // the segments the list being read has entered
    bool walks_ready;       // the tables above read_plainly are made
    bool short_of_memory;   // something above could not grow
};

namespace {

// The shortcuts never fall back to reading every entry of a long list,
// which costs time in proportion to the lists' lengths: when what they
// keep cannot grow, the engine is short of memory, the list fails, and
// the run ends as it does when the stories outgrow memory.
bool engine_short(const shortcut_engine &engine)
{
    return engine.strides.short_of_memory || engine.short_of_memory;
}

// What plain readings need, made at the first long list; false when it
// cannot be had.
bool ready_plain_reading(shortcut_engine &engine)
{
    if (engine.read_plainly != nullptr || engine.short_of_memory)
        return !engine.short_of_memory;
    // A bit for each key: its pages are backed only where lists go.
    engine.read_plainly =
        static_cast<uint16_t *>(std::calloc(static_cast<size_t>(engine.reading->block_count), sizeof(uint16_t)));
    if (engine.read_plainly == nullptr)
        engine.short_of_memory = true;
    return !engine.short_of_memory;
}

// The claim hook: a block newly claimed one at a time.
void note_claim(void *user, int32_t block)
{
    shortcut_engine &engine = *static_cast<shortcut_engine *>(user);
    if (engine.recent_count < engine.recent_room)
        engine.recent_claims[engine.recent_count++] = block;
}

// The tables of the walks and the claim log, made on first use; false
// when they cannot be had.
bool ready_walks(shortcut_engine &engine)
{
    if (!ready_plain_reading(engine))
        return false;
    if (engine.walks_ready)
        return true;
    image_reading &reading = *engine.reading;
    size_t count = static_cast<size_t>(reading.block_count);
    // Pages of these tables that no vertex touches are never backed.
    engine.vertex_of = static_cast<int32_t *>(std::calloc(count * keys_per_block, sizeof(int32_t)));
    engine.leaving_head = static_cast<int32_t *>(std::calloc(count, sizeof(int32_t)));
    engine.leaving = static_cast<leaving_link *>(std::malloc((count * text_keys_per_block + 1) * sizeof(leaving_link)));
    engine.recent_claims = static_cast<int32_t *>(std::malloc(count * sizeof(int32_t)));
    if (engine.vertex_of == nullptr || engine.leaving_head == nullptr || engine.leaving == nullptr ||
        engine.recent_claims == nullptr) {
        engine.short_of_memory = true;
        return false;
    }
    engine.recent_count = 0;
    engine.recent_room = reading.block_count;
    set_claim_hook(reading.claims, claim_hook{note_claim, &engine});
    engine.walks_ready = true;
    return true;
}

// Vertex ids reach at most 16 for each block, below 2^27; 0 when there is
// no room for another.
int32_t new_vertex(shortcut_engine &engine)
{
    if (engine.vertex_count + 1 >= engine.vertex_room) {
        int64_t room = engine.vertex_room == 0 ? 1024 : int64_t{engine.vertex_room} * 2;
        void *p = std::realloc(engine.vertices, static_cast<size_t>(room) * sizeof(vertex));
        if (p == nullptr) {
            engine.short_of_memory = true;
            return 0;
        }
        engine.vertices = static_cast<vertex *>(p);
        engine.vertex_room = static_cast<int32_t>(room);
    }
    if (!forest_reserve(engine.paths, engine.vertex_count + 1)) {
        engine.short_of_memory = true;
        return 0;
    }
    return ++engine.vertex_count;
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
slice_scan read_slice(const image_reading &reading, entry_kind kind, int64_t position, int64_t n)
{
    int32_t eb = entry_bytes(reading.format_version);
    const unsigned char *p = image_span(reading.image, position, n * eb);
    if (p == nullptr)
        return slice_scan{0, 0};
    int64_t sum = 0;
    int64_t passing = entries_within(reading, kind, p, n, INT64_MAX, sum);
    return passing < n ? slice_scan{passing, 0} : slice_scan{-1, sum};
}

// A slice that cannot be answered for want of memory fails at its first
// entry; the engine is then short of memory, and the run ends.
slice_scan scan_slice(shortcut_engine &engine, entry_kind kind, int64_t position, int64_t n, bool indexed)
{
    if (n == 0)
        return slice_scan{-1, 0};
    if (!indexed && n <= direct_entries)
        return read_slice(*engine.reading, kind, position, n);
    stride_index *x = index_for(engine.strides, engine.reading->image, kind, position);
    if (x == nullptr && engine.strides.short_of_memory)
        return slice_scan{0, 0};
    if (x == nullptr)
        return read_slice(*engine.reading, kind, position, n);
    int64_t j = stride_entry(*x, position);
    int64_t f = stride_first_failure(engine.strides, engine.reading->image, *x, j, j + n);
    if (f >= 0)
        return slice_scan{f - j, 0};
    return slice_scan{-1, stride_sum(engine.strides, engine.reading->image, *x, j, j + n)};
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

exit_read read_exit(const shortcut_engine &engine, entry_kind kind, int64_t link_position, int32_t left_over)
{
    const doc_image &image = engine.reading->image;
    exit_read out{false, 0, 0, -1};
    segment_entry next{0, false, 0, 0};
    if (!link_entry(*engine.reading, link_position, next))
        return out;
    int32_t eb = entry_bytes(engine.reading->format_version);
    int32_t entry_offset = left_over > 0 ? eb - left_over : 0;
    if (left_over > 0) {
        unsigned char bytes[8];
        const unsigned char *tail = image_span(image, link_position - left_over, left_over);
        const unsigned char *head = image_span(image, next.data, entry_offset);
        if (tail == nullptr || head == nullptr)
            return out;
        for (int32_t i = 0; i < left_over; i++)
            bytes[i] = tail[i];
        for (int32_t i = 0; i < entry_offset; i++)
            bytes[left_over + i] = head[i];
        entry_fields f = decode_entry(bytes, kind, engine.reading->format_version);
        if (!entry_passes_alone(f, kind, engine.reading->block_count))
            return out;
        out.leaving_count = f.count;
        if (kind == text_entry)
            out.leaving_block = f.first - 1;
    }
    out.ok = true;
    out.key = vertex_key(next.block, next.multi, entry_offset, kind);
    return out;
}

// Fills in a new vertex for key and returns its successor's key in *next,
// or leaves it a terminal.
void describe_vertex(shortcut_engine &engine, vertex &v, uint64_t key, uint64_t *next, uint32_t *sum, int32_t *leaving_block)
{
    const doc_image &image = engine.reading->image;
    v.bits = static_cast<uint32_t>(key);
    v.stop_or_next = 0;
    *sum = 0;
    *leaving_block = -1;
    int32_t entry_offset = entry_offset_of(v);
    entry_kind kind = kind_of(v);
    vertex_span span = span_of(*engine.reading, v);
    if (block_claimed(engine.reading->claims, segment_of(v))) {
        make_terminal(v, 0);
        return;
    }
    slice_scan s = scan_slice(engine, kind, span.first, span.inside, kind == text_entry && engine.watch_at_once);
    if (s.failure >= 0) {
        make_terminal(v, straddled(v) + static_cast<int32_t>(s.failure));
        return;
    }
    if (span.data_end > image.size) {
        make_terminal(v, straddled(v) + span.inside);
        return;
    }
    int32_t left_over =
        static_cast<int32_t>(span.data_length - entry_offset - int64_t{span.inside} * entry_bytes(engine.reading->format_version));
    exit_read e = read_exit(engine, kind, span.data_end, left_over);
    if (!e.ok || (e.leaving_block >= 0 && block_claimed(engine.reading->claims, e.leaving_block))) {
        make_terminal(v, straddled(v) + span.inside);
        return;
    }
    *next = e.key;
    *leaving_block = e.leaving_block;
    *sum = capped_sum(static_cast<uint64_t>(s.sum), static_cast<uint64_t>(e.leaving_count));
}

void mark_vertex(void *engine, int32_t id)
{
    forest_mark(static_cast<shortcut_engine *>(engine)->paths, id);
}

// At most one for each text vertex, for which start_engine made room.
void add_leaving(shortcut_engine &engine, int32_t id, int32_t block)
{
    int32_t at = ++engine.leaving_count;
    engine.leaving[at] = leaving_link{id, engine.leaving_head[block]};
    engine.leaving_head[block] = at;
}

// The stab set of a text vertex's inside entries, and their first entry
// number there.
stab_set &stabs_of(shortcut_engine &engine, const vertex_span &span, int64_t &j)
{
    int32_t eb = entry_bytes(engine.reading->format_version);
    j = span.first / eb;
    return engine.stabs[span.first % eb];
}

// Keeps id for watch_unwatched; false when there is no room.
bool keep_unwatched(shortcut_engine &engine, int32_t id)
{
    if (engine.unwatched_count == engine.unwatched_room) {
        int64_t room = engine.unwatched_room == 0 ? 1024 : int64_t{engine.unwatched_room} * 2;
        void *p = std::realloc(engine.unwatched, static_cast<size_t>(room) * sizeof(int32_t));
        if (p == nullptr)
            return false;
        engine.unwatched = static_cast<int32_t *>(p);
        engine.unwatched_room = static_cast<int32_t>(room);
    }
    engine.unwatched[engine.unwatched_count++] = id;
    return true;
}

// A vertex that is not a terminal can be cut later: by a claim of its
// segment's block (which finds it by its key), of a block its inside text
// entries name, or of the block its straddling exit entry names. Until the
// first claim after the engine's start, the inside entries of a text
// vertex are only noted: a document whose lists meet no claim (candidates
// that all fail) never pays for indexing them.
void watch_vertex(shortcut_engine &engine, int32_t id, int32_t leaving_block)
{
    vertex &v = engine.vertices[id];
    if (role_of(v) == terminal_vertex || kind_of(v) != text_entry)
        return;
    if (leaving_block >= 0)
        add_leaving(engine, id, leaving_block);
    vertex_span span = span_of(*engine.reading, v);
    if (span.inside == 0)
        return;
    if (!engine.watch_at_once) {
        if (!keep_unwatched(engine, id))
            engine.short_of_memory = true;
        return;
    }
    int64_t j = 0;
    stab_set &stabs = stabs_of(engine, span, j);
    if (!stab_insert(stabs, j, j + span.inside, id))
        engine.short_of_memory = true;
}

// Before the first claims are applied: each noted text vertex has its
// inside entries indexed against the block map as it is now, which holds
// those claims. A vertex that one of them cuts is marked here, since the
// index then knows its entry as failing from the start and no claim
// hands it on; the others go into the stab sets for the claims to come.
void watch_unwatched(shortcut_engine &engine)
{
    for (int32_t i = 0; i < engine.unwatched_count; i++) {
        int32_t id = engine.unwatched[i];
        vertex_span span = span_of(*engine.reading, engine.vertices[id]);
        int64_t j = 0;
        stab_set &stabs = stabs_of(engine, span, j);
        stride_index *x = index_for(engine.strides, engine.reading->image, text_entry, span.first);
        if (x == nullptr && engine.strides.short_of_memory)
            return;
        if (x != nullptr && stride_first_failure(engine.strides, engine.reading->image, *x, j, j + span.inside) >= 0) {
            forest_mark(engine.paths, id);
            continue;
        }
        if (!stab_insert(stabs, j, j + span.inside, id)) {
            engine.short_of_memory = true;
            return;
        }
    }
    std::free(engine.unwatched);
    engine.unwatched = nullptr;
    engine.unwatched_count = 0;
    engine.unwatched_room = 0;
    engine.watch_at_once = true;
}

// How far a discovery goes: once the vertices it found hold `entries`
// entries, or their counts pass `sum`, the walk that asked needs no more
// of them, and the last is left open.
struct discovery_bound {
    int64_t entries;
    int64_t sum;
};

// The vertex for key, found by walking from it to a vertex already known,
// a terminal, a loop or the bound, and linking what the walk found into the
// forest. 0 when the engine ran short of memory on the way.
int32_t vertex_for(shortcut_engine &engine, uint64_t key, discovery_bound bound)
{
    int32_t known = engine.vertex_of[key];
    if (known != 0)
        return known;
    // The vertices one discovery finds are numbered in walk order from first.
    int32_t first = engine.vertex_count + 1;
    int32_t found = 0;
    int32_t end = 0;  // the known vertex the walk reached, or 0 at a terminal or an open vertex
    int64_t entries = 0;
    int64_t sum = 0;
    uint64_t at = key;
    for (;;) {
        end = engine.vertex_of[at];
        if (end != 0)
            break;
        int32_t id = new_vertex(engine);
        if (id == 0)
            return 0;
        vertex &v = engine.vertices[id];
        uint64_t next = 0;
        uint32_t own_sum = 0;
        int32_t leaving_block = -1;
        describe_vertex(engine, v, at, &next, &own_sum, &leaving_block);
        v.bits |= pending_bit;
        engine.vertex_of[at] = id;
        int32_t own_entries = straddled(v) + span_of(*engine.reading, v).inside;
        forest_set(engine.paths, id, static_cast<uint32_t>(own_entries), own_sum);
        found++;
        watch_vertex(engine, id, leaving_block);
        if (role_of(v) == terminal_vertex)
            break;
        entries += own_entries;
        sum += own_sum;
        if (entries >= bound.entries || sum > bound.sum) {
            set_role(v, open_vertex);
            v.stop_or_next = static_cast<int32_t>(next);
            break;
        }
        at = next;
    }
    // Settled from the far end, so that every link goes to a vertex whose
    // own place in the forest is fixed.
    for (int32_t i = found; i-- > 0;) {
        int32_t id = first + i;
        vertex &v = engine.vertices[id];
        if (i + 1 < found)
            forest_link(engine.paths, id, id + 1);
        else if (role_of(v) == inner_vertex && is_pending(engine.vertices[end])) {
            set_role(v, cycle_root);
            v.stop_or_next = end;
        } else if (role_of(v) == inner_vertex) {
            forest_link(engine.paths, id, end);
        }
        v.bits &= ~pending_bit;
    }
    return engine.vertex_of[key];
}

// Follows the exit of open vertex `root` as far as the bound: it then
// leads to the vertex its exit enters, or, when that vertex lies in its
// own tree, it is the root of the loop they make. false when the engine
// ran short of memory.
bool follow_open(shortcut_engine &engine, int32_t root, discovery_bound bound)
{
    uint64_t key = static_cast<uint32_t>(engine.vertices[root].stop_or_next);
    int32_t next = vertex_for(engine, key, bound);
    if (next == 0)
        return false;
    vertex &v = engine.vertices[root];
    forest_search to_root = forest_find(engine.paths, next, INT64_MAX);
    if (!to_root.found && to_root.last == root) {
        set_role(v, cycle_root);
        v.stop_or_next = next;
    } else {
        set_role(v, inner_vertex);
        v.stop_or_next = 0;
        forest_link(engine.paths, root, next);
    }
    return true;
}

void text_entries_failed(void *engine, stride_index &x, const int64_t *entries, int64_t n)
{
    stab_take_sorted(static_cast<shortcut_engine *>(engine)->stabs[x.phase], entries, n, mark_vertex, engine);
}

// Applies the claims made since the last look: the vertices of each
// claimed segment that are not terminals, those holding a text entry that
// names it, and those whose straddling exit entry names it, are marked. A
// block is claimed once, so each of these is looked at once.
void apply_claims(shortcut_engine &engine)
{
    if (engine.recent_count > 0 && !engine.watch_at_once)
        watch_unwatched(engine);
    for (int32_t i = 0; i < engine.recent_count; i++) {
        int32_t b = engine.recent_claims[i];
        const int32_t *keys = engine.vertex_of + uint64_t{static_cast<uint32_t>(b)} * keys_per_block;
        for (uint64_t k = 0; k < keys_per_block; k++)
            if (keys[k] != 0 && role_of(engine.vertices[keys[k]]) != terminal_vertex)
                forest_mark(engine.paths, keys[k]);
        for (int32_t phase = 0; phase < entry_bytes(engine.reading->format_version); phase++)
            stride_claim(engine.strides.at[text_entry][phase], b, text_entries_failed, &engine);
        for (int32_t at = engine.leaving_head[b]; at != 0; at = engine.leaving[at].next)
            forest_mark(engine.paths, engine.leaving[at].vertex);
        engine.leaving_head[b] = 0;
    }
    engine.recent_count = 0;
}

// Where the walk ends: its last vertex, the entries it takes there, and
// the sum of the counts before that vertex.
struct walk_end {
    list_answer answer;
    int32_t node;
    int64_t taken;
    uint64_t sum_before;
};

// Walks `want` entries from vertex `from` through the forest, taking the
// laps of a loop at once, and following open vertices as far as the walk
// needs: until it has its entries, or their counts pass `owed`, which
// fails the list (counts never fall, so no later entry can bring the sum
// back). A walk that follows an open vertex finds new vertices or a new
// link each time, so it stops.
walk_end walk_forest(shortcut_engine &engine, int32_t from, int64_t want, int64_t owed)
{
    walk_end out{list_fails, 0, 0, 0};
    forest_search f = forest_find(engine.paths, from, want);
    while (!f.found && !f.before.marked && role_of(engine.vertices[f.last]) == open_vertex) {
        if (f.before.sum > static_cast<uint64_t>(owed))
            return out;
        discovery_bound bound{want - f.before.entries, owed - static_cast<int64_t>(f.before.sum)};
        if (!follow_open(engine, f.last, bound) || engine_short(engine))
            return out;
        f = forest_find(engine.paths, from, want);
    }
    uint64_t sum = f.before.sum;
    if (f.before.marked)
        return out;
    if (!f.found) {
        const vertex &root = engine.vertices[f.last];
        if (role_of(root) != cycle_root)
            return out;  // the walk needs entries past a terminal
        int32_t start = root.stop_or_next;
        int64_t left = want - f.before.entries;
        path_totals lap = forest_path(engine.paths, start);
        if (lap.marked && left > lap.entries)
            return out;
        if (!lap.marked) {
            int64_t laps = (left - 1) / lap.entries;
            left -= laps * lap.entries;
            if (laps > 0)
                sum = capped_sum(sum, lap.sum * static_cast<uint64_t>(laps));
        }
        f = forest_find(engine.paths, start, left);
        if (f.before.marked || !f.found)
            return out;
        sum = capped_sum(sum, f.before.sum);
    }
    out.answer = list_passes;
    out.node = f.node;
    out.taken = f.taken;
    out.sum_before = sum;
    return out;
}

// Whether the first `taken` entries of the vertex pass now, and their sum.
list_answer vertex_prefix(shortcut_engine &engine, const vertex &v, int64_t taken, int64_t &sum)
{
    if ((role_of(v) == terminal_vertex && taken > v.stop_or_next) || block_claimed(engine.reading->claims, segment_of(v)))
        return list_fails;
    int64_t inside = taken - straddled(v);
    entry_kind kind = kind_of(v);
    slice_scan s = scan_slice(engine, kind, span_of(*engine.reading, v).first, inside, kind == text_entry && engine.watch_at_once);
    if (s.failure >= 0)
        return list_fails;
    sum = s.sum;
    return list_passes;
}

}  // namespace

list_answer walk_list(shortcut_engine &engine, entry_kind kind, chain_cursor &cursor, int32_t entries, int64_t owed, int64_t &sum)
{
    // Every segment's data starts at an even position and every field and
    // entry has an even length, so cursor positions, and the entry offsets
    // that vertex keys hold, are even.
    if (!ready_walks(engine))
        return list_fails;
    apply_claims(engine);
    const doc_image &image = engine.reading->image;
    int32_t eb = entry_bytes(engine.reading->format_version);
    int64_t position = cursor.position;
    int64_t link_position = position + cursor.data_left;
    int64_t fit = entries_before_link(*engine.reading, cursor);
    int64_t own = entries < fit ? entries : fit;
    slice_scan s = scan_slice(engine, kind, position, own, false);
    if (s.failure >= 0 || engine_short(engine))
        return list_fails;
    if (own == entries) {
        sum = s.sum;
        cursor.position += own * eb;
        cursor.data_left -= static_cast<int32_t>(own * eb);
        return list_passes;
    }
    if (link_position > image.size)
        return list_fails;
    exit_read e = read_exit(engine, kind, link_position, static_cast<int32_t>(cursor.data_left - fit * eb));
    if (!e.ok || (e.leaving_block >= 0 && block_claimed(engine.reading->claims, e.leaving_block)))
        return list_fails;
    int64_t owed_after = owed - s.sum - e.leaving_count;
    if (owed_after < 0)
        return list_fails;
    int32_t from = vertex_for(engine, e.key, discovery_bound{entries - own, owed_after});
    if (from == 0 || engine_short(engine))
        return list_fails;
    walk_end w = walk_forest(engine, from, entries - own, owed_after);
    if (w.answer != list_passes)
        return w.answer;
    const vertex &v = engine.vertices[w.node];
    int64_t last = 0;
    list_answer prefix = vertex_prefix(engine, v, w.taken, last);
    if (prefix != list_passes || engine_short(engine))
        return list_fails;
    sum = s.sum + e.leaving_count + static_cast<int64_t>(w.sum_before) + last;
    vertex_span span = span_of(*engine.reading, v);
    int64_t end = w.taken <= straddled(v) ? span.first : span.first + (w.taken - straddled(v)) * eb;
    cursor.position = end;
    cursor.data_left = static_cast<int32_t>(span.data_end - end);
    return list_passes;
}

plain_reading start_plain_reading(shortcut_engine &engine)
{
    if (!ready_plain_reading(engine))
        return plain_reading{0, 0, true};
    forget_own(engine.own);
    return plain_reading{engine.plain_budget, 0, false};
}

uint64_t segment_entered(const shortcut_engine &engine, entry_kind kind, const chain_cursor &cursor)
{
    segment_entry next{0, false, 0, 0};
    if (!link_entry(*engine.reading, cursor.position + cursor.data_left, next))
        return 0;
    int32_t entry_offset = cursor.data_left > 0 ? entry_bytes(engine.reading->format_version) - cursor.data_left : 0;
    return vertex_key(next.block, next.multi, entry_offset, kind) + 1;
}

laps_taken after_link_crossing(shortcut_engine &engine, plain_reading &reading, uint64_t entered, int64_t left, int64_t owed)
{
    laps_taken none{0, 0};
    if (entered == 0)
        return none;
    uint64_t key = entered - 1;
    uint16_t &bits = engine.read_plainly[key / keys_per_block];
    auto bit = static_cast<uint16_t>(1u << (key % keys_per_block));
    if ((bits & bit) != 0 && engine.own.room > 0) {
        const own_entry &before = *own_slot(engine.own, key);
        if (before.key_plus_one != 0) {
            // Every entry the list took since, laps taken at once among
            // them, repeats from here: the stream's state is the same.
            int64_t lap = before.left - left;
            int64_t lap_sum = before.owed - owed;
            int64_t laps = left / lap;
            if (lap_sum > 0 && owed / lap_sum < laps)
                laps = owed / lap_sum;
            return laps_taken{laps * lap, laps * lap_sum};
        }
    }
    if ((bits & bit) != 0 || (engine.walks_ready && engine.vertex_of[key] != 0) || !own_reserve(engine.own)) {
        reading.hand_over = true;
        return none;
    }
    bits = static_cast<uint16_t>(bits | bit);
    own_entry *at = own_slot(engine.own, key);
    *at = own_entry{key + 1, left, owed};
    engine.own.used[engine.own.count++] = static_cast<int32_t>(at - engine.own.slots);
    return none;
}

void finish_plain_reading(shortcut_engine &engine, const plain_reading &reading, bool passed)
{
    if (!passed)
        engine.plain_budget -= std::min(reading.read, engine.plain_budget);
}

int32_t take_runs_inside(shortcut_engine &engine, story_storage &stories, chain_cursor &cursor, int32_t entries,
                         int32_t owed, story *s, int32_t &index, format_kind ids, int64_t &taken_sum)
{
    const doc_image &image = engine.reading->image;
    stride_set &strides = engine.strides;
    int32_t eb = entry_bytes(engine.reading->format_version);
    int64_t position = cursor.position;
    int64_t fit = entries_before_link(*engine.reading, cursor);
    int64_t n = entries < fit ? entries : fit;
    if (n < take_floor)
        return 0;
    stride_index *x = index_for(strides, image, run_entry, position);
    if (x == nullptr)
        return strides.short_of_memory ? -1 : 0;
    int64_t j = stride_entry(*x, position);
    if (stride_first_failure(strides, image, *x, j, j + n) >= 0)
        return strides.short_of_memory ? -1 : 0;
    int64_t total = stride_sum(strides, image, *x, j, j + n);
    if (total > owed)
        return strides.short_of_memory ? -1 : 0;
    for (int64_t at = stride_next_nonzero(strides, image, *x, j, j + n); at < j + n;
         at = stride_next_nonzero(strides, image, *x, at + 1, j + n)) {
        const unsigned char *p = image_span(image, x->phase + at * eb, eb);
        entry_fields f = decode_entry(p, run_entry, engine.reading->format_version);
        if (!tag_chars(stories, s, index, f.count, f.first, ids))
            return -1;
        index += f.count;
    }
    if (strides.short_of_memory)
        return -1;
    cursor.position += n * eb;
    cursor.data_left -= static_cast<int32_t>(n * eb);
    taken_sum = total;
    return static_cast<int32_t>(n);
}

bool shortcuts_short_of_memory(const shortcut_engine &engine)
{
    return engine_short(engine);
}

image_reading &engine_reading(shortcut_engine &engine)
{
    return *engine.reading;
}

shortcut_engine *make_engine()
{
    return static_cast<shortcut_engine *>(std::calloc(1, sizeof(shortcut_engine)));
}

void start_engine(shortcut_engine &engine, image_reading &reading, int64_t plain_reading_budget)
{
    reset_engine(engine);
    engine.reading = &reading;
    start_stride_set(engine.strides, reading.claims, reading.format_version);
    engine.plain_budget = plain_reading_budget >= 0
                              ? plain_reading_budget
                              : int64_t{reading.image.size} / entry_bytes(reading.format_version) / plain_share;
}

void reset_engine(shortcut_engine &engine)
{
    if (engine.walks_ready)
        set_claim_hook(engine.reading->claims, claim_hook{nullptr, nullptr});
    std::free(engine.recent_claims);
    std::free(engine.vertices);
    std::free(engine.vertex_of);
    std::free(engine.leaving_head);
    std::free(engine.leaving);
    std::free(engine.unwatched);
    std::free(engine.read_plainly);
    std::free(engine.own.slots);
    std::free(engine.own.used);
    for (stab_set &s : engine.stabs)
        stab_clear(s);
    reset_forest(engine.paths);
    reset_stride_set(engine.strides);
    stride_set strides = engine.strides;
    engine = shortcut_engine{};
    engine.strides = strides;
}

void free_engine(shortcut_engine *engine)
{
    if (engine == nullptr)
        return;
    reset_engine(*engine);
    std::free(engine);
}
