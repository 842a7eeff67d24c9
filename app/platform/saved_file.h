#pragma once
// Writing a file the user asked to save into the station's documents folder: the folder is made
// when missing, a name already taken gets " (2)", " (3)" ... before its extension (nothing saved
// before is replaced), and the bytes land under the final name only once all are written.
#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

class QObject;

// `name` is the file name with its extension; answers the path written, or none on failure.
std::optional<QString> saveInDocuments(const QString& name, const QByteArray& bytes);

// `path` itself when it is free, else the first free "stem (n).ext" beside it.
QString freePath(const QString& path);

// Opens a file or folder with the desktop's program for it, without waiting. `failed` runs on this
// thread when nothing opened it: at once when there is no xdg-open, later when xdg-open ends in
// failure (it found no program for it); `opened` when xdg-open ends well. Neither once `context`
// is gone.
void openWithDesktop(const QString& path, QObject* context, std::function<void()> failed,
                     std::function<void()> opened = {});
