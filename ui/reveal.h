#pragma once
// Shows a file in the desktop's file manager: the session's
// org.freedesktop.FileManager1 selects it; when that is not there or fails,
// or the file has gone, its parent folder is opened instead.
#include <QString>

namespace Ui {

/// Asks the file manager to select `path` (absolute); does not wait for it.
void revealInFileManager(const QString& path);

/// Opens the folder that holds `path`.
void openParentFolder(const QString& path);

}  // namespace Ui
