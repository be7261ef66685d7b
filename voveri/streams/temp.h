#pragma once
// A new temporary file: its name is a prefix followed by six random letters
// and digits, created exclusively (never an existing file), opened for reading
// and writing. The file is kept after close unless deletion on close was asked for.

#include <string>

#include "voveri/streams/file.h"

namespace Voveri {

class TempStream : public FileStream {
public:
    typedef boost::shared_ptr<TempStream> ptr;

    /// `prefix` is the path up to the random part ("/cache/Tarvik" gives
    /// "/cache/TarvikA1b2C3"); a prefix ending in "/" names the folder only.
    /// An empty prefix uses $TMPDIR (or /tmp) and "voveri". `mode` is reduced by the umask.
    explicit TempStream(const std::string& prefix, bool deleteOnClose = false, mode_t mode = 0666);
    ~TempStream() override;

    /// Closes, and removes the file when deletion on close was asked for.
    void close(CloseType type = BOTH) override;

private:
    bool m_deleteOnClose;
};

}  // namespace Voveri
