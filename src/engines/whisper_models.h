#pragma once
// Which whisper.cpp model file a model name means, and where model files come from.
#include <QString>
#include <functional>

#include "core/errors.h"
#include "engines/whisper_inprocess.h"

namespace glasopis {

class HttpClient;

// The Hugging Face repositories of whisper.cpp's converted models.
inline constexpr const char* kWhisperModelRepository = "ggerganov/whisper.cpp";
inline constexpr const char* kWhisperVadRepository = "ggml-org/whisper-vad";
// The Silero voice-activity model whisper.cpp runs before transcribing.
inline constexpr const char* kWhisperVadFileName = "ggml-silero-v6.2.0.bin";

// The ggml file of `model_name` for `compute_type`, as named in whisper.cpp's repository:
//   "large-v3" -> "ggml-large-v3.bin"; "large" means "large-v3", "turbo" means "large-v3-turbo".
//   int8 (and int8_float16, int8_float32, int8_bfloat16) picks the quantized file where the
//   repository has one: "-q8_0" for tiny, base, small, medium, large-v2 and large-v3-turbo;
//   "-q5_1" for tiny.en, base.en and small.en; "-q5_0" for medium.en and large-v3;
//   large-v1 has none and keeps the plain file.
//   float16, float32, auto and anything else: the plain file.
// A name that already names a variant ("base-q5_1", "small.en-tdrz") or a file ("ggml-small.bin")
// is used as given, with "ggml-" and ".bin" added when missing.
QString whisper_model_file_name(const QString& model_name, const QString& compute_type);

// Where downloads come from: $HF_ENDPOINT when set and not empty, else https://huggingface.co;
// without a trailing slash.
QString huggingface_endpoint();

// {endpoint}/{repository}/resolve/main/{file_name}
QString huggingface_file_url(const QString& repository, const QString& file_name);

// A model file could not be downloaded. The text names the model and says why.
class ModelDownloadError : public Error {
 public:
  using Error::Error;
};

// Looks at a complete model file before it is used under its name; throws (any exception with
// a message) when the file is not the model it should be: an HTML page, a cut file.
using ModelFileCheck = std::function<void(const QString& path)>;

// The path of `file_name` in `models_dir`, downloaded first from
// huggingface_file_url(repository, file_name) when it is not there yet. `label` names the model
// in messages and progress.
//
// The hub answers with a redirect to its file host; redirects are followed here, one by one, and
// never from https to plain http. The body goes into "<file_name>.part" and is renamed to its final
// name only when complete and of the announced size, so a file under the final name is always
// whole. A broken transfer is resumed with a Range request (up to three tries in one call); the
// part stays for the next call otherwise. A server whose sizes do not add up leaves nothing behind.
//
// With `check`, a download takes the model's name only when it passes: one that fails it is
// removed and fetched once more, then the call fails. A file already under the name is given
// back unchecked.
QString download_model_file(HttpClient& http, const QString& models_dir, const QString& repository,
                            const QString& file_name, const QString& label, const EngineProgressCallback& progress = {},
                            const ModelFileCheck& check = {});

}  // namespace glasopis
