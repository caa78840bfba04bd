/*
 * Builds the --report page in order: the constructor writes the head, addBoot one section per
 * boot, and close the summary and closing tags, so close must be the last call. For the first
 * kReportPictureBoots calls, a section carries the SVG timeline, the phase table and the access
 * table, all drawn from the same BootPicture. Every section carries its account as escaped
 * preformatted text. Track names, span names, the subject, the accounts and the closing text pass
 * through htmlEscape before they enter the markup.
 */
#include "tools/boardsim/report_html.h"

#include "tools/boardsim/report_svg.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

namespace boardsim {
namespace {

// The page's look, inline: the page loads nothing.
constexpr const char *kStyle = R"(
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.25em; border-bottom: 1px solid #ccc; }
h3 { font-size: 1em; margin-bottom: 0.3em; }
pre.account { background: #f6f6f6; padding: 0.8em; border: 1px solid #ddd; font-size: 12px; }
table.accesses { border-collapse: collapse; font-size: 12px; }
table.accesses th, table.accesses td { border: 1px solid #ccc; padding: 2px 6px; }
table.accesses td { text-align: right; } table.accesses th { background: #eee; }
table.accesses td.none { color: #bbb; }
table.phases { border-collapse: collapse; font-size: 12px; }
table.phases th, table.phases td { border: 1px solid #ccc; padding: 2px 6px; }
table.phases td { text-align: right; } table.phases th { background: #eee; text-align: left; }
svg.timeline { font-size: 11px; display: block; }
svg.timeline text.axis { fill: #666; } svg.timeline line.grid { stroke: #e4e4e4; }
svg.timeline .phase rect { fill: #5b8def; } svg.timeline .part rect { fill: #9cc0f7; }
svg.timeline .module rect { fill: #4caf7d; } svg.timeline .notify rect { fill: #e8a33d; }
svg.timeline .device rect { fill: #8a6fbf; }
svg.timeline g text { fill: #fff; }
svg.timeline g rect { stroke: #fff; stroke-width: 0.5; }
)";

// Accesses per device (rows) and per code that made them (columns), with totals.
std::string accessTable(const BootPicture &picture) {
  // A pair of tallies; the table shows total() and puts the split in the cell's tooltip.
  struct Count {
    size_t reads = 0, writes = 0;
    size_t total() const { return reads + writes; }
  };
  std::vector<size_t> devices, codes; // tracks, in the order first seen
  // Only (device, code) pairs that occur get a cell; absent pairs are filled in as zero when the
  // rows are written.
  std::map<std::pair<size_t, size_t>, Count> cells;
  std::map<size_t, Count> perDevice, perCode;
  Count all;
  // A linear search keeps each track once, at the place it first appeared, which fixes the row and
  // column order.
  auto remember = [](std::vector<size_t> &list, size_t track) {
    if (std::find(list.begin(), list.end(), track) == list.end())
      list.push_back(track);
  };
  for (const PlacedAccess &a : picture.accesses) {
    remember(devices, a.device);
    remember(codes, a.code);
    // Each access is counted four times at once, in its cell, its device's row total, its code's
    // column total and the grand total, so the totals always agree with the cells.
    for (Count *c : {&cells[{a.device, a.code}], &perDevice[a.device], &perCode[a.code], &all})
      (a.access.isWrite() ? c->writes : c->reads)++;
  }
  // With no accesses the loop above does nothing and the table is replaced by a short paragraph.
  if (picture.accesses.empty())
    return "<p>No bus access.</p>\n";
  // Zero is drawn greyed with class none; otherwise, for example, 3 reads and 2 writes show 5 with
  // "3 reads, 2 writes" as the tooltip.
  auto cell = [](const Count &c) {
    if (c.total() == 0)
      return std::string(R"(<td class="none">0</td>)");
    return fmt::format(R"(<td title="{} reads, {} writes">{}</td>)", c.reads, c.writes, c.total());
  };
  std::string html = "<table class=\"accesses\">\n<tr><th>device</th>";
  for (size_t code : codes)
    html += "<th>" + htmlEscape(picture.tracks[code]) + "</th>";
  html += "<th>total</th></tr>\n";
  for (size_t device : devices) {
    std::string name = picture.tracks[device];
    // Drops as many leading characters as "device: " has, so a track named "device: uart" heads
    // its row as "uart".
    name.erase(0, std::string_view("device: ").size());
    html += "<tr><th>" + htmlEscape(name) + "</th>";
    for (size_t code : codes) {
      auto it = cells.find({device, code});
      html += cell(it == cells.end() ? Count{} : it->second);
    }
    // Every device row came from an access, so its row total already exists.
    html += cell(perDevice[device]) + "</tr>\n";
  }
  html += "<tr><th>total</th>";
  for (size_t code : codes)
    html += cell(perCode[code]);
  html += cell(all) + "</tr>\n</table>\n";
  return html;
}

// Nanoseconds to microseconds at one decimal, so 1234 ns gives "1.2".
std::string microsText(uint64_t ns) {
  return fmt::format("{:.1f}", static_cast<double>(ns) / 1000.0);
}

// The phases and their parts in the order they start, with both clocks' times: the phases after
// DXE are narrow on the timeline, and here they read as numbers.
std::string phaseTable(const BootPicture &picture) {
  std::vector<const BootSpan *> rows;
  for (const BootSpan &s : picture.spans)
    if (s.kind == BootSpan::Kind::Phase || s.kind == BootSpan::Kind::Part)
      rows.push_back(&s);
  // A phase before the parts inside it.
  std::stable_sort(rows.begin(), rows.end(), [](const BootSpan *a, const BootSpan *b) {
    // Rows go by start time; at an equal start a phase sorts before a part, and the stable sort
    // keeps equal rows in span order.
    if (a->startNs != b->startNs)
      return a->startNs < b->startNs;
    return a->kind == BootSpan::Kind::Phase && b->kind != BootSpan::Kind::Phase;
  });
  std::string html = "<table class=\"phases\">\n<tr><th>phase</th><th>part</th><th>start (µs)</th>"
                     "<th>length (µs)</th><th>virtual start (µs)</th><th>virtual length (µs)</th>"
                     "</tr>\n";
  for (const BootSpan *s : rows) {
    const bool phase = s->kind == BootSpan::Kind::Phase;
    // A phase's name goes in the first column and a part's in the second; each length is end minus
    // start on its own clock.
    html +=
        fmt::format("<tr><th>{}</th><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
                    "</tr>\n",
                    phase ? htmlEscape(s->name) : "", phase ? "" : htmlEscape(s->name),
                    microsText(s->startNs), microsText(s->endNs - s->startNs),
                    microsText(s->virtualStartNs), microsText(s->virtualEndNs - s->virtualStartNs));
  }
  return html + "</table>\n";
}

} // namespace

// Replaces only &, <, > and the double quote, which is enough for element text and for
// double-quoted attributes, the kind this code writes.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// The head is written at once; the subject fills both the title and the heading, and the note step
// and minimum phase width are printed in µs, so 500 ns prints as 0.5.
ReportWriter::ReportWriter(const std::filesystem::path &file, const std::string &subject)
    : out_(file, "the report file") {
  // The policy keeps the page to itself: no script runs and nothing is fetched, whatever a name
  // in it holds.
  out_.write(fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n<title>boardsim: {0}</title>\n<style>{1}</style>\n</head>\n"
      "<body>\n<h1>boardsim: {0}</h1>\n"
      "<p>Times are the pictures' clock: the simulated virtual time, with each trace line that "
      "is not a bus access given {2:g} µs and each phase at least {3:g} µs wide; a bar's tooltip "
      "gives its virtual times too. Pictures are drawn for the first {4} boots.</p>\n",
      htmlEscape(subject), kStyle, static_cast<double>(kNoteStepNs) / 1000.0,
      static_cast<double>(kMinPhaseNs) / 1000.0, kReportPictureBoots));
}

void ReportWriter::addBoot(const BootPicture &picture, std::string_view account) {
  // boots_ counts calls, not boot numbers: the pictures go to the first kReportPictureBoots calls,
  // while the section id uses picture.boot.
  ++boots_;
  std::string html = fmt::format("<section id=\"boot-{0}\">\n<h2>Boot {0}</h2>\n", picture.boot);
  if (boots_ <= kReportPictureBoots) {
    html += "<h3>Timeline</h3>\n" + timelineSvg(picture);
    html += "<h3>Phases</h3>\n" + phaseTable(picture);
    html += "<h3>Bus accesses per device and code</h3>\n" + accessTable(picture);
  }
  html += "<h3>Account</h3>\n";
  // A line break right after <pre> is dropped by the parser: one is written, so that the text
  // inside is the account whatever it starts with.
  html += fmt::format("<pre class=\"account\" id=\"account-{}\">\n", picture.boot);
  // Escaped so that markup characters in the account show as text.
  html += htmlEscape(account);
  html += "</pre>\n</section>\n";
  out_.write(html);
}

// The summary is written before the file is closed; nothing may be added after this call.
void ReportWriter::close(std::string_view closing) {
  out_.write("<section id=\"summary\">\n<h2>Summary</h2>\n"
             "<pre class=\"account\" id=\"account-end\">\n" +
             htmlEscape(closing) + "</pre>\n</section>\n</body>\n</html>\n");
  out_.close();
}

} // namespace boardsim
