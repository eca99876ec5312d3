// The viewer's system calls on POSIX.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../platform/posix/linux.h"
#include "../platform/posix/signals.h"
#include "../platform/posix/waits.h"
#include "system.h"

namespace {

// What an ending must undo: the colours of a drawing under way, and the
// temporary of an output being written (its name, made before it is
// created, since the handler may only unlink).
volatile sig_atomic_t drawing = 0;
volatile sig_atomic_t temporaryExists = 0;
char temporaryName[4096];

// A line cut by the signal may end inside an escape: CAN ends the
// sequence, then the colours are put back on a line of their own.
constexpr char interruptedDrawing[] = "\x18\x1b[0m\n";

// Every signal that ends the viewer runs this, with all others blocked.
void onEnding(int sig) {
    // Written as tavikone's endings write: a terminal that takes nothing
    // for about a second (Ctrl-S, a reader that stalls) is given up on.
    for (size_t off = 0; drawing && off < sizeof interruptedDrawing - 1;) {
        ssize_t done = writeForEnding(STDOUT_FILENO, interruptedDrawing + off, sizeof interruptedDrawing - 1 - off);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;
        off += static_cast<size_t>(done);
    }
    if (temporaryExists) unlink(temporaryName);
    // Ended by the signal itself, so that a shell loop stops as it would
    // for any program interrupted.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// The uses of the table that end the viewer. It draws no screen that a
// stop, a continue or a resize would need to redraw: those keep the
// system's actions.
bool endsTheViewer(SignalUse use) { return use == SignalUse::interrupt || use == SignalUse::fatal; }

// Blocks every signal while the temporary comes and goes, so that an
// ending sees it exist exactly when it does; then puts the mask back as it
// was.
sigset_t maskBefore;
void blockEndings(bool block) {
    sigset_t all;
    sigfillset(&all);
    if (block)
        sigprocmask(SIG_BLOCK, &all, &maskBefore);
    else
        sigprocmask(SIG_SETMASK, &maskBefore, nullptr);
}

bool writeAll(int fd, const uint8_t* data, size_t count) {
    while (count > 0) {
        ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return name.substr(0, slash);
}

} // namespace

void startViewer() {
    for (int sig = 1; sig <= lastSignal(); ++sig) {
        const SignalUse use = signalUse(sig);
        if ((use != SignalUse::ignored && !endsTheViewer(use)) || ignoredAtStart(sig)) continue;
        struct sigaction action {};
        action.sa_handler = use == SignalUse::ignored ? SIG_IGN : onEnding;
        sigfillset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

bool openInput(const std::string& name, InputFile& file, std::string& why) {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = strerror(errno);
        return false;
    }
    file.handle = fd;
    struct stat st {};
    // A regular file, or a device whose end a seek finds (a disk); a
    // pipe, a FIFO, a terminal or a character device is read in order.
    if (fstat(fd, &st) != 0) {
        why = strerror(errno);
        closeInput(file);
        return false;
    }
    file.positioned = false;
    file.size = -1;
    if (S_ISREG(st.st_mode)) {
        file.positioned = true;
        file.size = st.st_size;
    } else if (S_ISBLK(st.st_mode)) {
        const off_t end = lseek(fd, 0, SEEK_END);
        if (end >= 0 && lseek(fd, 0, SEEK_SET) == 0) {
            file.positioned = true;
            file.size = end;
        }
    }
    return true;
}

bool readInput(InputFile& file, uint8_t* into, size_t count, size_t& got, std::string& why) {
    got = 0;
    while (got < count) {
        const ssize_t n = read(static_cast<int>(file.handle), into + got, count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = strerror(errno);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool readInputAt(const InputFile& file, int64_t offset, uint8_t* into, size_t count, std::string& why) {
    while (count > 0) {
        const ssize_t n = pread(static_cast<int>(file.handle), into, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = n == 0 ? "the file ended early: it shrank while it was read" : strerror(errno);
            return false;
        }
        into += n;
        offset += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool spoolInput(InputFile& file, std::string& why) {
    const char* folder = getenv("TMPDIR");
    if (folder == nullptr || *folder == '\0') folder = "/tmp";
    // Without a name from the start where the system allows it; else
    // named for an instant, then unlinked.
    int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string pattern = std::string(folder) + "/.tavikone-view-spool-XXXXXX";
        blockEndings(true); // no ending between the two leaves the name
        fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) unlink(pattern.c_str());
        blockEndings(false);
        if (fd < 0) {
            why = std::string("cannot make a temporary file in ") + folder + ": " + strerror(errno);
            return false;
        }
    }
    static uint8_t block[1 << 16];
    int64_t size = 0;
    for (;;) {
        size_t got = 0;
        if (!readInput(file, block, sizeof block, got, why)) {
            close(fd);
            return false;
        }
        if (got == 0) break;
        if (!writeAll(fd, block, got)) {
            why = std::string("cannot copy it to a temporary file in ") + folder + ": " + strerror(errno);
            close(fd);
            return false;
        }
        size += static_cast<int64_t>(got);
    }
    closeInput(file);
    file.handle = fd;
    file.positioned = true;
    file.size = size;
    return true;
}

void closeInput(InputFile& file) {
    if (file.handle >= 0) close(static_cast<int>(file.handle));
    file.handle = -1;
}

namespace {

// The output under way: the file its name leads to, its temporary's
// descriptor and the mode it gets.
std::string outputName;
int outputFd = -1;
mode_t outputMode = 0;

// Removes the temporary, with the endings held off so that the handler
// never unlinks a name that is being reused.
void removeTemporary() {
    blockEndings(true);
    unlink(temporaryName);
    temporaryExists = 0;
    blockEndings(false);
}

// Where writing `name` lands: the name itself, or, when it is a symbolic
// link, the file at the end of its chain of links (which need not exist
// yet), each link's target taken from the folder the link lies in. False
// for a chain longer than the system follows (a loop among links), which
// opening the name would fail as well, and for a link that another user
// left in a sticky folder that everyone may write (such as /tmp): as Linux
// refuses to follow one (fs.protected_symlinks), so that nobody can aim
// another user's picture at a file of that user's.
bool linkTarget(const std::string& name, std::string& target) {
    constexpr int linkLimit = 40;
    static char link[PATH_MAX];
    target = name;
    for (int links = 0; links <= linkLimit; ++links) {
        struct stat st {}, folder {};
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        if (stat(folderOf(target).c_str(), &folder) == 0 && (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
            st.st_uid != geteuid() && st.st_uid != folder.st_uid) {
            errno = EACCES;
            return false;
        }
        const ssize_t length = readlink(target.c_str(), link, sizeof link);
        if (length <= 0 || length >= static_cast<ssize_t>(sizeof link)) return true;
        const std::string next(link, static_cast<size_t>(length));
        target = next[0] == '/' || target.find('/') == std::string::npos ? next : folderOf(target) + "/" + next;
    }
    errno = ELOOP;
    return false;
}

} // namespace

bool beginOutput(const std::string& name, std::string& why) {
    // A symbolic link is written through: the file it leads to is replaced,
    // and the link stays.
    if (!linkTarget(name, outputName)) {
        why = strerror(errno);
        return false;
    }
    const std::string pattern = folderOf(outputName) + "/.tavikone-view-XXXXXX";
    if (pattern.size() >= sizeof temporaryName) {
        why = strerror(ENAMETOOLONG);
        return false;
    }
    // The file as it is (its mode, and its owner when the program may give
    // it), or the mode a new file gets.
    struct stat existing {};
    const bool replaces = stat(outputName.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    if (replaces) {
        outputMode = existing.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        outputMode = 0666 & ~mask;
    }
    blockEndings(true);
    memcpy(temporaryName, pattern.c_str(), pattern.size() + 1);
    outputFd = mkostemp(temporaryName, O_CLOEXEC);
    if (outputFd >= 0) temporaryExists = 1;
    blockEndings(false);
    if (outputFd < 0) {
        why = strerror(errno);
        return false;
    }
    // The owner first, as a change of owner clears the set-user-ID and
    // set-group-ID bits; a user who may not give the file away keeps at
    // least its group when it is one of theirs.
    if (replaces && fchown(outputFd, existing.st_uid, existing.st_gid) != 0) {
        int ignored = fchown(outputFd, static_cast<uid_t>(-1), existing.st_gid);
        (void)ignored;
    }
    if (fchmod(outputFd, outputMode) != 0) {
        why = strerror(errno);
        abandonOutput();
        return false;
    }
    return true;
}

bool writeOutputBytes(const uint8_t* data, size_t count, std::string& why) {
    if (writeAll(outputFd, data, count)) return true;
    why = strerror(errno);
    abandonOutput();
    return false;
}

bool finishOutput(std::string& why) {
    // A late write error surfaces at the close.
    const int closed = close(outputFd);
    outputFd = -1;
    if (closed == 0 && rename(temporaryName, outputName.c_str()) == 0) {
        temporaryExists = 0;
        return true;
    }
    why = strerror(errno);
    removeTemporary();
    return false;
}

void abandonOutput() {
    if (outputFd >= 0) close(outputFd);
    outputFd = -1;
    if (temporaryExists) removeTemporary();
}

bool outputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool terminalTakesColours(std::string& why) {
    const char* term = getenv("TERM");
    if (term == nullptr || *term == '\0') why = "TERM is not set";
    else if (strcmp(term, "dumb") == 0) why = "TERM is dumb";
    else return true;
    return false;
}

bool startDrawing(std::string&) {
    drawing = 1;
    return true;
}

int terminalColumns() {
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char* columns = getenv("COLUMNS");
    if (columns != nullptr && atoi(columns) > 0) return atoi(columns);
    return 80;
}

bool writeToTerminal(const std::string& text) {
    return writeAll(STDOUT_FILENO, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void endDrawing() { drawing = 0; }

bool writeError(const std::string& line) {
    const std::string text = line + "\n";
    return writeAll(STDERR_FILENO, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool writeOutput(const std::string& line) {
    const std::string text = line + "\n";
    return writeAll(STDOUT_FILENO, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
