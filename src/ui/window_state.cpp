#include "ui/window_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "settings/config.h"

namespace glasopis {

using json = nlohmann::ordered_json;

namespace {

QString _text(const json& value) {
  return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

std::string _utf8(const QString& text) { return text.toStdString(); }

}  // namespace

QString window_state_path(const LocalSettings& settings) {
  return QFileInfo(settings.settings_path).dir().filePath(QStringLiteral("window-state.json"));
}

WindowState load_window_state(const QString& path) {
  WindowState state;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return state;
  const json root = json::parse(file.readAll().toStdString(), nullptr, false);
  if (!root.is_object()) return state;
  state.geometry = QByteArray::fromBase64(_text(root.value("geometry", json())).toLatin1());
  if (const auto found = root.find("splitters"); found != root.end() && found->is_object()) {
    for (const auto& [name, sizes] : found->items()) {
      if (!sizes.is_array()) continue;
      QList<int> list;
      for (const json& size : sizes) {
        if (size.is_number_integer() && size.get<long long>() >= 0 && size.get<long long>() < 100000) {
          list << static_cast<int>(size.get<long long>());
        }
      }
      if (list.size() == static_cast<qsizetype>(sizes.size()))
        state.splitters.insert(QString::fromStdString(name), list);
    }
  }
  if (const auto page = root.find("page"); page != root.end() && page->is_number_integer()) {
    state.page = static_cast<int>(std::clamp<long long>(page->get<long long>(), 0, 1000));
  }
  state.result_tab = _text(root.value("resultTab", json()));
  if (const auto found = root.find("folders"); found != root.end() && found->is_object()) {
    for (const auto& [caption, folder] : found->items()) {
      const QString text = _text(folder);
      if (!text.isEmpty()) state.folders.insert(QString::fromStdString(caption), text);
    }
  }
  if (const auto found = root.find("choices"); found != root.end() && found->is_object()) {
    for (const auto& [key, value] : found->items()) {
      if (value.is_boolean()) state.choices.insert(QString::fromStdString(key), value.get<bool>());
    }
  }
  return state;
}

void save_window_state(const QString& path, const WindowState& state) {
  json root = json::object();
  root["geometry"] = state.geometry.toBase64().toStdString();
  json splitters = json::object();
  for (auto it = state.splitters.cbegin(); it != state.splitters.cend(); ++it) {
    json sizes = json::array();
    for (int size : it.value()) sizes.push_back(size);
    splitters[_utf8(it.key())] = sizes;
  }
  root["splitters"] = splitters;
  root["page"] = state.page;
  root["resultTab"] = _utf8(state.result_tab);
  json folders = json::object();
  for (auto it = state.folders.cbegin(); it != state.folders.cend(); ++it) folders[_utf8(it.key())] = _utf8(it.value());
  root["folders"] = folders;
  json choices = json::object();
  for (auto it = state.choices.cbegin(); it != state.choices.cend(); ++it) choices[_utf8(it.key())] = it.value();
  root["choices"] = choices;
  write_file_atomically(path, QByteArray::fromStdString(root.dump(2) + "\n"));
}

QString FolderMemoryDialogs::_start_in(const QString& caption, const QString& dir, bool names_file) const {
  const QString folder = folders_->value(caption);
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return dir;
  if (!names_file) return folder;
  return QDir(folder).filePath(QFileInfo(dir).fileName());
}

void FolderMemoryDialogs::information(QWidget* parent, const QString& title, const QString& text) {
  inner_->information(parent, title, text);
}
void FolderMemoryDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
  inner_->warning(parent, title, text);
}
void FolderMemoryDialogs::critical(QWidget* parent, const QString& title, const QString& text) {
  inner_->critical(parent, title, text);
}
bool FolderMemoryDialogs::question(QWidget* parent, const QString& title, const QString& text) {
  return inner_->question(parent, title, text);
}

std::optional<bool> FolderMemoryDialogs::confirm_with_option(QWidget* parent, const QString& title, const QString& text,
                                                             const QString& action, const QString& option,
                                                             const QString& option_key, bool checked) {
  const bool offered = choices_ ? choices_->value(option_key, checked) : checked;
  const std::optional<bool> answer =
      inner_->confirm_with_option(parent, title, text, action, option, option_key, offered);
  if (answer && choices_) choices_->insert(option_key, *answer);
  return answer;
}

QStringList FolderMemoryDialogs::open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                                                 const QString& filter) {
  const QStringList chosen = inner_->open_file_names(parent, caption, _start_in(caption, dir, false), filter);
  if (!chosen.isEmpty()) folders_->insert(caption, QFileInfo(chosen.front()).absolutePath());
  return chosen;
}

QString FolderMemoryDialogs::existing_directory(QWidget* parent, const QString& caption, const QString& dir) {
  const QString chosen = inner_->existing_directory(parent, caption, _start_in(caption, dir, false));
  // The folder above the chosen one: the next choice is most likely its neighbour.
  if (!chosen.isEmpty()) folders_->insert(caption, QFileInfo(QDir::cleanPath(chosen)).absolutePath());
  return chosen;
}

QString FolderMemoryDialogs::save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                            const QString& filter, QString* selected_filter) {
  const QString chosen =
      inner_->save_file_name(parent, caption, _start_in(caption, dir, true), filter, selected_filter);
  if (!chosen.isEmpty()) folders_->insert(caption, QFileInfo(chosen).absolutePath());
  return chosen;
}

std::optional<QString> FolderMemoryDialogs::edit_text(QWidget* parent, const QString& title, const QString& label,
                                                      const QString& text) {
  return inner_->edit_text(parent, title, label, text);
}
std::optional<QString> FolderMemoryDialogs::edit_line(QWidget* parent, const QString& title, const QString& label,
                                                      const QString& text) {
  return inner_->edit_line(parent, title, label, text);
}
void FolderMemoryDialogs::announce(QWidget* parent, bool warning, const QString& title, const QString& text) {
  inner_->announce(parent, warning, title, text);
}
void FolderMemoryDialogs::file_saved(QWidget* parent, const QString& title, const QString& path) {
  inner_->file_saved(parent, title, path);
}

}  // namespace glasopis
