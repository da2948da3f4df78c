#include "platform/tools.h"

#include "platform/http_client.h"
#include "platform/process_runner.h"

namespace glasopis {

EngineTools default_engine_tools() { return {default_http_client(), default_process_runner()}; }

// The singletons live as long as the program: the shared pointers never delete them.
std::shared_ptr<HttpClient> shared_default_http_client() {
  return std::shared_ptr<HttpClient>(&default_http_client(), [](HttpClient*) {});
}

std::shared_ptr<ProcessRunner> shared_default_process_runner() {
  return std::shared_ptr<ProcessRunner>(&default_process_runner(), [](ProcessRunner*) {});
}

}  // namespace glasopis
