#include "support/export_files_docx_reader.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace glasopis::testing {

namespace {

const char kReaderScript[] = R"PY(
import json, sys, zipfile
import docx
from docx.enum.style import WD_STYLE_TYPE
from docx.text.run import Run
from lxml import etree

W = {"w": "http://schemas.openxmlformats.org/wordprocessingml/2006/main"}

def xpath(element, expression):
    return etree._Element.xpath(element, expression, namespaces=W)

path = sys.argv[1]
with zipfile.ZipFile(path) as archive:
    zip_ok = archive.testzip() is None
    parts = archive.namelist()
document = docx.Document(path)
numbering = document.part.numbering_part.element

def points(length):
    return None if length is None else length.pt

def color(font_color):
    return None if font_color is None or font_color.type is None else str(font_color.rgb)

def num_id_of(ppr):
    if ppr is None or ppr.numPr is None or ppr.numPr.numId is None:
        return None
    return ppr.numPr.numId.val

def list_of(paragraph):
    num_id = num_id_of(paragraph._p.pPr)
    style = paragraph.style
    while num_id is None and style is not None:
        num_id = num_id_of(style.element.pPr)
        style = style.base_style
    if num_id is None:
        return None
    num = xpath(numbering, './w:num[@w:numId="%d"]' % num_id)[0]
    abstract_id = xpath(num, './w:abstractNumId/@w:val')[0]
    level = xpath(numbering, './w:abstractNum[@w:abstractNumId="%s"]/w:lvl[@w:ilvl="0"]' % abstract_id)[0]
    start = int(xpath(level, './w:start/@w:val')[0])
    override = xpath(num, './w:lvlOverride[@w:ilvl="0"]/w:startOverride/@w:val')
    if override:
        start = int(override[0])
    return {"format": xpath(level, './w:numFmt/@w:val')[0], "start": start, "num_id": num_id}

XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"

# Word trims a text element's edge spaces unless it says xml:space="preserve"; python-docx
# itself would read them either way.
def spaces_kept(run):
    return all(not t.text or t.text == t.text.strip(" ") or t.get(XML_SPACE) == "preserve"
               for t in xpath(run._r, "./w:t"))

R_ID = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}id"

# python-docx leaves out the runs inside a hyperlink; they are read here with its address.
def runs_with_links(paragraph):
    runs = []
    for child in paragraph._p.iterchildren():
        tag = etree.QName(child).localname
        if tag == "r":
            runs.append((Run(child, paragraph), None))
        elif tag == "hyperlink":
            rel = paragraph.part.rels[child.get(R_ID)]
            for r in xpath(child, "./w:r"):
                runs.append((Run(r, paragraph), {"target": rel.target_ref, "external": rel.is_external}))
    return runs

def paragraph_of(paragraph):
    runs = runs_with_links(paragraph)
    align = xpath(paragraph._p, "./w:pPr/w:jc/@w:val")
    return {
        "style": paragraph.style.name,
        "text": "".join(run.text for run, _ in runs),
        "runs": [{"text": run.text, "bold": run.bold, "italic": run.italic, "font": run.font.name,
                  "size": points(run.font.size), "color": color(run.font.color),
                  "spaces_kept": spaces_kept(run), "link": link,
                  "style": run.style.name if run._r.rPr is not None and run._r.rPr.rStyle is not None else None}
                 for run, link in runs],
        "list": list_of(paragraph),
        "indent": points(paragraph.paragraph_format.left_indent),
        "align": align[0] if align else None,
        "rule_below": bool(xpath(paragraph._p, "./w:pPr/w:pBdr/w:bottom")),
    }

paragraphs = [paragraph_of(paragraph) for paragraph in document.paragraphs]

tables = []
for table in document.tables:
    tables.append({
        "widths": [int(w) for w in xpath(table._tbl, "./w:tblGrid/w:gridCol/@w:w")],
        "borders": sorted(set(xpath(table._tbl, "./w:tblPr/w:tblBorders/*/@w:val"))),
        "header_repeats": bool(xpath(table._tbl, "./w:tr[1]/w:trPr/w:tblHeader")),
        "rows": [[paragraph_of(cell.paragraphs[0]) for cell in row.cells] for row in table.rows],
    })

body = [etree.QName(child).localname for child in document.element.body.iterchildren()]

styles = {}
for style in document.styles:
    if style.type != WD_STYLE_TYPE.PARAGRAPH:
        continue
    styles[style.name] = {
        "style_id": style.style_id, "font": style.font.name, "size": points(style.font.size),
        "bold": style.font.bold, "color": color(style.font.color),
        "before": points(style.paragraph_format.space_before),
        "after": points(style.paragraph_format.space_after),
    }

json.dump({"paragraphs": paragraphs, "tables": tables, "body": body, "styles": styles, "parts": parts,
           "zip_ok": zip_ok},
          sys.stdout, ensure_ascii=True)
)PY";

bool _has_python_docx(const QString& program) {
  QProcess process;
  process.start(program, {QStringLiteral("-c"), QStringLiteral("import docx")});
  return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The distribution's interpreter first: a python3 earlier on PATH (pyenv, venv) may lack the
// Debian package.
QString _python_with_docx() {
  static const QString found = [] {
    QStringList candidates = {QStringLiteral("/usr/bin/python3")};
    const QString on_path = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (!on_path.isEmpty()) candidates.append(on_path);
    for (const QString& candidate : candidates) {
      if (QFile::exists(candidate) && _has_python_docx(candidate)) return candidate;
    }
    return QString();
  }();
  return found;
}

}  // namespace

nlohmann::json read_docx_with_python(const QString& docx_path) {
  const QString python = _python_with_docx();
  if (python.isEmpty()) {
    ADD_FAILURE() << "python3 with python-docx is needed (Debian package python3-docx)";
    return nullptr;
  }
  QTemporaryDir dir;
  const QString script = QDir(dir.path()).filePath(QStringLiteral("read_docx.py"));
  QFile file(script);
  if (!file.open(QIODevice::WriteOnly) || file.write(kReaderScript) < 0) {
    ADD_FAILURE() << "cannot write " << script.toStdString();
    return nullptr;
  }
  file.close();

  QProcess process;
  process.start(python, {script, docx_path});
  if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    ADD_FAILURE() << "python-docx could not read " << docx_path.toStdString() << ":\n"
                  << process.readAllStandardError().toStdString();
    return nullptr;
  }
  const QByteArray out = process.readAllStandardOutput();
  nlohmann::json result = nlohmann::json::parse(out.constData(), out.constData() + out.size(), nullptr, false);
  if (result.is_discarded()) {
    ADD_FAILURE() << "reader printed no JSON: " << out.toStdString();
    return nullptr;
  }
  return result;
}

}  // namespace glasopis::testing
