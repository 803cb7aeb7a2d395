/*
 * Keeps ACME account keys and certificates as files under root_, in one directory per authority
 * with "accounts" and "certificates" below it. Authority URLs, contacts and certificate names pass
 * through SafeName before they become path parts, so a load and a save with the same input arrive
 * at the same file. Saves go through WriteFileAtomically, which fills a temporary file and renames
 * it over the target. The mutex covers just the load-or-create step for account keys. File errors
 * come back as Error values, except that LoadCertificate turns them into nullopt.
 */
#include "internal/platform/acme/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorvane::acme {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kPrivateMode = 0600;
constexpr unsigned kPublicMode = 0644;

// A file name from outside text, one to one: letters, digits and "._-@+" kept, every other
// byte as %XX, and a leading "." too, so that it is never ".", "..", hidden or a path.
std::string SafeName(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') ||
                          std::string_view("._-@+").find(c) != std::string_view::npos;
        // The test on `out` escapes a dot only in first place: ".a/b" becomes "%2Ea%2Fb", while
        // "a.b" stays as it is.
        if (keep && !(c == '.' && out.empty())) {
            out.push_back(c);
        } else {
            // Unsigned first: where char is signed, a byte from 0x80 up would be negative and
            // index outside kHex.
            const auto byte = static_cast<unsigned char>(c);
            out.append({'%', kHex[byte >> 4], kHex[byte & 15]});
        }
    }
    // Empty text gets a lone "%", which no other text can produce because a "%" byte is written as
    // "%25".
    return out.empty() ? "%" : out;
}

std::optional<std::string> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads errno, so it must be called before close or unlink, which may overwrite it.
Error SystemError(const std::string& what, const fs::path& path) {
    return Error{what + " " + path.string() + ": " + std::strerror(errno)};
}

}  // namespace

Status WriteFileAtomically(const fs::path& path, std::string_view content, unsigned mode) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error{"create " + path.parent_path().string() + ": " + ec.message()};
    ::chmod(path.parent_path().c_str(), 0700);
    static std::atomic<unsigned> serial{0};
    // The process id and the counter keep writers in other processes and threads on different
    // names; O_EXCL makes a leftover file of that name an error instead of reusing it.
    const fs::path temp = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                          std::to_string(serial.fetch_add(1));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return SystemError("create", temp);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so `done` moves on by what was taken; an interrupted
    // call is repeated from the same place.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Error error = SystemError("write", temp);
            ::close(fd);
            ::unlink(temp.c_str());
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so that `path` does not come to name content that has
    // not reached the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        Error error = SystemError("write", temp);
        ::unlink(temp.c_str());
        return error;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        Error error = SystemError("rename to", path);
        ::unlink(temp.c_str());
        return error;
    }
    return {};
}

Storage::Storage(fs::path root) : root_(std::move(root)) {}

fs::path Storage::issuerDir(const std::string& directoryURL) const {
    std::string_view url = directoryURL;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
    }
    return root_ / SafeName(url);
}

Result<AccountKey> Storage::LoadOrCreateAccountKey(const IssuerSettings& issuer) {
    const fs::path path =
        issuerDir(issuer.directoryURL) / "accounts" / (SafeName(issuer.email) + ".key");
    // Held from the read to the save: otherwise two threads could both find no file, and one would
    // go on with a key that the other's save has replaced.
    std::lock_guard lock(accountMu_);
    if (auto pem = ReadFile(path)) {
        auto key = AccountKey::FromPEM(*pem);
        // A file that opens but does not parse is an error, not a reason to generate a key, which
        // would overwrite the stored one.
        if (!key) return Error{"account key " + path.string() + ": " + key.error().message};
        return key;
    }
    auto key = AccountKey::Generate();
    if (!key) return key;
    // A key that could not be stored is not handed out, since it would be gone at the next start.
    if (auto saved = WriteFileAtomically(path, key->PEM(), kPrivateMode); !saved) {
        return saved.error();
    }
    return key;
}

std::optional<tls::KeyPair> Storage::LoadCertificate(const std::string& directoryURL,
                                                     const std::string& name) const {
    const fs::path dir = issuerDir(directoryURL) / "certificates";
    auto cert = ReadFile(dir / (SafeName(name) + ".crt"));
    auto key = ReadFile(dir / (SafeName(name) + ".key"));
    if (!cert || !key) return std::nullopt;
    auto pair = tls::LoadKeyPairPEM(*cert, *key);
    if (!pair) return std::nullopt;
    return std::move(*pair);
}

Status Storage::SaveCertificate(const std::string& directoryURL, const std::string& name,
                                const tls::KeyPair& pair) {
    const fs::path dir = issuerDir(directoryURL) / "certificates";
    // The key first: a certificate on disk always has its key beside it.
    if (auto ok = WriteFileAtomically(dir / (SafeName(name) + ".key"), tls::EncodeKeyPEM(pair),
                                      kPrivateMode);
        !ok) {
        return ok;
    }
    return WriteFileAtomically(dir / (SafeName(name) + ".crt"), tls::EncodeChainPEM(pair),
                               kPublicMode);
}

Storage& DefaultStorage() {
    // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
    // The path is relative and is resolved at each file access.
    static Storage* const storage = new Storage(fs::path("certs") / "acme");
    return *storage;
}

}  // namespace quorvane::acme
