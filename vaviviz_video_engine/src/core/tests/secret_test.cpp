/*
 * Checks that reveal() is the one way used here to get a Secret's text, while streams, QDebug,
 * toString() and JSON show a fixed marker. Wiping a secret or moving from it must leave it
 * disposed, which the tests read from its length and from the error that reveal() throws. The
 * three helpers turn those outputs into text that can be compared.
 */
#include "core/secret.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace {

std::string printed(const Secret &secret) {
  std::ostringstream out;
  out << secret;
  return out.str();
}

QString debugged(const Secret &secret) {
  QString text;
  // The temporary QDebug ends with this statement, so its output is in `text` before the next
  // line; trimmed() takes off the space it adds.
  QDebug(&text) << secret;
  return text.trimmed();
}

std::string revealError(const Secret &secret) {
  try {
    secret.reveal();
  } catch (const std::logic_error &e) {
    return e.what();
  }
  return "no error";
}

TEST(Secret, HoldsTheTextButNeverShowsIt) {
  Secret secret(QStringLiteral("pässwörd"));
  EXPECT_EQ(secret.reveal(), QStringLiteral("pässwörd"));
  // Counts characters, not bytes: the two umlauts would make it 10 in UTF-8.
  EXPECT_EQ(secret.length(), 8);
  EXPECT_EQ(printed(secret), "<redacted>");
  EXPECT_EQ(debugged(secret), QStringLiteral("<redacted>"));
  EXPECT_EQ(secret.toString(), QStringLiteral("<redacted>"));
  EXPECT_EQ(QJsonDocument(QJsonArray{secret.toJson()}).toJson(QJsonDocument::Compact), QByteArray(R"(["<redacted>"])"));
}

TEST(Secret, WipedSecretIsDisposed) {
  Secret secret(QStringLiteral("x"));
  secret.wipe();
  EXPECT_EQ(secret.length(), 0);
  EXPECT_EQ(printed(secret), "<redacted>");
  EXPECT_EQ(revealError(secret), "secret disposed");
  secret.wipe();  // twice is harmless
  EXPECT_EQ(revealError(secret), "secret disposed");
}

TEST(Secret, MoveHandsTheTextOver) {
  Secret first(QStringLiteral("abc"));
  Secret second(std::move(first));
  EXPECT_EQ(second.reveal(), QStringLiteral("abc"));
  EXPECT_EQ(revealError(first), "secret disposed");

  Secret third(QStringLiteral("old"));
  third = std::move(second);
  EXPECT_EQ(third.reveal(), QStringLiteral("abc"));
  EXPECT_EQ(second.length(), 0);

  Secret copy(third.reveal());
  third.wipe();
  EXPECT_EQ(copy.reveal(), QStringLiteral("abc"));
}

TEST(Secret, EmptyTextIsNotDisposed) {
  Secret secret{QString()};
  // Length 0 alone does not mean disposed: a wiped secret has it too, but its reveal() throws.
  EXPECT_EQ(secret.length(), 0);
  EXPECT_EQ(secret.reveal(), QString());
}

}  // namespace
