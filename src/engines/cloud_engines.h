#pragma once
// The cloud services that take a recording and give back words with speakers: ElevenLabs Scribe,
// AssemblyAI, Speechmatics, Gladia and Sonix. One function per service, each in its own file; the
// API root comes from the service's environment variable (ELEVENLABS_API_URL and so on) for
// regional or private endpoints, else the public one.
#include <QString>

#include "core/transcription.h"
#include "engines/cloud_job.h"
#include "settings/config.h"

namespace glasopis {

TranscriptionResult transcribe_elevenlabs(const QString& audio_path, const LocalSettings& settings,
                                          const CloudRun& run);
TranscriptionResult transcribe_assemblyai(const QString& audio_path, const LocalSettings& settings,
                                          const CloudRun& run);
TranscriptionResult transcribe_speechmatics(const QString& audio_path, const LocalSettings& settings,
                                            const CloudRun& run);
TranscriptionResult transcribe_gladia(const QString& audio_path, const LocalSettings& settings, const CloudRun& run);
TranscriptionResult transcribe_sonix(const QString& audio_path, const LocalSettings& settings, const CloudRun& run);

}  // namespace glasopis
