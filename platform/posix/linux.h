// The one switch between Linux's own calls and their portable forms, and the
// few helpers whose spelling differs from system to system.
//
// TAVIKONE_LINUX is 1 on Linux, 0 elsewhere and in a build made with
// TAVIKONE_PORTABLE (the `portable` preset), which takes the path a macOS or
// BSD build takes, on Linux, with only POSIX.1-2008 declared. What the
// switch decides:
//   - loop devices (LOOP_GET_STATUS64) and the device numbers that name
//     them in /sys (major, minor from <sys/sysmacros.h>): left out elsewhere,
//     where a block device is compared as a device only;
//   - the terminal's own interrupt (SI_KERNEL) told from one sent by a process;
//   - what a pipe's reader has still to take (FIONREAD on the write end),
//     which elsewhere is always 0 and so tells nothing;
//   - the key wait's sleep (ppoll, pselect elsewhere);
//   - O_PATH for folders searched but not read (O_RDONLY elsewhere).
// Besides: the last signal number, a file's times and a device's size below.
#pragma once

#include <climits>
#include <csignal>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"

#if defined(__linux__) && !defined(TAVIKONE_PORTABLE)
#define TAVIKONE_LINUX 1
#else
#define TAVIKONE_LINUX 0
#endif

#if !TAVIKONE_LINUX && __has_include(<sys/disk.h>)
#include <sys/disk.h> // DIOCGMEDIASIZE (FreeBSD), DKIOCGETBLOCKCOUNT (macOS)
#include <sys/ioctl.h>
#endif

// The most pieces one writev takes: IOV_MAX is X/Open's, and where it is not
// declared, the least X/Open allows.
#ifndef IOV_MAX
#define IOV_MAX 16
#endif

// The highest signal number: the real-time signals end at SIGRTMAX (Linux,
// FreeBSD, whose NSIG counts only the signals below them); a system without
// them (macOS) counts its signals in NSIG.
inline int lastSignal() {
#if TAVIKONE_LINUX || defined(SIGRTMAX)
    return SIGRTMAX;
#elif defined(NSIG)
    return NSIG - 1;
#else
#error "neither NSIG nor SIGRTMAX: the last signal number is unknown"
#endif
}

// When the file's bytes and its status last changed, in nanoseconds.
// POSIX.1-2008 names the times st_mtim and st_ctim; macOS st_mtimespec and
// st_ctimespec.
inline FileTimes timesOf(const struct stat& st) {
#if defined(__APPLE__)
    const struct timespec &m = st.st_mtimespec, &c = st.st_ctimespec;
#else
    const struct timespec &m = st.st_mtim, &c = st.st_ctim;
#endif
    return {int64_t{m.tv_sec} * 1000000000 + m.tv_nsec, int64_t{c.tv_sec} * 1000000000 + c.tv_nsec};
}

// The size of the block device open as `fd`, or -1. Linux puts it at the
// device's end (lseek); FreeBSD and macOS give 0 there and tell it by ioctl.
inline int64_t blockDeviceSize(int fd) {
#if !TAVIKONE_LINUX && defined(DIOCGMEDIASIZE)
    off_t size = 0;
    return ioctl(fd, DIOCGMEDIASIZE, &size) == 0 ? int64_t{size} : -1;
#elif !TAVIKONE_LINUX && defined(DKIOCGETBLOCKCOUNT)
    uint32_t blockSize = 0;
    uint64_t blocks = 0;
    if (ioctl(fd, DKIOCGETBLOCKSIZE, &blockSize) != 0 || ioctl(fd, DKIOCGETBLOCKCOUNT, &blocks) != 0) return -1;
    return static_cast<int64_t>(blocks * blockSize);
#else
    return lseek(fd, 0, SEEK_END);
#endif
}
