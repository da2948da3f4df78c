#include "ui/single_instance.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <cstdio>

#include "ui/transcriber_window.h"

namespace glasopis {

namespace {

// Both ends of the socket are this program; the stream version only has to stay put.
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_0;
const QByteArray kDelivered = QByteArrayLiteral("ok\n");
// A window answers from its event loop; a modal dialog keeps that loop turning.
constexpr int kAnswerMs = 10000;

// The same folder under another spelling (a link, "..", a trailing separator) is one folder.
QString _folder_key(const QString& root_dir) {
  QString root = QFileInfo(root_dir).absoluteFilePath();
  if (const QString canonical = QFileInfo(root).canonicalFilePath(); !canonical.isEmpty()) root = canonical;
  root = QDir::cleanPath(root);
#ifdef Q_OS_WIN
  root = root.toLower();
#endif
  return root;
}

HandOver _hand_over_once(const QString& name, const QStringList& paths) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(2000)) return HandOver::NoWindow;
  QByteArray request;
  QDataStream out(&request, QIODevice::WriteOnly);
  out.setVersion(kStreamVersion);
  out << paths;
  socket.write(request);
  QByteArray answer;
  while (answer.size() < kDelivered.size() && socket.waitForReadyRead(kAnswerMs)) answer += socket.readAll();
  return answer.startsWith(kDelivered) ? HandOver::Delivered : HandOver::NoAnswer;
}

}  // namespace

QString instance_server_name(const QString& root_dir) {
  // Per user too: on Unix the sockets of every user share one temporary folder.
  const QByteArray key = (QDir::homePath() + QLatin1Char('\n') + _folder_key(root_dir)).toUtf8();
  return QStringLiteral("glasopis-") +
         QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24));
}

HandOver hand_over_to_running_window(const QString& root_dir, const QStringList& paths,
                                     std::chrono::milliseconds patience) {
  const QString name = instance_server_name(root_dir);
  QElapsedTimer waited;
  waited.start();
  for (;;) {
    const HandOver result = _hand_over_once(name, paths);
    if (result != HandOver::NoWindow || waited.elapsed() >= patience.count()) return result;
    QThread::msleep(200);
  }
}

InstanceServer::InstanceServer(TranscriberWindow& window) : QObject(&window), window_(window) {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  const QString name = instance_server_name(window.context().settings->root_dir);
  if (!server_->listen(name)) {
    // This window holds the data folder, so a socket left under its name belongs to a program
    // that ended without closing it.
    QLocalServer::removeServer(name);
    if (!server_->listen(name)) {
      std::fprintf(stderr, "%s\n",
                   QStringLiteral("Другие запуски Гласописа не смогут передать файлы в это окно: %1")
                       .arg(server_->errorString())
                       .toLocal8Bit()
                       .constData());
    }
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _read_request(socket); });
    }
  });
}

bool InstanceServer::listening() const { return server_->isListening(); }

void InstanceServer::_read_request(QLocalSocket* socket) {
  QDataStream in(socket);
  in.setVersion(kStreamVersion);
  in.startTransaction();
  QStringList paths;
  in >> paths;
  if (!in.commitTransaction()) {
    // The rest of the request is still on its way; anything else is not from this program.
    if (in.status() != QDataStream::ReadPastEnd) socket->abort();
    return;
  }
  if (!paths.isEmpty()) window_.add_paths(paths);
  if (window_.isMinimized())
    window_.showNormal();
  else
    window_.show();
  window_.raise();
  window_.activateWindow();
  socket->write(kDelivered);
  socket->disconnectFromServer();
}

}  // namespace glasopis
