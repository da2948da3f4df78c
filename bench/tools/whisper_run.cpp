// One run of the program's local Whisper engine, as its own process, so the Whisper benchmark can
// time it and read its peak memory exactly as it does for whisper-cli.
//   bench_whisper_run AUDIO MODELS_DIR MODEL COMPUTE_TYPE SPEED ROOT_DIR
// Prints the number of words found; exits 1 with the error on stderr.
#include <cstdio>
#include <exception>

#include "engines/local_whisper.h"
#include "engines/whisper_inprocess.h"
#include "platform/tools.h"

int main(int argc, char** argv) {
  using namespace glasopis;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s AUDIO MODELS_DIR MODEL COMPUTE_TYPE SPEED ROOT_DIR\n", argv[0]);
    return 2;
  }
  try {
    WhisperOptions options;
    options.speed = QString::fromLocal8Bit(argv[5]);
    const TranscriptionResult result =
        transcribe_whisper(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                           QString::fromLocal8Bit(argv[3]), QStringLiteral("cpu"), QString::fromLocal8Bit(argv[4]),
                           QString::fromLocal8Bit(argv[6]), default_engine_tools(), {}, options);
    std::printf("%zu\n", result.words.size());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
