/*
 * Shared ground for the cloud client tests: printers that make failed comparisons readable, a seed
 * for the fake cloud, and a fixture that joins the two sides. The fixture starts a fake cloud from
 * the seed and points an ApiClient at its origin; tests then call signIn() and run coroutines to
 * their end with runTask.
 */
#pragma once

#include "app/api/api_client.h"
#include "app/api/api_exception.h"
#include "app/platform/file_map.h"
#include "app/platform/folders.h"
#include "app/platform/text_map_json.h"
#include "app/platform/user_protection.h"

#include "fake_cloud_process.h"
#include "run_task.h"
#include "station_folders.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Readable failure messages.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }
// A JSON document needs an array or object at its top, so the value is wrapped in a one-element
// array: the number 5 prints as [5].
inline void PrintTo(const QJsonValue &value, std::ostream *out) {
  *out << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

// The one account most tests sign in with.
inline const QString kEmail = QStringLiteral("op@example.test");
inline const QString kPassword = QStringLiteral("correct horse");

// Tests lean on the awkward rows: the site with a blank name is listed as "Unnamed site", the one
// without an id is not listed, and d/2 has a blank name, an empty password and an id that must be
// escaped in a path.
inline QJsonObject standardSeed() {
  return QJsonDocument::fromJson(R"({
    "accounts": [{"email": "op@example.test", "password": "correct horse",
                  "claims": {"site_id": "s1", "permissions": ["videos:*", "devices:control"]},
                  "subscription": {"plan": {"name": "Pro", "features": [
                     {"feature_key": "cloud_storage_days", "feature_value": "30"},
                     {"feature_key": "cloud_cameras", "feature_value": "1"}]},
                   "status": "active", "current_period_end": "2026-01-05T12:00:00Z"}},
                 {"email": "mfa@example.test", "password": "pw", "mfaCode": "246810"}],
    "sites": [{"id": "s2", "name": "beta"}, {"id": "s1", "name": "Alpha"}, {"id": "s3", "name": " "},
              {"name": "no id"}],
    "devices": [{"id": "d1", "serial": "TWK0001", "name": "Gate", "site": "s1", "online": true,
                 "password": "cam-pass"},
                {"id": "d/2", "serial": "DERU0002", "name": "  ", "password": ""}]
  })")
      .object();
}

// A fake cloud, a client over the secure store of a private folder, and helpers.
class ApiTest : public ::testing::Test {
 protected:
  explicit ApiTest(const QJsonObject &seed = standardSeed())
      : cloud(seed), client(std::make_unique<ApiClient>(secureStore(), cloud.origin())) {}

  // Logs in with a plain request and hands the tokens to the client directly, without a Session.
  void signIn() {
    const QJsonObject tokens =
        runTask(client->post("/v2/auth/login", {{"email", kEmail}, {"password", kPassword}}, false)).toObject();
    client->setTokens(tokens["access_token"].toString(), tokens["refresh_token"].toString());
  }

  // The status and sentence of the call's ApiException; status -1 when it did not fail.
  template <typename T>
  static std::pair<int, QString> failure(QCoro::Task<T> task) {
    // Other exception types are not caught here and reach the test as failures.
    try {
      runTask(std::move(task));
    } catch (const ApiException &e) {
      return {e.status(), e.message()};
    }
    return {-1, QString()};
  }

  // What session.bin holds on disk now.
  static TextEntries sessionOnDisk() {
    QFile file(storeFolder() + "/session.bin");
    if (!file.open(QIODevice::ReadOnly)) return {};
    // Contents that cannot be unprotected read as an empty map, just like a file that cannot be
    // opened.
    const auto plain = unprotectForUser(file.readAll());
    return plain ? decodeTextMap(*plain) : TextEntries();
  }

  // Members are built from top to bottom, so the folders are in place before secureStore() is
  // called for the client; the client is destroyed before the cloud it talks to.
  ScopedStationFolders folders;
  FakeCloudProcess cloud;
  std::unique_ptr<ApiClient> client;
};
