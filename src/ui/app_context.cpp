#include "ui/app_context.h"

#include "service/providers.h"
#include "service/service.h"

#include <QCoreApplication>
#include <cstdio>
#include <exception>

namespace glasopis {

namespace {

bool _run_guarded(const std::function<void()>& handler, QString* failure) {
  try {
    handler();
    return true;
  } catch (const std::exception& e) {
    *failure = QString::fromUtf8(e.what());
  } catch (...) {
    *failure = QStringLiteral("Неизвестная ошибка.");
  }
  std::fprintf(stderr, "%s\n", failure->toLocal8Bit().constData());
  std::fflush(stderr);
  return false;
}

}  // namespace

bool AppContext::provider_usable(const QString& provider_id) const {
  const ProviderInfo* info = find_provider(provider_id);
  return info && info->active &&
         provider_configured(*info, [this](const QString& key) { return settings->value_for_key(key); });
}

std::optional<QString> AppContext::retry_setup_missing(const QString& provider_id) const {
  const ProviderInfo* info = find_provider(provider_id);
  if (!info) return std::nullopt;
  const auto value_of = [this](const QString& key) { return settings->value_for_key(key); };
  if (!provider_configured(*info, value_of)) return info->setup_hint;
  if (!provider_ready_for_retry(*info, value_of)) return info->retry_hint;
  return std::nullopt;
}

void AppContext::update_settings(std::shared_ptr<const LocalSettings> new_settings) {
  settings = new_settings;
  if (service) service->update_settings(std::move(new_settings));
}

void AppContext::run_user_handler(const std::function<void()>& handler) const {
  QString failure;
  if (!_run_guarded(handler, &failure) && dialogs) {
    dialogs->warning(window, QCoreApplication::applicationName(), failure);
  }
}

void AppContext::run_timer_handler(const std::function<void()>& handler) {
  QString failure;
  _run_guarded(handler, &failure);
}

}  // namespace glasopis
