#include "platform/credential_store.h"

#include <QMutexLocker>

#ifdef Q_OS_WIN
// QtKeychain is not available for the Windows build; its Windows backend is a thin layer over the
// Credential Manager anyway, which is used here directly.
#include <windows.h>
// wincred.h needs the types windows.h declares first.
#include <wincred.h>

#include <QByteArray>
#else
#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#endif

namespace glasopis {

#ifdef Q_OS_WIN

namespace {

// One generic credential per secret, named "<service>/<key>" so that the entries of different
// services (the tests use their own) never meet. The value is kept as UTF-8.
std::wstring _target(const QString& service, const QString& key) {
  return (service + QLatin1Char('/') + key).toStdWString();
}

// The most a generic credential holds: 5 * 512 bytes since Windows 7 (MinGW's wincred.h still has
// the older 512 as CRED_MAX_CREDENTIAL_BLOB_SIZE).
constexpr qsizetype kMaxCredentialBytes = 5 * 512;

CredentialStoreError _windows_error(DWORD code) {
  return CredentialStoreError(
      QStringLiteral("Хранилище учётных данных Windows недоступно: %1").arg(qt_error_string(static_cast<int>(code))));
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(QString service) : service_(std::move(service)) {}

std::optional<QString> KeychainCredentialStore::read(const QString& key) {
  const std::wstring target = _target(service_, key);
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return std::nullopt;
    throw _windows_error(code);
  }
  const QString value = QString::fromUtf8(reinterpret_cast<const char*>(credential->CredentialBlob),
                                          static_cast<qsizetype>(credential->CredentialBlobSize));
  CredFree(credential);
  return value;
}

void KeychainCredentialStore::write(const QString& key, const QString& value) {
  std::wstring target = _target(service_, key);
  std::wstring user = key.toStdWString();
  QByteArray blob = value.toUtf8();
  // The Credential Manager keeps at most 2560 bytes per entry; longer values are refused here with
  // a clear message instead of Windows' generic "invalid parameter".
  if (blob.size() > kMaxCredentialBytes) {
    throw CredentialStoreError(QStringLiteral("Значение «%1» слишком длинное для хранилища учётных данных "
                                              "Windows (%2 байт, можно не больше %3).")
                                   .arg(key)
                                   .arg(blob.size())
                                   .arg(kMaxCredentialBytes));
  }
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = user.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  // Kept for this user on this computer only, not carried to other computers with a roaming profile.
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&credential, 0)) throw _windows_error(GetLastError());
}

void KeychainCredentialStore::remove(const QString& key) {
  const std::wstring target = _target(service_, key);
  if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD code = GetLastError();
    if (code != ERROR_NOT_FOUND) throw _windows_error(code);
  }
}

#else

namespace {

// QtKeychain jobs are asynchronous; settings are loaded and saved synchronously, so each job
// runs in a local event loop until it finishes.
void _run_job(QKeychain::Job& job) {
  job.setAutoDelete(false);
  QEventLoop loop;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  job.start();
  loop.exec();
}

CredentialStoreError _job_error(const QKeychain::Job& job) {
  return CredentialStoreError(QStringLiteral("Хранилище учётных данных недоступно: %1").arg(job.errorString()));
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(QString service) : service_(std::move(service)) {}

std::optional<QString> KeychainCredentialStore::read(const QString& key) {
  QKeychain::ReadPasswordJob job(service_);
  job.setKey(key);
  _run_job(job);
  if (job.error() == QKeychain::EntryNotFound) return std::nullopt;
  if (job.error() != QKeychain::NoError) throw _job_error(job);
  return job.textData();
}

void KeychainCredentialStore::write(const QString& key, const QString& value) {
  QKeychain::WritePasswordJob job(service_);
  job.setKey(key);
  job.setTextData(value);
  _run_job(job);
  if (job.error() != QKeychain::NoError) throw _job_error(job);
}

void KeychainCredentialStore::remove(const QString& key) {
  QKeychain::DeletePasswordJob job(service_);
  job.setKey(key);
  _run_job(job);
  if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) {
    throw _job_error(job);
  }
}

#endif

std::optional<QString> MemoryCredentialStore::read(const QString& key) {
  QMutexLocker lock(&mutex_);
  if (unavailable_) throw CredentialStoreError(QStringLiteral("Хранилище учётных данных недоступно."));
  auto it = values_.constFind(key);
  if (it == values_.constEnd()) return std::nullopt;
  return *it;
}

void MemoryCredentialStore::write(const QString& key, const QString& value) {
  QMutexLocker lock(&mutex_);
  if (unavailable_) throw CredentialStoreError(QStringLiteral("Хранилище учётных данных недоступно."));
  values_.insert(key, value);
}

void MemoryCredentialStore::remove(const QString& key) {
  QMutexLocker lock(&mutex_);
  if (unavailable_) throw CredentialStoreError(QStringLiteral("Хранилище учётных данных недоступно."));
  values_.remove(key);
}

void MemoryCredentialStore::set_unavailable(bool unavailable) {
  QMutexLocker lock(&mutex_);
  unavailable_ = unavailable;
}

namespace {
QMutex g_default_mutex;
std::shared_ptr<CredentialStore> g_default_store;
}  // namespace

std::shared_ptr<CredentialStore> default_credential_store() {
  QMutexLocker lock(&g_default_mutex);
  if (!g_default_store) g_default_store = std::make_shared<KeychainCredentialStore>();
  return g_default_store;
}

void set_default_credential_store(std::shared_ptr<CredentialStore> store) {
  QMutexLocker lock(&g_default_mutex);
  g_default_store = std::move(store);
}

}  // namespace glasopis
