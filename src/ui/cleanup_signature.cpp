#include "ui/cleanup_signature.h"

namespace glasopis {

CleanupSignature cleanup_items_signature(const std::vector<JobCleanupItem>& items) {
  CleanupSignature signature;
  signature.reserve(items.size());
  for (const JobCleanupItem& item : items) {
    signature.push_back({item.job_id, item.original_filename, item.status, item.existing_files, item.size_bytes});
  }
  return signature;
}

}  // namespace glasopis
