#pragma once
// The draft from Deepgram's live streaming API: the recorder's samples go over a WebSocket as
// they come (16-bit PCM), and each final result comes back as a line. Built only with Qt
// WebSockets (GLASOPIS_WITH_WEBSOCKETS).
#include <QByteArray>
#include <QString>
#include <QUrl>
#include <memory>

#include "record/live_draft.h"

class QWebSocket;

namespace glasopis {

// wss://api.deepgram.com/v1/listen with the stream's format; DEEPGRAM_API_URL (as for the
// recordings sent whole) moves it, http becoming ws and https wss.
QUrl deepgram_live_url(const QString& model, const PcmFormat& format);

class DeepgramLive : public DraftSource {
  Q_OBJECT
 public:
  // Connects at once; sound taken before the connection is up waits for it.
  DeepgramLive(const QString& api_key, const QString& model, const PcmFormat& format, QObject* parent = nullptr);
  ~DeepgramLive() override;
  void take(const QByteArray& pcm) override;
  // Asks Deepgram to finish the stream; its last results still arrive.
  void finish() override;
  // Deepgram closes the stream once its last results are sent.
  bool idle() const override { return failed_ || (finishing_ && !open_); }

 private:
  void _fail(const QString& reason);
  void _message(const QString& text);

  std::unique_ptr<QWebSocket> socket_;
  QByteArray waiting_;
  bool open_ = false;
  bool finishing_ = false;
  bool failed_ = false;
};

}  // namespace glasopis
