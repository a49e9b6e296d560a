#include "AtomicFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

CAtomicFile::SResult Failure(CAtomicFile::EStep step, int error) { return {step, error}; }

fs::path ResolveTarget(const std::string& path) {
    std::error_code error;
    if (!fs::is_symlink(path, error)) return path;
    fs::path target = fs::canonical(path, error);
    return error ? fs::path(path) : target;
}

bool WriteAll(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The rename itself is only durable once the folder's entry is on the disk too. The new content
// is in place either way, so a folder that cannot be synced is not a failure.
void SyncFolder(const fs::path& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Writes and flushes the temporary file; the descriptor is closed in every case.
CAtomicFile::SResult FillTemporary(int fd, std::string_view content) {
    if (fchmod(fd, kOwnerOnly) != 0 || !WriteAll(fd, content)) {
        int error = errno;
        close(fd);
        return Failure(CAtomicFile::EStep::kWrite, error);
    }
    if (fsync(fd) != 0) {
        int error = errno;
        close(fd);
        return Failure(CAtomicFile::EStep::kSync, error);
    }
    // Some file systems report a delayed write error only at close.
    if (close(fd) != 0) return Failure(CAtomicFile::EStep::kWrite, errno);
    return {};
}

}  // namespace

CAtomicFile::SResult CAtomicFile::Replace(const std::string& path, std::string_view content) {
    const fs::path target = ResolveTarget(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp creates the file exclusively with mode 0600: nobody else can read it or have
    // slipped in a file of their own under that name.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Failure(EStep::kCreate, errno);
    SResult result = FillTemporary(fd, content);
    if (!result.Failed() && rename(name.data(), target.c_str()) != 0) {
        result = Failure(EStep::kRename, errno);
    }
    if (result.Failed()) {
        unlink(name.data());
        return result;
    }
    SyncFolder(folder);
    return result;
}
