#include "internal/db/sqlite_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/platform/fmt/startup_log.hpp"

namespace quorvane::db {
namespace {

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Works on the open descriptor, so the file checked is the file changed.
void restrict(int fd, const std::string& path) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return;
    if ((st.st_mode & 077) == 0) return;
    const mode_t tightened = st.st_mode & 07700;
    if (fchmod(fd, tightened) != 0) {
        fmt::LogStartup("Cannot restrict " + path + " to its owner: " + std::strerror(errno));
        return;
    }
    fmt::LogStartup("Restricted " + path + " to its owner (mode " + octal(st.st_mode) + " to " +
                    octal(tightened) + ")");
}

void protect(const std::string& path, int createFlag) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | createFlag, 0600);
    if (fd < 0) return;  // absent, or SQLite will say why it cannot open it
    restrict(fd, path);
    close(fd);
}

}  // namespace

void ProtectSQLiteFiles(const std::string& path) {
    protect(path, O_CREAT);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) protect(path + suffix, 0);
}

}  // namespace quorvane::db
