#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "event_data.h"

namespace qkexport {

namespace {

std::string system_error(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string exists_message(const std::string& path) {
    return path + " exists; it is replaced only with --force";
}

// A new file of a fresh name beside path, with the mode of any new file (0666
// less the umask). mkstemp would make it private, and widening it through the
// umask is not safe while other threads of the recorder create files.
int create_beside(const std::string& path, std::string& temporary) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device entropy;
    std::mt19937 pick(entropy());
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = path + ".partial-";
        for (int i = 0; i < 6; ++i) {
            temporary += letters[pick() % (sizeof letters - 1)];
        }
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

}  // namespace

void check_output(const std::string& path, bool force) {
    if (!force && exists(path)) {
        throw export_error(exists_message(path));
    }
}

void write_output(const std::string& path, const std::vector<uint8_t>& bytes, bool force) {
    check_output(path, force);
    std::string temporary;
    const int fd = create_beside(path, temporary);
    if (fd < 0) {
        throw export_error(system_error("cannot create a file beside", path));
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const std::string message = system_error("cannot write", temporary);
            ::close(fd);
            ::unlink(temporary.c_str());
            throw export_error(message);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const std::string message = system_error("cannot write", temporary);
        ::unlink(temporary.c_str());
        throw export_error(message);
    }
    if (force) {
        if (std::rename(temporary.c_str(), path.c_str()) != 0) {
            const std::string message = system_error("cannot write", path);
            ::unlink(temporary.c_str());
            throw export_error(message);
        }
        return;
    }
    // A link fails when the name is taken, so nothing that appeared meanwhile
    // is replaced.
    if (::link(temporary.c_str(), path.c_str()) != 0) {
        const bool taken = errno == EEXIST;
        // A file system without links gets the plain test and a rename.
        if (!taken && (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) && !exists(path) &&
            std::rename(temporary.c_str(), path.c_str()) == 0) {
            return;
        }
        const std::string message = taken ? exists_message(path) : system_error("cannot write", path);
        ::unlink(temporary.c_str());
        throw export_error(message);
    }
    ::unlink(temporary.c_str());
}

}  // namespace qkexport
