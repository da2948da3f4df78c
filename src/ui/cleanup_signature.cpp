#include "ui/cleanup_signature.h"

#include <QVariantMap>

namespace glasopis {

CleanupSignature cleanup_items_signature(const QVariantList& items) {
  CleanupSignature signature;
  signature.reserve(static_cast<std::size_t>(items.size()));
  for (const QVariant& entry : items) {
    const QVariantMap item = entry.toMap();
    signature.push_back({item.value(QStringLiteral("jobId")).toString(),
                         item.value(QStringLiteral("originalFilename")).toString(),
                         item.value(QStringLiteral("status")).toString(),
                         item.value(QStringLiteral("existingFiles")).toLongLong(),
                         item.value(QStringLiteral("sizeBytes")).toLongLong()});
  }
  return signature;
}

}  // namespace glasopis
