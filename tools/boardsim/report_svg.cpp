/*
 * Draws one boot as an SVG timeline. Spans and bus accesses from a BootPicture are gathered into
 * lanes, each lane's bars are sorted by start time, and every bar is placed on one horizontal
 * scale that maps the picture's end to the plot's full width. Lanes are keyed by group and track
 * in an ordered map, so the groups appear as phases, parts, modules, notifications, devices, and
 * within a group by track number. Labels and tooltips pass through htmlEscape.
 */
#include "tools/boardsim/report_svg.h"

#include "tools/boardsim/report_html.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace boardsim {
namespace {

// Layout in pixels: time t lands at 230 + 960 × t / end, so the plot spans x = 230 to 1190,
// followed by a 50 px margin.
constexpr double kLabelWidth = 230, kPlotWidth = 960, kLaneHeight = 18, kLaneGap = 4;
constexpr double kAxisHeight = 22, kRightMargin = 50;
// An estimate used only to decide whether a bar's name fits inside it.
constexpr double kCharWidth = 6.5; // of the bars' 11 px labels

// A lane of the picture: its label and its bars.
struct Lane {
  std::string label;
  std::string cssClass;
  // The three vectors run in parallel: index k of stretches, names and tips describes one bar. The
  // stretches point into the BootPicture, which must outlive the drawing.
  std::vector<const Stretch *> stretches;
  std::vector<std::string> names;
  std::vector<std::string> tips;
};

// With the unit, so 1500 ns gives "1.5 µs".
std::string micros(uint64_t ns) {
  return fmt::format("{:.1f} µs", static_cast<double>(ns) / 1000.0);
}

std::string tipOf(const std::string &name, const Stretch &s) {
  return fmt::format("{}: {} to {} (virtual {} to {})", name, micros(s.startNs), micros(s.endNs),
                     micros(s.virtualStartNs), micros(s.virtualEndNs));
}

// Grid lines at round times: 1, 2 or 5 times a power of ten, about eight of them.
uint64_t gridStep(uint64_t endNs) {
  // Tries 1, 2 and 5 times each power of ten in turn until at most eight steps fit; for 3000 ns,
  // 100 gives 30 and 200 gives 15, then 500 gives 6, so lines fall every 500 ns. The caller keeps
  // endNs at least 1.
  uint64_t step = 1;
  while (true)
    for (uint64_t m : {1, 2, 5})
      if (endNs / (step * m) <= 8)
        return step * m;
      else if (m == 5)
        step *= 10;
}

} // namespace

std::string timelineSvg(const BootPicture &picture) {
  // Lanes in this order: the phases, their parts, each module, the notifications, each device;
  // within a group, in the order the tracks were first used.
  enum Group { kPhases, kParts, kModules, kNotifications, kDevices };
  std::map<std::pair<Group, size_t>, Lane> byKey;
  auto laneFor = [&](Group group, size_t track, const std::string &label,
                     const char *cssClass) -> Lane & {
    // Only the first call for a key sets the label and class; later calls return the same lane
    // unchanged.
    auto [it, added] = byKey.try_emplace({group, track});
    if (added) {
      it->second.label = label;
      it->second.cssClass = cssClass;
    }
    return it->second;
  };
  for (const BootSpan &s : picture.spans) {
    Lane *lane = nullptr;
    switch (s.kind) {
    case BootSpan::Kind::Phase:
      // Phases, parts and notifications each share one lane under track 0; modules and devices get
      // a lane per track.
      lane = &laneFor(kPhases, 0, "phases", "phase");
      break;
    case BootSpan::Kind::Part:
      lane = &laneFor(kParts, 0, "parts of phases", "part");
      break;
    case BootSpan::Kind::Module:
      lane = &laneFor(kModules, s.track, picture.tracks[s.track], "module");
      break;
    case BootSpan::Kind::Notification:
      lane = &laneFor(kNotifications, 0, "notifications", "notify");
      break;
    default:
      continue; // service calls and single lines are too short to draw at this scale
    }
    lane->stretches.push_back(&s);
    lane->names.push_back(s.name);
    lane->tips.push_back(tipOf(s.name, s));
  }
  for (const PlacedAccess &a : picture.accesses) {
    Lane &lane = laneFor(kDevices, a.device, picture.tracks[a.device], "device");
    lane.stretches.push_back(&a);
    // Accesses carry no name, so their bars show no text; the formatted access appears only in the
    // tooltip.
    lane.names.emplace_back();
    lane.tips.push_back(tipOf(sim::formatAccess(a.access), a));
  }
  std::vector<Lane> lanes;
  for (auto &[key, lane] : byKey) {
    // Spans are listed as they end: drawn in the order they start.
    std::vector<size_t> order(lane.stretches.size());
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    // Indices are sorted rather than the bars, so names and tips stay tied to their stretches;
    // bars with equal starts keep their listed order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return lane.stretches[a]->startNs < lane.stretches[b]->startNs;
    });
    // Names and tips are moved out of the map's lanes, which are not read again.
    Lane sorted{lane.label, lane.cssClass, {}, {}, {}};
    for (size_t i : order) {
      sorted.stretches.push_back(lane.stretches[i]);
      sorted.names.push_back(std::move(lane.names[i]));
      sorted.tips.push_back(std::move(lane.tips[i]));
    }
    lanes.push_back(std::move(sorted));
  }

  // At least 1 so that the scale never divides by zero when the picture ends at 0.
  const uint64_t endNs = std::max<uint64_t>(picture.endNs, 1);
  auto x = [&](uint64_t ns) {
    return kLabelWidth + kPlotWidth * static_cast<double>(ns) / static_cast<double>(endNs);
  };
  // Each lane takes 22 px below the 22 px axis, so five lanes give a height of 132.
  const double height = kAxisHeight + static_cast<double>(lanes.size()) * (kLaneHeight + kLaneGap);
  std::string svg = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" class="timeline" width="{0}" height="{1}" )"
      R"(viewBox="0 0 {0} {1}" role="img" aria-label="timeline of boot {2}">)"
      "\n",
      kLabelWidth + kPlotWidth + kRightMargin, height, picture.boot);
  const uint64_t step = gridStep(endNs);
  // Grid lines run from 0 while they stay within the end, each labelled with its time.
  for (uint64_t t = 0; t <= endNs; t += step)
    svg += fmt::format(R"(<line class="grid" x1="{0:.1f}" y1="{1}" x2="{0:.1f}" y2="{2}"/>)"
                       R"(<text class="axis" x="{0:.1f}" y="{3}">{4}</text>)"
                       "\n",
                       x(t), kAxisHeight - 4, height, kAxisHeight - 8, htmlEscape(micros(t)));
  for (size_t i = 0; i < lanes.size(); ++i) {
    const Lane &lane = lanes[i];
    const double y = kAxisHeight + static_cast<double>(i) * (kLaneHeight + kLaneGap);
    svg += fmt::format(R"(<text class="lane" x="4" y="{:.1f}">{}</text>)"
                       "\n",
                       y + kLaneHeight - 5, htmlEscape(lane.label));
    // Starting at -1 lets the first bar of a lane always be drawn.
    double lastPixel = -1;
    for (size_t k = 0; k < lane.stretches.size(); ++k) {
      const Stretch &s = *lane.stretches[k];
      const double left = x(s.startNs);
      // Zero-length spans still get a bar 1 px wide.
      const double width = std::max(1.0, x(s.endNs) - left);
      // Accesses closer than a pixel to the one before them add nothing to see.
      if (lane.cssClass == "device" && left < lastPixel + 1)
        continue;
      // Moved only when a bar is drawn, so skipped accesses are measured against the last drawn
      // bar, not the last access.
      lastPixel = left;
      svg += fmt::format(
          R"(<g class="{}"><title>{}</title><rect x="{:.2f}" y="{:.1f}" width="{:.2f}" )"
          R"(height="{}"/>)",
          lane.cssClass, htmlEscape(lane.tips[k]), left, y, width, kLaneHeight);
      const std::string &name = lane.names[k];
      // The name is written only if its estimated width plus 6 px fits the bar; a 10-character
      // name needs a bar wider than 71 px.
      if (!name.empty() && static_cast<double>(name.size()) * kCharWidth + 6 < width)
        svg += fmt::format(R"(<text x="{:.2f}" y="{:.1f}">{}</text>)", left + 3,
                           y + kLaneHeight - 5, htmlEscape(name));
      svg += "</g>\n";
    }
  }
  svg += "</svg>\n";
  return svg;
}

} // namespace boardsim
