// One running program per executable: a lock file in the user's runtime folder whose name is
// derived from the executable's full path. A lock left behind by a killed process is taken
// over (the process that held it no longer exists).
#pragma once

#include <QString>

#include <memory>

class QLockFile;

namespace platform {

class SingleInstance {
public:
    // `executablePath`: the running executable's full path (the key of the lock).
    explicit SingleInstance(const QString& executablePath);
    ~SingleInstance();

    enum class Result {
        Acquired,    // this process holds the lock now (or already did)
        HeldByOther, // another live process started from the same executable holds it
        Unavailable, // no lock can be made here (no usable folder); nothing was created
    };
    // Takes the lock if no live process holds it. Creates nothing when another one does.
    Result TryAcquire();

    // The lock file for an executable path.
    static QString LockFilePath(const QString& executablePath);

private:
    std::unique_ptr<QLockFile> lock_;
};

} // namespace platform
