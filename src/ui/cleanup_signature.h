#pragma once
// What the cleanup table shows of each job, so a refresh can tell whether it must rebuild.
#include <QString>
#include <vector>

#include "store/cleanup.h"

namespace glasopis {

// One row of the cleanup table: the values of a cleanup item (LocalJobStore::list_job_cleanup).
struct CleanupRowSignature {
  QString job_id;
  QString original_filename;
  QString status;
  qlonglong existing_files = 0;
  qlonglong size_bytes = 0;

  bool operator==(const CleanupRowSignature&) const = default;
};

using CleanupSignature = std::vector<CleanupRowSignature>;

// The rows of `items` in their order; two listings with equal signatures draw the same table.
CleanupSignature cleanup_items_signature(const std::vector<JobCleanupItem>& items);

}  // namespace glasopis
