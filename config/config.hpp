// Access to the UCI configuration store: load one package with its run-time
// state deltas, read single values from it.
#pragma once

#include <cstddef>

struct config_handle;  // one loaded package; owns every string handed out

// Loads /etc/config/<package>, then applies the deltas of /var/state/<package>
// and /tmp/.uci/<package> (in that order). nullptr when the package cannot be
// loaded (missing file, over CONFIG_FILE_MAX_BYTES, syntax error, out of
// memory). A delta file that is missing, no regular file, over the bound or
// unreadable is skipped.
config_handle* config_load(const char* package);

// The single-string value of option `option` of section `section`, or, with
// option == nullptr, the section's type. nullptr when absent or a list.
// The string stays valid until config_release(handle).
const char* config_get(config_handle* handle, const char* package, const char* section,
                       const char* option);

// Frees the handle and every string it handed out. nullptr is accepted.
void config_release(config_handle* handle);

// Largest package or delta file read: a larger package file fails the load,
// a larger delta file is skipped. Real packages are a few KiB. The bound keeps
// a reload of three hostile files at the bound within 5 s on the router
// (bench/src/config_reload.cpp: 1-2 s on the emulated MIPS board; twice the
// bound took 5-7 s).
constexpr std::size_t CONFIG_FILE_MAX_BYTES = std::size_t{256} << 10;

namespace detail {
// config_load with every fixed path prefixed by `root` (tests only):
// <root>/etc/config, <root>/var/state, <root>/tmp/.uci.
config_handle* config_load_at(const char* root, const char* package);

// The same load from bytes in memory (fuzzing and tests): `file` stands for
// the package file, `state` and `save` for the two delta files; data nullptr
// means that file is missing. The bytes are copied.
struct config_text {
    const char* data;
    std::size_t size;
};
config_handle* config_load_texts(const char* package, config_text file, config_text state,
                                 config_text save);
}  // namespace detail
