// SPDX-License-Identifier: MIT
// What the rooms of the shortcuts' engine share: the vertex record and its
// key, the engine record, and the functions one room calls in another.
// Only src/shortcuts includes it; everything else goes through
// shortcuts.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "format/chain_cursor.h"
#include "format/entries.h"
#include "format/reading.h"
#include "shortcuts/link_cut.h"
#include "shortcuts/shortcuts.h"
#include "shortcuts/stab_set.h"
#include "shortcuts/stride_index.h"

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

inline uint64_t vertex_key(int32_t segment, bool multi, int32_t entry_offset, entry_kind kind)
{
    return uint64_t{static_cast<uint32_t>(segment)} << key_segment_shift | uint64_t{multi} << key_multi_shift |
           static_cast<uint64_t>(entry_offset / 2) << key_offset_shift | static_cast<uint64_t>(kind);
}

inline int32_t key_segment(uint64_t key)
{
    return static_cast<int32_t>(key >> key_segment_shift);
}
inline bool key_multi(uint64_t key)
{
    return (key >> key_multi_shift & 1) != 0;
}
inline int32_t key_entry_offset(uint64_t key)
{
    return static_cast<int32_t>(key >> key_offset_shift & 3) * 2;
}
inline entry_kind key_kind(uint64_t key)
{
    return static_cast<entry_kind>(key & 1);
}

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

inline uint32_t key_of(const vertex &v)
{
    return v.bits & key_mask;
}
inline int32_t segment_of(const vertex &v)
{
    return key_segment(key_of(v));
}
inline bool is_multi(const vertex &v)
{
    return key_multi(key_of(v));
}
inline entry_kind kind_of(const vertex &v)
{
    return key_kind(key_of(v));
}
inline int32_t entry_offset_of(const vertex &v)
{
    return key_entry_offset(key_of(v));
}
inline vertex_role role_of(const vertex &v)
{
    return static_cast<vertex_role>((v.bits & role_mask) >> role_shift);
}
inline bool is_pending(const vertex &v)
{
    return (v.bits & pending_bit) != 0;
}
// A vertex entered in the middle of an entry counts that entry as its first.
inline int32_t straddled(const vertex &v)
{
    return entry_offset_of(v) > 0 ? 1 : 0;
}

inline void set_role(vertex &v, vertex_role role)
{
    v.bits = (v.bits & ~role_mask) | static_cast<uint32_t>(role) << role_shift;
}

inline void make_terminal(vertex &v, int32_t passing)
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

inline vertex_span span_of(const image_reading &reading, int32_t segment, bool multi, int32_t entry_offset)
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

inline vertex_span span_of(const image_reading &reading, const vertex &v)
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
    stab_set stabs[8];  // text vertices' inside entries, by the stride phase of their position
    forest paths;       // the vertices, linked to those their exits enter
    // Text vertices found while no claim had yet come after the engine's
    // start, whose inside entries are neither indexed nor in the stab
    // sets: until a claim comes, nothing needs to find them.
    int32_t *unwatched;
    int32_t unwatched_count;
    int32_t unwatched_room;
    bool watch_at_once;  // a claim has come: new text vertices are watched as they are found
    // For each block, a bit for each of its 16 keys that a dry run's
    // reading entry by entry has entered through a link.
    uint16_t *read_plainly;
    int64_t plain_budget;  // entries that failed lists may still read one by one
    own_entries own;       // the segments the list being read has entered
    bool walks_ready;      // the tables above read_plainly are made
    bool in_use;           // something above may have been made since the last reset
    bool short_of_memory;  // something above could not grow
};

// The shortcuts never fall back to reading every entry of a long list,
// which costs time in proportion to the lists' lengths: when what they
// keep cannot grow, the engine is short of memory, the list fails, and
// the run ends as it does when the stories outgrow memory.
inline bool engine_short(const shortcut_engine &engine)
{
    return engine.strides.short_of_memory || engine.short_of_memory;
}

// engine.cpp: the engine's lifetime and its tables, made on first use.

// What plain readings need, made at the first long list; false when it
// cannot be had.
bool ready_plain_reading(shortcut_engine &engine);

// The tables of the walks and the claim log, made on first use; false
// when they cannot be had.
bool ready_walks(shortcut_engine &engine);

// discovery.cpp: what a segment's entries and its exit give, and the
// vertices found from them.

// What the entries [0, n) of a stretch at position give: the first that
// fails (or -1) and, when none does, the sum of their counts. Text slices
// that a vertex keeps go through the index, so that later claims find them.
struct slice_scan {
    int64_t failure;
    int64_t sum;
};

// The entries [0, n) at position: read directly when there are few of
// them and indexed is false, else through the stride index of their
// kind and phase. A slice that cannot be answered for want of memory
// fails at its first entry; the engine is then short of memory, and the
// run ends.
slice_scan scan_slice(shortcut_engine &engine, entry_kind kind, int64_t position, int64_t n, bool indexed);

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

exit_read read_exit(const shortcut_engine &engine, entry_kind kind, int64_t link_position, int32_t left_over);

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
int32_t vertex_for(shortcut_engine &engine, uint64_t key, discovery_bound bound);

// Follows the exit of open vertex `root` as far as the bound: it then
// leads to the vertex its exit enters, or, when that vertex lies in its
// own tree, it is the root of the loop they make. false when the engine
// ran short of memory.
bool follow_open(shortcut_engine &engine, int32_t root, discovery_bound bound);

// claims.cpp: the claims that mark vertices.

// The claim hook: a block newly claimed one at a time.
void note_claim(void *user, int32_t block);

// A vertex that is not a terminal can be cut later: by a claim of its
// segment's block (which finds it by its key), of a block its inside text
// entries name, or of the block its straddling exit entry names. Until the
// first claim after the engine's start, the inside entries of a text
// vertex are only noted: a document whose lists meet no claim (candidates
// that all fail) never pays for indexing them.
void watch_vertex(shortcut_engine &engine, int32_t id, int32_t leaving_block);

// Applies the claims made since the last look: the vertices of each
// claimed segment that are not terminals, those holding a text entry that
// names it, and those whose straddling exit entry names it, are marked. A
// block is claimed once, so each of these is looked at once.
void apply_claims(shortcut_engine &engine);
