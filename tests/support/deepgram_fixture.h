#pragma once
// A pre-recorded answer of Deepgram's pre-recorded transcription endpoint (nova-3, smart_format,
// diarize, paragraphs, utterances): 26 Russian words from two speakers, numbered from 0, with the
// detected language on the channel. Shared by every test that needs Deepgram to answer.
#include <QString>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "support/loopback_server.h"

namespace glasopis::testing {

// The transcript of the first alternative, as Deepgram sends it.
inline QString deepgram_fixture_transcript() {
  return QString::fromUtf8(
      "Добрый день, коллеги. Сегодня мы разберём, как устроена транскрипция с разметкой спикеров. "
      "Отлично. А можно начать с примера, чтобы было понятнее, как это работает на практике?");
}

// Number of word records in the first alternative: 12 of speaker 0, then 14 of speaker 1.
inline constexpr int kDeepgramFixtureWordCount = 26;

// The whole response body (JSON, UTF-8). `language_confidence` is the number 0.97, `detected_language` "ru".
inline std::string deepgram_fixture_json() {
  return R"json({
  "metadata": {
    "transaction_key": "deprecated",
    "request_id": "5b0f7c1e-3d2a-4a8e-9c51-2f6d8e4b7a90",
    "sha256": "9d8f3c2a7b6e5d4c3b2a1908f7e6d5c4b3a29180f7e6d5c4b3a291807f6e5d4c",
    "created": "2025-03-14T09:26:53.589Z",
    "duration": 15.71,
    "channels": 1,
    "models": ["3b5c1e7a-9d2f-4c8b-a6e0-1f2d3c4b5a69"],
    "model_info": {
      "3b5c1e7a-9d2f-4c8b-a6e0-1f2d3c4b5a69": {
        "name": "general-nova-3",
        "version": "2025-01-30.0",
        "arch": "nova-3"
      }
    }
  },
  "results": {
    "channels": [
      {
        "alternatives": [
          {
            "transcript": "Добрый день, коллеги. Сегодня мы разберём, как устроена транскрипция с разметкой спикеров. Отлично. А можно начать с примера, чтобы было понятнее, как это работает на практике?",
            "confidence": 0.9712,
            "words": [
              {"word": "добрый", "start": 0.48, "end": 0.91, "confidence": 0.87, "speaker": 0, "speaker_confidence": 0.71, "punctuated_word": "Добрый"},
              {"word": "день", "start": 0.97, "end": 1.31, "confidence": 0.94, "speaker": 0, "speaker_confidence": 0.74, "punctuated_word": "день,"},
              {"word": "коллеги", "start": 1.63, "end": 2.1, "confidence": 0.87, "speaker": 0, "speaker_confidence": 0.77, "punctuated_word": "коллеги."},
              {"word": "сегодня", "start": 2.42, "end": 2.89, "confidence": 0.94, "speaker": 0, "speaker_confidence": 0.8, "punctuated_word": "Сегодня"},
              {"word": "мы", "start": 2.95, "end": 3.2, "confidence": 0.87, "speaker": 0, "speaker_confidence": 0.83, "punctuated_word": "мы"},
              {"word": "разберём", "start": 3.26, "end": 3.78, "confidence": 0.94, "speaker": 0, "speaker_confidence": 0.86, "punctuated_word": "разберём,"},
              {"word": "как", "start": 4.1, "end": 4.4, "confidence": 0.87, "speaker": 0, "speaker_confidence": 0.89, "punctuated_word": "как"},
              {"word": "устроена", "start": 4.46, "end": 4.98, "confidence": 0.94, "speaker": 0, "speaker_confidence": 0.92, "punctuated_word": "устроена"},
              {"word": "транскрипция", "start": 5.04, "end": 5.74, "confidence": 0.87, "speaker": 0, "speaker_confidence": 0.7, "punctuated_word": "транскрипция"},
              {"word": "с", "start": 5.8, "end": 6.01, "confidence": 0.94, "speaker": 0, "speaker_confidence": 0.73, "punctuated_word": "с"},
              {"word": "разметкой", "start": 6.07, "end": 6.63, "confidence": 0.87, "speaker": 0, "speaker_confidence": 0.76, "punctuated_word": "разметкой"},
              {"word": "спикеров", "start": 6.69, "end": 7.21, "confidence": 0.94, "speaker": 0, "speaker_confidence": 0.79, "punctuated_word": "спикеров."},
              {"word": "отлично", "start": 8.23, "end": 8.7, "confidence": 0.91, "speaker": 1, "speaker_confidence": 0.75, "punctuated_word": "Отлично."},
              {"word": "а", "start": 9.02, "end": 9.23, "confidence": 0.98, "speaker": 1, "speaker_confidence": 0.78, "punctuated_word": "А"},
              {"word": "можно", "start": 9.29, "end": 9.68, "confidence": 0.91, "speaker": 1, "speaker_confidence": 0.81, "punctuated_word": "можно"},
              {"word": "начать", "start": 9.74, "end": 10.17, "confidence": 0.98, "speaker": 1, "speaker_confidence": 0.84, "punctuated_word": "начать"},
              {"word": "с", "start": 10.23, "end": 10.44, "confidence": 0.91, "speaker": 1, "speaker_confidence": 0.87, "punctuated_word": "с"},
              {"word": "примера", "start": 10.5, "end": 10.97, "confidence": 0.98, "speaker": 1, "speaker_confidence": 0.9, "punctuated_word": "примера,"},
              {"word": "чтобы", "start": 11.29, "end": 11.68, "confidence": 0.91, "speaker": 1, "speaker_confidence": 0.93, "punctuated_word": "чтобы"},
              {"word": "было", "start": 11.74, "end": 12.08, "confidence": 0.98, "speaker": 1, "speaker_confidence": 0.71, "punctuated_word": "было"},
              {"word": "понятнее", "start": 12.14, "end": 12.66, "confidence": 0.91, "speaker": 1, "speaker_confidence": 0.74, "punctuated_word": "понятнее,"},
              {"word": "как", "start": 12.98, "end": 13.28, "confidence": 0.98, "speaker": 1, "speaker_confidence": 0.77, "punctuated_word": "как"},
              {"word": "это", "start": 13.34, "end": 13.64, "confidence": 0.91, "speaker": 1, "speaker_confidence": 0.8, "punctuated_word": "это"},
              {"word": "работает", "start": 13.7, "end": 14.22, "confidence": 0.98, "speaker": 1, "speaker_confidence": 0.83, "punctuated_word": "работает"},
              {"word": "на", "start": 14.28, "end": 14.53, "confidence": 0.91, "speaker": 1, "speaker_confidence": 0.86, "punctuated_word": "на"},
              {"word": "практике", "start": 14.59, "end": 15.11, "confidence": 0.98, "speaker": 1, "speaker_confidence": 0.89, "punctuated_word": "практике?"}
            ],
            "paragraphs": {
              "transcript": "\nSpeaker 0: Добрый день, коллеги. Сегодня мы разберём, как устроена транскрипция с разметкой спикеров.\n\nSpeaker 1: Отлично. А можно начать с примера, чтобы было понятнее, как это работает на практике?",
              "paragraphs": [
                {
                  "sentences": [
                    {
                      "text": "Добрый день, коллеги.",
                      "start": 0.48,
                      "end": 2.1
                    },
                    {
                      "text": "Сегодня мы разберём, как устроена транскрипция с разметкой спикеров.",
                      "start": 2.42,
                      "end": 7.21
                    }
                  ],
                  "speaker": 0,
                  "num_words": 12,
                  "start": 0.48,
                  "end": 7.21
                },
                {
                  "sentences": [
                    {
                      "text": "Отлично.",
                      "start": 8.23,
                      "end": 8.7
                    },
                    {
                      "text": "А можно начать с примера, чтобы было понятнее, как это работает на практике?",
                      "start": 9.02,
                      "end": 15.11
                    }
                  ],
                  "speaker": 1,
                  "num_words": 14,
                  "start": 8.23,
                  "end": 15.11
                }
              ]
            }
          }
        ],
        "detected_language": "ru",
        "language_confidence": 0.97
      }
    ],
    "utterances": [
      {
        "start": 0.48,
        "end": 7.21,
        "confidence": 0.95,
        "channel": 0,
        "transcript": "Добрый день, коллеги. Сегодня мы разберём, как устроена транскрипция с разметкой спикеров.",
        "words": [
          {"word": "добрый", "start": 0.48, "end": 0.91, "confidence": 0.87, "speaker": 0, "speaker_confidence": 0.71, "punctuated_word": "Добрый"},
          {"word": "день", "start": 0.97, "end": 1.31, "confidence": 0.94, "speaker": 0, "speaker_confidence": 0.74, "punctuated_word": "день,"},
          {"word": "коллеги", "start": 1.63, "end": 2.1, "confidence": 0.87, "speaker": 0, "speaker_confidence": 0.77, "punctuated_word": "коллеги."},
          {"word": "сегодня", "start": 2.42, "end": 2.89, "confidence": 0.94, "speaker": 0, "speaker_confidence": 0.8, "punctuated_word": "Сегодня"},
          {"word": "мы", "start": 2.95, "end": 3.2, "confidence": 0.87, "speaker": 0, "speaker_confidence": 0.83, "punctuated_word": "мы"},
          {"word": "разберём", "start": 3.26, "end": 3.78, "confidence": 0.94, "speaker": 0, "speaker_confidence": 0.86, "punctuated_word": "разберём,"},
          {"word": "как", "start": 4.1, "end": 4.4, "confidence": 0.87, "speaker": 0, "speaker_confidence": 0.89, "punctuated_word": "как"},
          {"word": "устроена", "start": 4.46, "end": 4.98, "confidence": 0.94, "speaker": 0, "speaker_confidence": 0.92, "punctuated_word": "устроена"},
          {"word": "транскрипция", "start": 5.04, "end": 5.74, "confidence": 0.87, "speaker": 0, "speaker_confidence": 0.7, "punctuated_word": "транскрипция"},
          {"word": "с", "start": 5.8, "end": 6.01, "confidence": 0.94, "speaker": 0, "speaker_confidence": 0.73, "punctuated_word": "с"},
          {"word": "разметкой", "start": 6.07, "end": 6.63, "confidence": 0.87, "speaker": 0, "speaker_confidence": 0.76, "punctuated_word": "разметкой"},
          {"word": "спикеров", "start": 6.69, "end": 7.21, "confidence": 0.94, "speaker": 0, "speaker_confidence": 0.79, "punctuated_word": "спикеров."}
        ],
        "speaker": 0,
        "id": "a1c3e5f7-0b2d-4f6a-8c9e-1a3b5c7d9e0f"
      },
      {
        "start": 8.23,
        "end": 15.11,
        "confidence": 0.94,
        "channel": 0,
        "transcript": "Отлично. А можно начать с примера, чтобы было понятнее, как это работает на практике?",
        "words": [
          {"word": "отлично", "start": 8.23, "end": 8.7, "confidence": 0.91, "speaker": 1, "speaker_confidence": 0.75, "punctuated_word": "Отлично."},
          {"word": "а", "start": 9.02, "end": 9.23, "confidence": 0.98, "speaker": 1, "speaker_confidence": 0.78, "punctuated_word": "А"},
          {"word": "можно", "start": 9.29, "end": 9.68, "confidence": 0.91, "speaker": 1, "speaker_confidence": 0.81, "punctuated_word": "можно"},
          {"word": "начать", "start": 9.74, "end": 10.17, "confidence": 0.98, "speaker": 1, "speaker_confidence": 0.84, "punctuated_word": "начать"},
          {"word": "с", "start": 10.23, "end": 10.44, "confidence": 0.91, "speaker": 1, "speaker_confidence": 0.87, "punctuated_word": "с"},
          {"word": "примера", "start": 10.5, "end": 10.97, "confidence": 0.98, "speaker": 1, "speaker_confidence": 0.9, "punctuated_word": "примера,"},
          {"word": "чтобы", "start": 11.29, "end": 11.68, "confidence": 0.91, "speaker": 1, "speaker_confidence": 0.93, "punctuated_word": "чтобы"},
          {"word": "было", "start": 11.74, "end": 12.08, "confidence": 0.98, "speaker": 1, "speaker_confidence": 0.71, "punctuated_word": "было"},
          {"word": "понятнее", "start": 12.14, "end": 12.66, "confidence": 0.91, "speaker": 1, "speaker_confidence": 0.74, "punctuated_word": "понятнее,"},
          {"word": "как", "start": 12.98, "end": 13.28, "confidence": 0.98, "speaker": 1, "speaker_confidence": 0.77, "punctuated_word": "как"},
          {"word": "это", "start": 13.34, "end": 13.64, "confidence": 0.91, "speaker": 1, "speaker_confidence": 0.8, "punctuated_word": "это"},
          {"word": "работает", "start": 13.7, "end": 14.22, "confidence": 0.98, "speaker": 1, "speaker_confidence": 0.83, "punctuated_word": "работает"},
          {"word": "на", "start": 14.28, "end": 14.53, "confidence": 0.91, "speaker": 1, "speaker_confidence": 0.86, "punctuated_word": "на"},
          {"word": "практике", "start": 14.59, "end": 15.11, "confidence": 0.98, "speaker": 1, "speaker_confidence": 0.89, "punctuated_word": "практике?"}
        ],
        "speaker": 1,
        "id": "b2d4f6a8-1c3e-4a5b-9d0f-2b4c6d8e0a1b"
      }
    ]
  }
})json";
}

// Deepgram answers only when the test lets it; `arrived` counts the requests that came. The end
// of the test lets them go too: a test that fails halfway must not leave the server's thread
// waiting for ever (the suite would hang in the server's destructor, with the failure unprinted).
class HeldDeepgram {
 public:
  HeldDeepgram() = default;
  ~HeldDeepgram() { release(); }
  HeldDeepgram(const HeldDeepgram&) = delete;
  HeldDeepgram& operator=(const HeldDeepgram&) = delete;

  LoopbackServer::Handler handler() const {
    return [state = state_](const RecordedRequest&) {
      ++state->arrived;
      std::unique_lock lock(state->m);
      state->cv.wait(lock, [&state] { return state->released; });
      return LoopbackReply::json(deepgram_fixture_json());
    };
  }
  void release() {
    {
      std::lock_guard lock(state_->m);
      state_->released = true;
    }
    state_->cv.notify_all();
  }

 private:
  // Shared with the handler, which the server may still run after this object is gone.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> arrived{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();

 public:
  std::atomic<int>& arrived = state_->arrived;
};

}  // namespace glasopis::testing
