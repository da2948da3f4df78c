#include <gtest/gtest.h>

#include "engines/whisper_transcript.h"

using namespace glasopis;

namespace {

std::vector<float> ramp(int n) {
  std::vector<float> samples(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) samples[static_cast<size_t>(i)] = static_cast<float>(i);
  return samples;
}

}  // namespace

TEST(PackedSpeech, LaysStretchesEndToEndWithAGapOfSilence) {
  // 10 samples per second keeps the numbers readable; the gap is still kGapSamples long.
  const auto samples = ramp(10000);
  const PackedSpeech packed = PackedSpeech::pack(samples, {{5000, 5100}, {1000, 1200}}, 10);
  ASSERT_EQ(packed.stretches().size(), 2u);
  EXPECT_EQ(packed.stretches()[0].source_start, 1000);
  EXPECT_EQ(packed.stretches()[0].packed_start, 0);
  EXPECT_EQ(packed.stretches()[1].source_start, 5000);
  EXPECT_EQ(packed.stretches()[1].packed_start, 200 + PackedSpeech::kGapSamples);
  ASSERT_EQ(packed.samples().size(), static_cast<size_t>(300 + PackedSpeech::kGapSamples));
  EXPECT_EQ(packed.samples()[0], 1000.0f);
  EXPECT_EQ(packed.samples()[199], 1199.0f);
  EXPECT_EQ(packed.samples()[200], 0.0f);  // the gap
  EXPECT_EQ(packed.samples()[200 + PackedSpeech::kGapSamples], 5000.0f);
}

TEST(PackedSpeech, ClampsMergesAndDropsRanges) {
  const auto samples = ramp(1000);
  const PackedSpeech packed =
      PackedSpeech::pack(samples, {{-50, 100}, {90, 200}, {200, 250}, {400, 400}, {900, 5000}, {2000, 3000}}, 10);
  ASSERT_EQ(packed.stretches().size(), 2u);
  EXPECT_EQ(packed.stretches()[0].source_start, 0);
  EXPECT_EQ(packed.stretches()[0].length, 250);
  EXPECT_EQ(packed.stretches()[1].source_start, 900);
  EXPECT_EQ(packed.stretches()[1].length, 100);
  EXPECT_TRUE(PackedSpeech::pack(samples, {}, 10).empty());
  EXPECT_TRUE(PackedSpeech::pack({}, {{0, 10}}, 10).empty());
}

TEST(PackedSpeech, MapsPackedTimesBackToTheRecording) {
  // Stretches: source 100-120 s -> packed 0-20 s; source 300-310 s -> packed 180-190 s (gap 160 s).
  const auto samples = ramp(4000);
  const PackedSpeech packed = PackedSpeech::pack(samples, {{1000, 1200}, {3000, 3100}}, 10);
  const double gap_end = (200 + PackedSpeech::kGapSamples) / 10.0;
  struct Case {
    double packed;
    bool is_end;
    double source;
  };
  const std::vector<Case> cases = {
      {0.0, false, 100.0},           {5.5, false, 105.5},
      {20.0, true, 120.0},           {20.0, false, 120.0},
      {25.0, false, 300.0},  // a start in the gap moves to the next stretch
      {25.0, true, 120.0},   // an end in the gap moves back to the previous one
      {gap_end, false, 300.0},       {gap_end + 4.0, true, 304.0},
      {gap_end + 10.0, true, 310.0}, {gap_end + 50.0, false, 310.0},  // past the end of the packed audio
      {gap_end + 50.0, true, 310.0}, {-1.0, false, 100.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(packed.source_time(c.packed, c.is_end), c.source) << c.packed << (c.is_end ? " end" : " start");
  }
}

TEST(WordsFromTokens, JoinsTokensIntoWordsAtLeadingWhiteSpace) {
  // "привет" split inside the letter "и" (0xD0 0xB8), as byte-level tokens can be.
  const std::vector<TokenPiece> tokens = {
      {" пр\xd0", 0.0, 0.2}, {"\xb8вет", 0.2, 0.5}, {",", 0.5, 0.6},  {" мир", 0.7, 1.0}, {" ", 1.0, 1.1},
      {"", 1.1, 1.1},        {" \xff", 1.2, 1.3},   {"  ", 1.3, 1.4}, {" two", 1.6, 1.5},  // an end before the start is
                                                                                           // lifted to the start
  };
  const auto words = words_from_tokens(tokens);
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0].word, QString::fromUtf8("привет,"));
  EXPECT_DOUBLE_EQ(words[0].start, 0.0);
  EXPECT_DOUBLE_EQ(words[0].end, 0.6);
  EXPECT_EQ(words[1].word, QString::fromUtf8("мир"));
  EXPECT_DOUBLE_EQ(words[1].start, 0.7);
  EXPECT_DOUBLE_EQ(words[1].end, 1.0);
  // A blank token starts a word; the blank word is dropped. An undecodable byte becomes U+FFFD.
  EXPECT_EQ(words[2].word, QString(QChar(0xFFFD)));
  EXPECT_EQ(words[3].word, QStringLiteral("two"));
  EXPECT_DOUBLE_EQ(words[3].start, 1.6);
  EXPECT_DOUBLE_EQ(words[3].end, 1.6);
  EXPECT_TRUE(words_from_tokens({}).empty());
}

TEST(WordsFromTokens, FirstTokenWithoutSpaceStillStartsAWord) {
  const auto words = words_from_tokens({{"Hel", 1.0, 1.1}, {"lo", 1.1, 1.3}, {" there", 1.4, 1.8}});
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].word, QStringLiteral("Hello"));
  EXPECT_DOUBLE_EQ(words[0].start, 1.0);
  EXPECT_DOUBLE_EQ(words[0].end, 1.3);
  EXPECT_EQ(words[1].word, QStringLiteral("there"));
}
