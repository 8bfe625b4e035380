// Sections, options and their name index, kept in an arena.
#include "config/store.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace store {

// One name group: every live section of a name (owner nullptr), or every live
// option of a name in the section `owner`. Renames can give several members
// one name; a lookup wants the first of them in order.
struct group {
    group* next;
    const void* owner;
    const char* name;
    std::uint64_t hash;
    group_node* members;
};

namespace {

// The first block's size; arena_alloc doubles each later block up to ARENA_MAX_BLOCK_BYTES, giving
// 4096, 8192, 16384 and so on up to 1 MiB.
constexpr std::size_t ARENA_FIRST_BLOCK_BYTES = 4096;
constexpr std::size_t ARENA_MAX_BLOCK_BYTES = 1 << 20;
// Every request is rounded up to a multiple of this, and each block reserves this many leading
// bytes for its link to the previous block.
constexpr std::size_t ARENA_ALIGN = 8;
static_assert(alignof(section) <= ARENA_ALIGN && alignof(option) <= ARENA_ALIGN &&
                  alignof(group) <= ARENA_ALIGN && sizeof(void*) <= ARENA_ALIGN,
              "every record, and a block's link, fits the arena's alignment");
// A power of two, as is each doubling of it, so that hash & (count - 1) picks a bucket.
constexpr std::size_t FIRST_BUCKET_COUNT = 64;

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Treap priority: random-looking, and fixed for a node wherever it moves.
std::uint64_t prio(const void* node) { return mix(reinterpret_cast<std::uintptr_t>(node)); }

// The seed enters before the first byte and the result is mixed again, so the
// low bits that pick a bucket depend on all of it: names cannot be chosen to
// collide without knowing the seed.
std::uint64_t name_hash(const package& p, const void* owner, const char* name) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ p.seed;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c) {
        h = (h ^ *c) * 0x100000001b3ULL;
    }
    // The owner's address takes part, so an option name used in two sections, or by a section and
    // an option, gives distinct groups.
    return mix(h ^ mix(reinterpret_cast<std::uintptr_t>(owner) + p.seed));
}

group* find_group(const package& p, const void* owner, const char* name, std::uint64_t hash) {
    // No table exists until the first group is added.
    if (p.bucket_count == 0) return nullptr;
    for (group* g = p.buckets[hash & (p.bucket_count - 1)]; g; g = g->next) {
        if (g->hash == hash && g->owner == owner && std::strcmp(g->name, name) == 0) return g;
    }
    return nullptr;
}

bool grow_buckets(package& p) {
    // The table starts at 64 buckets and doubles on each growth: 64, 128, 256.
    const std::size_t count = p.bucket_count ? p.bucket_count * 2 : FIRST_BUCKET_COUNT;
    group** buckets = static_cast<group**>(std::calloc(count, sizeof(group*)));
    if (!buckets) return false;
    for (std::size_t i = 0; i < p.bucket_count; ++i) {
        // Groups are relinked, not copied; each chain's order may reverse, which find_group does
        // not depend on because a group is unique per owner and name.
        for (group* g = p.buckets[i]; g;) {
            group* const next = g->next;
            group*& head = buckets[g->hash & (count - 1)];
            g->next = head;
            head = g;
            g = next;
        }
    }
    // The old table is released only after the new one exists, so a failed calloc leaves the index
    // as it was.
    std::free(p.buckets);
    p.buckets = buckets;
    p.bucket_count = count;
    return true;
}

group* find_or_add_group(package& p, const void* owner, const char* name) {
    const std::uint64_t hash = name_hash(p, owner, name);
    if (group* g = find_group(p, owner, name, hash)) return g;
    // Growth happens when the group count reaches the bucket count, keeping at most one group per
    // bucket on average: with 64 groups, adding a 65th first doubles the table to 128.
    if (p.group_count >= p.bucket_count && !grow_buckets(p)) return nullptr;
    group* g = static_cast<group*>(arena_alloc(p.mem, sizeof(group)));
    if (!g) return nullptr;
    group*& head = p.buckets[hash & (p.bucket_count - 1)];
    *g = group{head, owner, name, hash, nullptr};
    head = g;
    ++p.group_count;
    return g;
}

// ---- order treap: sections by position --------------------------------------

std::uint32_t size_of(const order_node* t) { return t ? t->size : 0; }

void pull(order_node* t) {
    // Each function that rewrites a child pointer calls this on the way back up, so that sizes and
    // parent links stay right for position().
    t->size = 1 + size_of(t->left) + size_of(t->right);
    if (t->left) t->left->parent = t;
    if (t->right) t->right->parent = t;
}

// Every node of `a` must precede every node of `b`; the higher priority becomes the root.
order_node* order_merge(order_node* a, order_node* b) {
    if (!a) return b;
    if (!b) return a;
    if (prio(a) > prio(b)) {
        a->right = order_merge(a->right, b);
        pull(a);
        return a;
    }
    b->left = order_merge(a, b->left);
    pull(b);
    return b;
}

// The first `count` nodes go to `*first`, the rest to `*rest`.
void order_split(order_node* t, std::uint32_t count, order_node** first, order_node** rest) {
    if (!t) {
        *first = *rest = nullptr;
        return;
    }
    if (size_of(t->left) < count) {
        // Passing &t->right lets the recursion write the left part of the split straight into t's
        // right child.
        order_split(t->right, count - size_of(t->left) - 1, &t->right, rest);
        pull(t);
        *first = t;
    } else {
        order_split(t->left, count, first, &t->left);
        pull(t);
        *rest = t;
    }
}

// The parent must be cleared here because pull only sets children's parent links, and a split can
// turn an inner node into a root.
void set_root(order_node*& root, order_node* t) {
    root = t;
    if (t) t->parent = nullptr;
}

// Each step up where the node is a right child adds the parent and its left subtree. Example: t is
// the root's right child with a left subtree of 1, and the root's left subtree holds 3, giving 1 +
// 3 + 1 = 5.
std::uint32_t position(const order_node* t) {
    std::uint32_t index = size_of(t->left);
    for (; t->parent; t = t->parent) {
        if (t->parent->right == t) index += size_of(t->parent->left) + 1;
    }
    return index;
}

// Index 0 puts `t` first; an index equal to the tree's size puts it last.
void order_insert(order_node*& root, order_node* t, std::uint32_t index) {
    order_node *first, *rest;
    order_split(root, index, &first, &rest);
    set_root(root, order_merge(order_merge(first, t), rest));
}

void order_remove(order_node*& root, order_node* t) {
    order_node *first, *rest, *self;
    // Everything before `t` is split off, then `t` alone, and the two sides are rejoined; t's own
    // links stay stale until reset, as move_section does.
    order_split(root, position(t), &first, &rest);
    order_split(rest, 1, &self, &rest);
    set_root(root, order_merge(first, rest));
}

// ---- group treaps: members of one name, first in order leftmost -------------

section* section_of(group_node* n) {
    return reinterpret_cast<section*>(reinterpret_cast<char*>(n) - offsetof(section, group));
}

option* option_of(group_node* n) {
    return reinterpret_cast<option*>(reinterpret_cast<char*>(n) - offsetof(option, group));
}

// Options compare by stamp and sections by their live position, so a section's position must not
// change while it is in a group.
bool before(const group& g, group_node* a, group_node* b) {
    if (g.owner) return option_of(a)->stamp < option_of(b)->stamp;
    return position(&section_of(a)->order) < position(&section_of(b)->order);
}

void group_split(const group& g, group_node* t, group_node* x, group_node** first,
                 group_node** rest) {
    if (!t) {
        *first = *rest = nullptr;
    } else if (before(g, t, x)) {
        // Members before `x` go to `first`, the rest to `rest`; no priority changes, so both
        // results stay treaps.
        group_split(g, t->right, x, &t->right, rest);
        *first = t;
    } else {
        group_split(g, t->left, x, first, &t->left);
        *rest = t;
    }
}

group_node* group_merge(group_node* a, group_node* b) {
    if (!a) return b;
    if (!b) return a;
    if (prio(a) > prio(b)) {
        a->right = group_merge(a->right, b);
        return a;
    }
    b->left = group_merge(a, b->left);
    return b;
}

group_node* group_insert(const group& g, group_node* t, group_node* x) {
    if (!t) return x;
    // Descends until `x` outranks the subtree root, then splits that subtree around `x` to become
    // its children.
    if (prio(x) > prio(t)) {
        group_split(g, t, x, &x->left, &x->right);
        return x;
    }
    if (before(g, x, t)) {
        t->left = group_insert(g, t->left, x);
    } else {
        t->right = group_insert(g, t->right, x);
    }
    return t;
}

group_node* group_erase(const group& g, group_node* t, group_node* x) {
    if (!t) return nullptr;
    // Finding `x` relies on before() giving the same answers it gave when `x` was inserted.
    if (t == x) return group_merge(x->left, x->right);
    if (before(g, x, t)) {
        t->left = group_erase(g, t->left, x);
    } else {
        t->right = group_erase(g, t->right, x);
    }
    return t;
}

group_node* group_first(const package& p, const void* owner, const char* name) {
    const group* g = find_group(p, owner, name, name_hash(p, owner, name));
    group_node* n = g ? g->members : nullptr;
    while (n && n->left) n = n->left;
    return n;
}

bool join_group(package& p, const void* owner, const char* name, group_node* n) {
    group* g = find_or_add_group(p, owner, name);
    if (!g) return false;
    // Clears child links left over from an earlier membership.
    n->left = n->right = nullptr;
    g->members = group_insert(*g, g->members, n);
    return true;
}

void leave_group(package& p, const void* owner, const char* name, group_node* n) {
    group* g = find_group(p, owner, name, name_hash(p, owner, name));
    if (g) g->members = group_erase(*g, g->members, n);
}

// "cfg", the section counter in at least two hex digits, then the low 16 bits
// of Bernstein's hash (h * 33 + c from 5381) of the type.
const char* anonymous_name(package& p, const char* type) {
    std::uint32_t hash = 5381;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(type); *c; ++c) {
        hash = hash * 33 + *c;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    char digits[4 + 8];  // backwards: the hash's four, then the counter's
    std::size_t count = 0;
    // The hash's four digits are written first, then the counter padded to at least two. Example:
    // type "x" hashes to 5381 * 33 + 120 = 177693, low 16 bits 0xb61d; with counter 1 the result
    // is "cfg01b61d".
    for (std::uint32_t v = hash & 0xffff; count < 4; v >>= 4) digits[count++] = HEX[v & 15];
    for (std::uint32_t v = p.sections_made; v != 0 || count < 6; v >>= 4)
        digits[count++] = HEX[v & 15];
    char* name = static_cast<char*>(arena_alloc(p.mem, 3 + count + 1));
    if (!name) return nullptr;
    std::memcpy(name, "cfg", 3);
    for (std::size_t i = 0; i < count; ++i) name[3 + i] = digits[count - 1 - i];
    name[3 + count] = '\0';
    return name;
}

}  // namespace

void* arena_alloc(arena& a, std::size_t bytes) {
    // Rounds up: a request of 13 bytes takes 16.
    bytes = (bytes + ARENA_ALIGN - 1) & ~(ARENA_ALIGN - 1);
    if (bytes > a.left) {
        std::size_t size = a.grow ? a.grow : ARENA_FIRST_BLOCK_BYTES;
        // A request larger than the planned block gets a block just big enough for it and the link
        // word; the unused tail of the previous block is abandoned.
        if (size < bytes + ARENA_ALIGN) size = bytes + ARENA_ALIGN;
        char* block = static_cast<char*>(std::malloc(size));
        if (!block) return nullptr;
        *reinterpret_cast<void**>(block) = a.blocks;
        a.blocks = block;
        a.next = block + ARENA_ALIGN;
        a.left = size - ARENA_ALIGN;
        a.grow = a.grow ? a.grow * 2 : ARENA_FIRST_BLOCK_BYTES * 2;
        if (a.grow > ARENA_MAX_BLOCK_BYTES) a.grow = ARENA_MAX_BLOCK_BYTES;
    }
    void* result = a.next;
    a.next += bytes;
    a.left -= bytes;
    return result;
}

void package_init(package& p, std::uint64_t seed) {
    std::memset(&p, 0, sizeof p);
    // The memset leaves no table, no blocks and empty counters.
    p.seed = mix(seed);
}

void package_free(package& p) {
    for (void* block = p.mem.blocks; block;) {
        // Each block's first word, set by arena_alloc, links to the block allocated before it.
        void* const next = *static_cast<void**>(block);
        std::free(block);
        block = next;
    }
    std::free(p.buckets);
    // Zeroing clears the seed too, so the package must pass through package_init again before
    // reuse.
    std::memset(&p, 0, sizeof p);
}

section* find_section(const package& p, const char* name) {
    group_node* n = group_first(p, nullptr, name);
    return n ? section_of(n) : nullptr;
}

section* add_section(package& p, const char* type, const char* name) {
    section* s = static_cast<section*>(arena_alloc(p.mem, sizeof(section)));
    if (!s) return nullptr;
    // Counted before naming, so the first section is numbered 1, and a section that fails
    // afterwards still uses up its number.
    ++p.sections_made;
    if (!name && !(name = anonymous_name(p, type))) return nullptr;
    s->name = name;
    s->type = type;
    s->order = order_node{nullptr, nullptr, nullptr, 1};
    // Merging at the right end makes the new section last.
    set_root(p.sections, order_merge(p.sections, &s->order));
    // Joining comes after the order insert, since the section's place in its group is found from
    // its position.
    return join_group(p, nullptr, name, &s->group) ? s : nullptr;
}

void delete_section(package& p, section* s) {
    // Leave the group first: its order is decided by positions.
    leave_group(p, nullptr, s->name, &s->group);
    order_remove(p.sections, &s->order);
}

bool rename_section(package& p, section* s, const char* name) {
    leave_group(p, nullptr, s->name, &s->group);
    s->name = name;
    // The renamed section takes its place in the new group by position, so it becomes the first of
    // that name if it precedes the others.
    return join_group(p, nullptr, name, &s->group);
}

void move_section(package& p, section* s, std::uint64_t position) {
    leave_group(p, nullptr, s->name, &s->group);
    order_remove(p.sections, &s->order);
    // Counted after removal: with 3 sections, position 10 clamps to 2, the last index.
    const std::uint32_t count = size_of(p.sections);
    s->order = order_node{nullptr, nullptr, nullptr, 1};
    order_insert(p.sections, &s->order,
                 position < count ? static_cast<std::uint32_t>(position) : count);
    join_group(p, nullptr, s->name, &s->group);  // its group exists: no allocation
}

option* find_option(const package& p, const section* s, const char* name) {
    group_node* n = group_first(p, s, name);
    return n ? option_of(n) : nullptr;
}

option* add_option(package& p, section* s, const char* name) {
    option* o = static_cast<option*>(arena_alloc(p.mem, sizeof(option)));
    if (!o) return nullptr;
    o->name = name;
    o->value = nullptr;
    // Stamps start at 1 and count across all sections; they are only compared within one group.
    o->stamp = ++p.options_made;
    return join_group(p, s, name, &o->group) ? o : nullptr;
}

void delete_option(package& p, const section* s, option* o) {
    // Only unlinks the option from the name index; its record stays in the arena until
    // package_free.
    leave_group(p, s, o->name, &o->group);
}

bool rename_option(package& p, const section* s, option* o, const char* name) {
    leave_group(p, s, o->name, &o->group);
    o->name = name;
    // The option keeps its stamp, so in its new group it sits by creation order rather than at the
    // end.
    return join_group(p, s, name, &o->group);
}

}  // namespace store
