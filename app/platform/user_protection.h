#pragma once

#include <QByteArray>

#include <optional>

// Protection of data for the current user: AES-256-GCM under a random key kept in an owner-only
// key file ("user.key" in the station's folder under localAppDataFolder()), made at first use.

// Throws std::runtime_error when the key cannot be had or encryption fails.
QByteArray protectForUser(const QByteArray &plain);
// Nothing when the bytes are damaged, were made under another key, or no key exists.
std::optional<QByteArray> unprotectForUser(const QByteArray &sealed);
