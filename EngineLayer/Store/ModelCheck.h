// Whether a model file may be served, found out in a process of its own. The
// HDF5 library follows a damaged file where its bytes lead (out of bounds,
// through freed memory), so a file is read whole once by a short-lived child
// before the server reads any of it; a crash then ends only the child.
#ifndef QUINTORB_MODELCHECK_H
#define QUINTORB_MODELCHECK_H

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <tuple>

namespace Quintorb {
namespace Store {

// What tells one content of a path from another: a file replaced (a new
// inode) or written in place (its size or times) gets a new identity.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    explicit FileIdentity(const struct stat& status);
    bool operator<(const FileIdentity& other) const
    {
        return std::tie(device, inode, size, modified.tv_sec, modified.tv_nsec, changed.tv_sec,
                        changed.tv_nsec) < std::tie(other.device, other.inode, other.size,
                                                    other.modified.tv_sec, other.modified.tv_nsec,
                                                    other.changed.tv_sec, other.changed.tv_nsec);
    }
};

// A file descriptor, closed on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

struct Verdict {
    bool served = false;
    std::string name;    // the model's name, when served
    std::string reason;  // why not, starting with the file's path
};

// Reads every part of the model file at `path` that a query can read: each
// attribute, group and dataset shape, and the values of each dataset. Throws
// FileError (naming `shownPath`) when the file cannot be opened as a model;
// a read failing later is what a query would answer, and is passed over.
// Returns the model's name.
std::string readWholeModel(const std::string& path, const std::string& shownPath);

// The checking program's side: for `PROGRAM --check-model FILE [SHOWN]` it
// reads FILE whole, prints the model's name (exit status 0) or why it is
// refused (naming SHOWN, else FILE; exit status 1) on standard output, and
// ends the process. Returns for any other command line.
void runModelCheckIfAsked(int argc, char** argv);

struct CheckOptions {
    // Run as `program --check-model FILE SHOWN`; see runModelCheckIfAsked.
    std::string program;
    // A check still running after this is stopped, and the file refused.
    std::chrono::milliseconds limit{120000};
};

// Checks the file open as `fd` (named `path` in the verdict) in a child
// running `options.program`. Never throws: a check that cannot be run
// refuses the file.
Verdict checkInChild(const CheckOptions& options, int fd, const std::string& path);

}  // namespace Store
}  // namespace Quintorb

#endif
