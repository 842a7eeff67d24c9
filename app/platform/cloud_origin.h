#pragma once

#include <QString>

// The cloud REST API's origin, a setting: TWK_VAVIVIZ_API_ORIGIN in the environment, else
// "twk_vaviviz_api_origin" in "settings.json" beside the stores. Answers "scheme://host[:port]"
// without a trailing slash, or an empty text when nothing acceptable is set.
QString cloudOrigin();

// The origin `text` names, normalised, or an empty text when it is not acceptable: "https"
// (certificates are checked), or plain "http" for a loopback host only; no path, query,
// fragment or user info.
QString acceptableOrigin(const QString &text);
