// Export runs on the GUI thread: parsing and writing a three-hour transcript must not freeze the
// window noticeably.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "export/export_files.h"
#include "export/presentation.h"

namespace {

// About 300,000 characters of Markdown shaped like a long lecture's guide and transcript:
// headings, paragraphs with some inline markup, bullet and numbered lists.
const QString& long_markdown() {
  static const QString text = [] {
    const QString sentence = QString::fromUtf8(
        "Лектор объясняет, как **связаны** понятия темы с примерами из практики, "
        "и приводит ссылку на [материал](https://example.org/lecture) для самостоятельной работы. ");
    QString out = QString::fromUtf8("# Полная расшифровка лекции\n\n");
    for (int part = 1; out.size() < 300000; ++part) {
      out += QString::fromUtf8("## Часть %1\n\n").arg(part);
      out += sentence.repeated(4).trimmed() + QLatin1String("\n\n");
      out += QString::fromUtf8("Ключевые мысли\n\n");
      for (int i = 1; i <= 4; ++i) out += QString::fromUtf8("- мысль номер %1 с `термином`\n").arg(i);
      out += QLatin1Char('\n');
      for (int i = 1; i <= 3; ++i) out += QString::fromUtf8("%1. шаг %1: сделать упражнение.\n").arg(i);
      out += QLatin1Char('\n') + sentence.repeated(3).trimmed() + QLatin1String("\n\n");
    }
    return out;
  }();
  return text;
}

void BM_document_blocks(benchmark::State& state) {
  const QString& text = long_markdown();
  for (auto _ : state) benchmark::DoNotOptimize(glasopis::document_blocks(text));
  state.counters["chars"] = static_cast<double>(text.size());
  state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(BM_document_blocks)->Unit(benchmark::kMillisecond);

void BM_markdown_to_readable_text(benchmark::State& state) {
  const QString& text = long_markdown();
  for (auto _ : state) benchmark::DoNotOptimize(glasopis::markdown_to_readable_text(text));
}
BENCHMARK(BM_markdown_to_readable_text)->Unit(benchmark::kMillisecond);

void BM_write_docx_file(benchmark::State& state) {
  const QString& text = long_markdown();
  QTemporaryDir dir;
  const QString path = QDir(dir.path()).filePath(QStringLiteral("lecture.docx"));
  for (auto _ : state) glasopis::write_docx_file(path, text);
  state.counters["docx_bytes"] = static_cast<double>(QFileInfo(path).size());
}
BENCHMARK(BM_write_docx_file)->Unit(benchmark::kMillisecond);

}  // namespace
