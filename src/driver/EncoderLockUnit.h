#pragma once
// One process per encoder. Before an encoder library drives an encoder the
// program takes an exclusive lock on it and keeps it while it runs:
//
// - the simulator: its folder, through the file Bt73Sim.lock there (an
//   flock on it; the file names the holder's process id);
// - an encoder on a serial device: the device, by the convention of serial
//   programs (minicom, picocom, cu, ModemManager): the file LCK..<device> in
//   /var/lock holding the owner's process id in the HDB format (ten
//   characters, right-aligned, and a line break), a lock of a process that
//   has gone being taken over (by one process only, however many try at
//   once); besides, an flock on the device itself, for
//   programs that lock that way.
//
// A lock goes with its object (or the process). Nothing here is shared
// between threads: the locks are taken and let go on the main thread.

#include <optional>
#include <string>
#include <sys/types.h>

class TEncoderLock {
public:
    TEncoderLock() = default;
    ~TEncoderLock() { Release(); }
    TEncoderLock(TEncoderLock&& other) noexcept;
    TEncoderLock& operator=(TEncoderLock&& other) noexcept;
    TEncoderLock(const TEncoderLock&) = delete;
    TEncoderLock& operator=(const TEncoderLock&) = delete;

    // Takes the simulator's folder (ending in "/"): Bt73Sim.lock there.
    static TEncoderLock TakeFolder(const std::string& folder);
    // Takes a serial device; `lockDir` (ending in "/") holds the LCK files.
    static TEncoderLock TakeDevice(const std::string& device,
                                   const std::string& lockDir = "/var/lock/");

    // Only looks: is the folder, or the device, held by another process
    // now? Its process id (0 when it cannot be told), or nothing when it is
    // free. Creates, changes and opens for writing no file.
    static std::optional<pid_t> FolderHolder(const std::string& folder);
    static std::optional<pid_t> DeviceHolder(const std::string& device,
                                             const std::string& lockDir = "/var/lock/");

    // The name of the device's lock file: LCK.. and the device's path below
    // /dev with '/' as '_' (/dev/ttyUSB0 -> LCK..ttyUSB0, /dev/pts/3 ->
    // LCK..pts_3), the path's links followed first.
    static std::string DeviceLockName(const std::string& device);

    bool Held() const { return held_; }
    // When not held: the other process holding it (0: not known).
    std::optional<pid_t> Holder() const { return holder_; }
    // Held, but without its lock file: why the file could not be had (it
    // could not be written, with the system's reason; a stale one of
    // another account could not be replaced). Nobody else was found
    // holding it; for a device its flock alone then keeps other processes
    // out. Empty when the lock file is this process's.
    const std::string& Failure() const { return failure_; }
    // What is (or was to be) locked: the lock file.
    const std::string& What() const { return what_; }

    // Lets go: closes the files, removes the LCK file of a device.
    void Release();

private:
    bool held_ = false;
    std::optional<pid_t> holder_;
    std::string failure_;
    std::string what_;
    int fileFd_ = -1;   // Bt73Sim.lock
    int deviceFd_ = -1; // the device, flocked
    std::string lckPath_;
};
