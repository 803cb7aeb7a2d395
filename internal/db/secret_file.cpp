/*
 * Writes a secret to a uniquely named temporary file, syncs and closes it, then renames it over
 * the target. One Status carries the first error through these steps, and a failure after creation
 * removes the temporary file.
 */
#include "internal/db/secret_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quorvane::db {

namespace {

Error SystemError(const std::string& what) {
    return Error{what + ": " + std::strerror(errno)};
}

Status WriteAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return SystemError("write");
        // A short write, say 8 of 21 bytes, leaves the last 13 for the next round.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Status WriteSecretFile(const std::string& path, std::string_view content) {
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());  // O_CREAT|O_EXCL, mode 0600
    if (fd < 0) return SystemError("create " + tmpl);
    const std::string temp(name.data());
    Status written = fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? WriteAll(fd, content)
                                                        : Status(SystemError("chmod " + temp));
    if (written && fsync(fd) != 0) written = SystemError("sync " + temp);
    // The descriptor is closed even after a failure, but an earlier error is the one kept.
    if (close(fd) != 0 && written) written = SystemError("close " + temp);
    if (written && rename(temp.c_str(), path.c_str()) != 0)
        written = SystemError("rename to " + path);
    if (!written) unlink(temp.c_str());
    return written;
}

}  // namespace quorvane::db
