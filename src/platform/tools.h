#pragma once
// The real HTTP client and process runner, for the program's edges (main, the command line,
// tests and benchmarks) to hand down; the layers below never reach for them themselves.
#include <memory>

#include "core/transcription.h"

namespace glasopis {

EngineTools default_engine_tools();
std::shared_ptr<HttpClient> shared_default_http_client();
std::shared_ptr<ProcessRunner> shared_default_process_runner();

}  // namespace glasopis
