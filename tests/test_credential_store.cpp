// The real platform credential storage: under the test command this is gnome-keyring in a
// private D-Bus session; on Windows (and under Wine) the Credential Manager.
#include <gtest/gtest.h>

#include <QUuid>

#include "platform/credential_store.h"

using namespace glasopis;

namespace {
bool _no_credential_storage() {
#ifdef Q_OS_WIN
  return false;
#else
  return qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
#endif
}
}  // namespace

TEST(KeychainCredentialStore, SavesReloadsAndRemovesAKey) {
  if (_no_credential_storage()) GTEST_SKIP() << "no D-Bus session: run through scripts/dev.sh test";
  const QString service = QStringLiteral("Glasopis-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  const QString key = QStringLiteral("deepgramApiKey");
  {
    KeychainCredentialStore store(service);
    EXPECT_FALSE(store.read(key).has_value());
    store.write(key, QStringLiteral("ключ-123"));
  }
  KeychainCredentialStore reopened(service);
  EXPECT_EQ(reopened.read(key).value_or(QString()), QStringLiteral("ключ-123"));
  reopened.remove(key);
  EXPECT_FALSE(reopened.read(key).has_value());
  EXPECT_NO_THROW(reopened.remove(key));
}

#ifdef Q_OS_WIN
// The Credential Manager holds at most 2560 bytes per entry: a longer value is refused with a
// message in Russian and leaves the stored one as it was; the largest allowed value round-trips.
TEST(KeychainCredentialStore, WindowsRefusesAValueLongerThanTheCredentialManagerKeeps) {
  const QString service = QStringLiteral("Glasopis-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  KeychainCredentialStore store(service);
  const QString key = QStringLiteral("openaiApiKey");
  store.write(key, QStringLiteral("старый"));
  try {
    store.write(key, QString(2561, QLatin1Char('k')));
    FAIL() << "a value of 2561 bytes was accepted";
  } catch (const CredentialStoreError& error) {
    EXPECT_TRUE(error.message().contains(QStringLiteral("слишком длинное")));
  }
  EXPECT_EQ(store.read(key).value_or(QString()), QStringLiteral("старый"));
  // 1280 two-byte letters are exactly 2560 bytes of UTF-8.
  const QString largest(1280, QChar(0x0436));
  store.write(key, largest);
  EXPECT_EQ(store.read(key).value_or(QString()), largest);
  store.remove(key);
}
#endif
