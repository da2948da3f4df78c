#include "service/providers.h"

#include "engines/provider_entry.h"

namespace glasopis {

const std::vector<ProviderInfo>& providers() {
  static const std::vector<ProviderInfo> all = [] {
    std::vector<ProviderInfo> cards;
    for (const ProviderEntry& entry : provider_entries()) cards.push_back(entry.info);
    return cards;
  }();
  return all;
}

const ProviderInfo* find_provider(const QString& id) {
  for (const ProviderInfo& info : providers()) {
    if (info.id == id) return &info;
  }
  return nullptr;
}

QStringList active_provider_ids() {
  QStringList ids;
  for (const ProviderInfo& info : providers()) {
    if (info.active) ids << info.id;
  }
  return ids;
}

QString fallback_provider_id() {
  for (const ProviderInfo& info : providers()) {
    if (info.active && !info.remote && info.required.isEmpty()) return info.id;
  }
  return providers().front().id;
}

bool provider_measures_speed(const QString& id) {
  const ProviderInfo* info = find_provider(id);
  return info && info->measured_speed;
}

QString format_provider(const QString& provider) {
  const ProviderInfo* info = find_provider(provider);
  return info && info->active ? info->name : provider;
}

}  // namespace glasopis
