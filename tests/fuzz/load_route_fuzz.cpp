// Fuzz target for the daemon's two readers of kernel text: the load average
// (/proc/loadavg) and the tunnel search in the routing table (/proc/net/route).
// The input becomes the contents of an in-memory file, so that the real
// readers run with their own reads: one bounded read of the load file, the
// routing table in 512-byte pieces. Whatever the bytes, the load must be a
// finite value that is not negative and agrees with the parser's reading of
// the same head, and the tunnel must be found exactly when some piece, read
// as text up to its first NUL byte, contains its name.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "daemon/observe.hpp"

namespace {

int file_fd = -1;
char file_path[64];

const char* as_file(const std::uint8_t* data, std::size_t size) {
    if (file_fd < 0) {
        file_fd = memfd_create("zv-fuzz", MFD_CLOEXEC);
        if (file_fd < 0) __builtin_trap();
        std::snprintf(file_path, sizeof file_path, "/proc/self/fd/%d", file_fd);
    }
    if (ftruncate(file_fd, 0) != 0) __builtin_trap();
    if (size > 0 && pwrite(file_fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
    return file_path;
}

bool tunnel_in_pieces(const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at < size; at += ROUTE_PIECE_BYTES) {
        const std::size_t piece = size - at < ROUTE_PIECE_BYTES ? size - at : ROUTE_PIECE_BYTES;
        const void* nul = std::memchr(data + at, '\0', piece);
        const std::size_t text = nul ? static_cast<std::size_t>(
                                           static_cast<const std::uint8_t*>(nul) - (data + at))
                                     : piece;
        if (memmem(data + at, text, TUNNEL_NAME, sizeof TUNNEL_NAME - 1) != nullptr) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* path = as_file(data, size);

    const std::int32_t load = detail::read_load_hundredths_from(path);
    if (load < 0) __builtin_trap();
    const std::size_t head = size < LOADAVG_READ_BYTES ? size : LOADAVG_READ_BYTES;
    if (load != detail::parse_load_hundredths(reinterpret_cast<const char*>(data), head))
        __builtin_trap();
    if (load > 0) {  // a value comes from some digit other than 0
        bool digit = false;
        for (std::size_t i = 0; i < head && !digit; ++i) digit = data[i] >= '1' && data[i] <= '9';
        if (!digit) __builtin_trap();
    }

    if (detail::route_table_has_tunnel(path) != tunnel_in_pieces(data, size)) __builtin_trap();
    return 0;
}
