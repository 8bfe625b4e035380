// Access to the UCI configuration store: load one package with its run-time
// state deltas, read single values from it.
#pragma once

struct config_handle;  // one loaded package; owns every string handed out

// Loads /etc/config/<package>, then applies the deltas of /var/state/<package>
// and /tmp/.uci/<package> (in that order). nullptr when the package cannot be
// loaded (missing file, syntax error, out of memory).
config_handle* config_load(const char* package);

// The single-string value of option `option` of section `section`, or, with
// option == nullptr, the section's type. nullptr when absent or a list.
// The string stays valid until config_release(handle).
const char* config_get(config_handle* handle, const char* package, const char* section,
                       const char* option);

// Frees the handle and every string it handed out. nullptr is accepted.
void config_release(config_handle* handle);

namespace detail {
// config_load with every fixed path prefixed by `root` (tests only):
// <root>/etc/config, <root>/var/state, <root>/tmp/.uci.
config_handle* config_load_at(const char* root, const char* package);
}  // namespace detail
