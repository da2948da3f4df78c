#pragma once
// Pushing a finished job to the companion web server.
#include <nlohmann/json.hpp>
#include <optional>

#include "core/http.h"
#include "settings/config.h"
#include "store/storage.h"

namespace glasopis {

inline constexpr int kSyncTimeoutSeconds = 60;

// The request body: the job's texts and timings, keys in the server's order.
nlohmann::ordered_json _sync_body(const LocalJob& job, const std::optional<nlohmann::ordered_json>& words);

// POSTs the job to {sync_url}/api/local-sync/jobs with the sync token. Throws SyncError without a
// token or for a status of 400 or more; transport failures and a reply that is not JSON reach the
// caller as their own kinds. Gives the parsed reply.
nlohmann::ordered_json sync_job_to_server(const LocalJob& job, const LocalSettings& settings,
                                          const std::optional<nlohmann::ordered_json>& words, HttpClient& http);

}  // namespace glasopis
