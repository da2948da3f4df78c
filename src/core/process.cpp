#include "core/process.h"

namespace glasopis {

ProcessStartError::ProcessStartError(const QString& program, const QString& reason)
    : Error(QStringLiteral("Не удалось запустить %1: %2").arg(program, reason)), program_(program), reason_(reason) {}

QString decode_process_output(const QByteArray& bytes) { return QString::fromUtf8(bytes); }

}  // namespace glasopis
