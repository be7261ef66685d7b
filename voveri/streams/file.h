#pragma once
// A stream over a file named by its path.
//
//   FileStream in(path);                                        // read an existing file
//   FileStream log(path, FileStream::WRITE | FileStream::APPEND,
//                  FileStream::OPEN_OR_CREATE);                 // append, created when missing
//
// A failed open throws the kit's mapped exception: FileNotFoundException when
// the file (or a folder above it) is missing, AccessDeniedException,
// FileExistsException for CREATE on an existing name, IsDirectoryException,
// and so on. The descriptor is opened close-on-exec.

#include <string>

#include <sys/types.h>

#include "voveri/streams/fd.h"

namespace Voveri {

class FileStream : public FDStream {
public:
    typedef boost::shared_ptr<FileStream> ptr;

    /// Access, combined with "|": READ, WRITE, READWRITE; APPEND makes every
    /// write go to the end of the file (and implies WRITE).
    enum AccessFlags { READ = 0x01, WRITE = 0x02, READWRITE = 0x03, APPEND = 0x06 };

    /// What to do about an existing or missing file.
    enum CreateFlags {
        OPEN = 1,                 ///< the file must exist; content kept
        CREATE = 2,               ///< the file must not exist; created (exclusively)
        OPEN_OR_CREATE = 3,       ///< content kept; created when missing
        OVERWRITE = 4,            ///< the file must exist; emptied
        OVERWRITE_OR_CREATE = 5,  ///< emptied; created when missing
    };

    /// Opens `path`. `mode` is the permission of a newly created file, reduced by the umask.
    explicit FileStream(const std::string& path, int access = READ, CreateFlags create = OPEN,
                        mode_t mode = 0666);
    ~FileStream() override;

    const std::string& path() const { return m_path; }

protected:
    /// For subclasses that open the file themselves (see TempStream).
    FileStream() {}
    void setPath(const std::string& path) { m_path = path; }
    std::string describeTarget() const override { return m_path; }

private:
    std::string m_path;
};

inline int operator|(FileStream::AccessFlags a, FileStream::AccessFlags b)
{
    return static_cast<int>(a) | static_cast<int>(b);
}

}  // namespace Voveri
