#pragma once
// One window per data folder. The window that holds a data folder listens on a local socket named
// after it; a later start of the program on the same folder hands its files to that window and
// ends, instead of finding the folder taken.
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>

class QLocalServer;
class QLocalSocket;

namespace glasopis {

class TranscriberWindow;

enum class HandOver {
  NoWindow,   // no window listens for this data folder
  Delivered,  // the window took the files and came to the front
  NoAnswer,   // a window listens but did not confirm
};

// The local socket's name for the data folder `root_dir`, for this user.
QString instance_server_name(const QString& root_dir);

// Gives `paths` (absolute; none just brings the window to the front) to the window that holds
// `root_dir`. While no window listens, tries again until `patience` has passed: a window that is
// being built holds the folder before it listens.
HandOver hand_over_to_running_window(const QString& root_dir, const QStringList& paths,
                                     std::chrono::milliseconds patience = std::chrono::milliseconds(0));

// Listens for later starts on the window's data folder: their files go to the window's
// new-transcription page, and the window comes to the front. A child of the window.
class InstanceServer : public QObject {
  Q_OBJECT
 public:
  explicit InstanceServer(TranscriberWindow& window);
  // False when the socket could not be opened; later starts then find the folder taken.
  bool listening() const;

 private:
  void _read_request(QLocalSocket* socket);

  TranscriberWindow& window_;
  QLocalServer* server_ = nullptr;
};

}  // namespace glasopis
