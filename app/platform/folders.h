#pragma once

#include <QString>
#include <functional>

class QDateTime;
class QObject;

// The per-user folders the station keeps its files in. Each comes from the environment variable
// of the same name when it is set (tests set them), else from the XDG locations; never a shared
// temporary folder.
QString appDataFolder();       // APPDATA, else $XDG_CONFIG_HOME, else ~/.config
QString localAppDataFolder();  // LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share
QString userProfileFolder();   // USERPROFILE, else $HOME

// "Tarnwick Vaviviz" under appDataFolder(): session.bin, prefs.json, settings.json. Created on
// demand by the stores.
QString storeFolder();

// "Tarnwick Vaviviz" under the user's Documents folder; not created here (writers create it).
QString documentsFolder();

// "2026-01-05 09.07": the stamp in the names of files the user saves.
QString fileStamp(const QDateTime &localTime);

// Opens the folder that holds `path` (or `path` itself when it is a folder) in the desktop's file
// manager. When nothing opened it (no xdg-open, or no file manager behind it), `failed` gets
// noOpenerWords of the folder, at once or when xdg-open has ended; when xdg-open ended well,
// `opened` gets openedFolderWords of the folder. Neither once `context` is gone.
void showInFolder(const QString &path, QObject *context = nullptr,
                  std::function<void(const QString &words)> failed = {},
                  std::function<void(const QString &words)> opened = {});

// "Opening the folder…": what a button that opens a folder says meanwhile (xdg-open can take many
// seconds on a busy PC before either outcome).
QString openingFolderWords();

// What a button that opens a folder says when nothing could open it.
QString noOpenerWords(const QString &folder);

// What it says when the opener took the folder. An opener that ends well may still have shown
// nothing (a PC without a desktop session), so the words name the folder too.
QString openedFolderWords(const QString &folder);
