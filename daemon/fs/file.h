#pragma once

#include <cstdint>
#include <fstream>
#include <ios>
#include <string>

#include <boost/function.hpp>

#include "daemon/fs/item.h"

namespace Sync {
namespace fs {

class File : public Item {
public:
    typedef boost::shared_ptr<File> ptr;

    explicit File(const Path& path);
    ~File() override;

    bool isFolder() const override { return false; }
    bool isFifo() const override;
    /// Copies the content, replacing an existing destination file.
    bool copyTo(const Path& destination) override;

    virtual bool open(std::ios_base::openmode mode);
    virtual void close();
    /// The next line without its "\n"; a last line without newline is still
    /// delivered, and the call after it gives false.
    virtual bool readLine(std::string& line);
    virtual std::streamsize read(char* buffer, std::streamsize count);
    virtual std::streampos seekRead(std::streamoff offset, std::ios_base::seekdir direction);
    virtual std::streampos seekWrite(std::streamoff offset, std::ios_base::seekdir direction);
    /// Moves the file to the user's Trash; when that fails the file is deleted
    /// instead (with a warning saying so), and the result is the deletion's.
    virtual bool moveToTrash();
    /// The size of a regular file, -1 on failure.
    virtual int64_t getSize() const;
    /// Moves onto `destination`, sending a file there to the Trash first.
    virtual Item::ptr moveReplacing(const Path& destination);

    /// The stream itself, for writers.
    std::fstream& stream() { return m_stream; }

private:
    std::fstream m_stream;
};

/// Moves one path to the user's Trash; false with the reason on failure.
typedef boost::function<bool(const Path& path, std::string& error)> TrashFunction;
/// Replaces how files go to the Trash (the freedesktop Trash by default); an
/// empty function restores the default. For tests and other desktops.
void setTrashFunction(const TrashFunction& fn);
/// The default: the freedesktop Trash through GIO.
bool moveToDesktopTrash(const Path& path, std::string& error);

} // namespace fs
} // namespace Sync
