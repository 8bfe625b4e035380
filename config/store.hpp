// The in-memory form of one loaded package: sections in their order, options,
// and the name index that every lookup goes through. Everything lives in one
// arena of malloc'd blocks, so a handle is released with a few free() calls,
// and no operation costs more than a logarithm of the package's size: a
// crafted file of a million sections or delta lines stays linear.
//
// Strings are never copied: names, types and values point into the file
// buffers that the handle keeps (or, for generated names, into the arena).
#pragma once

#include <cstddef>
#include <cstdint>

namespace store {

struct arena {
    void* blocks;  // singly linked through each block's first word
    char* next;    // free space of the newest block
    std::size_t left;
    std::size_t grow;  // size of the next block
};

// Node of the treap that keeps sections in their order; `size` counts the
// subtree so that a position can be found or computed in logarithmic time.
// Treap priorities are hashes of the node addresses, which no input decides.
struct order_node {
    order_node* left;
    order_node* right;
    order_node* parent;
    std::uint32_t size;
};

// Node of the treap that keeps the members of one name group (sections of one
// name, or options of one name in one section) sorted by their order.
struct group_node {
    group_node* left;
    group_node* right;
};

struct section {
    order_node order;
    group_node group;
    const char* name;
    const char* type;
};

struct option {
    group_node group;
    const char* name;
    const char* value;    // nullptr for a list
    std::uint64_t stamp;  // creation order: options never move
};

struct group;

struct package {
    arena mem;
    group** buckets;  // malloc'd; the index of every name group
    std::size_t bucket_count;
    std::size_t group_count;
    order_node* sections;         // root of the order treap
    std::uint32_t sections_made;  // feeds the names of anonymous sections
    std::uint64_t options_made;
    std::uint64_t seed;  // varies the hash of names
};

// Whatever may allocate reports running out of memory as nullptr or false;
// the package is then fit only for package_free.

// `seed` varies the hash, never an answer.
void package_init(package& p, std::uint64_t seed);
void package_free(package& p);
void* arena_alloc(arena& a, std::size_t bytes);

// The first section named `name` in package order, or nullptr.
section* find_section(const package& p, const char* name);
// A new section at the end; `name` nullptr gives an anonymous one with a
// generated name. nullptr when memory runs out.
section* add_section(package& p, const char* type, const char* name);
void delete_section(package& p, section* s);
bool rename_section(package& p, section* s, const char* name);
// Puts `s` at index `position` (0-based) of the section order; beyond the end
// means last.
void move_section(package& p, section* s, std::uint64_t position);

option* find_option(const package& p, const section* s, const char* name);
// A new option at the end of `s`, holding an empty list until set.
option* add_option(package& p, section* s, const char* name);
void delete_option(package& p, const section* s, option* o);
bool rename_option(package& p, const section* s, option* o, const char* name);

}  // namespace store
