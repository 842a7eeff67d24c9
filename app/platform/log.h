#pragma once
// The application's one log writer: a line "[station] " + text on standard error.
#include <QString>

void _log(const QString& text);
