#pragma once
// The main window on a fresh data root, with a Deepgram key in its settings, Deepgram answered by
// a loopback server that can hold its answer back, and the AI stage off. The real store and the
// real processing service run underneath; dialogs are answered by RecordingDialogs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "settings/config.h"
#include "store/storage.h"
#include "support/deepgram_fixture.h"
#include "support/loopback_server.h"
#include "support/media_fixtures.h"
#include "support/recording_dialogs.h"
#include "support/temp_root.h"
#include "ui/history_page.h"
#include "ui/job_view.h"
#include "ui/new_transcription_page.h"
#include "ui/transcriber_window.h"

namespace glasopis::testing {

// Answers every request with `reply` (the Deepgram fixture unless changed), but only once the
// gate is open.
class GatedDeepgram {
 public:
  GatedDeepgram()
      : server_([this](const RecordedRequest&) {
          std::unique_lock lock(mutex_);
          ++waiting_;
          changed_.notify_all();
          changed_.wait(lock, [this] { return open_; });
          --waiting_;
          return reply_;
        }) {}
  ~GatedDeepgram() { open(); }

  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void set_reply(LoopbackReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // A request is being held at the closed gate.
  bool holding() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }
  QByteArray base_url() const { return QByteArray::fromStdString(server_.base_url()); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
  LoopbackReply reply_ = LoopbackReply::json(deepgram_fixture_json());
  LoopbackServer server_;
};

// Dialogs that can run code while a box stands open, the way timer ticks run inside the event
// loop of a real modal box. Runs it one level deep.
class BoxLoopDialogs : public RecordingDialogs {
 public:
  std::function<void()> while_open;

  void information(QWidget* parent, const QString& title, const QString& text) override {
    RecordingDialogs::information(parent, title, text);
    _run_while_open();
  }
  void warning(QWidget* parent, const QString& title, const QString& text) override {
    RecordingDialogs::warning(parent, title, text);
    _run_while_open();
  }

 private:
  void _run_while_open() {
    if (!while_open || inside_) return;
    inside_ = true;
    while_open();
    inside_ = false;
  }
  bool inside_ = false;
};

class HistoryWindowTest : public ::testing::Test {
 protected:
  TempDir tmp;
  GatedDeepgram deepgram;
  ScopedEnv api_url{"DEEPGRAM_API_URL", deepgram.base_url()};
  std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<BoxLoopDialogs> dialogs = std::make_shared<BoxLoopDialogs>();
  std::unique_ptr<TranscriberWindow> window;

  QString root() const { return tmp.file(QStringLiteral("root")); }
  LocalSettings settings_on_disk() const { return LocalSettings::load(root(), credentials); }
  // Settings written before the window opens; the Deepgram key and the AI stage switched off
  // come first, so a test can override either.
  void save_settings(const SettingsUpdates& updates = {}) {
    SettingsUpdates all{{QStringLiteral("deepgramApiKey"), QStringLiteral("dg-test-key")},
                        {QStringLiteral("textAiProvider"), QStringLiteral("local_template")}};
    all.insert(all.end(), updates.begin(), updates.end());
    settings_on_disk().save_updates(all);
  }
  // A store on the database file, for preparing jobs before the window opens.
  LocalJobStore database() const { return LocalJobStore(settings_on_disk().database_path); }
  void open_window() { window = std::make_unique<TranscriberWindow>(dialogs, root(), credentials); }

  void TearDown() override {
    // The window's service waits for queued jobs on destruction; let Deepgram answer them.
    deepgram.open();
    window.reset();
  }

  NewTranscriptionPage* new_page() const { return window->new_transcription_page(); }
  HistoryPage* history() const { return window->history_page(); }
  JobView* view() const { return history()->job_view(); }
  LocalJobStore& store() const { return *window->store(); }
  void tick() { window->refresh_all(); }

  QString media(const QString& name, double seconds = 1.0) {
    const QString path = tmp.file(QStringLiteral("media/") + name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    make_sine_media(path, seconds);
    return path;
  }

  // Refreshes the window as its timer would (but faster) until `done` holds; false after 60 s.
  bool tick_until(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000) {
      tick();
      QCoreApplication::processEvents();
      if (done()) return true;
      QThread::msleep(20);
    }
    return false;
  }
};

}  // namespace glasopis::testing
