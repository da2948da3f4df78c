#include "core/providers.h"

namespace glasopis {

namespace {

bool _all_hold_values(const QStringList& keys, const std::function<QString(const QString& key)>& value_of) {
  for (const QString& key : keys) {
    if (value_of(key).trimmed().isEmpty()) return false;
  }
  return true;
}

}  // namespace

bool provider_configured(const ProviderInfo& info, const std::function<QString(const QString& key)>& value_of) {
  return _all_hold_values(info.required, value_of);
}

QString provider_retry_label(const ProviderInfo& info) {
  return QStringLiteral("Повторить через ") + (info.retry_name.isEmpty() ? info.name : info.retry_name);
}

bool provider_ready_for_retry(const ProviderInfo& info, const std::function<QString(const QString& key)>& value_of) {
  return provider_configured(info, value_of) && _all_hold_values(info.retry_required, value_of);
}

}  // namespace glasopis
