// Relative-time and date texts.
#include <cmath>

#include <fmt/format.h>

#include "util/util.h"

namespace kv::util {
namespace {

// Whole seconds and whole days of the span from t to now, each rounded half
// away from zero on its own (so a day count of 1 starts at 12 hours).
struct Span {
  int64_t seconds;
  int64_t days;
};

Span SpanTo(const Time& t, const Time& now) {
  const double secs = now.SecondsSince(t);
  return Span{static_cast<int64_t>(std::round(secs)), static_cast<int64_t>(std::round(secs / 3600.0 / 24.0))};
}

// The text under one day; suffix is " ago" or "".
std::string SameDayText(const Time& t, int64_t seconds, std::string_view suffix) {
  if (seconds < 60) return fmt::format("{}s{}", seconds, suffix);
  const int64_t minutes = seconds / 60;
  if (minutes < 60) return fmt::format("{}:{:02d}{}", minutes, seconds - minutes * 60, suffix);
  const int64_t hours = seconds / 3600;
  if (hours < 24) return fmt::format("{}h{}", hours, suffix);
  return FormatDate(t);
}

std::string RelativeText(const Time& t, const Time& now, bool brief) {
  if (t.IsZero()) return "-";
  const Span span = SpanTo(t, now);
  const std::string_view suffix = brief ? "" : " ago";
  if (span.days < 0) return "negative?";
  if (span.days == 0) return SameDayText(t, span.seconds, suffix);
  if (span.days == 1 && !brief) return "yesterday";
  if (span.days < 7) return fmt::format("{}d{}", span.days, suffix);
  return FormatDate(t);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

int WeekdayOf(const Time& t) {
  const int64_t days = FloorDiv(t.unix_sec + t.offset_sec, 86400);
  return static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
}

std::string ZoneText(int32_t offset_sec) {
  const int32_t abs_off = offset_sec < 0 ? -offset_sec : offset_sec;
  return fmt::format("{}{:02d}{:02d}", offset_sec < 0 ? '-' : '+', abs_off / 3600, abs_off % 3600 / 60);
}

// Appends the field of one "%x" directive; unknown directives are copied as written.
void AppendDirective(std::string& out, char directive, const Time& t, const Time::Civil& c) {
  const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
  switch (directive) {
    case 'Y': out += fmt::format("{:04d}", c.year); break;
    case 'y': out += fmt::format("{:02d}", ((c.year % 100) + 100) % 100); break;
    case 'm': out += fmt::format("{:02d}", c.month); break;
    case 'd': out += fmt::format("{:02d}", c.day); break;
    case 'e': out += fmt::format("{:2d}", c.day); break;
    case 'H': out += fmt::format("{:02d}", c.hour); break;
    case 'I': out += fmt::format("{:02d}", hour12); break;
    case 'M': out += fmt::format("{:02d}", c.minute); break;
    case 'S': out += fmt::format("{:02d}", c.second); break;
    case 'p': out += c.hour < 12 ? "AM" : "PM"; break;
    case 'B': out += kMonthNames[c.month - 1]; break;
    case 'b': out += std::string_view(kMonthNames[c.month - 1]).substr(0, 3); break;
    case 'A': out += kDayNames[WeekdayOf(t)]; break;
    case 'a': out += std::string_view(kDayNames[WeekdayOf(t)]).substr(0, 3); break;
    case 'z': out += ZoneText(t.offset_sec); break;
    case 'F': out += fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day); break;
    case 'T': out += fmt::format("{:02d}:{:02d}:{:02d}", c.hour, c.minute, c.second); break;
    case '%': out += '%'; break;
    default:
      out += '%';
      out += directive;
  }
}

}  // namespace

std::string Timeago(const Time& t, const Time& now) { return RelativeText(t, now, false); }
std::string Timeago(const Time& t) { return Timeago(t, Time::Now()); }
std::string TimeBrief(const Time& t, const Time& now) { return RelativeText(t, now, true); }
std::string TimeBrief(const Time& t) { return TimeBrief(t, Time::Now()); }

bool Recent(const Time& t, const Time& now) { return SpanTo(t, now).seconds < 3600; }
bool Recent(const Time& t) { return Recent(t, Time::Now()); }

std::string FormatDate(const Time& t) {
  const Time::Civil c = t.ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string FormatDatef(std::string_view layout, const Time& t) {
  if (layout.empty()) return FormatDate(t);
  const Time::Civil c = t.ToCivil();
  std::string out;
  for (size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    AppendDirective(out, layout[++i], t, c);
  }
  return out;
}

}  // namespace kv::util
