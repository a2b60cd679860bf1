#include "digest.h"
#include "file_primitives.h"
#include "operations.h"
#include "request.h"
#include "transfer_conflict.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

namespace qelo::transfer {

namespace {

std::optional<std::string> digestOf(const std::optional<Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return digest(bytes->view());
}

// The directory part of a path; empty for a bare name, which then fails to
// open: the parent is expected to name the backup by a full path.
std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The private copy is made durable, directory entry included, before the
// target is touched, so a crash from here on cannot lose the old content.
void writeBackup(const std::string& path, const Bytes& content) {
    {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) refuse();
        writeAll(fd.get(), content);
    }
    UniqueFd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) refuse();
    syncDirectory(dir.get());
}

}  // namespace

void apply(const nlohmann::json& request, int dirFd, const std::string& name) {
    const auto expected = nullableField(request, "expected");
    const auto desired = nullableField(request, "desired");
    const std::string witness = witnessField(request);
    const bool expectedExecutable = flagField(request, "expectedExecutable");

    bool targetExecutable = false;
    std::optional<Bytes> old = readAtMode(dirFd, name, /*allowLinks=*/false, &targetExecutable);
    std::optional<Bytes> fresh;
    if (desired) fresh = readPrivate(stringField(request, "blob"));

    if (digestOf(old) != expected) refuse();
    if (old && targetExecutable != expectedExecutable) refuse();
    if (digestOf(fresh) != desired) refuse();
    // Read before anything on disk changes: a malformed field must never
    // cost a parked file and a backup.
    const bool desiredExecutable = fresh ? flagField(request, "desiredExecutable") : false;

    const bool parked = old.has_value();
    if (parked) {
        writeBackup(stringField(request, "backup"), *old);
        old.reset();  // only its digest is needed from here on
        renameNoReplace(dirFd, name, witness);
        try {
            // Whatever stood under the target's name at the rename is what
            // moved; it must still be the file that was checked.
            bool witnessExecutable = false;
            const auto moved = digestAtMode(dirFd, witness, /*allowLinks=*/false, &witnessExecutable);
            if (!moved || moved != expected || witnessExecutable != expectedExecutable) refuse();
        } catch (...) {
            restoreNoReplace(dirFd, witness, name);
            throw;
        }
    }

    try {
        if (fresh) install(dirFd, name, *fresh, desiredExecutable);
        syncDirectory(dirFd);
    } catch (...) {
        if (parked) restoreNoReplace(dirFd, witness, name);
        throw;
    }
}

}  // namespace qelo::transfer
