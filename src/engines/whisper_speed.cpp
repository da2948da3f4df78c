// How fast whisper.cpp may run here: the decoding the user's speed setting means for a model, and
// the number of cores to give it.
#include <QDir>
#include <QFile>
#include <QSet>
#include <QThread>
#include <algorithm>
#include <vector>

#include "engines/whisper_inprocess.h"

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_MACOS)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace glasopis {

namespace {

// The audio state size of whisper's medium model; small is 768, large 1280.
constexpr int kMediumModelWidth = 1024;

}  // namespace

bool whisper_uses_beam_search(const QString& speed, int model_width, bool on_gpu) {
  if (speed == QLatin1String("fast")) return false;
  if (speed == QLatin1String("accurate")) return true;
  // Beam search costs a large model on a CPU several times the greedy time for a small gain;
  // a small model or a GPU can afford it.
  return on_gpu || model_width < kMediumModelWidth;
}

int physical_cores_from_sysfs(const QString& cpu_dir) {
  // Each online logical CPU names the hardware threads of its core; one list per core.
  QSet<QByteArray> cores;
  const QDir dir(cpu_dir);
  const QStringList cpus = dir.entryList({QStringLiteral("cpu[0-9]*")}, QDir::Dirs);
  for (const QString& cpu : cpus) {
    QFile online(dir.filePath(cpu + QStringLiteral("/online")));
    if (online.open(QIODevice::ReadOnly) && online.readAll().trimmed() == "0") continue;
    QFile siblings(dir.filePath(cpu + QStringLiteral("/topology/core_cpus_list")));
    if (!siblings.open(QIODevice::ReadOnly))
      siblings.setFileName(dir.filePath(cpu + QStringLiteral("/topology/thread_siblings_list")));
    if (!siblings.isOpen() && !siblings.open(QIODevice::ReadOnly)) continue;
    const QByteArray list = siblings.readAll().trimmed();
    if (!list.isEmpty()) cores.insert(list);
  }
  return static_cast<int>(cores.size());
}

int physical_core_count() {
  static const int count = [] {
    int cores = 0;
#if defined(Q_OS_WIN)
    DWORD length = 0;
    GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &length);
    std::vector<char> buffer(length);
    auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
    if (length && GetLogicalProcessorInformationEx(RelationProcessorCore, info, &length)) {
      for (DWORD offset = 0; offset < length;) {
        auto* entry = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + offset);
        ++cores;
        offset += entry->Size;
      }
    }
#elif defined(Q_OS_MACOS)
    int value = 0;
    size_t size = sizeof(value);
    if (sysctlbyname("hw.physicalcpu", &value, &size, nullptr, 0) == 0) cores = value;
#else
    cores = physical_cores_from_sysfs(QStringLiteral("/sys/devices/system/cpu"));
#endif
    // The processors this process may run on bound it: a container or an affinity mask may
    // allow fewer than the machine has.
    const int allowed = QThread::idealThreadCount();
    if (cores <= 0)
      cores = allowed;
    else if (allowed > 0)
      cores = std::min(cores, allowed);
    return std::max(1, cores);
  }();
  return count;
}

}  // namespace glasopis
